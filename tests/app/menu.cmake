# The tray menu's content and the tray icon's geometry.
tandel_add_test(tandel_app_menu_test
  SOURCES MenuContent_test.cpp MenuBarIconGeometry_test.cpp
  LIBS tandel_app_menu tandel_app
  LABELS app)
