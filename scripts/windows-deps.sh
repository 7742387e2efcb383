#!/usr/bin/env bash
# Installs the Windows cross toolchain (MinGW-w64 with posix threads) and Wine, and builds the
# outside libraries the program uses for MinGW from Debian's source packages, at the versions
# the Linux build uses, into one prefix. Only static libraries and headers are installed: no
# tools, docs or tests. Each library is cached by its version under
# /var/cache/tarvo-vexil/mingw (VEXIL_MINGW_CACHE moves it), so a second run does nothing.
# The web view's SDK is fetched from NuGet into the same cache (see below).
# Prints the prefix's path as its last line. VEXIL_JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${VEXIL_MINGW_CACHE:-/var/cache/tarvo-vexil/mingw}
prefix="$cache/prefix"
jobs=${VEXIL_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

# Packages only the Windows build needs; the Linux build's own list is scripts/apt-packages.txt.
wanted=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64 wine wine64 dpkg-dev
        cmake ninja-build pkg-config perl make)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows-deps: installing ${missing[*]}" >&2
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The source version of each library is the one of the Linux build's development package.
source_of() {
  dpkg-query -W -f='${source:Package} ${source:Version}' "$1" 2>/dev/null || {
    echo "windows-deps: $1 is not installed (run scripts/setup.sh first)" >&2
    exit 1
  }
}

# apt-get source needs deb-src entries: add them beside the machine's deb entries once.
src_list=/etc/apt/sources.list.d/tarvo-vexil-src.sources
sources_ready=0
ensure_sources() {
  [ "$sources_ready" -eq 1 ] && return
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local tmp
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/debian.sources; do
      [ -f "$f" ] && sed 's/^Types: deb$/Types: deb-src/' "$f" >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp.list" || true
      [ -s "$tmp.list" ] && $sudo_cmd install -m 644 "$tmp.list" /etc/apt/sources.list.d/tarvo-vexil-src.list
      rm -f "$tmp.list"
    fi
    [ -s "$tmp" ] && $sudo_cmd install -m 644 "$tmp" "$src_list"
    rm -f "$tmp"
  fi
  $sudo_cmd apt-get update -qq
  sources_ready=1
}

$sudo_cmd mkdir -p "$cache"
[ -w "$cache" ] || $sudo_cmd chown "$(id -u):$(id -g)" "$cache"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$cache/stamps"
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

toolchain="$work/toolchain.cmake"
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

cmake_lib() {  # source dir, then extra cache settings; VEXIL_TARGETS limits what is built
  local src=$1 targets=()
  shift
  [ -n "${VEXIL_TARGETS:-}" ] && targets=(--target ${VEXIL_TARGETS})
  local t=$SECONDS
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$src/_configure.log" 2>&1 ||
    { cat "$src/_configure.log" >&2; exit 1; }
  echo "windows-deps: configured in $((SECONDS - t)) s" >&2
  cmake --build "$src/_build" --parallel "$jobs" "${targets[@]}" >"$src/_build.log" 2>&1 ||
    { tail -50 "$src/_build.log" >&2; exit 1; }
  [ -f "$src/_build/cmake_install.cmake" ] && cmake --install "$src/_build" >/dev/null
  return 0
}

