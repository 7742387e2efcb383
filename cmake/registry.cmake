# The registry store checks its hive files with zlib's CRC-32.
find_package(ZLIB REQUIRED)
target_link_libraries(vexil_platform PUBLIC ZLIB::ZLIB)
