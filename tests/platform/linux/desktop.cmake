# Desktop application discovery from /proc and desktop entries, on made-up trees,
# and the main thread's look-up of real processes.
tandel_add_test(tandel_desktop_applications_test
  SOURCES DesktopApplications_test.cpp LinuxProcessApplications_test.cpp
  LIBS tandel_platform_linux
  LABELS linux)