# Fetches and unpacks the source package of a development package; prints the source folder.
# The mirror may no longer serve the exact version installed (a security update since
# replaced): then the newest served version of the same upstream series is taken, and said.
fetch() {
  local pkg=$1 name version series v got=""
  read -r name version <<<"$(source_of "$pkg")"
  ensure_sources
  series=$(sed -E 's/^[0-9]+://; s/^([0-9]+\.[0-9]+).*/\1/' <<<"$version")
  for v in "$version" $(apt-cache showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
    [ "$(sed -E 's/^[0-9]+://; s/^([0-9]+\.[0-9]+).*/\1/' <<<"$v")" = "$series" ] || continue
    if (cd "$work" && apt-get source -qq --download-only "$name=$v" >/dev/null 2>&1) &&
       [ -f "$work/${name}_${v#*:}.dsc" ]; then
      got=$v
      break
    fi
    rm -f "$work/${name}_"*
  done
  if [ -z "$got" ]; then
    # Some versions are listed by the security suite only, whose source files are not
    # served here: the release's own suite then has the source.
    . /etc/os-release
    if (cd "$work" && apt-get source -qq --download-only "$name/$VERSION_CODENAME" >/dev/null 2>&1); then
      for f in "$work/${name}_"*.dsc; do
        [ -f "$f" ] || continue
        v=$(basename "$f" .dsc)
        v=${v#"${name}_"}
        [ "$(sed -E 's/^([0-9]+\.[0-9]+).*/\1/' <<<"$v")" = "$series" ] && got=$v
      done
    fi
  fi
  if [ -z "$got" ]; then
    echo "windows-deps: cannot fetch the source of $name $version" >&2
    return 1
  fi
  [ "$got" = "$version" ] || echo "windows-deps: $name $version is no longer served; building $got" >&2
  dpkg-source -x --no-check -- "$work/${name}_${got#*:}.dsc" "$work/$name" >/dev/null
  echo "$work/$name"
}

build_zlib() {
  local src
  src=$(fetch zlib1g-dev)
  # Debian's source leaves out the Windows makefiles: the static library is its C files.
  local objs=()
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    $host-gcc-posix -O2 -c "$src/$c.c" -o "$src/$c.o"
    objs+=("$src/$c.o")
  done
  $host-ar rcs "$src/libz.a" "${objs[@]}"
  install -m 644 "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
  install -m 644 "$src/libz.a" "$prefix/lib/"
  printf 'prefix=%s\nName: zlib\nDescription: zlib\nVersion: %s\nLibs: -L${prefix}/lib -lz\nCflags: -I${prefix}/include\n' \
    "$prefix" "$(source_of zlib1g-dev | sed 's/.* //; s/^[0-9]*://; s/[.+-]dfsg.*//; s/-.*//')" >"$prefix/lib/pkgconfig/zlib.pc"
}

build_brotli() {
  local src
  src=$(fetch libbrotli-dev)
  # This version builds shared libraries and a tool beside its "-static" libraries: only
  # those are built, and installed by hand under the usual names.
  VEXIL_TARGETS="brotlicommon-static brotlidec-static brotlienc-static" cmake_lib "$src" \
    -DBROTLI_DISABLE_TESTS=ON -DCMAKE_SKIP_INSTALL_RULES=ON
  for l in common dec enc; do
    install -m 644 "$src/_build/libbrotli$l-static.a" "$prefix/lib/libbrotli$l.a"
  done
  mkdir -p "$prefix/include/brotli"
  install -m 644 "$src"/c/include/brotli/*.h "$prefix/include/brotli/"
  local v
  v=$(source_of libbrotli-dev | sed 's/.* //; s/-.*//')
  printf 'prefix=%s\nName: libbrotlicommon\nDescription: brotli\nVersion: %s\nLibs: -L${prefix}/lib -lbrotlicommon\nCflags: -I${prefix}/include\n' "$prefix" "$v" >"$prefix/lib/pkgconfig/libbrotlicommon.pc"
  for l in dec enc; do
    printf 'prefix=%s\nName: libbrotli%s\nDescription: brotli\nVersion: %s\nRequires: libbrotlicommon\nLibs: -L${prefix}/lib -lbrotli%s\nCflags: -I${prefix}/include\n' "$prefix" "$l" "$v" "$l" >"$prefix/lib/pkgconfig/libbrotli$l.pc"
  done
}

# What neither the program nor curl's TLS uses: left out, the library builds in half the time.
openssl_unused="no-engine no-comp no-ssl3 no-dtls no-srp no-psk no-srtp no-sctp no-ct no-ocsp no-ts no-cmp
  no-cms no-aria no-bf no-blake2 no-camellia no-cast no-des no-dsa no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb
  no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool
  no-ui-console no-padlockeng"

build_openssl() {
  local src
  src=$(fetch libssl-dev)
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-legacy no-dso $openssl_unused >"$src/_configure.log" 2>&1 ||
    { cat "$src/_configure.log" >&2; exit 1; })
  make -C "$src" -j "$jobs" build_libs >"$src/_build.log" 2>&1 || { tail -50 "$src/_build.log" >&2; exit 1; }
  make -C "$src" install_dev >/dev/null
  rm -rf "$prefix/lib/cmake/OpenSSL" "$prefix/lib/engines-3" "$prefix/lib/ossl-modules"
}

build_curl() {
  local src
  src=$(fetch libcurl4-openssl-dev)
  cmake_lib "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON \
    -DCURL_ZLIB=ON -DCURL_BROTLI=ON -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
  rm -rf "$prefix/bin/curl-config" "$prefix/share/man"
}

build_libzip() {
  local src
  src=$(fetch libzip-dev)
  cmake_lib "$src" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON
}

build_pugixml() {
  local src
  src=$(fetch libpugixml-dev)
  cmake_lib "$src" -DPUGIXML_BUILD_TESTS=OFF
}

build_googletest() {
  local src
  src=$(fetch libgtest-dev)
  cmake_lib "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

build_nlohmann() {
  local src
  src=$(fetch nlohmann-json3-dev)
  cmake_lib "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

# In dependency order: curl needs OpenSSL, zlib and brotli; libzip needs zlib.
for item in zlib:zlib1g-dev brotli:libbrotli-dev openssl:libssl-dev curl:libcurl4-openssl-dev \
            libzip:libzip-dev pugixml:libpugixml-dev googletest:libgtest-dev \
            nlohmann:nlohmann-json3-dev; do
  lib=${item%%:*}
  dev=${item#*:}
  stamp="$cache/stamps/$lib-$(source_of "$dev" | sed 's/.* //; s/[^A-Za-z0-9.+~-]/_/g')"
  [ -f "$stamp" ] && continue
  echo "windows-deps: building $lib for $host" >&2
  t=$SECONDS
  "build_$lib"
  touch "$stamp"
  echo "windows-deps: $lib took $((SECONDS - t)) s" >&2
done

# The web view's SDK (its header and the x64 loader) comes from the NuGet registry through the
# machine's own .NET client: a throwaway project that references the one pinned version,
# restored into the cache. The package must match the SHA-512 kept here; its header, loader and
# licence notices are then kept in the prefix, where the build finds them.
webview2_version=1.0.3719.77
webview2_sha512=0a9abb1068228e208dd258354654d9b99711933ca8fd4494f5c1093123e1e851b83cb8e64c4a49e4d2ae26a434e8e36755501109c4cb7f7d488e3845254ac0a7
fetch_webview2() {
  if ! command -v dotnet >/dev/null; then
    echo "windows-deps: the .NET SDK (dotnet) is needed to fetch the web view's SDK from NuGet," \
         "and Debian does not package it: install the .NET SDK, then run this again" >&2
    exit 1
  fi
  local packages="$cache/nuget" project="$work/webview2-sdk" framework
  framework="net$(dotnet --version | cut -d. -f1).0"
  mkdir -p "$project"
  printf '<Project Sdk="Microsoft.NET.Sdk">\n  <PropertyGroup><TargetFramework>%s</TargetFramework></PropertyGroup>\n  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="%s" /></ItemGroup>\n</Project>\n' \
    "$framework" "$webview2_version" >"$project/fetch.csproj"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$project/fetch.csproj" --packages "$packages" >"$project/restore.log" 2>&1 ||
    { cat "$project/restore.log" >&2; exit 1; }
  local dir="$packages/microsoft.web.webview2/$webview2_version"
  local nupkg="$dir/microsoft.web.webview2.$webview2_version.nupkg" got
  got=$(sha512sum "$nupkg" | cut -d' ' -f1)
  if [ "$got" != "$webview2_sha512" ]; then
    echo "windows-deps: $nupkg has SHA-512 $got, not the pinned $webview2_sha512" >&2
    rm -rf "$dir"
    exit 1
  fi
  local sdk="$prefix/webview2"
  rm -rf "$sdk"
  mkdir -p "$sdk/include" "$sdk/x64"
  install -m 644 "$dir"/build/native/include/*.h "$sdk/include/"
  install -m 644 "$dir/build/native/x64/WebView2Loader.dll" "$sdk/x64/"
  install -m 644 "$dir/LICENSE.txt" "$dir/NOTICE.txt" "$sdk/"
  echo "$webview2_version" >"$sdk/VERSION"
}
stamp="$cache/stamps/webview2-$webview2_version"
if [ ! -f "$stamp" ] || [ ! -f "$prefix/webview2/x64/WebView2Loader.dll" ]; then
  echo "windows-deps: fetching the web view's SDK $webview2_version" >&2
  fetch_webview2
  touch "$stamp"
fi

rm -rf "$prefix/share/doc" "$prefix/share/man" "$prefix/bin"
echo "$prefix"
