# Microbenchmarks of the scrape path. Debian ships Google Benchmark as a
# shared library only, so look for shared objects here.
set(CMAKE_FIND_LIBRARY_SUFFIXES .so .a)
find_package(benchmark REQUIRED)
add_executable(vaskory_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/scrape_bench.cpp)
target_compile_options(vaskory_bench PRIVATE ${VASKORY_WARNINGS})
# zlib and libdeflate directly too: BM_Compress sets them side by side.
target_link_libraries(vaskory_bench PRIVATE vk_handler libdeflate ZLIB::ZLIB benchmark::benchmark
                      benchmark::benchmark_main)
add_custom_target(bench DEPENDS vaskory_bench)

# The floor of a scrape: the /proc reads of one gather, nothing else.
add_executable(floor_reader ${CMAKE_CURRENT_SOURCE_DIR}/bench/floor_reader.cpp)
target_compile_options(floor_reader PRIVATE ${VASKORY_WARNINGS})
target_link_libraries(floor_reader PRIVATE vk_base)
add_dependencies(bench floor_reader)
