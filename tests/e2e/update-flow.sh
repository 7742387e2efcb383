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

# The page checks at launch by itself: the script answers its prompts as a person would and
# reports what it saw; the check's reply is read off the page's channel.
read -r -d '' script <<'JS' || true
window.external.receiveMessage((text) => {
  const m = JSON.parse(text);
  const p = m.type === 'response' && m.payload && m.payload.payload;
  if (p && typeof p.result === 'string') say('e2eCheck', p);
  if (p && typeof p.state === 'string') say('e2eInstall', p);
});
const bannerTitle = () => {
  const t = document.querySelector('#update-banner .update-banner-title');
  return t ? t.textContent : '';
};
(async () => {
  await until(() => document.querySelector('.modal-overlay .modal-actions'));
  say('e2eDialog', { title: document.querySelector('.modal-overlay .modal-title').textContent });
  [...document.querySelectorAll('.modal-overlay .modal-actions button')].find((b) => b.textContent === 'Install update').click();
  await until(() => bannerTitle() === 'Update ready' || bannerTitle() === 'Download failed');
  say('e2eBanner', { title: bannerTitle() });
  await shot('banner-ready', () => document.querySelector('#update-banner [data-role="restart"]'));
  document.querySelector('#update-banner [data-role="restart"]').click();
})();
JS
e2e_run first "$script"

# The updater finishes after the program has ended: wait for the new version's report (the
# limit only ends a hung run).
for _ in $(seq 1 6000); do
  grep -q "started as" "$work/report.txt" 2>/dev/null && break
  sleep 0.1
done

check "the check found the published release" \
  in_log first '"type":"e2eCheck","payload":{"result":"UpdateAvailableOptional","currentVersion":"2026.714.3","latestVersion":"2026.800.0","isForced":false}'
check "... the page offered it in the optional dialog" in_log first '"type":"e2eDialog","payload":{"title":"Update available"}'
check "... the download was checked and is ready" in_log first '"type":"e2eInstall","payload":{"state":"Ready"}'
check "... the banner offered the restart" in_log first '"type":"e2eBanner","payload":{"title":"Update ready"}'
check "... the program ended for the update with exit code 0" in_log first "e2e: exit code 0"
check "the new version passed its first-start hook, then reported itself from the program's place" \
  test "$(cat "$work/report.txt" 2>/dev/null)" = "$(printf 'updated hook 2026.800.0\nversion 2026.800.0 started as %s' "$program")"
check "the program's file is now the new version" cmp -s "$work/new-version" "$program"
check "... and nothing of the swap is left beside it" test "$(ls "$work/app")" = "tarvo-vexil"
[ "$failures" -eq 0 ] || cat "$work/machine/update-kit/updater.log" >&2 2>/dev/null || true
e2e_finish first
