# The web interface: web/ui (Vite + React + TypeScript) built with npm into
# <build folder>/web/dist, the folder the embed step packs into the program.
# Each build folder has its own, so no preset embeds another one's output.
#
# Include before add_subdirectory(src) when VELMOR_WEB_UI is ON; it defines
#   velmor_web_ui  (ALL) npm ci when needed, then npm run build
#   web_ui_unit    (CTest) the interface's unit tests, outside sanitizer builds
# With VELMOR_WEB_UI OFF nothing is defined and the embed step falls back to
# the placeholder page of web/ui/minimal.
if(NOT VELMOR_WEB_UI)
  return()
endif()

set(VELMOR_WEB_UI_MIN_NODE 20.19)

find_program(VELMOR_NPM_EXECUTABLE npm)
find_program(VELMOR_NODE_EXECUTABLE node)
if(NOT VELMOR_NPM_EXECUTABLE OR NOT VELMOR_NODE_EXECUTABLE)
  message(FATAL_ERROR
    "VELMOR_WEB_UI is ON, but npm or node was not found on PATH. Install Node.js "
    "${VELMOR_WEB_UI_MIN_NODE} or newer with npm, or configure with -DVELMOR_WEB_UI=OFF "
    "to embed the placeholder page of web/ui/minimal instead of the web interface.")
endif()

execute_process(COMMAND ${VELMOR_NODE_EXECUTABLE} --version
                OUTPUT_VARIABLE velmor_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE velmor_node_result)
string(REGEX REPLACE "^v" "" velmor_node_version "${velmor_node_version}")
if(NOT velmor_node_result EQUAL 0 OR velmor_node_version VERSION_LESS VELMOR_WEB_UI_MIN_NODE)
  message(FATAL_ERROR
    "VELMOR_WEB_UI is ON, but ${VELMOR_NODE_EXECUTABLE} reports version "
    "'${velmor_node_version}'; the web interface's tools need Node.js "
    "${VELMOR_WEB_UI_MIN_NODE} or newer. Configure with -DVELMOR_WEB_UI=OFF to build "
    "without it.")
endif()

set(VELMOR_WEB_UI_DIR ${PROJECT_SOURCE_DIR}/web/ui)
set(VELMOR_WEB_DIST_DIR ${PROJECT_BINARY_DIR}/web/dist)
set(velmor_web_build_dir ${PROJECT_BINARY_DIR}/web_ui)

# The build settings the bundle sees. The file changes (and so triggers a
# new build) only when a value does.
set(velmor_web_env
  "VITE_REGISTER_URL=${VELMOR_REGISTER_URL}"
  "VITE_DASHBOARD_URL=${VELMOR_DASHBOARD_URL}"
  "VITE_SUPPORT_EMAIL=${VELMOR_SUPPORT_EMAIL}")
list(JOIN velmor_web_env "\n" velmor_web_env_text)
file(CONFIGURE OUTPUT ${velmor_web_build_dir}/build.env
     CONTENT "${velmor_web_env_text}\n" @ONLY)

# velmor_npm_ci(<stamp-variable> <folder> [ENV var=value...])
# Adds the command that runs `npm ci` in <folder> when node_modules is
# missing or package.json/package-lock.json are newer than the last install,
# and sets <stamp-variable> to the file to depend on. The stamp lives inside
# node_modules, so removing that folder asks for a new install and every
# build folder shares it.
function(velmor_npm_ci stamp_var dir)
  cmake_parse_arguments(ARG "" "" "ENV" ${ARGN})
  set(stamp ${dir}/node_modules/.velmor-npm-ci.stamp)
  get_filename_component(name ${dir} NAME)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENV} ${VELMOR_NPM_EXECUTABLE} ci --no-audit --no-fund
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${dir}/package-lock.json ${dir}/package.json
    WORKING_DIRECTORY ${dir}
    COMMENT "Installing the packages of ${name} (npm ci)"
    VERBATIM)
  set(${stamp_var} ${stamp} PARENT_SCOPE)
endfunction()

velmor_npm_ci(velmor_npm_stamp ${VELMOR_WEB_UI_DIR})

# Every file under web/ui except node_modules is an input of the build. New
# files are picked up by the globs on the next build (CONFIGURE_DEPENDS);
# a new top-level folder needs a configure run.
file(GLOB velmor_web_top LIST_DIRECTORIES true CONFIGURE_DEPENDS ${VELMOR_WEB_UI_DIR}/*)
set(velmor_web_inputs "")
foreach(velmor_web_entry IN LISTS velmor_web_top)
  get_filename_component(velmor_web_entry_name ${velmor_web_entry} NAME)
  if(velmor_web_entry_name STREQUAL "node_modules")
    continue()
  endif()
  if(IS_DIRECTORY ${velmor_web_entry})
    file(GLOB_RECURSE velmor_web_files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${velmor_web_entry}/*)
    list(APPEND velmor_web_inputs ${velmor_web_files})
  else()
    list(APPEND velmor_web_inputs ${velmor_web_entry})
  endif()
endforeach()

set(velmor_web_stamp ${velmor_web_build_dir}/dist.stamp)
add_custom_command(
  OUTPUT ${velmor_web_stamp} ${VELMOR_WEB_DIST_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -E env ${velmor_web_env} VELMOR_WEB_DIST_DIR=${VELMOR_WEB_DIST_DIR}
          ${VELMOR_NPM_EXECUTABLE} run build
  COMMAND ${CMAKE_COMMAND} -E touch ${velmor_web_stamp}
  DEPENDS ${velmor_npm_stamp} ${velmor_web_inputs} ${velmor_web_build_dir}/build.env
  WORKING_DIRECTORY ${VELMOR_WEB_UI_DIR}
  COMMENT "Building the web interface into ${VELMOR_WEB_DIST_DIR}"
  VERBATIM)
add_custom_target(velmor_web_ui ALL DEPENDS ${velmor_web_stamp})

# The interface's unit tests (Vitest) run with the others; the sanitizer
# build leaves them out, they test no C++.
if(VELMOR_BUILD_TESTS AND NOT VELMOR_SANITIZE)
  add_test(NAME web_ui_unit
           COMMAND ${VELMOR_NPM_EXECUTABLE} run test --prefix ${VELMOR_WEB_UI_DIR})
  set_tests_properties(web_ui_unit PROPERTIES ENVIRONMENT "NO_COLOR=1")
endif()
