#!/bin/sh
# The machine's handler for Windows executables in a local run against the reference server
# (prepare-machine.sh, run by scripts/run.sh, names it in the machine root's
# shell/exe-handler): $1 is the signed file, its arguments follow. The setup-variable tool
# runs as the build's stand-in, on a firmware of its own in the machine root (made from
# fixtures/firmware.txt at its first run); the server's other programs are stand-ins that run
# nothing, so their start is only recorded.
here=$(cd "$(dirname "$0")" && pwd)
root=${VEXIL_MACHINE_ROOT:?the machine root is not set}
case "$(basename "$1")" in
  SCEWIN_64.exe)
    state="$root/stand-in/setup-tool"
    mkdir -p "$state"
    [ -s "$state/firmware.txt" ] || cp "$here/fixtures/firmware.txt" "$state/firmware.txt"
    exec "${VEXIL_STAND_IN_SETUP_TOOL:-$here/../../build/vexil-stand-in-setup-tool}" "$@"
    ;;
esac
mkdir -p "$root/stand-in"
printf '%s\n' "$*" >>"$root/stand-in/started.txt"
exit 0
