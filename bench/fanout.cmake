# Audio and broadcast fan-out through the real server to pages over loopback.
add_executable(tandel_bench_fanout ${CMAKE_CURRENT_LIST_DIR}/fanout.cpp)
target_include_directories(tandel_bench_fanout PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(tandel_bench_fanout PRIVATE tandel_server tandel_page_client benchmark::benchmark)
