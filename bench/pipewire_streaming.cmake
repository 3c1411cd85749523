# The agent streaming one application to one page on PipeWire, beside pw-record
# alone on that application, with PipeWire's own CPU in each case.
if(TARGET tandel_pipewire_test_support AND TARGET tandel_pipewire_test_agent)
  add_executable(tandel_bench_pipewire_streaming ${CMAKE_CURRENT_LIST_DIR}/pipewire_streaming.cpp)
  target_include_directories(tandel_bench_pipewire_streaming PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(tandel_bench_pipewire_streaming PRIVATE tandel_pipewire_test_support tandel_test_pages)
  target_compile_definitions(tandel_bench_pipewire_streaming PRIVATE
    TANDEL_TEST_AGENT="$<TARGET_FILE:tandel_pipewire_test_agent>")
  add_dependencies(tandel_bench_pipewire_streaming tandel_pipewire_test_agent)
endif()
