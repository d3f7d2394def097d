# One library target and one test executable per folder.

option(KESTROM_UNITY_TESTS "Compile test files in batches" ON)
# The test and tsan presets batch the libraries too; the release build, which the benchmarks
# measure and the demo runs, compiles each file on its own.
option(KESTROM_UNITY_LIBRARIES "Compile library files in batches" OFF)
set(KESTROM_UNITY_BATCH 4 CACHE STRING "Files per batch")

# kestrom_unity(TARGET)
# Compiles TARGET's files KESTROM_UNITY_BATCH to a batch, so the headers they share are parsed once
# per batch. A file-local name must not clash with another file's of the same target; a file that
# cannot share a batch is marked SKIP_UNITY_BUILD_INCLUSION with its reason.
function(kestrom_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTROM_UNITY_BATCH})
  # The batch includes each file as a header would be included, so g++ would call every coroutine
  # frame of a file-local helper a header type with internal linkage.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# kestrom_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [INCLUDE_DIR dir])
# Public headers live in NAME/include/; the include root can be overridden for the daemon.
function(kestrom_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_DIR" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    if(KESTROM_UNITY_LIBRARIES)
      kestrom_unity(${name})
    endif()
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} ${scope} ${ARG_INCLUDE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_PUBLIC_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# kestrom_test(NAME LABEL unit|integration|e2e [RACE] SOURCES ... DEPS ...)
# Integration and end-to-end tests, and unit tests marked RACE (threads, channels, locks), also
# carry the label "race": the ThreadSanitizer build (scripts/tsan) builds and runs those.
# Every test links test_support, the one test runner.
function(kestrom_test name)
  cmake_parse_arguments(ARG "RACE" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  set(labels ${ARG_LABEL})
  if(ARG_RACE OR ARG_LABEL STREQUAL "integration" OR ARG_LABEL STREQUAL "e2e")
    list(APPEND labels race)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(KESTROM_UNITY_TESTS)
    kestrom_unity(${name})
  endif()
  if(race IN_LIST labels)
    add_dependencies(race_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # One CTest entry per executable: a process per test case would cost more than the tests under ASan.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  # An end-to-end executable starts the daemon once per case, one case after another: on a loaded
  # machine its cases together outgrow the default limit that guards the unit tests.
  if(ARG_LABEL STREQUAL "e2e")
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  endif()
endfunction()

# kestrom_timing_cases(EXECUTABLE FILTER)
# The cases of EXECUTABLE (a GoogleTest filter) whose outcome a slow, loaded host could change: a
# CTest entry of their own, labelled "timing", which scripts/flaky repeats under load. The test
# preset leaves these entries out: the executable's own entry runs the same cases.
function(kestrom_timing_cases executable filter)
  add_test(NAME ${executable}.timing COMMAND ${executable} --gtest_brief=1 --gtest_filter=${filter})
  get_test_property(${executable} TIMEOUT timeout)
  set_tests_properties(${executable}.timing PROPERTIES LABELS timing)
  if(timeout)
    set_tests_properties(${executable}.timing PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()
