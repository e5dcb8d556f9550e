# Precompiled headers: every library and test program of several sources parses the standard
# headers nearly all of our files include only once, test programs GoogleTest too, and a target
# names the heavy headers most of its own sources reach (JUCE modules, Boost.Asio) with PCH.
option(TAVRIN_PRECOMPILED_HEADERS "Precompile the headers most sources of a target include" ON)
set(TAVRIN_COMMON_PCH <algorithm> <array> <atomic> <cmath> <cstring> <functional> <limits> <map> <memory> <mutex>
  <string> <tuple> <unordered_map> <vector>)

# tavrin_precompile_headers(TARGET HEADERS...): precompiles HEADERS for TARGET when it has at least
# three sources. A source that defines a macro before its first include (to change what a header
# declares) keeps parsing its headers itself. Call it in the folder that made the target.
function(tavrin_precompile_headers target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(NOT TAVRIN_PRECOMPILED_HEADERS OR count LESS 3)
    return()
  endif()
  foreach(source ${sources})
    get_filename_component(path "${source}" ABSOLUTE "${CMAKE_CURRENT_SOURCE_DIR}")
    if(path MATCHES "\\.cpp$" AND EXISTS "${path}")
      file(STRINGS "${path}" first REGEX "^[ \t]*#[ \t]*(include|define)" LIMIT_COUNT 1)
      if(first MATCHES "define")
        set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

# tavrin_add_library(NAME SOURCES ... [LIBS ...] [PCH ...]): one static library of an area.
function(tavrin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/source")
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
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
  tavrin_precompile_headers(${name} ${TAVRIN_COMMON_PCH} <gtest/gtest.h> ${ARG_PCH})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# tavrin_add_benchmark(NAME SOURCES ... [LIBS ...]): built, never run by CTest.
function(tavrin_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/source")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
