# Shared compile settings for every project target.
add_library(corvane_options INTERFACE)
# Designated initializers leave the other members at their defaults on purpose.
target_compile_options(corvane_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_definitions(corvane_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW
  CORVANE_VERSION_TEXT="${CORVANE_VERSION}")
if(CORVANE_SANITIZE)
  target_compile_options(corvane_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
endif()

# corvane_component(<name> SOURCES ... [DEPS ...])
# Builds library corvane_<name> from internal/<name>; its public header is
# internal/<name>/<name>.h, included as "internal/<name>/<name>.h".
function(corvane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvane_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(corvane_${name} PUBLIC corvane_options ${ARG_DEPS})
endfunction()

# corvane_unit_test(<name> SOURCES ... [DEPS ...]): a GoogleTest executable whose
# cases are registered with CTest one by one. Tests run with the source tree's
# fixture folder in CORVANE_SOURCE_DIR (one variable: gtest_discover_tests splits lists).
function(corvane_unit_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
