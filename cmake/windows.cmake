# The Windows build (cmake/toolchain-mingw64.cmake): the system libraries the Win32 platform
# layer calls, and the static runtimes.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  target_compile_definitions(vexil_platform PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                    _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  target_link_libraries(vexil_platform PUBLIC advapi32 crypt32 ole32 oleaut32 wbemuuid shell32 ws2_32
                                              wintrust user32 gdi32 bcrypt comdlg32)
endif()

# The static curl names brotli's decoder but not the common part the decoder needs after it.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_library(VEXIL_BROTLICOMMON brotlicommon REQUIRED)
  target_link_libraries(vexil_core PUBLIC ${VEXIL_BROTLICOMMON})
endif()

# The executable is a windowed program (no console at its start or the agent's) and carries its
# manifest (administrator request, Common Controls 6, per-monitor DPI awareness, long paths), its
# icon and its version, which is the one the program reports.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  enable_language(RC)
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/core/crash_log.h vexil_version_line REGEX "kAppVersion = \"")
  string(REGEX MATCH "\"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"" _ "${vexil_version_line}")
  set(VEXIL_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
  set(VEXIL_VERSION_QUAD "${VEXIL_VERSION}.0")
  set(VEXIL_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(vexil_resources ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/resources)
  set(VEXIL_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/tarvo-vexil.manifest)
  set(VEXIL_ICON ${vexil_resources}/tarvo-vexil.ico)
  configure_file(${vexil_resources}/tarvo-vexil.manifest ${VEXIL_MANIFEST} @ONLY)
  configure_file(${vexil_resources}/tarvo-vexil.rc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvo-vexil.rc @ONLY)
  target_sources(tarvo-vexil PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/tarvo-vexil.rc)
  set_target_properties(tarvo-vexil PROPERTIES WIN32_EXECUTABLE ON)
endif()
