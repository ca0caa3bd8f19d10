# qv_library(name SOURCES ... DEPS ...): one static library per area, included from the source root.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qv_compile_alone(source...): sources that need most of a gigabyte to
# compile on their own. Batched, each would make one compile need more than
# a gigabyte; alone they cost about 1% more time in all. The sanitizer
# builds keep them batched: there nearly every batch needs more than that
# anyway, and their job pool allows for it.
function(qv_compile_alone)
  if(NOT QV_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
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

# qv_bench(name SOURCES ... DEPS ...): a benchmark program; with
# QV_BENCH_CHECK_ONLY its sources are only checked to compile (no code, no
# program), as the sanitizer builds do: timings mean nothing there.
function(qv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(QV_BENCH_CHECK_ONLY)
    add_library(${name} OBJECT ${A_SOURCES})
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh)
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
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

# Two precompiled headers shared by every target instead of one per target:
# the standard library, JSON and Asio parts most sources reach, and for the
# test programs GoogleTest as well. Each is compiled once (a precompiled
# header is some 200 MB under the sanitizers). GCC refuses one whose macros
# differ from the source's, so the hosts define no more than every target
# that reuses them does.
function(qv_precompiled_header_hosts)
  set(common
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error>
    <thread> <utility> <variant> <vector>
    <nlohmann/json.hpp>
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>)
  set(source ${PROJECT_BINARY_DIR}/precompiled_header_host.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Compiled only for its precompiled header.\n")
  set(deps nlohmann_json::nlohmann_json Boost::boost)
  add_library(qv_pch OBJECT ${source})
  target_link_libraries(qv_pch PRIVATE ${deps})
  target_precompile_headers(qv_pch PRIVATE ${common})
  if(QV_TESTS)
    add_library(qv_test_pch OBJECT ${source})
    target_link_libraries(qv_test_pch PRIVATE ${deps} GTest::gtest GTest::gmock)
    target_precompile_headers(qv_test_pch PRIVATE ${common} <gmock/gmock.h> <gtest/gtest.h>)
  endif()
endfunction()

# qv_share_precompiled_headers(dir): every C++ target in dir and below reuses
# a shared precompiled header (programs that link GoogleTest the test one),
# except targets that turn precompiled headers off.
function(qv_share_precompiled_headers dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qv_share_precompiled_headers(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(pch_off ${target} DISABLE_PRECOMPILE_HEADERS)
    if(pch_off OR target MATCHES "^qv_(test_)?pch$" OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(TARGET qv_test_pch AND "GTest::gtest" IN_LIST libs)
      target_precompile_headers(${target} REUSE_FROM qv_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM qv_pch)
    endif()
    # The header brings Asio into every source, with references to the
    # bodies compiled apart (its error categories' statics, for one).
    target_link_libraries(${target} PRIVATE qv_boost)
  endforeach()
endfunction()
