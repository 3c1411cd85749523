# The Debian package: reproducible with SOURCE_DATE_EPOCH and clean for lintian.
add_test(NAME tandel_debian_package
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/package/check.sh" "${PROJECT_BINARY_DIR}/CPackConfig.cmake"
                 "${CMAKE_CURRENT_BINARY_DIR}/package-check")
set_tests_properties(tandel_debian_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS "package")
