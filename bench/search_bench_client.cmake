# The client of search_bench.sh: a plain program (not a Google Benchmark),
# kept out of build/bench itself, whose programs run.sh runs one by one.
find_package(CURL QUIET)
if(CURL_FOUND)
  add_executable(search_bench_client ${CMAKE_CURRENT_SOURCE_DIR}/search_bench_client.cpp)
  target_link_libraries(search_bench_client PRIVATE CURL::libcurl)
  set_target_properties(search_bench_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/servers
                        EXCLUDE_FROM_ALL TRUE)
  add_dependencies(ruvo_benchmarks search_bench_client)
endif()
