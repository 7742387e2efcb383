#!/usr/bin/env bash
# Runs the page tests: the inline document in Debian's headless Chromium against a fake host.
# Installs nothing: scripts/setup.sh runs `npm ci` here. Screenshots go to
# "$VEXIL_TEST_OUTPUT/page/" (default test-output/page/ in the repository).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$here"

if [ ! -d node_modules/playwright-core ]; then
  echo "page tests: node_modules is missing; run scripts/setup.sh first" >&2
  exit 1
fi
chromium_bin=${VEXIL_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium_bin" ]; then
  echo "page tests: $chromium_bin not found; run scripts/setup.sh first (Debian package chromium)" >&2
  exit 1
fi

export VEXIL_TEST_OUTPUT=${VEXIL_TEST_OUTPUT:-$root/test-output}
mkdir -p "$VEXIL_TEST_OUTPUT/page"

# Each test file starts its own browser, which spreads its work over many threads. Browsers
# that share every core cost each other far more processor time than their work needs (the
# files side by side on 8 cores took three times the processor time they take one at a time;
# kept to two cores each, the same as alone): the cores this script may use are split into
# slots of two, one test file runs in each slot at a time, and it and its browser keep to the
# slot's cores (support/harness.mjs). VEXIL_PAGE_TEST_JOBS sets the number of slots instead. The pages run on a clock the tests move, so the time limit of a test file
# (30 minutes; the longest takes well under one on an idle machine) only ends a run that hangs.
# Test files may be named to run only those; all of them run the largest first, so that no long
# file starts last while the other slots stand idle.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }')
slots=${VEXIL_PAGE_TEST_JOBS:-$(( ${#cpus[@]} / 2 ))}
[ "$slots" -ge 1 ] || slots=1
cpu_slots=()
for i in "${!cpus[@]}"; do
  s=$(( i * slots / ${#cpus[@]} ))
  cpu_slots[$s]="${cpu_slots[$s]:+${cpu_slots[$s]},}${cpus[$i]}"
done
VEXIL_PAGE_CPU_SLOTS="${cpu_slots[*]}"
VEXIL_PAGE_SLOT_DIR=$(mktemp -d)
export VEXIL_PAGE_CPU_SLOTS VEXIL_PAGE_SLOT_DIR
trap 'rm -rf "$VEXIL_PAGE_SLOT_DIR"' EXIT
if [ $# -eq 0 ]; then
  mapfile -t files < <(ls -S -- *.test.mjs)
  set -- "${files[@]/#/./}"
fi
node --test --test-concurrency="$slots" --test-timeout=1800000 "$@"
