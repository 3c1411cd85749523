# The controller over the real server, the simulated audio system and a scripted dialog.
if(TARGET tandel_audio_sim AND TARGET tandel_server)
  tandel_add_test(tandel_controller_test
    SOURCES HostController_test.cpp
    LIBS tandel_app tandel_audio_sim tandel_test_pages
    LABELS app)
endif()
