# Downloads: libzip and pugixml behind the one reader of archives and XML
# (features/downloads/zip_archive.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXIL_LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
find_package(pugixml REQUIRED)
target_link_libraries(vexil_features PRIVATE PkgConfig::VEXIL_LIBZIP pugixml::pugixml)

# The Windows build links libzip statically: its header must not ask for the DLL, and its own
# needs (zlib, the system's crypto) come along.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_package(ZLIB REQUIRED)
  target_compile_definitions(vexil_features PRIVATE ZIP_STATIC)
  target_link_libraries(vexil_features PRIVATE ZLIB::ZLIB bcrypt advapi32)
endif()
