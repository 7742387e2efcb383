#!/usr/bin/env bash
# Cross-builds tarvo-vexil.exe and the unit tests for Windows x64 (MinGW-w64) and runs the
# platform, JSON, bridge, tweak, shared-service and transport-crypto tests under Wine, in a Wine prefix of the
# build's own, the window kit's tests and the whole program against a stand-in web view on a
# virtual screen, and leaves the Windows package (see package below). The wineserver is started
# first with its output detached, so that no process it leaves keeps the caller's pipes open,
# and it is stopped at the end. VEXIL_JOBS caps the parallel jobs; VEXIL_WINDOWS_BUILD_DIR moves the build (default build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VEXIL_JOBS:-$(nproc)}
build_dir=${VEXIL_WINDOWS_BUILD_DIR:-build-windows}
started=$SECONDS

prefix=$(VEXIL_JOBS=$jobs bash scripts/windows-deps.sh | tail -n 1)
echo "windows-test: libraries ready ($((SECONDS - started)) s)"

# VEXIL_QUICK_BUILD=1 (the test command's choice on a small machine) optimises at -O1: the
# build is run by the tests, not timed, and compiles in far less time.
flags="-O3 -DNDEBUG"
[ "${VEXIL_QUICK_BUILD:-0}" = 1 ] && flags="-O1 -DNDEBUG"
VEXIL_MINGW_PREFIX=$prefix cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_CXX_FLAGS_RELEASE="$flags" \
  -DVEXIL_BUILD_BENCH=OFF -DVEXIL_TEST_HOOKS=ON >/dev/null
# release: the machine root built without the test option, as a release has it.
# windows_window: the window kit's host against the stand-in web view, and the whole program.
suites=(platform json bridge tweaks core backend release windows_window)
VEXIL_MINGW_PREFIX=$prefix cmake --build "$build_dir" --parallel "$jobs" \
  --target tarvo-vexil tarvo-vexil-release "${suites[@]/%/_tests}"
echo "windows-test: built ($((SECONDS - started)) s)"

