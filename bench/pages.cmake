# Pages against the whole agent on a private PulseAudio daemon: reply latency,
# a thousand pages at once, a flooding page, a stalled audio page, and a soak.
if(TARGET tandel_pulse_test_agent AND TARGET tandel_test_player AND TARGET tandel_pulse_test_support)
  add_executable(tandel_bench_pages ${CMAKE_CURRENT_LIST_DIR}/pages.cpp)
  target_include_directories(tandel_bench_pages PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(tandel_bench_pages PRIVATE tandel_pulse_test_support tandel_server tandel_page_client)
  target_compile_definitions(tandel_bench_pages PRIVATE
    TANDEL_TEST_PLAYER="$<TARGET_FILE:tandel_test_player>"
    TANDEL_TEST_AGENT="$<TARGET_FILE:tandel_pulse_test_agent>")
  add_dependencies(tandel_bench_pages tandel_test_player tandel_pulse_test_agent)
endif()

# The page server alone with an instant controller stand-in, for pages --agent.
add_executable(tandel_bench_server_agent ${CMAKE_CURRENT_LIST_DIR}/server_agent.cpp)
target_link_libraries(tandel_bench_server_agent PRIVATE tandel_server)
if(TARGET tandel_bench_pages)
  add_dependencies(tandel_bench_pages tandel_bench_server_agent)
  target_compile_definitions(tandel_bench_pages PRIVATE
    TANDEL_BENCH_SERVER_AGENT="$<TARGET_FILE:tandel_bench_server_agent>")
endif()
