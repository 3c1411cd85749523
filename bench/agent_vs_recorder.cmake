# The built program, driven from outside as a user drives it, beside the sound
# server's own recorders on the same stream (bench/README.md).
if(TARGET tandel-host AND TARGET tandel_test_player)
  add_executable(agent_vs_recorder ${CMAKE_CURRENT_LIST_DIR}/agent_vs_recorder.cpp)
  target_link_libraries(agent_vs_recorder PRIVATE tandel_page_client)
  target_compile_definitions(agent_vs_recorder PRIVATE TANDEL_HOST_PROGRAM="$<TARGET_FILE:tandel-host>"
                             TANDEL_TEST_PLAYER="$<TARGET_FILE:tandel_test_player>")
  add_dependencies(agent_vs_recorder tandel-host tandel_test_player)
endif()

# A short run of each kind, so that the harness keeps working with the program;
# it reports figures and asserts nothing about them.
if(TARGET agent_vs_recorder AND TANDEL_BUILD_TESTS)
  foreach(server IN ITEMS pulse pipewire)
    add_test(NAME tandel_bench_agent_vs_recorder_${server}
             COMMAND agent_vs_recorder --server ${server} --seconds 1 --idle-seconds 1 --idle-processes 50
                     --list-requests 5 --quanta 256 --rounds 2 --device-changes 1)
    set_tests_properties(tandel_bench_agent_vs_recorder_${server} PROPERTIES
      SKIP_RETURN_CODE 77
      TIMEOUT 120
      RUN_SERIAL TRUE
      LABELS "bench")
  endforeach()
endif()