# The program is a windowed one (no console at each start) and carries its manifest and icon.
exe_check() {
  local exe=$1 headers
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  grep -q '^Subsystem.*(Windows GUI)' <<<"$headers" || { echo "windows-test: $exe is not a windowed program"; return 1; }
  local want
  for want in 'level="requireAdministrator"' 'uiAccess="false"' 'Microsoft.Windows.Common-Controls' \
              '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2' \
              '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true'; do
    grep -qF "$want" "$exe" || { echo "windows-test: the manifest in $exe lacks $want"; return 1; }
  done
  x86_64-w64-mingw32-objdump -h "$exe" | grep -q ' \.rsrc ' || { echo "windows-test: $exe has no resources"; return 1; }
  # Nothing beside the program is loaded: the load configuration resolves the static imports
  # from System32 only (DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32, 0x800), and those are
  # all known DLLs; the rest are delay-loaded after the program restricts every load.
  local base rva size flags
  base=$(awk '$1 == "ImageBase" { print $2 }' <<<"$headers")
  read -r rva size < <(awk '$1 == "Entry" && $2 == "a" { print $3, $4 }' <<<"$headers")
  [ -n "$rva" ] && [ $((16#$size)) -ge $((16#50)) ] || { echo "windows-test: $exe has no load configuration"; return 1; }
  flags=$(x86_64-w64-mingw32-objdump -s --start-address=$((16#$base + 16#$rva + 16#4c)) \
            --stop-address=$((16#$base + 16#$rva + 16#50)) "$exe" | awk '/^ [0-9a-f]+ / { print substr($2, 5, 4) }')
  [ "$flags" = 0008 ] || { echo "windows-test: $exe's DependentLoadFlags are '$flags', not 0x800"; return 1; }
  local dll known=" advapi32.dll comdlg32.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll "
  for dll in $(awk '/DLL Name:/ { print tolower($3) }' <<<"$headers"); do
    [[ $known == *" $dll "* ]] || { echo "windows-test: $exe imports $dll, which is not a known DLL, at its start"; return 1; }
  done
  echo "windows-test: $exe is a windowed program with its manifest, icon and version, loading DLLs from System32 only"
}
exe_check "$build_dir/tarvo-vexil.exe"
exe_check "$build_dir/release/tarvo-vexil.exe"

# The package: the program as a release has it (built without the test option), the web view's
# loader beside it and the notices of the SDK's licence, as a folder and a zip to copy to a
# Windows PC.
package() {
  local dir="$build_dir/package/tarvo-vexil" zip=tarvo-vexil-windows-x64.zip
  rm -rf "$build_dir/package"
  mkdir -p "$dir"
  cp "$build_dir/release/tarvo-vexil.exe" "$prefix/webview2/x64/WebView2Loader.dll" "$dir/"
  cp "$prefix/webview2/LICENSE.txt" "$dir/WebView2-LICENSE.txt"
  cp "$prefix/webview2/NOTICE.txt" "$dir/WebView2-NOTICE.txt"
  (cd "$build_dir/package" && cmake -E tar cf "$zip" --format=zip tarvo-vexil)
  echo "windows-test: package in $build_dir/package/tarvo-vexil and $build_dir/package/$zip"
}
package

export WINEPREFIX="$root/$build_dir/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

# A reference server on loopback, for the test of secure connections through the system's own
# store: the test adds the server's authority to the prefix's ROOT store itself.
server_state="$root/$build_dir/reference-server-state"
mkdir -p "$server_state"
server_env=$(tools/reference-server/start.sh --state "$server_state")
server_pid=$(eval "$server_env"; echo "$VEXIL_REFERENCE_SERVER_PID")
export VEXIL_TEST_HTTPS_URL=$(eval "$server_env"; echo "$VEXIL_API_BASE_URL")
server_ca=$(eval "$server_env"; echo "$VEXIL_TRUSTED_CA_FILE")

# The window tests need a display: one virtual screen, given to those tests only, in a Wine
# prefix of their own that knows the screen from its start, so that no other test's message box
# waits on a screen for an answer.
window_prefix="$root/$build_dir/wine-prefix-window"
rm -rf "$window_prefix"
mkdir -p "$window_prefix"
display_file="$root/$build_dir/xvfb-display"
rm -f "$display_file"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 600); do [ -s "$display_file" ] && break; sleep 0.1; done
window_display=":$(head -n 1 "$display_file" 2>/dev/null)"
[ "$window_display" != ":" ] || { echo "windows-test: the virtual screen did not start"; exit 1; }

stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$window_prefix wineserver -k >/dev/null 2>&1 || true
  kill "$server_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap stop_wine EXIT
# A persistent server for the whole run, detached from this script's pipes.
setsid wineserver -p </dev/null >/dev/null 2>&1 &
wine wineboot --init </dev/null >/dev/null 2>&1 || true
(
  export WINEPREFIX=$window_prefix DISPLAY=$window_display
  setsid wineserver -p </dev/null >/dev/null 2>&1 &
  wine wineboot --init </dev/null >/dev/null 2>&1 || true
)
export VEXIL_TEST_HTTPS_CA=$(winepath -w "$server_ca" 2>/dev/null)
# The main road (windows_window's MainRoadTest) starts the program against the same server:
# the settings that point it there, with the authority's file as Wine names it.
road_server="$root/$build_dir/main-road-server.json"
(eval "$server_env"; VEXIL_TRUSTED_CA_FILE=$VEXIL_TEST_HTTPS_CA node -e '
  const names = ["VEXIL_API_BASE_URL", "VEXIL_API_CLIENT_KEY", "VEXIL_SERVER_PUBLIC_KEY", "VEXIL_TRUSTED_CA_FILE",
                 "VEXIL_DOWNLOAD_HOST", "VEXIL_UPDATE_FEED", "VEXIL_UPDATE_PUBLISHER"];
  process.stdout.write(JSON.stringify(Object.fromEntries(names.map((n) => [n, process.env[n]]))));') >"$road_server"
export VEXIL_TEST_MAIN_ROAD_SERVER=$(winepath -w "$road_server" 2>/dev/null)
echo "windows-test: Wine prefix ready ($((SECONDS - started)) s)"

passed=0
failed=0
skipped=0
failed_suites=()
for suite in "${suites[@]}"; do
  exe="$build_dir/tests/${suite}_tests.exe"
  [ -f "$exe" ] || continue
  log="$build_dir/${suite}_tests.log"
  echo "== ${suite}_tests.exe under Wine"
  display= prefix=$WINEPREFIX
  [ "$suite" = windows_window ] && display=$window_display prefix=$window_prefix
  # On a screen a crash would wait on the debugger's window: the program just ends there.
  overrides=$WINEDLLOVERRIDES
  [ -n "$display" ] && overrides="$overrides;winedbg.exe=d"
  # The system DLLs the program delay-loads are taken from beside a program first where one
  # stands there (Wine reads this only from the environment it starts with): the program test
  # plants one of each beside the program, which must never load them. Nothing else here has
  # such a DLL beside it, so the others load the system's own as before.
  [ "$suite" = windows_window ] && overrides="$overrides;crypt32,wintrust,bcrypt=n,b"
  if DISPLAY=$display WINEPREFIX=$prefix WINEDLLOVERRIDES=$overrides wine "$exe" --gtest_color=no </dev/null >"$log" 2>&1; then
    status=0
  else
    status=$?
  fi
  # A failing test's own lines, with its FAILED line, are printed below.
  grep -E '^\[  SKIPPED \]|^\[==========\]|^\[  PASSED  \]' "$log" | grep -v ' listed below:' || true
  # Every skip says why: each reason once, with the number of tests it skipped.
  grep -B1 -E '^\[  SKIPPED \] ' "$log" | grep -vE '^\[|^--$' | sort | uniq -c |
    sed -E 's/^ *([0-9]+) /  skipped (\1): /' || true
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
  f=$(sed -n 's/^ *\([0-9]*\) FAILED TESTS\?.*/\1/p' "$log" | tail -n 1)
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  skipped=$((skipped + ${s:-0}))
  if [ "$status" -ne 0 ]; then
    failed_suites+=("$suite")
    # What each failing test printed, from its start to its end (at most 40 lines of each).
    awk '/^\[ RUN      \]/ { body = $0; lines = 1; next }
         /^\[       OK \]|^\[  SKIPPED \]/ { body = ""; lines = 0; next }
         /^\[  FAILED  \] .*\([0-9]+ ms\)\r?$/ { if (body != "") print body; print; body = ""; lines = 0; next }
         lines > 0 && lines < 40 { body = body "\n" $0; lines++ }' "$log" || true
    [ -n "$f" ] || { tail -n 30 "$log"; failed=$((failed + 1)); }
  fi
done
echo "windows-test: took $((SECONDS - started)) s"
echo "windows: $passed passed, $failed failed, $skipped skipped"
[ ${#failed_suites[@]} -eq 0 ] || { echo "windows-test: failing: ${failed_suites[*]}"; exit 1; }
