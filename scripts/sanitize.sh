#!/usr/bin/env bash
# Builds the system with sanitizers (clang) and runs its unit tests there.
#
#   sanitize.sh address   AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/: every
#                         unit test (and the fuzz targets, which share this build)
#   sanitize.sh thread    ThreadSanitizer, in build-tsan/: the tests that tests/thread-sanitizer.txt
#                         names, and only their test programs are built
#   sanitize.sh KIND --configure   only configures the build folder (scripts/fuzz.sh uses it)
#   sanitize.sh KIND --build       configures and builds, runs nothing
#   sanitize.sh KIND --test        only runs the tests of a build made before
#
# On a machine of fewer than four cores (VEXIL_JOBS) both keep to the tests of the libraries
# below the host, the fuzz targets still covering every parser of outside input; the host's,
# the subsystems' and the handlers' tests run in the ordinary build only.
# VEXIL_SANITIZE_SCOPE=all or lower chooses either way (the test command on such a machine
# builds the address one with every test, as its only build, and with the benchmarks:
# VEXIL_SANITIZE_BENCH=ON, for their smoke run).
#
# Any report of a sanitizer fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
case "$kind" in
  address) dir=build-asan; sanitize="address,undefined"; extra=(-DVEXIL_BUILD_FUZZ=ON) ;;
  thread) dir=build-tsan; sanitize="thread"; extra=() ;;
  *) echo "usage: sanitize.sh address|thread [--configure|--build|--test]" >&2; exit 2 ;;
esac
phase=${2:-all}
case "$phase" in
  all|--configure|--build|--test) ;;
  *) echo "usage: sanitize.sh address|thread [--configure|--build|--test]" >&2; exit 2 ;;
esac
jobs=${VEXIL_JOBS:-$(nproc)}
scope=${VEXIL_SANITIZE_SCOPE:-$([ "$jobs" -ge 4 ] && echo all || echo lower)}
case "$scope" in
  all) suites="" ;;
  lower) suites="util;platform;json;core;bridge;tweaks" ;;
  *) echo "sanitize.sh: VEXIL_SANITIZE_SCOPE is all or lower" >&2; exit 2 ;;
esac

# -O1 with line tables only: the reports keep file and line, and the build stays quick; the
# outside headers are precompiled (a quarter less compile time) and LLVM's linker links the
# large sanitized programs in a third of the time of the system's.
if [ "$phase" != --test ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DVEXIL_SANITIZE="$sanitize" -DVEXIL_BUILD_BENCH="${VEXIL_SANITIZE_BENCH:-OFF}" -DVEXIL_TEST_HOOKS=ON -DVEXIL_TEST_SUITES="$suites" \
    -DVEXIL_PRECOMPILE_HEADERS=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    "${extra[@]}" >/dev/null
  [ "$scope" = all ] || echo "sanitize.sh: $kind: only the tests of ${suites//;/, } ($scope scope, $jobs jobs)"
  [ "$phase" = --configure ] && exit 0
  if [ "$kind" = address ]; then
    cmake --build "$dir" --parallel "$jobs"
  else
    mapfile -t programs < <(sed -n 's/^\([a-z_][a-z_]*\)[[:space:]].*/\1/p' tests/thread-sanitizer.txt |
      { if [ -n "$suites" ]; then grep -Fx -f <(tr ';' '\n' <<<"$suites"); else cat; fi; } | sed 's/$/_tests/')
    cmake --build "$dir" --parallel "$jobs" --target "${programs[@]}"
  fi
fi
[ "$phase" = --build ] && exit 0

suppressions=$(pwd)/tests/sanitizer-suppressions
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$suppressions/leak.txt:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/thread.txt"

# Address randomisation off where the system allows: ThreadSanitizer cannot map its shadow
# memory under the widest randomisation some kernels use.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
"${run[@]}" ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 900
