# Downloads: libzip behind the one archive reader (features/zip_archive.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXIL_LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
target_link_libraries(vexil_features PRIVATE PkgConfig::VEXIL_LIBZIP)
