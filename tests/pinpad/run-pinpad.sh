#!/usr/bin/env bash
# Runs the PIN-pad reader tests through a real pcscd that has both the vpcd reader and the virtual
# PIN-pad reader:  run-pinpad.sh ZEVSIM ZEVSEC WORKROOT
# WORKROOT is a folder only root or its owner can change (the reader's socket lives below it);
# exit 77 (skipped) when a tool is missing or a pcscd of the system runs without our reader.
set -euo pipefail
zevsim=$1
zevsec=$2
root=$3
here=$(cd "$(dirname "$0")" && pwd)

command -v pcscd >/dev/null || { echo "pcscd is missing; skipping"; exit 77; }
# pyscard comes with the system's Python (python3-pyscard), which another python3 on PATH may hide.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -c 'import smartcard.pcsc.PCSCPart10' 2>/dev/null || { echo "pyscard is missing; skipping"; exit 77; }

mkdir -p "$root"
work=$(mktemp -d "$root/run.XXXXXX")
. "$here/../support/pcscd-vpcd.sh"
cleanup() {
  local status=$?
  stop "$pcscd_pid"
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -f "$work/pcscd.log" ]; then
    echo "---- pcscd.log"; tail -n 40 "$work/pcscd.log"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pcscd_vpcd_setup "$work"
if [ ! -d "$work/reader.conf.d" ]; then
  echo "a pcscd of the system runs; it has no PIN-pad reader of this build; skipping"
  exit 77
fi
mkdir -m 0700 "$work/socket"
"$zevsim" reader-conf --socket "$work/socket/pinpad" > "$work/reader.conf.d/zevpinpad"
pcscd_vpcd_start
"$python" "$here/pinpad.py" "$zevsim" "$zevsec" "$work" "$here" "${@:4}"
