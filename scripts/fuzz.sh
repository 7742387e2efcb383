#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer (in the address sanitizer build,
# build-asan/) and runs them.
#
#   fuzz.sh            the test command's run: each target first replays every input of its
#                      corpus (tests/fuzz/corpus/<target>/, which keeps every input that ever
#                      failed), then fuzzes from that corpus with a fixed seed for a fixed number
#                      of runs. The same code gives the same result on every run.
#   fuzz.sh SECONDS    exploration, outside CI: a random seed and SECONDS per target, on a
#                      working corpus kept in build-asan/fuzz-explore/. An input that fails is copied
#                      into the target's corpus folder, to be fixed and committed as a
#                      regression case.
#
# The fixed run counts below keep each target near 15 s on one core; VEXIL_FUZZ_RUNS overrides
# them all. VEXIL_FUZZ_TARGETS limits the run to some targets (names without the fuzz_ prefix,
# separated by spaces).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=replay
if [ $# -gt 0 ]; then
  [[ "$1" =~ ^[0-9]+$ ]] || { echo "usage: fuzz.sh [SECONDS]" >&2; exit 2; }
  mode=explore
  seconds=$1
fi
build=build-asan
fuzz_bin=$build/tests/fuzz

runs_for() {
  if [ -n "${VEXIL_FUZZ_RUNS:-}" ]; then echo "$VEXIL_FUZZ_RUNS"; return; fi
  case "$1" in
    signed_file) echo 4000 ;;   # every input goes through a file and the signature check
    *) echo 20000 ;;
  esac
}

# A fixed seed alone does not repeat a run: the fuzzer also learns from compared values, and
# pointers differ from run to run with address randomisation, so it is turned off where the
# system allows; the corpus is never reloaded on a timer either.
fixed=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed=(setarch "$(uname -m)" -R)
else
  echo "fuzz: address randomisation cannot be turned off here; runs may differ" >&2
fi

bash scripts/sanitize.sh address --configure
cmake --build "$build" --parallel "${VEXIL_JOBS:-$(nproc)}" --target fuzz_targets

# Leaks and failures stop the run; a slow input (10 s) counts as a failure too.
common=(-max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
mkdir -p "$build/fuzz-artifacts"
# One target's whole run; what it prints goes to its own report, shown in order at the end, and
# its exit status says whether it failed.
fuzz_one() {
  local target=$1 name short corpus log work runs inputs status=0
  name=$(basename "$target")
  short=${name#fuzz_}
  corpus="tests/fuzz/corpus/$short"
  log="$fuzz_bin/$name.log"
  mkdir -p "$corpus"
  if [ "$mode" = replay ]; then
    mapfile -t inputs < <(find "$corpus" -type f | LC_ALL=C sort)
    echo "fuzz: $name replays ${#inputs[@]} inputs"
    if [ ${#inputs[@]} -gt 0 ] && ! "$target" "${common[@]}" "${inputs[@]}" >"$log" 2>&1; then
      tail -40 "$log"
      echo "fuzz: $name fails on an input of $corpus" >&2
      return 1
    fi
    # New inputs go to a scratch copy: the committed corpus only changes by hand.
    work=$(mktemp -d)
    cp -r "$corpus/." "$work/"
    runs=$(runs_for "$short")
    echo "fuzz: $name runs $runs inputs from seed 1"
    if ! "${fixed[@]}" "$target" "${common[@]}" -seed=1 -reload=0 -runs="$runs" -artifact_prefix="$root/$build/fuzz-artifacts/$name-" \
      "$work" >"$log" 2>&1; then
      tail -40 "$log"
      echo "fuzz: $name failed; the input is in $build/fuzz-artifacts/ - fix the fault and add the input" \
        "to $corpus/ as a regression case" >&2
      status=1
    fi
    rm -rf "$work"
  else
    work="$build/fuzz-explore/$short"
    mkdir -p "$work"
    cp -rn "$corpus/." "$work/"
    echo "fuzz: $name explores for ${seconds}s"
    if ! "$target" "${common[@]}" -max_total_time="$seconds" -artifact_prefix="$root/$corpus/" \
      "$work" >"$log" 2>&1; then
      tail -40 "$log"
      echo "fuzz: $name failed; the input was saved in $corpus/ - fix the fault and commit it" >&2
      status=1
    fi
  fi
  grep -E '^stat::number_of_executed_units' "$log" || true
  return $status
}

# The targets are independent: as many run at once as there are jobs, each from its own seed
# and corpus, so the results are those of a run one after another.
targets=()
for target in "$fuzz_bin"/fuzz_*; do
  [ -x "$target" ] || continue
  short=$(basename "$target")
  short=${short#fuzz_}
  if [ -n "${VEXIL_FUZZ_TARGETS:-}" ] && [[ " $VEXIL_FUZZ_TARGETS " != *" $short "* ]]; then continue; fi
  targets+=("$target")
done
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
jobs=${VEXIL_JOBS:-$(nproc)}
running=0
for i in "${!targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  (
    status=0
    fuzz_one "${targets[$i]}" || status=1
    echo "$status" >"$reports/$i.status"
  ) >"$reports/$i.out" 2>&1 &
  running=$((running + 1))
done
wait
failed=0
for i in "${!targets[@]}"; do
  cat "$reports/$i.out"
  [ "$(cat "$reports/$i.status" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
