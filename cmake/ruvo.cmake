# Build cost: every file includes the C++23 standard headers and lang's
# headers, so both are parsed once into a precompiled header (ruvo_pch.h)
# that all targets reuse; tests get a second one with GoogleTest
# (ruvo_pch_test.h). Test code (tests and probes) is built at -Og: it runs
# briefly once per build, so optimising it costs more than it saves.
set(RUVO_TEST_OPTIMIZE -Og)

# One precompiled header target; its users must compile with the same
# options and definitions (-Winvalid-pch reports a mismatch).
function(ruvo_pch_target name)
  cmake_parse_arguments(P "" "HEADER" "OPTIONS;LIBS" ${ARGN})
  set(empty ${CMAKE_BINARY_DIR}/ruvo_pch.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "")
  endif()
  add_library(${name} OBJECT ${empty})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE Threads::Threads ${P_LIBS})
  target_compile_options(${name} PRIVATE ${P_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/${P_HEADER})
endfunction()

# ruvo_pch: libraries and benchmarks; ruvo_pch_test: test binaries;
# ruvo_pch_probe: probes (test code without GoogleTest).
function(ruvo_precompiled_headers)
  ruvo_pch_target(ruvo_pch HEADER ruvo_pch.h)
  ruvo_pch_target(ruvo_pch_test HEADER ruvo_pch_test.h OPTIONS ${RUVO_TEST_OPTIMIZE} LIBS GTest::gtest)
  ruvo_pch_target(ruvo_pch_probe HEADER ruvo_pch.h OPTIONS ${RUVO_TEST_OPTIMIZE})
endfunction()

# The packages marked TSAN whose tests CI runs under ThreadSanitizer (`make
# tsan`): the concurrency primitives and the queue, pipeline and HTTP
# machinery the rest is built on (261 of the 595 files of the full set). A
# ThreadSanitizer tree of every TSAN package does not fit CI's time on two
# cores; `make tsan-all` runs them all.
set(RUVO_TSAN_CORE
  framework/core/lang framework/core/util framework/core/rate framework/core/rotate
  framework/core/task framework/core/task/cronsched framework/core/queue framework/core/event
  framework/core/pipeline framework/core/logging/logger framework/lib/bytepool
  framework/lib/subprocess framework/lib/briskhttp framework/lib/briskhttp/stackless
  framework/lib/httpserver)

# The test binaries of packages marked TSAN, built by `tsan_tests`; those of
# the core set, built by `tsan_core_tests`.
function(ruvo_tsan_target)
  ruvo_tests_target(tsan_tests RUVO_TSAN_TESTS)
  ruvo_tests_target(tsan_core_tests RUVO_TSAN_CORE_TESTS)
endfunction()

# A target that builds the test binaries listed in the global property `list`.
function(ruvo_tests_target target list)
  get_property(tests GLOBAL PROPERTY ${list})
  add_custom_target(${target})
  if(tests)
    add_dependencies(${target} ${tests})
  endif()
endfunction()

# Marks a test-code target: -Og and the precompiled header `pch`.
function(ruvo_test_code target pch)
  target_compile_options(${target} PRIVATE ${RUVO_TEST_OPTIMIZE})
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# Test files of one package are compiled in groups (unity files): each file
# costs a fixed share (the precompiled header, GoogleTest's and lang's
# templates) that a group pays once. Names at file scope (helpers in
# anonymous namespaces too) must therefore differ between the test files of
# a package.
set(RUVO_TEST_UNITY_BATCH 8 CACHE STRING "Test files per unity file (0: no unity build)")

# Library files are compiled in groups too, eight to a unity file like the
# tests (-DRUVO_UNITY_BATCH=0 compiles each file alone): each file pays the
# same fixed share as a test file. File-scope names (anonymous namespaces,
# static functions, constants, types, namespace aliases) must then differ
# between the library files of a package as well; scripts/unity-alone.py
# lists any that do not. A file that defines a macro it does not #undef stays a unit
# of its own (the macro would reach the files after it, e.g. a switch that
# changes a library's headers), as does a file listed in RUVO_UNITY_ALONE.
set(RUVO_UNITY_BATCH 8 CACHE STRING "Library files per unity file (0: no unity build)")
set(RUVO_UNITY_ALONE
)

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
    # External libraries stay private: their compile definitions (simdjson's
    # SIMDJSON_THREADS_ENABLED changes its class layout) must not reach files
    # that never include their headers. Static linking still carries them.
    target_link_libraries(${name} PUBLIC ${P_DEPS} Threads::Threads PRIVATE ${P_EXTERNAL})
    target_precompile_headers(${name} REUSE_FROM ruvo_pch)
    if(RUVO_UNITY_BATCH GREATER 0)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RUVO_UNITY_BATCH})
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      foreach(s ${sources})
        file(RELATIVE_PATH srel ${CMAKE_SOURCE_DIR} ${s})
        file(READ ${s} text)
        string(REGEX MATCHALL "\n[ \t]*#[ \t]*define[ \t]+[A-Za-z0-9_]+" defined "\n${text}")
        string(REGEX MATCHALL "\n[ \t]*#[ \t]*undef[ \t]+[A-Za-z0-9_]+" undefined "\n${text}")
        list(TRANSFORM defined REPLACE "^.*[ \t]" "")
        list(TRANSFORM undefined REPLACE "^.*[ \t]" "")
        list(REMOVE_ITEM defined ${undefined})
        if(defined OR srel IN_LIST RUVO_UNITY_ALONE)
          set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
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
    ruvo_test_code(${name}_test ruvo_pch_test)
    if(RUVO_TEST_UNITY_BATCH GREATER 0)
      set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RUVO_TEST_UNITY_BATCH})
      # GCC warns about a fixture in an anonymous namespace used by a test
      # class outside it unless the file is the one being compiled; in a
      # unity file the test file is included, but still no header.
      target_compile_options(${name}_test PRIVATE -Wno-subobject-linkage)
    endif()
    add_test(NAME ${name} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(P_TSAN)
      set_tests_properties(${name} PROPERTIES LABELS tsan)
      set_property(GLOBAL APPEND PROPERTY RUVO_TSAN_TESTS ${name}_test)
      if(rel IN_LIST RUVO_TSAN_CORE)
        set_tests_properties(${name} PROPERTIES LABELS "tsan;tsan_core")
        set_property(GLOBAL APPEND PROPERTY RUVO_TSAN_CORE_TESTS ${name}_test)
      endif()
    endif()
  endif()
endfunction()

# ruvo_probe(<name> DEPS <targets> [EXTERNAL <libs>]): tests/probes/<name>.cpp,
# built into build/tests/probes/<name>.
function(ruvo_probe name)
  cmake_parse_arguments(P "" "" "DEPS;EXTERNAL" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${P_DEPS} ${P_EXTERNAL})
  ruvo_test_code(${name} ruvo_pch_probe)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/probes)
endfunction()

# ruvo_bench(<name> DEPS <targets> [EXTERNAL <libs>]): bench/<name>.cpp, a Google Benchmark.
function(ruvo_bench name)
  cmake_parse_arguments(P "" "" "DEPS;EXTERNAL" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${P_DEPS} ${P_EXTERNAL} benchmark::benchmark)
  target_precompile_headers(${name} REUSE_FROM ruvo_pch)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
                        EXCLUDE_FROM_ALL TRUE)
  add_dependencies(ruvo_benchmarks ${name})
endfunction()

# ruvo_embed(<target> HEADER <header> NAMESPACE <ns> FUNCTION <fn> BASE <dir> FILES <files>):
# compiles the files' bytes into <target>; <ns>::<fn>() (declared in
# <header> as returning std::span<const <ns>::EmbeddedFile>) lists them by
# their path below <dir>, in the order given.
function(ruvo_embed target)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_embedded.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -DBASE=${E_BASE} "-DFILES=${E_FILES}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${E_FUNCTION}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
