# The real program on a private session bus (sessionbus/run.sh): a StatusNotifier tray
# and a notification server over D-Bus, then a desktop without a tray.
add_test(NAME tandel_sessionbus_desktop
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/sessionbus/run.sh" "$<TARGET_FILE:tandel-host>"
                 "$<TARGET_FILE:tandel_e2e_page>" "${CMAKE_CURRENT_BINARY_DIR}/sessionbus-artefacts"
                 "${PROJECT_SOURCE_DIR}/packaging")
set_tests_properties(tandel_sessionbus_desktop PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 120
  RUN_SERIAL TRUE
  LABELS "qt;e2e")

# The same program natively on Wayland, under a headless mutter (sessionbus/wayland.sh).
add_test(NAME tandel_wayland_desktop
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/sessionbus/wayland.sh" "$<TARGET_FILE:tandel-host>"
                 "$<TARGET_FILE:tandel_e2e_page>" "${CMAKE_CURRENT_BINARY_DIR}/wayland-artefacts")
set_tests_properties(tandel_wayland_desktop PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 120
  RUN_SERIAL TRUE
  LABELS "qt;e2e")
