# Shared compile settings for every project target.
add_library(corvane_options INTERFACE)
# Designated initializers leave the other members at their defaults on purpose.
target_compile_options(corvane_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_definitions(corvane_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# At RelWithDebInfo the sanitizer build keeps line tables only: a quarter less
# compile time than -g, and the sanitizers' reports still name file and line.
if(CORVANE_SANITIZE)
  target_compile_options(corvane_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    $<$<CONFIG:RelWithDebInfo>:-g1>)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
endif()
# Test code of the sanitizer build: -O1 with line tables compiles in less than
# half the time of -O2 -g. The code under test keeps the build type's optimisation.
add_library(corvane_test_options INTERFACE)
if(CORVANE_SANITIZE)
  target_compile_options(corvane_test_options INTERFACE -O1 -g1)
endif()
# The fuzz build (fuzz/run.sh): clang with libFuzzer's coverage in every library.
# Line tables are all a finding's stack needs, and take a sixth less compile time than -g.
if(CORVANE_FUZZ)
  target_compile_options(corvane_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -gline-tables-only)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
  # libstdc++ 12 offers <expected> only from __cpp_concepts 202002; clang 16 to 18
  # implement what it needs but still announce 201907.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(corvane_options INTERFACE -Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
endif()

# Headers are reached only through what a target links. Each library gets an
# include root of its own in the build tree that holds one link, to its folder,
# at the folder's place in the source tree: "internal/store/store.h" resolves for
# corvane_store and whatever links it, and for nothing else. There is no include
# path to the whole source tree, so an include across layers that the links do
# not allow fails to compile.
#
# corvane_expose(<target> <PUBLIC|PRIVATE|INTERFACE> [DIR <folder>])
# Gives <target> the include root of <folder> (default: the calling folder).
function(corvane_expose target scope)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${ARG_DIR}")
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
  get_filename_component(parent "${root}/${rel}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${ARG_DIR}" "${root}/${rel}" SYMBOLIC)
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# corvane_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library corvane_<name> from the calling folder. Its public
# header is "<folder>/<name>.h" (an area of the server: "internal/server/<area>/...").
# DEPS are linked publicly (their headers show in this library's headers),
# PRIVATE_DEPS only for its own sources. Every item must be a target: a
# component or package that does not exist stops the configuration.
function(corvane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  corvane_expose(corvane_${name} PUBLIC)
  target_link_libraries(corvane_${name} PUBLIC corvane_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# corvane_test_library(<target> SOURCES ... DEPS ...): helpers that several test
# executables share (built only with the tests).
function(corvane_test_library target)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  corvane_expose(${target} PUBLIC)
  target_link_libraries(${target} PUBLIC corvane_options ${ARG_DEPS} PRIVATE corvane_test_options)
endfunction()

# Tests that add or remove network interfaces (network namespaces, veth pairs,
# bridges, tap devices) hold one lock, and so does every test that drives a
# browser: Chromium abandons a navigation with ERR_NETWORK_CHANGED when the
# machine's interfaces change under it. CORVANE_NETWORK_INTERFACES tells a test
# of corvane_unit_test whether it holds the lock ("held") or not ("none"); the
# test helpers that make interfaces refuse to without it. Run one at a time, they
# take a third of the tests' time: a high cost makes them start first, so that
# the other tests fill the other cores meanwhile instead of leaving them idle at
# the end.
set(CORVANE_NETWORK_LOCK_PROPERTIES
  RESOURCE_LOCK network_interfaces COST 1000 ENVIRONMENT_MODIFICATION "CORVANE_NETWORK_INTERFACES=set:held")

# corvane_unit_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s] [NETWORK_INTERFACES filter]
#                   [PROPERTIES ...]): a GoogleTest executable whose cases are
# registered with CTest one by one. Tests run with the source tree's fixture
# folder in CORVANE_SOURCE_DIR (one variable: gtest_discover_tests splits lists).
# NETWORK_INTERFACES is the gtest filter of the cases that add or remove network
# interfaces ("*": all): they hold the lock above. PROPERTIES are further CTest
# properties of every case (RESOURCE_LOCK, LABELS, ...).
function(corvane_unit_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;NETWORK_INTERFACES" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE corvane_options corvane_test_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(NOT ARG_NETWORK_INTERFACES STREQUAL "*")
    set(others)
    if(ARG_NETWORK_INTERFACES)
      set(others TEST_FILTER "-${ARG_NETWORK_INTERFACES}")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      ${others}
      PROPERTIES ${props} ENVIRONMENT_MODIFICATION "CORVANE_NETWORK_INTERFACES=set:none" ${ARG_PROPERTIES})
  endif()
  if(ARG_NETWORK_INTERFACES)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${ARG_NETWORK_INTERFACES}"
      PROPERTIES ${props} ${ARG_PROPERTIES} ${CORVANE_NETWORK_LOCK_PROPERTIES})
  endif()
endfunction()
