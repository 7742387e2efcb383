# Shared by the stand-ins (sourced, not run). Each call appends one record to
# "$VEXIL_STANDIN_DIR/calls.log": the program's name and each argument, every field ended
# by a unit separator (0x1f), the record ended by a record separator (0x1e) and a newline.
# answer KEY then prints answers/KEY.out and answers/KEY.err, blocks for ever when
# answers/KEY.hang exists, and exits with answers/KEY.code (0 when absent).
dir=${VEXIL_STANDIN_DIR:?}
record() {
  {
    printf '%s\037' "$STANDIN_NAME"
    for a in "$@"; do printf '%s\037' "$a"; done
    printf '\036\n'
  } >> "$dir/calls.log"
}
answer() {
  a="$dir/answers/$1"
  [ -f "$a.out" ] && cat "$a.out"
  [ -f "$a.err" ] && cat "$a.err" >&2
  if [ -f "$a.hang" ]; then exec sleep 3600; fi
  code=0
  [ -f "$a.code" ] && code=$(cat "$a.code")
  exit "$code"
}
