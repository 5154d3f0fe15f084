# libFuzzer targets of the parsers that read input from outside the process,
# built in the sanitizer build only (included from tests/CMakeLists.txt).
#
# The code is compiled by g++, so libFuzzer comes as LLVM's runtime archive
# (Debian's libclang-rt-14-dev) linked into the program. libFuzzer does not
# take g++'s edge coverage (trace-pc), so its signal is the comparisons the
# code makes (-fsanitize-coverage=trace-cmp, run with -use_value_profile=1).
# Only the sources under test are compiled again that way, into the target
# itself (the linker then takes nothing of theirs from the static library);
# the rest of the program comes from the usual sanitizer libraries, and the
# unit tests never see the flag.
#
# CTest runs each target for VELMOR_FUZZ_SECONDS on a scratch corpus in the
# build folder, seeded from tests/fuzz/corpus/<name>/ (in git; regression
# inputs live there too). A crash, a sanitizer report, a disagreement, an
# input slower than the time-out or a memory blow-up fails the test and
# leaves the input in the build folder (tests/fuzz/<name>/crash-…).

set(VELMOR_FUZZ_SECONDS 18 CACHE STRING "How long CTest runs each libFuzzer target")

file(GLOB velmor_fuzzer_runtimes
     /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
if(NOT velmor_fuzzer_runtimes)
  message(STATUS "libFuzzer runtime (libclang-rt-14-dev) not found: no fuzz targets "
                 "(scripts/setup.sh test installs it)")
  return()
endif()
list(SORT velmor_fuzzer_runtimes COMPARE NATURAL ORDER DESCENDING)
list(GET velmor_fuzzer_runtimes 0 velmor_fuzzer_runtime)

# The runtime must link with this compiler and these sanitizers.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=address,undefined -fsanitize-coverage=trace-cmp")
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address,undefined)
set(CMAKE_REQUIRED_LIBRARIES ${velmor_fuzzer_runtime})
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) { return n > 0 && d[0] == 1; }
]] VELMOR_LIBFUZZER_LINKS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_QUIET)
if(NOT VELMOR_LIBFUZZER_LINKS)
  message(STATUS "libFuzzer runtime ${velmor_fuzzer_runtime} does not link with "
                 "${CMAKE_CXX_COMPILER}: no fuzz targets")
  return()
endif()

# velmor_fuzz_target(<name> SOURCES <sources under test> DEPS <libraries>
#                    [MAX_LEN <bytes>] [TIMEOUT <seconds per input>])
# builds <name>_fuzz from tests/fuzz/<name>_fuzz.cpp and adds its CTest test.
function(velmor_fuzz_target name)
  cmake_parse_arguments(ARG "" "MAX_LEN;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 10)
  endif()
  set(target ${name}_fuzz)
  list(TRANSFORM ARG_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp
                           ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gcc_cmp_hooks.cpp ${ARG_SOURCES})
  velmor_target_defaults(${target})
  set_source_files_properties(${ARG_SOURCES} PROPERTIES COMPILE_OPTIONS
                              -fsanitize-coverage=trace-cmp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ${velmor_fuzzer_runtime})

  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  file(MAKE_DIRECTORY ${work}/corpus)
  set(args -max_total_time=${VELMOR_FUZZ_SECONDS} -use_value_profile=1
           -timeout=${ARG_TIMEOUT} -rss_limit_mb=1024 -max_len=${ARG_MAX_LEN}
           -artifact_prefix=${work}/ -create_missing_dirs=1 -print_final_stats=1)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
    list(APPEND args -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
  endif()
  # New inputs go to the first folder; the seeds are only read.
  add_test(NAME ${target} COMMAND ${target} ${args} ${work}/corpus ${corpus}
           WORKING_DIRECTORY ${work})
  set_tests_properties(${target} PROPERTIES TIMEOUT 180 LABELS fuzz)
endfunction()

# The JSON code under test: parser, writer and the record helpers.
set(velmor_fuzz_json core/json.cpp core/json_parser.cpp core/json_writer.cpp)
velmor_fuzz_target(json SOURCES ${velmor_fuzz_json} DEPS velmor_core)
velmor_fuzz_target(session_decode SOURCES session/fast_decode.cpp session/session_manager.cpp
                   ${velmor_fuzz_json} DEPS velmor_session)
velmor_fuzz_target(sse SOURCES providers/openai_compat_stream.cpp ${velmor_fuzz_json}
                   DEPS velmor_providers)
velmor_fuzz_target(chat_frame SOURCES server/chat_frames.cpp ${velmor_fuzz_json} DEPS velmor_core)
velmor_fuzz_target(url SOURCES core/url.cpp DEPS velmor_core)
velmor_fuzz_target(ip SOURCES net/ip.cpp DEPS velmor_net)
velmor_fuzz_target(minisign SOURCES updater/minisign.cpp updater/verify.cpp DEPS velmor_updater)
velmor_fuzz_target(update_manifest SOURCES updater/updater.cpp updater/version.cpp
                   updater/minisign.cpp updater/verify.cpp ${velmor_fuzz_json} core/url.cpp
                   DEPS velmor_updater)
velmor_fuzz_target(exec_guard SOURCES tools/exec_guard.cpp DEPS velmor_tools TIMEOUT 5)
velmor_fuzz_target(keys SOURCES tools/keys.cpp DEPS velmor_tools TIMEOUT 5)
velmor_fuzz_target(proxy_env SOURCES net/proxy.cpp net/ip.cpp core/url.cpp DEPS velmor_net)
