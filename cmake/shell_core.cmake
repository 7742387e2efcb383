# Outside libraries of the shell's shared services.
find_package(CURL REQUIRED)
target_link_libraries(vexil_shell_core PUBLIC CURL::libcurl)
