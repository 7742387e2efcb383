# Cross-builds for Windows x64 with MinGW-w64 (posix threads), against the outside libraries
# that scripts/windows-deps.sh builds into its prefix (VEXIL_MINGW_PREFIX, or its default).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(vexil_mingw_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${vexil_mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vexil_mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${vexil_mingw_host}-windres)

if(DEFINED ENV{VEXIL_MINGW_PREFIX})
  set(VEXIL_MINGW_PREFIX $ENV{VEXIL_MINGW_PREFIX})
else()
  set(VEXIL_MINGW_PREFIX /var/cache/tarvo-vexil/mingw/prefix)
endif()
set(CMAKE_FIND_ROOT_PATH ${VEXIL_MINGW_PREFIX} /usr/${vexil_mingw_host})
set(CMAKE_PREFIX_PATH ${VEXIL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's own files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${VEXIL_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every library is static, and so are the compiler's own runtimes: the executables run on a
# machine that has none of them.
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
