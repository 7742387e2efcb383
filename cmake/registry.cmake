# The registry store of other systems than Windows checks its hive files with libdeflate's
# CRC-32 (zlib's checksum, folded with the processor's carry-less multiply where it can).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VEXIL_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  target_link_libraries(vexil_platform PUBLIC PkgConfig::VEXIL_LIBDEFLATE)
endif()

# Reads and writes the machine root's registry from the shell (end-to-end tests, local runs).
add_executable(vexil-registry ${PROJECT_SOURCE_DIR}/tools/registry/main.cpp)
target_link_libraries(vexil-registry PRIVATE vexil_platform)
