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

# The web view's SDK, kept in the prefix by scripts/windows-deps.sh: its header for the window
# kit and the x64 loader, which sits beside every executable that shows a window. MinGW-w64
# spells one header the SDK includes in lower case only, so a forwarding header of that name is
# made in the build folder.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_path(VEXIL_WEBVIEW2_INCLUDE WebView2.h PATHS ${VEXIL_MINGW_PREFIX}/webview2/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_file(VEXIL_WEBVIEW2_LOADER WebView2Loader.dll PATHS ${VEXIL_MINGW_PREFIX}/webview2/x64 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(VEXIL_WEBVIEW2_COMPAT_INCLUDE ${CMAKE_BINARY_DIR}/webview2-compat)
  find_file(VEXIL_MINGW_EVENTTOKEN eventtoken.h PATHS /usr/${vexil_mingw_host}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(VEXIL_MINGW_EVENTTOKEN)
    set(vexil_eventtoken "#pragma once\n#include <eventtoken.h>\n")
  else()
    set(vexil_eventtoken "#pragma once\ntypedef struct EventRegistrationToken { __int64 value; } EventRegistrationToken;\n")
  endif()
  file(CONFIGURE OUTPUT ${VEXIL_WEBVIEW2_COMPAT_INCLUDE}/EventToken.h CONTENT "${vexil_eventtoken}")
  add_library(vexil_webview2_sdk INTERFACE)
  target_include_directories(vexil_webview2_sdk SYSTEM INTERFACE ${VEXIL_WEBVIEW2_COMPAT_INCLUDE} ${VEXIL_WEBVIEW2_INCLUDE})
  target_link_libraries(vexil_platform PRIVATE vexil_webview2_sdk)
  target_link_libraries(vexil_platform PUBLIC shlwapi shcore uuid)
  # The loader beside the program, as the package has it.
  add_custom_command(TARGET tarvo-vexil POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VEXIL_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:tarvo-vexil>)
endif()


# Where the program's DLLs come from (src/platform/windows/dll_search.cpp): the imports that are
# not among the system's known DLLs are delay-loaded, through import libraries of the same names
# made here that the programs' link finds first, and the load-configuration entry is pointed at
# the program's record after each link by a small tool built for the build machine.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VEXIL_DELAY_IMPORTS crypt32 wintrust bcrypt)
  set(VEXIL_DELAY_IMPORT_DIR ${CMAKE_BINARY_DIR}/delay-imports)
  file(MAKE_DIRECTORY ${VEXIL_DELAY_IMPORT_DIR})
  find_program(VEXIL_MINGW_NM ${vexil_mingw_host}-nm REQUIRED)
  find_program(VEXIL_MINGW_DLLTOOL ${vexil_mingw_host}-dlltool REQUIRED)
  foreach(dll ${VEXIL_DELAY_IMPORTS})
    find_library(VEXIL_IMPORT_LIB_${dll} NAMES lib${dll}.a PATHS /usr/${vexil_mingw_host}/lib NO_DEFAULT_PATH
                 NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VEXIL_IMPORT_LIB_${dll}})
    execute_process(COMMAND ${VEXIL_MINGW_NM} --defined-only ${VEXIL_IMPORT_LIB_${dll}}
                    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    # A function has its code stub and its address slot; a data export only the slot, and
    # data cannot be delay-loaded (nothing the program uses is one).
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z0-9_@?$]+" stubs "${symbols}")
    set(exports "")
    foreach(stub ${stubs})
      string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${stub}")
      if(symbols MATCHES "I __imp_${name}\n")
        string(APPEND exports "  ${name}\n")
      endif()
    endforeach()
    set(def ${VEXIL_DELAY_IMPORT_DIR}/${dll}.def)
    file(WRITE ${def} "LIBRARY ${dll}.dll\nEXPORTS\n${exports}")
    execute_process(COMMAND ${VEXIL_MINGW_DLLTOOL} --input-def ${def} --dllname ${dll}.dll
                            --output-delaylib ${VEXIL_DELAY_IMPORT_DIR}/lib${dll}.a
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  find_program(VEXIL_HOST_CXX NAMES c++ g++ REQUIRED)
  set(VEXIL_PE_LOAD_CONFIG ${CMAKE_BINARY_DIR}/host/vexil-pe-load-config)
  add_custom_command(OUTPUT ${VEXIL_PE_LOAD_CONFIG}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
                     COMMAND ${VEXIL_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -o ${VEXIL_PE_LOAD_CONFIG}
                             ${CMAKE_CURRENT_SOURCE_DIR}/tools/pe-load-config/main.cpp
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/pe-load-config/main.cpp
                     COMMENT "Building the load-configuration step for the build machine")
  add_custom_target(vexil_pe_load_config DEPENDS ${VEXIL_PE_LOAD_CONFIG})

  # Gives a program both layers; every program a user starts goes through this.
  function(vexil_dll_search_policy target)
    target_link_directories(${target} BEFORE PRIVATE ${VEXIL_DELAY_IMPORT_DIR})
    target_link_options(${target} PRIVATE -Wl,--require-defined=kDllSearchPolicy)
    add_dependencies(${target} vexil_pe_load_config)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND ${VEXIL_PE_LOAD_CONFIG} $<TARGET_FILE:${target}>)
  endfunction()
  vexil_dll_search_policy(tarvo-vexil)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND VEXIL_TEST_HOOKS)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/cmake/release-program ${CMAKE_BINARY_DIR}/release-program)
endif()
