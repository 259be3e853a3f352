include(GoogleTest)

# kuv_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TSAN] [RUN_SERIAL] [SHARDS n])
# Builds one GoogleTest executable and registers its cases with CTest: each case as a test of its own, or, with
# SHARDS, the executable as n tests that split the cases between them (GoogleTest's sharding) — for a large
# table of short cases, where starting a sanitized process per case would cost more than the cases.
# TSAN marks a test of threaded code: the ThreadSanitizer pass of tools/test.sh builds and runs only those
# (target kuv_tsan_tests, label "tsan"). RUN_SERIAL keeps other tests from running beside it.
add_custom_target(kuv_tsan_tests)

# One precompiled header for every test executable: GoogleTest, GoogleMock and the standard headers the tests
# use most. Parsing them is about a third of a test file's compile time, and the tests are most of the build.
# Position-independent code (-fPIC) like the Qt test targets, so that one header serves every test.
add_library(kuv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
target_link_libraries(kuv_test_pch PRIVATE GTest::gtest GTest::gmock kuv::build_options)
target_compile_options(kuv_test_pch PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-O0 -fPIC>)
# Built with the fewest defines (Qt's ASCII casts allowed): a header compiled with a define is refused by a file
# compiled without it, while further defines in a test file are harmless, as the headers do not look at them.
set_target_properties(kuv_test_pch PROPERTIES KUV_ASCII_TO_QSTRING ON KUV_TEST_CODE ON)
target_precompile_headers(kuv_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <thread> <vector>)
# A test executable takes the shared precompiled header, compiled as the header was (without optimisation,
# position-independent); a header that the compiler would silently refuse (and parse anew) fails the build.
function(kuv_use_test_pch name)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-O0 -fPIC -Winvalid-pch>)
  target_precompile_headers(${name} REUSE_FROM kuv_test_pch)
  set_target_properties(${name} PROPERTIES KUV_TEST_CODE ON)
endfunction()

# Each test case is a CTest test of its own (found by running the program at build time), or, with
# KUV_TEST_CASES_APART off, each test program is one test that runs all its cases in one process. The
# thread-sanitizer pass of tools/test.sh takes the latter: a sanitized process costs a second or two to start,
# more than most cases take.
option(KUV_TEST_CASES_APART "Register each GoogleTest case as a CTest test of its own" ON)

# Registers the GoogleTest program `name` with CTest, with a time limit per case (`timeout`) and labels.
function(kuv_register_gtest name timeout labels)
  if(KUV_TEST_CASES_APART)
    set(properties TIMEOUT ${timeout})
    if(labels)
      list(APPEND properties LABELS "${labels}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${properties} ${ARGN})
  else()
    add_test(NAME ${name} COMMAND ${name})
    # All cases one after the other: the time limit of the slowest few.
    math(EXPR program_timeout "${timeout} * 5")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${program_timeout} ${ARGN})
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}")
    endif()
  endif()
endfunction()

function(kuv_add_test name)
  cmake_parse_arguments(ARG "TSAN;RUN_SERIAL" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                        kuv::build_options)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Test code is compiled without optimisation: it spends its time waiting on devices, not computing, and a
  # GoogleTest file optimised under the sanitizers takes more than twice as long to build. The code under test
  # keeps the build's own flags.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-O0>)
  kuv_use_test_pch(${name})
  target_compile_definitions(${name} PRIVATE KUV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
                                             KUV_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(kuv_tsan_tests ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  set(more_properties)
  if(ARG_RUN_SERIAL)
    list(APPEND more_properties RUN_SERIAL TRUE)
  endif()
  if(ARG_ENV)
    list(APPEND more_properties ENVIRONMENT "${ARG_ENV}")
  endif()
  list(APPEND properties ${more_properties})
  if(ARG_SHARDS)
    math(EXPR last_shard "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
      add_test(NAME ${name}_shard${shard} COMMAND ${name})
      set_tests_properties(${name}_shard${shard} PROPERTIES ${properties} ENVIRONMENT
                           "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    kuv_register_gtest(${name} ${ARG_TIMEOUT} "${labels}" ${more_properties})
  endif()
endfunction()
