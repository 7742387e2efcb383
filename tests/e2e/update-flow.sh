#!/usr/bin/env bash
# Self-update of the real program in a real window under Xvfb, against the reference API
# server's update feed: a copy of the program in a folder of its own checks the feed, downloads
# the newer release the server published (a small stand-in program, packed and signed by the
# server's publisher), and restarts into it; the stand-in answers the update kit's first-start
# hook and then reports its own version.
set -euo pipefail
cd "$(dirname "$0")/../.."
e2e_name=update
source tests/e2e/lib.sh

# The running version is a copy of the program; the newer release a stand-in that reports
# itself when it starts.
mkdir -p "$work/app"
cp "$program" "$work/app/tarvo-vexil"
program="$work/app/tarvo-vexil"
cat >"$work/new-version" <<STANDIN
#!/bin/sh
if [ "\$1" = --updatekit-updated ]; then echo "updated hook \$2" >>"$work/report.txt"; exit 0; fi
echo "version 2026.800.0 started as \$0" >>"$work/report.txt"
STANDIN
chmod 755 "$work/new-version"
curl -sS --fail --cacert "$VEXIL_TRUSTED_CA_FILE" -H "Authorization: CLI-$VEXIL_API_CLIENT_KEY" \
  -d "{\"version\":\"2026.800.0\",\"program\":\"$work/new-version\"}" \
  "$VEXIL_DOWNLOAD_HOST/control/update-release" >"$work/release.json"

# The script asks the host over the page's channel.
read -r -d '' script <<'JS' || true
const waiting = new Map();
let next = 0;
window.external.receiveMessage((text) => {
  const m = JSON.parse(text);
  if (m.type === 'response' && waiting.has(m.payload.requestId)) waiting.get(m.payload.requestId)(m.payload.payload);
});
const ask = (type) => new Promise((resolve) => {
  const requestId = 'e2e-' + ++next;
  waiting.set(requestId, resolve);
  window.external.sendMessage(JSON.stringify({ type, requestId }));
});
(async () => {
  await until(() => document.querySelector('.auth-card, .app-sidebar'), 30000);
  say('e2eCheck', await ask('checkForUpdate'));
  say('e2eInstall', await ask('installUpdate'));
  await sleep(500);
  ask('applyUpdateAndRestart').then((r) => say('e2eApplyAnswered', r));
})();
JS
e2e_run first "$script"

# The updater finishes after the program has ended: wait for the new version's report.
for _ in $(seq 1 600); do
  grep -q "started as" "$work/report.txt" 2>/dev/null && break
  sleep 0.1
done

check "the check found the published release" \
  in_log first '"type":"e2eCheck","payload":{"result":"UpdateAvailableOptional","currentVersion":"2026.714.3","latestVersion":"2026.800.0","isForced":false}'
check "... the download was checked and is ready" in_log first '"type":"e2eInstall","payload":{"state":"Ready"}'
check "... the program ended for the update with exit code 0, without answering the apply" \
  eval 'in_log first "e2e: exit code 0" && ! in_log first "e2eApplyAnswered"'
check "the new version passed its first-start hook, then reported itself from the program's place" \
  test "$(cat "$work/report.txt" 2>/dev/null)" = "$(printf 'updated hook 2026.800.0\nversion 2026.800.0 started as %s' "$program")"
check "the program's file is now the new version" cmp -s "$work/new-version" "$program"
check "... and nothing of the swap is left beside it" test "$(ls "$work/app")" = "tarvo-vexil"
[ "$failures" -eq 0 ] || cat "$work/machine/update-kit/updater.log" >&2 2>/dev/null || true
e2e_finish first
