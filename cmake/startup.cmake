# Start-up and its gates: the stand-in programs the start-up tests run, and the web-view
# library version the build saw, which the tests compare with what the machine reports.

find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXIL_STARTUP_WEBKIT QUIET webkit2gtk-4.1)

if(VEXIL_BUILD_TESTS)
  # A stand-in for the runtime's installer: "installs" by registering in the machine root.
  add_executable(vexil-stand-in-installer ${PROJECT_SOURCE_DIR}/tests/startup/stand-ins/installer.cpp)
  target_link_libraries(vexil-stand-in-installer PRIVATE vexil_platform)
endif()

if(VEXIL_BUILD_TESTS AND NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # The start-up tests serve the installer links over local HTTPS and sign their fixtures
  # with osslsigncode (run as a program). The test program is made after this file is read,
  # so its extra link is added once the whole tree is configured.
  pkg_check_modules(VEXIL_STARTUP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  function(vexil_startup_tests_setup)
    if(TARGET startup_tests)
      target_link_libraries(startup_tests PRIVATE PkgConfig::VEXIL_STARTUP_HTTPLIB)
      add_dependencies(startup_tests vexil-stand-in-installer)
      target_compile_definitions(startup_tests PRIVATE
        VEXIL_STAND_IN_INSTALLER="$<TARGET_FILE:vexil-stand-in-installer>"
        VEXIL_WEBKIT_BUILT_VERSION="${VEXIL_STARTUP_WEBKIT_VERSION}")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vexil_startup_tests_setup)
endif()
