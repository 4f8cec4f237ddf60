# The Windows programs: a second build of this source tree with the mingw-w64 toolchain
# (cmake/mingw-w64-x86_64.cmake) into <build>/windows, and tests that run them under wine
# (tests/wine/wine-run.sh). Folders add wine tests with corvane_wine_test().
set(CORVANE_WINDOWS_PROGRAMS AUTO CACHE STRING
  "Build the Windows programs with mingw-w64 and test them under wine: ON, OFF or AUTO (when the compiler is there)")
# The libraries the Windows programs link, built from Debian's sources: the file that
# scripts/windows-libs.sh prints (scripts/test.sh passes it). Without it only the plain
# Win32 programs are built.
set(CORVANE_WINDOWS_LIBS "" CACHE FILEPATH
  "File listing the prefixes of the Windows libraries, one a line (scripts/windows-libs.sh prints its path)")
set(CORVANE_WINDOWS_BINARY_DIR "${PROJECT_BINARY_DIR}/windows")
set(CORVANE_WINE_DIR "${PROJECT_BINARY_DIR}/wine")
set(CORVANE_WINE_RUN "${PROJECT_SOURCE_DIR}/tests/wine/wine-run.sh")

set(CORVANE_WINDOWS_ENABLED OFF)
if(NOT CORVANE_WINDOWS_PROGRAMS STREQUAL "OFF")
  find_program(CORVANE_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
  find_program(CORVANE_MINGW_WINDRES NAMES x86_64-w64-mingw32-windres)
  if(CORVANE_MINGW_CXX AND CORVANE_MINGW_WINDRES)
    set(CORVANE_WINDOWS_ENABLED ON)
  elseif(CORVANE_WINDOWS_PROGRAMS STREQUAL "ON")
    message(FATAL_ERROR "mingw-w64 not found: scripts/install-deps.sh installs it")
  else()
    message(STATUS "mingw-w64 not found: the Windows programs are not built")
  endif()
endif()

# The sub-build runs as one step of this build, beside its other jobs: scripts/test.sh gives
# it half the cores it has.
set(CORVANE_WINDOWS_JOBS 2 CACHE STRING "Parallel jobs of the Windows programs' sub-build")
if(CORVANE_WINDOWS_ENABLED)
  include(ExternalProject)
  ExternalProject_Add(corvane_windows
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${CORVANE_WINDOWS_BINARY_DIR}"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
      -DCMAKE_BUILD_TYPE=Release
      "-DCORVANE_VERSION=${CORVANE_VERSION}"
      "-DCORVANE_WINDOWS_LIBS=${CORVANE_WINDOWS_LIBS}"
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${CORVANE_WINDOWS_JOBS}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)

  if(CORVANE_BUILD_TESTS)
    # One wine prefix under the build folder, made afresh by the first test; the wine tests
    # share it one at a time.
    add_test(NAME wine_prefix COMMAND bash "${CORVANE_WINE_RUN}" --init)
    set_tests_properties(wine_prefix PROPERTIES
      FIXTURES_SETUP corvane_wine RESOURCE_LOCK corvane_wine TIMEOUT 900 LABELS wine
      ENVIRONMENT "CORVANE_WINE_DIR=${CORVANE_WINE_DIR}")
  endif()
endif()

# corvane_wine_test(<name> COMMAND <program> [args...]): runs the command with a desktop
# under Xvfb in the shared wine prefix (wine-run.sh sets WINEPREFIX, DISPLAY and the rest),
# with CORVANE_WINDOWS_BINARY_DIR and CORVANE_SOURCE_DIR in the environment.
function(corvane_wine_test name)
  if(NOT CORVANE_WINDOWS_ENABLED OR NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  add_test(NAME ${name} COMMAND bash "${CORVANE_WINE_RUN}" -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED corvane_wine RESOURCE_LOCK corvane_wine TIMEOUT ${ARG_TIMEOUT} LABELS wine
    ENVIRONMENT "CORVANE_WINE_DIR=${CORVANE_WINE_DIR};CORVANE_WINDOWS_BINARY_DIR=${CORVANE_WINDOWS_BINARY_DIR};CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
