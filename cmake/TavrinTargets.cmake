# Precompiled headers: every library and test program of several sources parses the standard
# headers nearly all of our files include only once, test programs GoogleTest too, and a target
# names the heavy headers most of its own sources reach (JUCE modules, Boost.Asio) with PCH.
option(TAVRIN_PRECOMPILED_HEADERS "Precompile the headers most sources of a target include" ON)
# Unity builds: the sources of each library and test program are compiled in batches, one translation
# unit each, so the headers and the template code (GoogleTest, JSON, Boost, JUCE) they share are parsed
# and compiled once per batch instead of once per file. A source that cannot share a batch sets
# SKIP_UNITY_BUILD_INCLUSION.
option(TAVRIN_UNITY_BUILD "Compile the sources of each library and test program in batches" ON)
set(TAVRIN_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
set(TAVRIN_COMMON_PCH <algorithm> <array> <atomic> <cmath> <cstring> <functional> <limits> <map> <memory> <mutex>
  <string> <tuple> <unordered_map> <vector>)

# tavrin_sources_defining_first(OUT TARGET): the sources of TARGET that define a macro before their
# first include (to change what a header declares); they parse their headers alone, in no batch.
function(tavrin_sources_defining_first out target)
  get_target_property(sources ${target} SOURCES)
  set(found)
  foreach(source ${sources})
    get_filename_component(path "${source}" ABSOLUTE "${CMAKE_CURRENT_SOURCE_DIR}")
    if(path MATCHES "\\.cpp$" AND EXISTS "${path}")
      file(STRINGS "${path}" first REGEX "^[ \t]*#[ \t]*(include|define)" LIMIT_COUNT 1)
      if(first MATCHES "define")
        list(APPEND found "${path}")
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# tavrin_unity_build(TARGET): compiles TARGET's sources in batches (TAVRIN_UNITY_BUILD).
function(tavrin_unity_build target)
  if(NOT TAVRIN_UNITY_BUILD)
    return()
  endif()
  tavrin_sources_defining_first(alone ${target})
  if(alone)
    set_source_files_properties(${alone} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRIN_UNITY_BATCH_SIZE})
  # In a batch every source is an included file, so GCC takes a class of one source that uses that
  # source's own anonymous namespace (a test fixture, a private helper) for a header's class.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# tavrin_precompile_headers(TARGET HEADERS...): precompiles HEADERS for TARGET when it compiles at
# least three translation units (after batching): fewer do not repay the header's own compilation.
# Call it in the folder that made the target, after tavrin_unity_build.
function(tavrin_precompile_headers target)
  if(NOT TAVRIN_PRECOMPILED_HEADERS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  tavrin_sources_defining_first(alone ${target})
  list(LENGTH alone aloneCount)
  get_target_property(unity ${target} UNITY_BUILD)
  if(unity)
    math(EXPR count "(${count} - ${aloneCount} + ${TAVRIN_UNITY_BATCH_SIZE} - 1) / ${TAVRIN_UNITY_BATCH_SIZE} + ${aloneCount}")
  endif()
  if(count LESS 3)
    return()
  endif()
  if(alone)
    set_source_files_properties(${alone} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

# tavrin_add_library(NAME SOURCES ... [LIBS ...] [PCH ...]): one static library of an area.
function(tavrin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/source")
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  tavrin_unity_build(${name})
  tavrin_precompile_headers(${name} ${TAVRIN_COMMON_PCH} ${ARG_PCH})
endfunction()

# tavrin_add_gtest(NAME LABEL label SOURCES ... [LIBS ...] [PCH ...]): a GoogleTest program whose
# tests are registered in CTest one by one with the area's label.
function(tavrin_add_gtest name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;PCH" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no test sources yet")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/source")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test code itself runs little; -O1 compiles it a fifth faster than -O2 (the code under test
  # stays as the libraries build it).
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  tavrin_unity_build(${name})
  tavrin_precompile_headers(${name} ${TAVRIN_COMMON_PCH} <gtest/gtest.h> ${ARG_PCH})
  # The list of a program's tests is made when it is built: made at test time, two ctest runs in one
  # build tree could meet while one of them writes it, and the other read it half written.
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# tavrin_add_ordinary_user_test(PROGRAM LABEL label FILTER gtest-filter): the tests of PROGRAM that
# need an ordinary user once more, as the CTest test "PROGRAM.AsOrdinaryUser": run by root, they run
# as the user QVR_TEST_USER names (scripts/test makes one); without it, or when one of them skips,
# the test counts as skipped (tests/run-as-ordinary-user). Each PLANT entry "VARIABLE=PLANTER" has
# the script PLANTER (run by whoever runs the tests) fill a folder of this run's own, named to the
# tests by VARIABLE and removed afterwards (tests/with-planted-folder).
function(tavrin_add_ordinary_user_test program)
  cmake_parse_arguments(ARG "" "LABEL;FILTER" "PLANT" ${ARGN})
  if(NOT TARGET ${program})
    return()
  endif()
  set(planting)
  foreach(entry IN LISTS ARG_PLANT)
    string(REGEX MATCH "^([A-Z_]+)=(.+)$" matched "${entry}")
    if(NOT matched)
      message(FATAL_ERROR "tavrin_add_ordinary_user_test: PLANT takes VARIABLE=PLANTER, not ${entry}")
    endif()
    list(APPEND planting "${PROJECT_SOURCE_DIR}/tests/with-planted-folder" "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endforeach()
  add_test(NAME ${program}.AsOrdinaryUser
    COMMAND ${planting} "${PROJECT_SOURCE_DIR}/tests/run-as-ordinary-user" $<TARGET_FILE:${program}>
      "--gtest_filter=${ARG_FILTER}")
  set_tests_properties(${program}.AsOrdinaryUser PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()

# tavrin_add_benchmark(NAME SOURCES ... [LIBS ...]): built, never run by CTest.
function(tavrin_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/source")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tavrin_add_fuzz_target(NAME SOURCES ... LIBS ... [SANITIZE list]): a libFuzzer program (clang only; with
# another compiler it is left out with a warning). SANITIZE defaults to "fuzzer,address,undefined".
function(tavrin_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SANITIZE" "SOURCES;LIBS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "${name} needs clang; it is left out of this build")
    return()
  endif()
  if(NOT ARG_SANITIZE)
    set(ARG_SANITIZE fuzzer,address,undefined)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/source" "${PROJECT_SOURCE_DIR}/tests"
    "${CMAKE_CURRENT_SOURCE_DIR}/..")
  target_compile_options(${name} PRIVATE -fsanitize=${ARG_SANITIZE})
  target_link_options(${name} PRIVATE -fsanitize=${ARG_SANITIZE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
