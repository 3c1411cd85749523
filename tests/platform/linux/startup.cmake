# The real program's start: its arguments, a desktop without a display, the settings folder.
tandel_add_test(tandel_startup_test
  SOURCES StartUp_test.cpp
  LIBS tandel_platform_linux
  LABELS linux)
target_compile_definitions(tandel_startup_test PRIVATE
  TANDEL_HOST_EXECUTABLE="$<TARGET_FILE:tandel-host>"
  TANDEL_DESKTOP=$<IF:$<TARGET_EXISTS:tandel_platform_qt>,1,0>)
add_dependencies(tandel_startup_test tandel-host)
