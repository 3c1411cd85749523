# The end-to-end run of the real program under Xvfb with a tray host (e2e/run.sh).
# It skips itself while the program is still the headless agent.
add_executable(tandel_e2e_page e2e/E2ePage.cpp)
target_link_libraries(tandel_e2e_page PRIVATE tandel_page_client)

# Publishes a tray's icon colours, as panels with a colour scheme do.
pkg_check_modules(TANDEL_E2E_XCB IMPORTED_TARGET xcb)
if(TANDEL_E2E_XCB_FOUND)
  add_executable(tandel_e2e_tray_colors e2e/TrayColorsProperty.cpp)
  target_link_libraries(tandel_e2e_tray_colors PRIVATE PkgConfig::TANDEL_E2E_XCB)
  set(tandel_e2e_tray_colors "$<TARGET_FILE:tandel_e2e_tray_colors>")
else()
  set(tandel_e2e_tray_colors "")
endif()

add_test(NAME tandel_e2e_desktop
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.sh" "$<TARGET_FILE:tandel-host>"
                 "$<TARGET_FILE:tandel_e2e_page>" "${CMAKE_CURRENT_BINARY_DIR}/e2e-artefacts"
                 "${tandel_e2e_tray_colors}")
set_tests_properties(tandel_e2e_desktop PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 120
  RUN_SERIAL TRUE
  LABELS "qt;e2e")

# The consent dialog against keystrokes and clicks meant for another window, with
# openbox and with xfwm4 (e2e/consent.sh).
add_test(NAME tandel_e2e_consent
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/consent.sh" "$<TARGET_FILE:tandel-host>"
                 "$<TARGET_FILE:tandel_e2e_page>" "${CMAKE_CURRENT_BINARY_DIR}/e2e-consent-artefacts")
set_tests_properties(tandel_e2e_consent PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 120
  RUN_SERIAL TRUE
  LABELS "qt;e2e")
