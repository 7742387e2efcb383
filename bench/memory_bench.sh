#!/usr/bin/env bash
# Memory of the program once every tab has been opened, against a bare web-view window
# showing the same document at the same window size (bare_webkit_window --hold --size, WebKitGTK
# alone, given the size the program fitted its window to), twice: with the web view's default
# settings, and with the same hardware-acceleration policy as the program (--never-accelerate,
# drawing without GL compositing), the fair floor; the program's other web-view settings are
# part of what is measured. Measured: the proportional
# set size (PSS) of the UI process, and of it with every process below it (the web view's
# web and network processes), summed from /proc/<pid>/smaps_rollup; the resident sizes too. The program runs in a
# real window under Xvfb against the reference API server (the end-to-end harness), logs in
# through the browser, opens each tab of the sidebar in turn, waits until the view is still
# and then asks to be measured. Every side is measured once it has sat idle for
# VEXIL_MEMORY_SETTLE seconds (default 35) after being drawn: what it holds while left open,
# after the web view's own memory checks (every 30 s in the program) have run. The program and
# both floors alternate, the order turning round each round; prints each side's median and the
# ratios against both floors.
#   bench/memory_bench.sh [rounds] [home]   (default 3 rounds; needs the build of scripts/build.sh)
# With "home", the program is measured once logged in on its home tab, no other tab opened:
# what the tabs add is the difference.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
only_home=$([ "${2:-}" = home ] && echo true || echo false)
settle=${VEXIL_MEMORY_SETTLE:-35}
e2e_name=memory
source tests/e2e/lib.sh
bare="$root/$build_dir/bench/bare_webkit_window"
[ -x "$bare" ] || { echo "memory_bench: $bare is not built" >&2; exit 1; }
document="$work/document.html"
"$root/$build_dir/vexil-inline-document" >"$document"

# The process and all its descendants, one pid a line.
tree_of() {
  local pids=("$1") i=0 c
  while [ "$i" -lt "${#pids[@]}" ]; do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  printf '%s\n' "${pids[@]}"
}

# kB of a process alone and of it with all its descendants, proportional (PSS) and resident
# (RSS, which counts shared pages in every process): "<PSS alone> <PSS tree> <RSS alone> <RSS tree>".
measure_tree() {
  local p sizes pss rss pssAlone=0 pssTree=0 rssAlone=0 rssTree=0
  for p in $(tree_of "$1"); do
    sizes=$(awk '$1 == "Pss:" { pss = $2 } $1 == "Rss:" { rss = $2 } END { print pss + 0, rss + 0 }' \
      /proc/"$p"/smaps_rollup 2>/dev/null || echo "0 0")
    read -r pss rss <<<"$sizes"
    pssTree=$((pssTree + pss))
    rssTree=$((rssTree + rss))
    if [ "$p" = "$1" ]; then pssAlone=$pss; rssAlone=$rss; fi
  done
  echo "$pssAlone $pssTree $rssAlone $rssTree"
}

