# Desktop application discovery from /proc and desktop entries, on made-up trees.
get_target_property(tandel_linux_sources tandel_platform_linux SOURCES)
if("DesktopApplications.cpp" IN_LIST tandel_linux_sources)
  set(tandel_desktop_sources "")
else()
  set(tandel_desktop_sources "${PROJECT_SOURCE_DIR}/src/platform/linux/DesktopApplications.cpp")
endif()
tandel_add_test(tandel_desktop_applications_test
  SOURCES DesktopApplications_test.cpp ${tandel_desktop_sources}
  LIBS tandel_platform_linux
  LABELS linux)
