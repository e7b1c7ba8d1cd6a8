#!/usr/bin/env bash
# Runs the Windows build under Wine, headless, in a fresh prefix:
#   run-wine-tests.sh BIN ZEVSIM
# BIN holds ZEVSecurityICC.dll, Kavio.dll, ZEVSim.dll, ZEVBanking.dll and the hosts; ZEVSIM is
# the Linux zevsim, which makes the card images. Registers the servers with regsvr32, runs the XML
# tools over MSXML, the C++ host and the JScript host on a virtual card of each kind, the banking
# component's tests, checks the trace file and unregistration, and stops its wineserver at the end.
set -uo pipefail

bin=$(cd "$1" && pwd)
scripts=$(cd "$(dirname "$0")" && pwd)
zevsim=$2
work=$(mktemp -d /tmp/zev-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

passed=0
failed=0
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

check() {
  local what=$1
  shift
  if "$@"; then
    echo "pass: $what"
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    failed=$((failed + 1))
  fi
}

winpath() { echo "Z:${1//\//\\}"; }
not_grep() { ! grep -q "$1" "$2"; }
registered() { wine reg query "$1" >/dev/null 2>&1; }
not_registered() { ! registered "$1"; }

# A host passes when it exits 0 and its last line is OK: an uncaught script error in cscript
# still exits 0.
host_ok() {
  local log=$1
  shift
  "$@" >"$log" 2>&1
  local status=$?
  sed 's/^/    /' "$log"
  [ "$status" -eq 0 ] && [ "$(tr -d '\r' <"$log" | tail -n 1)" = "OK" ]
}

# A GoogleTest program passes when it exits 0 having run its cases.
gtest_ok() {
  local log=$1
  shift
  "$@" >"$log" 2>&1
  local status=$?
  tr -d '\r' <"$log" | grep -E '^\[  (PASSED|FAILED)  \]|^\[  FAILED  \] ' | sed 's/^/    /'
  [ "$status" -eq 0 ] && tr -d '\r' <"$log" | grep -q '^\[  PASSED  \]'
}

wineboot -i >/dev/null 2>&1
wineserver -w

check "regsvr32 ZEVSecurityICC.dll" wine regsvr32 /s "$(winpath "$bin/ZEVSecurityICC.dll")"
check "regsvr32 ZEVSim.dll" wine regsvr32 /s "$(winpath "$bin/ZEVSim.dll")"
check "the module's ProgID is registered" registered 'HKCR\Sorvent.ZEVSecurityICC.1\CLSID'
check "the type library is registered" registered 'HKCR\TypeLib\{20AF8A0B-05F9-4C8A-B54C-B8549A67C576}\1.0\0\win32'

trace="$work/trace.txt"
wine reg add 'HKCU\SOFTWARE\Sorvent\Kavio' /v TraceFile /t REG_SZ /d "$(winpath "$trace")" /f >/dev/null 2>&1

check "the sibling interfaces at their vtable slots" host_ok "$work/slots.log" wine "$bin/SlotHost.exe"
check "XML tools over MSXML" host_ok "$work/xml.log" wine "$bin/XmlHost.exe"
runs=1

contact="blz=12030000,user=USER1,customer=CUSTOMER1,address=hbci.example.de,suffix=3000"
for kind in "orlanet Orlanet iso9796" "gd GD iso9796" "zka ZKA pkcs1"; do
  set -- $kind
  image="$work/$1.json"
  "$zevsim" new --kind "$1" --contact "$contact" "$image" >/dev/null
  # ZEV_COMPAT_ROOT is a variable of the Linux build's tests; the Windows DLL reads no environment.
  mkdir -p "$work/compat-root"
  check "C++ host on the $2 card" host_ok "$work/$1-cpp.log" \
    env ZEV_COMPAT_ROOT="$(winpath "$work/compat-root")" \
    wine "$bin/WinHost.exe" "$(winpath "$image")" "<Type>$2</Type>" "$3"
  "$zevsim" new --force --kind "$1" --contact "$contact" "$image" >/dev/null
  wine reg add 'HKCU\SOFTWARE\Sorvent\ZEVSim' /v CardImage /t REG_SZ /d "$(winpath "$image")" /f >/dev/null 2>&1
  check "JScript host under cscript on the $2 card" host_ok "$work/$1-js.log" \
    wine cscript //nologo "$(winpath "$scripts/ScriptHost.js")" "<Type>$2</Type>"
  runs=$((runs + 2))
done

# The GD card's write-protection code is sealed with the user's key, kept in the application data.
check "the user's key is in the application data folder" \
  test -n "$(find "$WINEPREFIX/drive_c/users" -path '*/Sorvent/ZEVSecurity/zevsecurity-user.key')"
check "nothing below ZEV_COMPAT_ROOT" test -z "$(ls -A "$work/compat-root")"

fallbacks=$(grep -c "^Using XML Document fallback to MSXML2::DOMDocument40" "$trace" 2>/dev/null)
check "each host's first XML document traced the fallback to DOMDocument40, once ($fallbacks of $runs)" \
  test "${fallbacks:-0}" -eq "$runs"
check "no fallback beyond DOMDocument40" not_grep "Microsoft.XMLDOM" "$trace"

# The banking component: its PC/SC terminal over the scripted PC/SC calls (the cases of the Linux
# build), then registered and created by ProgID over Wine's own winscard.dll, which has no reader
# to offer: every step must fail with a description.
check "PC/SC terminal over the scripted PC/SC calls" gtest_ok "$work/banking-unit.log" wine "$bin/BankingUnitTest.exe"
check "regsvr32 ZEVBanking.dll" wine regsvr32 /s "$(winpath "$bin/ZEVBanking.dll")"
check "the banking component's ProgID is registered" registered 'HKCR\Sorvent.ZEVBanking.1\CLSID'
check "banking component over Wine's winscard.dll" host_ok "$work/banking-host.log" wine "$bin/BankingHost.exe"
check "regsvr32 /u ZEVBanking.dll" wine regsvr32 /u /s "$(winpath "$bin/ZEVBanking.dll")"
check "the banking component's ProgID is gone" not_registered 'HKCR\Sorvent.ZEVBanking.1'

check "regsvr32 /u ZEVSecurityICC.dll" wine regsvr32 /u /s "$(winpath "$bin/ZEVSecurityICC.dll")"
check "the class keys are gone" not_registered 'HKCR\CLSID\{BA5174EA-4F5D-4CF2-B697-E25F4B6F67CF}'
check "the ProgID is gone" not_registered 'HKCR\Sorvent.ZEVSecurityICC.1'
check "the type library stays registered" registered 'HKCR\TypeLib\{20AF8A0B-05F9-4C8A-B54C-B8549A67C576}'

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