# With VEXIL_MEMORY_DETAIL set: where the PSS of each process of the tree goes, by kind of
# mapping (heap and other anonymous memory, SYSV shared memory such as X drawing segments,
# memfd buffers shared with the web process, GPU buffers, files), one line per process.
detail_tree() {
  local p
  for p in $(tree_of "$1"); do
    awk -v name="$(cat /proc/"$p"/comm 2>/dev/null)" '
      /^[0-9a-f]+-[0-9a-f]+ / {
        path = $6; for (i = 7; i <= NF; i++) path = path " " $i
        if (path == "" || path == "[heap]" || path ~ /^\[(anon|stack)/) kind = "anon"
        else if (path ~ /^\/SYSV/) kind = "sysv-shm"
        else if (path ~ /^\/memfd:/) kind = "memfd"
        else if (path ~ /^\/dev\/(dri|nvidia)/) kind = "gpu"
        else if (path ~ /^\[/) kind = "other"
        else kind = "file"
        next }
      $1 == "Pss:" { kb[kind] += $2; total += $2 }
      END { printf "  %-22s PSS %7.1f MiB:", name, total / 1024
        n = split("anon sysv-shm memfd gpu file other", order, " ")
        for (i = 1; i <= n; i++) printf " %s %.1f", order[i], kb[order[i]] / 1024
        printf "\n" }' /proc/"$p"/smaps 2>/dev/null || true
  done
}

read -r -d '' tabs <<'JS' || true
(async () => {
  await until(() => document.querySelector('#login-browser'));
  document.querySelector('#login-browser').click();
  await until(() => document.querySelector('.app-sidebar'));
  const onlyHome = ONLY_HOME;
  for (const button of onlyHome ? [] : Array.from(document.querySelectorAll('.app-sidebar .nav-item[data-tab]'))) {
    await openTab('.nav-item[data-tab="' + button.dataset.tab + '"]', () => true);
  }
  await openTab('.nav-item[data-tab="home"]', () => true);
  await painted();
  say('e2eMemory', { width: innerWidth, height: innerHeight });
})();
JS
tabs=${tabs/ONLY_HOME/$only_home}

case_sizes=()
floor_sizes=()       # bare window, default settings
same_floor_sizes=()  # bare window, the program's acceleration policy
window_size=1372x915  # until the program has said which it had
run_case() {
  local log="$out/$e2e_name-case.log" pid="" sizes
  rm -rf "$work/machine" && mkdir -p "$work/machine/trust" "$work/machine/shell"
  cp "$work/ca.pem" "$work/machine/trust/code-signing-roots.pem"
  echo "$work/bin/exe-handler" >"$work/machine/shell/exe-handler"
  # The last round's log goes before the run starts in the background: the wait below must not
  # find its end of tabs and look for a program that has not started yet.
  rm -f "$log"
  e2e_run case "$tabs" &
  local session=$!
  # The limits only end a hung run.
  for _ in $(seq 1 6000); do
    grep -q '"type":"e2eMemory"' "$log" 2>/dev/null && break
    sleep 0.1
  done
  # The program of this run's own session: a flow run beside it may start the same build.
  pid=""
  for p in $(tree_of "$session"); do
    [ "$({ tr '\0' ' ' </proc/"$p"/cmdline; } 2>/dev/null)" = "$program " ] && pid=$p
  done
  if [ -z "$pid" ] || ! grep -q '"type":"e2eMemory"' "$log"; then
    echo "memory_bench: the program never opened every tab (see $log)" >&2
    kill "$pid" 2>/dev/null || true
    wait "$session" || true
    return 1
  fi
  # The floor gets the window size the program fitted to the work area.
  local fitted
  fitted=$(sed -n 's/.*"type":"e2eMemory","payload":{"width":\([0-9]*\),"height":\([0-9]*\)}.*/\1x\2/p' "$log" | tail -1)
  window_size=${fitted:-$window_size}
  sleep "$settle"
  sizes=$(measure_tree "$pid")
  [ -n "${VEXIL_MEMORY_DETAIL:-}" ] && { echo "program:"; detail_tree "$pid"; } >&2
  kill "$pid"
  wait "$session" || true
  case_sizes+=("$sizes")
}
# run_floor [--never-accelerate]
run_floor() {
  local sizes policy=${1:-}
  # xvfb-run is a POSIX shell script, which passes no exported shell function on.
  sizes=$(VEXIL_MEMORY_DETAIL=${VEXIL_MEMORY_DETAIL:-} xvfb-run -a -s "-screen 0 1920x1080x24" bash -c \
    "$(declare -f tree_of measure_tree detail_tree)"'
    coproc bare { exec "$0" --hold $4 --size "$1" "$2"; }
    read -r -t 600 line <&"${bare[0]}" || exit 1
    [ "$line" = drawn ] || exit 1
    sleep "$3"
    measure_tree "$bare_PID"
    [ -n "$VEXIL_MEMORY_DETAIL" ] && { echo "bare window ${4:-(default settings)}:"; detail_tree "$bare_PID"; } >&2
    kill "$bare_PID"' "$bare" "$window_size" "$document" "$settle" "$policy")
  if [ -n "$policy" ]; then same_floor_sizes+=("$sizes"); else floor_sizes+=("$sizes"); fi
}

for ((r = 0; r < rounds; r++)); do
  # The first round runs the program first, so that the floor has its window size from then on.
  if ((r % 2 == 0)); then
    run_case; run_floor; run_floor --never-accelerate
  else
    run_floor --never-accelerate; run_floor; run_case
  fi
  echo "round $((r + 1)): program ${case_sizes[-1]} kB, bare window ${floor_sizes[-1]} kB, without GL ${same_floor_sizes[-1]} kB at $window_size (PSS of the UI process, with its web processes; RSS likewise)"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { local i=$1; shift; for s in "$@"; do echo "$s" | cut -d' ' -f"$i"; done; }
m=()
for i in 1 2 3 4; do m+=("$(col "$i" "${case_sizes[@]}" | median)"); done
for i in 1 2 3 4; do m+=("$(col "$i" "${floor_sizes[@]}" | median)"); done
for i in 1 2 3 4; do m+=("$(col "$i" "${same_floor_sizes[@]}" | median)"); done
awk -v cp="${m[0]}" -v cpt="${m[1]}" -v cr="${m[2]}" -v crt="${m[3]}" \
    -v fp="${m[4]}" -v fpt="${m[5]}" -v fr="${m[6]}" -v frt="${m[7]}" \
    -v sp="${m[8]}" -v spt="${m[9]}" -v sr="${m[10]}" -v srt="${m[11]}" \
    -v what="$($only_home && echo "logged in, home tab only" || echo "after every tab")" 'BEGIN {
  printf "program (%s): PSS UI %.1f MiB, with web processes %.1f MiB; RSS %.1f, %.1f MiB\n", what, cp / 1024, cpt / 1024, cr / 1024, crt / 1024
  printf "bare window, default settings: PSS UI %.1f MiB, with web processes %.1f MiB; RSS %.1f, %.1f MiB\n", fp / 1024, fpt / 1024, fr / 1024, frt / 1024
  printf "bare window, never accelerated like the program: PSS UI %.1f MiB, with web processes %.1f MiB; RSS %.1f, %.1f MiB\n", sp / 1024, spt / 1024, sr / 1024, srt / 1024
  printf "ratio PSS UI / bare = %.2f (default), %.2f (never accelerated)\n", cp / fp, cp / sp
  printf "ratio PSS with web processes / bare = %.2f (default), %.2f (never accelerated)\n", cpt / fpt, cpt / spt
  printf "ratio RSS UI / bare = %.2f (default), %.2f (never accelerated)\n", cr / fr, cr / sr
  printf "ratio RSS with web processes / bare = %.2f (default), %.2f (never accelerated)\n", crt / frt, crt / srt
}'
