# Capture of a tone player on a private PulseAudio daemon: the agent's CPU time
# beside parec's, and the time from the server's delivery to onAudio and to a page.
if(TARGET tandel_platform_pulse AND TARGET tandel_test_player AND TARGET tandel_pulse_test_support)
  add_executable(tandel_bench_pulse ${CMAKE_CURRENT_LIST_DIR}/pulse_capture.cpp)
  target_include_directories(tandel_bench_pulse PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(tandel_bench_pulse PRIVATE tandel_app tandel_platform_pulse tandel_pulse_test_support
                        benchmark::benchmark)
  target_compile_definitions(tandel_bench_pulse PRIVATE TANDEL_TEST_PLAYER="$<TARGET_FILE:tandel_test_player>")
  add_dependencies(tandel_bench_pulse tandel_test_player)
endif()
