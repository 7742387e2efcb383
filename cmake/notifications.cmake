# Notifications: the platform's toast layer reads the toast document with pugixml; on Linux
# it hands the toast to the desktop's notification service over the session bus (GIO).
find_package(PkgConfig REQUIRED)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  pkg_check_modules(VEXIL_TOASTS REQUIRED IMPORTED_TARGET pugixml)
else()
  pkg_check_modules(VEXIL_TOASTS REQUIRED IMPORTED_TARGET pugixml gio-2.0)
endif()
target_link_libraries(vexil_platform PRIVATE PkgConfig::VEXIL_TOASTS)
