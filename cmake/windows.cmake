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
