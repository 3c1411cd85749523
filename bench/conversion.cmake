# The IO callback's sample conversion beside memcpy of the same output size.
add_executable(tandel_bench_conversion ${CMAKE_CURRENT_LIST_DIR}/conversion.cpp)
target_link_libraries(tandel_bench_conversion PRIVATE tandel_audio benchmark::benchmark)
