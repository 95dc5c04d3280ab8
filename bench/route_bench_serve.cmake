# The server of route_bench.sh: a plain program (not a Google Benchmark), kept
# out of build/bench itself, whose programs run.sh runs one by one.
add_executable(route_bench_serve ${CMAKE_CURRENT_SOURCE_DIR}/route_bench_serve.cpp)
target_link_libraries(route_bench_serve PRIVATE framework_core_api)
set_target_properties(route_bench_serve PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/servers
                      EXCLUDE_FROM_ALL TRUE)
add_dependencies(ruvo_benchmarks route_bench_serve)
