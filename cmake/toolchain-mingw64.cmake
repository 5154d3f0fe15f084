# Cross toolchain for the static 64-bit Windows build (velmor.exe):
# MinGW-w64's posix-thread compilers (the win32-thread ones have no
# std::thread), the compiled dependencies from scripts/windows_deps.sh, and
# Wine to run what was built (ctest and gtest_discover_tests go through
# CMAKE_CROSSCOMPILING_EMULATOR).
#
#   cmake --preset windows
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DVELMOR_WINDOWS_DEPS=<prefix> ...
#
# The dependency prefix is VELMOR_WINDOWS_DEPS (cache or environment); left
# empty, it is the one scripts/windows_deps.sh --print-prefix names, which must
# have been built first (scripts/windows_deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(velmor_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${velmor_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${velmor_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${velmor_mingw}-windres)
set(CMAKE_AR ${velmor_mingw}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${velmor_mingw}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# The dependency prefix. try_compile projects read this file again without
# the cache, so the prefix found once is passed on through the environment.
if(NOT VELMOR_WINDOWS_DEPS AND DEFINED ENV{VELMOR_WINDOWS_DEPS})
  set(VELMOR_WINDOWS_DEPS "$ENV{VELMOR_WINDOWS_DEPS}")
endif()
if(NOT VELMOR_WINDOWS_DEPS)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows_deps.sh --print-prefix
    OUTPUT_VARIABLE VELMOR_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE velmor_deps_result)
  if(NOT velmor_deps_result EQUAL 0 OR NOT VELMOR_WINDOWS_DEPS)
    message(FATAL_ERROR "The Windows dependency prefix could not be named "
                        "(scripts/windows_deps.sh --print-prefix failed)")
  endif()
endif()
if(NOT EXISTS "${VELMOR_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "The Windows dependencies are not built in ${VELMOR_WINDOWS_DEPS}: "
                      "run scripts/windows_deps.sh first")
endif()
set(VELMOR_WINDOWS_DEPS "${VELMOR_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built Windows dependencies (scripts/windows_deps.sh)")
set(ENV{VELMOR_WINDOWS_DEPS} "${VELMOR_WINDOWS_DEPS}")

# Libraries and packages come from the dependency prefix and the MinGW-w64
# sysroot only; programs (python3, node, the code generators) from the host.
set(CMAKE_FIND_ROOT_PATH "${VELMOR_WINDOWS_DEPS}" /usr/${velmor_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${VELMOR_WINDOWS_DEPS}")
# pkg-config reads the prefix's .pc files, never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${VELMOR_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR "${VELMOR_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Built programs run under Wine; its console stays quiet about its own
# fixme lines, and its own folder is kept away from the user's.
find_program(VELMOR_WINE NAMES wine64 wine)
if(VELMOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all ${VELMOR_WINE})
endif()
