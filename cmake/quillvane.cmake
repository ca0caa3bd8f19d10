# qv_library(name SOURCES ... DEPS ...): one static library per area, included from the source root.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qv_test(name SOURCES ... DEPS ...): one GoogleTest program, its tests registered with CTest.
function(qv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qv_bench(name SOURCES ... DEPS ...)
function(qv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# qv_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target over g++-instrumented code.
function(qv_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS A_DEPS)
    if(NOT TARGET ${dep})
      return()  # its area is left out of this build
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/coverage_shim.cc)
  target_link_libraries(${name} PRIVATE ${A_DEPS} ${QV_FUZZER_RUNTIME})
  # One or two sources each: a header precompiled per target costs more than it saves.
  set_target_properties(${name} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
endfunction()
