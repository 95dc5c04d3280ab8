# ruvo_package(DEPS <targets> [EXTERNAL <libs>] [TEST_DEPS <targets>] [TEST_EXTERNAL <libs>] [TSAN])
# One folder is one package: a static library named after the folder's path
# (framework/core/util -> framework_core_util) from every .cpp that is not a
# test, and one GoogleTest binary <name>_test from the *_test.cpp files.
function(ruvo_package)
  cmake_parse_arguments(P "TSAN" "" "DEPS;EXTERNAL;TEST_DEPS;TEST_EXTERNAL" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${rel})
  string(REPLACE "." "" name ${name})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(s ${all_sources})
    if(s MATCHES "_test\\.cpp$")
      list(APPEND tests ${s})
    else()
      list(APPEND sources ${s})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS} ${P_EXTERNAL} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS} ${P_EXTERNAL} Threads::Threads)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} ${P_TEST_EXTERNAL}
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      RUVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" RUVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
      RUVO_PACKAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(P_TSAN)
      set_tests_properties(${name} PROPERTIES LABELS tsan)
    endif()
  endif()
endfunction()

# ruvo_probe(<name> DEPS <targets> [EXTERNAL <libs>]): tests/probes/<name>.cpp,
# built into build/tests/probes/<name>.
function(ruvo_probe name)
  cmake_parse_arguments(P "" "" "DEPS;EXTERNAL" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${P_DEPS} ${P_EXTERNAL})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/probes)
endfunction()

# ruvo_bench(<name> DEPS <targets> [EXTERNAL <libs>]): bench/<name>.cpp, a Google Benchmark.
function(ruvo_bench name)
  cmake_parse_arguments(P "" "" "DEPS;EXTERNAL" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${P_DEPS} ${P_EXTERNAL} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
                        EXCLUDE_FROM_ALL TRUE)
  add_dependencies(ruvo_benchmarks ${name})
endfunction()
