# Outside libraries of the shell's shared services and of their platform interfaces.
find_package(CURL REQUIRED)
target_link_libraries(vexil_core PUBLIC CURL::libcurl)

# The message box is a GTK dialog when GTK is there; without it, it writes to stderr.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXIL_GTK3 IMPORTED_TARGET GLOBAL gtk+-3.0)
if(VEXIL_GTK3_FOUND)
  target_link_libraries(vexil_platform PRIVATE PkgConfig::VEXIL_GTK3)
  target_compile_definitions(vexil_platform PRIVATE VEXIL_HAVE_GTK=1)
endif()

# The tests' local HTTPS server, the encoders for compressed replies, and GTK for the test
# that answers a real message box on a virtual display. The test program is
# made later by tests/, so the link is added once everything is defined.
pkg_check_modules(VEXIL_HTTPLIB IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(VEXIL_BROTLIENC IMPORTED_TARGET GLOBAL libbrotlienc)
find_package(ZLIB)
function(vexil_core_test_links)
  if(TARGET core_tests AND NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    target_link_libraries(core_tests PRIVATE PkgConfig::VEXIL_HTTPLIB PkgConfig::VEXIL_BROTLIENC ZLIB::ZLIB
                                                   PkgConfig::VEXIL_GTK3)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vexil_core_test_links)
