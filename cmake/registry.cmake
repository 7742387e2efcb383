# The registry store checks its hive files with zlib's CRC-32.
find_package(ZLIB REQUIRED)
target_link_libraries(vexil_platform PUBLIC ZLIB::ZLIB)

# Reads and writes the machine root's registry from the shell (end-to-end tests, local runs).
add_executable(vexil-registry ${PROJECT_SOURCE_DIR}/tools/registry/main.cpp)
target_link_libraries(vexil-registry PRIVATE vexil_platform)
