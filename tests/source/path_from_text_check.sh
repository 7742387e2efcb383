#!/usr/bin/env bash
# Finds every std::filesystem::path made from text outside src/platform/: on Windows a narrow
# text handed to std::filesystem is read in the code page, so a folder named "Jürgen" or "田中"
# would be another (missing) one. Paths are made from text only by platform::paths::ToPath.
# Reads the compile commands of a build and asks clang-query (path_from_text.query) about each
# source of the system outside src/platform/, its headers included; prints each place found
# and fails when there is any. Exits 77 (skipped) when clang-query is not installed.
#   path_from_text_check.sh BUILD_DIR SOURCE_DIR [CLANG_QUERY]
set -euo pipefail
build=$1
source_dir=$2
query=${3:-}
if [ -z "$query" ] || [ ! -x "$query" ]; then
  query=$(command -v clang-query || command -v clang-query-14 || ls /usr/lib/llvm-*/bin/clang-query 2>/dev/null | tail -n 1 || true)
fi
if [ -z "$query" ]; then
  echo "path check: clang-query is not installed (Debian package clang-tools-14)"
  exit 77
fi
[ -f "$build/compile_commands.json" ] || { echo "path check: $build/compile_commands.json is missing"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
files=$(python3 - "$build/compile_commands.json" "$source_dir" <<'PY'
import json, os, sys
db, root = sys.argv[1], os.path.realpath(sys.argv[2])
src, platform = os.path.join(root, "src") + os.sep, os.path.join(root, "src", "platform") + os.sep
seen = set()
for entry in json.load(open(db)):
    f = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
    if f.startswith(src) and not f.startswith(platform) and f not in seen:
        seen.add(f)
        print(f)
PY
)
[ -n "$files" ] || { echo "path check: no sources outside src/platform/ in $build/compile_commands.json"; exit 1; }
jobs=${VEXIL_JOBS:-2}
output=$(printf '%s\n' "$files" | xargs -P "$jobs" -n 8 "$query" -p "$build" -f "$here/path_from_text.query" 2>&1 || true)
# A source clang cannot read is a source nothing was checked in.
if grep -qE ': (fatal )?error: ' <<<"$output"; then
  echo "path check: clang could not read every source:"
  grep -E ': (fatal )?error: ' <<<"$output" | head -n 20
  exit 1
fi
found=$(grep -E ': note: "root" binds here' <<<"$output" | sed 's/: note: "root" binds here//' | sort -u || true)
# A header of src/platform/ is where the conversion belongs.
found=$(printf '%s\n' "$found" | grep -v "^$(realpath "$source_dir")/src/platform/" | sed '/^$/d' || true)
if [ -n "$found" ]; then
  echo "path check: std::filesystem::path made from text outside src/platform/ (use platform::paths::ToPath):"
  while IFS=: read -r file line _; do
    echo "  ${file#"$(realpath "$source_dir")/"}:$line: $(sed -n "${line}p" "$file" | sed 's/^ *//')"
  done <<<"$found"
  exit 1
fi
echo "path check: $(printf '%s\n' "$files" | wc -l) sources outside src/platform/ make no path from text"
