# The built program, driven from outside as a user drives it, beside the sound
# server's own recorders on the same stream (bench/README.md).
if(TARGET tandel-host AND TARGET tandel_test_player)
  add_executable(agent_vs_recorder ${CMAKE_CURRENT_LIST_DIR}/agent_vs_recorder.cpp)
  target_link_libraries(agent_vs_recorder PRIVATE Boost::json Boost::headers Threads::Threads)
  target_compile_definitions(agent_vs_recorder PRIVATE TANDEL_HOST_PROGRAM="$<TARGET_FILE:tandel-host>"
                             TANDEL_TEST_PLAYER="$<TARGET_FILE:tandel_test_player>")
  add_dependencies(agent_vs_recorder tandel-host tandel_test_player)
endif()
