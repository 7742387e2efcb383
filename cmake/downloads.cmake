# Downloads: libzip and pugixml behind the one reader of archives and XML
# (features/zip_archive.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXIL_LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
find_package(pugixml REQUIRED)
target_link_libraries(vexil_features PRIVATE PkgConfig::VEXIL_LIBZIP pugixml::pugixml)

# The download benchmark serves its archive from the reference server, run by the tests'
# own starter.
if(VEXIL_BUILD_BENCH)
  function(vexil_download_bench_setup)
    if(TARGET download_bench)
      target_sources(download_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/reference_server.cpp)
      target_include_directories(download_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_compile_definitions(download_bench PRIVATE VEXIL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vexil_download_bench_setup)
endif()

# The Windows build links libzip statically: its header must not ask for the DLL, and its own
# needs (zlib, the system's crypto) come along.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_package(ZLIB REQUIRED)
  target_compile_definitions(vexil_features PRIVATE ZIP_STATIC)
  target_link_libraries(vexil_features PRIVATE ZLIB::ZLIB bcrypt advapi32)
endif()
