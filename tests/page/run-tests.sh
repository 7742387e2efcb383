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

# Each test file starts its own browser; as many run side by side as there are cores
# (VEXIL_PAGE_TEST_JOBS overrides). The pages run on a clock the tests move, so the time limit
# of a test file (30 minutes; the longest takes about 4 minutes on a busy machine and 12 beside
# three busy processes a core) only ends a run that hangs.
# Test files may be named to run only those.
jobs=${VEXIL_PAGE_TEST_JOBS:-$(nproc)}
[ $# -gt 0 ] || set -- ./*.test.mjs
exec node --test --test-concurrency="$jobs" --test-timeout=1800000 "$@"
