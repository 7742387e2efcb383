# The BIOS feature's tests: a stand-in for the board's setup-variable tool, run for the signed
# tool file through the machine's handler for Windows executables.
if(VEXIL_BUILD_TESTS)
  add_executable(vexil-stand-in-setup-tool ${PROJECT_SOURCE_DIR}/tests/bios/stand-ins/setup_tool.cpp)
  function(vexil_bios_tests_setup)
    if(TARGET bios_tests)
      add_dependencies(bios_tests vexil-stand-in-setup-tool)
      target_compile_definitions(bios_tests PRIVATE
        VEXIL_STAND_IN_SETUP_TOOL="$<TARGET_FILE:vexil-stand-in-setup-tool>")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vexil_bios_tests_setup)
endif()
