#!/usr/bin/env bash
# Makes a machine root ready for a local run against the reference server (scripts/run.sh;
# the tabs e2e flow sets its machine up the same way) and prints, as shell exports, what the
# program's environment needs for it:
#   eval "$(tools/reference-server/prepare-machine.sh ROOT BUILD_DIR)"
# after start.sh's exports (VEXIL_TRUSTED_CA_FILE). It adds the server's test authority to the
# code-signing roots, names the server's handler of Windows executables (unless the machine
# names its own), puts the tests' stand-in system tools where Windows keeps PowerShell,
# bcdedit and powercfg, with answers a fresh Windows would give, and gives the machine the
# service keys Windows ships (BUILD_DIR's vexil-registry writes them). What an earlier run
# changed is kept: a service's start type, the QoS policies the user added, the adapter
# bindings switched.
set -euo pipefail
root=${1:?usage: prepare-machine.sh ROOT BUILD_DIR}
build=${2:?usage: prepare-machine.sh ROOT BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
stand_ins="$repo/tests/tweaks/stand-ins"
fixtures="$here/fixtures/machine"
registry="$build/vexil-registry"
[ -x "$registry" ] || { echo "prepare-machine: $registry is not built" >&2; exit 1; }

# The reference server's programs are signed by its test authority: the machine trusts that
# authority for code signing, beside whatever it trusted before.
mkdir -p "$root/trust" "$root/shell"
if ! grep -qxF "$(sed -n 2p "${VEXIL_TRUSTED_CA_FILE:?the exports of start.sh are not set}")" \
  "$root/trust/code-signing-roots.pem" 2>/dev/null; then
  cat "$VEXIL_TRUSTED_CA_FILE" >>"$root/trust/code-signing-roots.pem"
fi
# Its programs are Windows executables: they start through the reference server's handler.
[ -s "$root/shell/exe-handler" ] || echo "$here/exe-handler.sh" >"$root/shell/exe-handler"

# The stand-ins, each beside the part they share, as the tests install them; PowerShell's
# QoS policy commands go through a front that keeps the policies.
install_tool() {  # install_tool STAND-IN FOLDER NAME
  mkdir -p "$2"
  cp "$stand_ins/$1" "$2/$3"
  cp "$stand_ins/record.sh" "$2/record.sh"
}
system32="$root/Windows/System32"
powershell="$system32/WindowsPowerShell/v1.0"
install_tool powershell.exe "$powershell" powershell-stand-in.exe
cp "$here/powershell-front.sh" "$powershell/powershell.exe"
install_tool bcdedit.exe "$system32" bcdedit.exe
install_tool powercfg.exe "$system32" powercfg.exe
# What they answer: the boot entry, the memory agent and the adapter bindings of a fresh
# Windows; any other PowerShell command (the removable-disk query, a tweak's script) prints
# nothing and succeeds. Restore points are made ("Success.").
records="$root/stand-in/system-tools"
mkdir -p "$records/answers"
for key in bcdedit mmagent; do cp "$fixtures/$key.out" "$records/answers/$key.out"; done
# The bindings a run switched stay as they were left.
[ -s "$records/answers/bindings.out" ] || cp "$fixtures/bindings.out" "$records/answers/bindings.out"
: >"$records/answers/powershell.out"

# The service keys, with the start type Windows ships where the machine has none yet.
while read -r name start; do
  case "$name" in '' | '#'*) continue ;; esac
  path="SYSTEM\\CurrentControlSet\\Services\\$name"
  if [ "$(VEXIL_MACHINE_ROOT="$root" "$registry" get HKLM "$path" Start)" = missing ]; then
    VEXIL_MACHINE_ROOT="$root" "$registry" set HKLM "$path" Start dword "$start" >/dev/null
  fi
done <"$fixtures/services.txt"

printf 'export VEXIL_STANDIN_DIR=%q\n' "$records"
