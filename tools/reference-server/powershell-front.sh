#!/bin/sh
# PowerShell of a local run's machine (installed as its powershell.exe, beside the tests'
# stand-in as powershell-stand-in.exe). The QoS policy commands keep their policies in the
# machine root (stand-in/qos-policies.txt, a name and a program a line), so a policy the user
# adds is listed from then on and one removed is gone (each call recorded as the stand-in
# records it); switching an adapter binding on or off changes the run's answer of the
# bindings, which also answers whether one is bound on every adapter; every other command
# goes to the stand-in, which answers from the answer files of the run.
here=$(cd "$(dirname "$0")" && pwd)
if [ "$1" = "-NoProfile" ] && [ "$2" = "-ExecutionPolicy" ] && [ "$3" = "Bypass" ] && [ "$4" = "-Command" ] && [ $# -ge 5 ]; then
  shift 4
  command=$*
  policies="${VEXIL_MACHINE_ROOT:?the machine root is not set}/stand-in/qos-policies.txt"
  show() {  # show NAME PROGRAM: one policy as Get-NetQosPolicy lists it
    printf '\r\nName           : %s\r\nOwner          : Group Policy (Machine)\r\nNetworkProfile : All\r\nPrecedence     : 127\r\nAppPathName    : %s\r\nIPProtocol     : Both\r\nDSCPValue      : 46\r\n\r\n' "$1" "$2"
  }
  # Names and programs never hold quotes or control characters: the program refuses them.
  quoted() { printf '%s' "$command" | sed -n "s/.*$1 '\([^']*\)'.*/\1/p"; }
  same_name() { awk -F '\t' -v n="$1" 'tolower($1) == tolower(n)' "$policies" 2>/dev/null; }
  case "$command" in
    Get-NetQosPolicy | "New-NetQoSPolicy -Name '"* | "Remove-NetQosPolicy '"* | \
      "Disable-NetAdapterBinding -Name * -ComponentID "* | "Enable-NetAdapterBinding -Name * -ComponentID "* | \
      "Get-NetAdapter -Physical | Enable-NetAdapterBinding -ComponentID "* | \
      "(Get-NetAdapter -Physical | Get-NetAdapterBinding -ComponentID "*)
      STANDIN_NAME=powershell
      . "$here/record.sh"
      record "$command" ;;
  esac
  case "$command" in
    Get-NetQosPolicy)
      [ -s "$policies" ] || exit 0
      while IFS="$(printf '\t')" read -r name program; do show "$name" "$program"; done <"$policies"
      exit 0 ;;
    "New-NetQoSPolicy -Name '"*)
      name=$(quoted -Name) program=$(quoted -AppPathNameMatchCondition)
      if [ -n "$(same_name "$name")" ]; then
        echo "New-NetQosPolicy : Cannot create a file when that file already exists." >&2
        exit 1
      fi
      mkdir -p "$(dirname "$policies")"
      printf '%s\t%s\n' "$name" "$program" >>"$policies"
      show "$name" "$program"
      exit 0 ;;
    "Remove-NetQosPolicy '"*)
      name=$(printf '%s' "$command" | sed -n "s/^Remove-NetQosPolicy '\([^']*\)'.*/\1/p")
      if [ -z "$(same_name "$name")" ]; then
        echo "Remove-NetQosPolicy : No MSFT_NetQosPolicySettingData objects found with property 'Name' equal to '$name'." >&2
        exit 1
      fi
      awk -F '\t' -v n="$name" 'tolower($1) != tolower(n)' "$policies" >"$policies.new" && mv "$policies.new" "$policies"
      exit 0 ;;
    "Disable-NetAdapterBinding -Name * -ComponentID "* | "Enable-NetAdapterBinding -Name * -ComponentID "* | \
      "Get-NetAdapter -Physical | Enable-NetAdapterBinding -ComponentID "* | \
      "(Get-NetAdapter -Physical | Get-NetAdapterBinding -ComponentID "*)
      # The adapter bindings are the run's answer to Get-NetAdapterBinding: switching one
      # changes that answer, so the tweak reads back as applied, and the question whether one
      # is bound everywhere is answered from it.
      component=$(printf '%s' "$command" | sed -n 's/.*-ComponentID \([A-Za-z0-9_]*\).*/\1/p')
      bindings="${VEXIL_STANDIN_DIR:?the stand-ins' folder is not set}/answers/bindings.out"
      line=$(tr -d '\r' <"$bindings" 2>/dev/null | awk -F '=' -v c="$component" 'tolower($1) == tolower(c)' | head -n 1)
      if [ -z "$component" ] || [ -z "$line" ]; then
        echo "Get-NetAdapterBinding : No MSFT_NetAdapterBindingSettingData objects found with property 'ComponentID' equal to '$component'." >&2
        exit 1
      fi
      case "$command" in
        "(Get-NetAdapter"*) [ "${line#*=}" = True ] && echo True || echo False; exit 0 ;;
        Disable-*) enabled=False ;;
        *) enabled=True ;;
      esac
      awk -F '=' -v c="$component" -v e="$enabled" \
        'tolower($1) == tolower(c) { print $1 "=" e (/\r$/ ? "\r" : ""); next } { print }' \
        "$bindings" >"$bindings.new" && mv "$bindings.new" "$bindings"
      exit 0 ;;
  esac
  set -- -NoProfile -ExecutionPolicy Bypass -Command "$command"
fi
exec "$here/powershell-stand-in.exe" "$@"
