#!/usr/bin/env bash
# Runs a PC/SC test program against a virtual card served through pcscd and vpcd:
#   run-e2e.sh ZEVSIM CLIENT [gtest arguments...]
# Starts pcscd (unless one is running already) with a vpcd reader of its own, creates an Orlanet
# image (or the card ZEV_E2E_CARD describes), serves it with `zevsim serve` and runs CLIENT; with
# its own pcscd it then restarts the daemon and runs CLIENT again. Everything it started is stopped on exit, also on failure.
# Exit 77 (skipped) when a running pcscd offers no vpcd reader to use.
set -euo pipefail

zevsim=$1
client=$2
shift 2

work=$(mktemp -d /tmp/zev-e2e.XXXXXX)
zevsim_pid=""
. "$(dirname "$0")/../support/pcscd-vpcd.sh"

cleanup() {
  local status=$?
  stop "$zevsim_pid"
  stop "$pcscd_pid"
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] && { echo "---- $(basename "$log")"; tail -n 40 "$log"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pcscd_vpcd_setup "$work"
pcscd_vpcd_start

# ZEV_E2E_CARD: the options of `zevsim new` for the served card, split at blanks (default: Orlanet).
read -r -a card_options <<< "${ZEV_E2E_CARD:---kind orlanet}"
"$zevsim" new "${card_options[@]}" "$work/card.json" > "$work/new.log" 2>&1
"$zevsim" serve --port "$vpcd_port" --wait 15 "$work/card.json" > "$work/zevsim.log" 2>&1 &
zevsim_pid=$!

export ZEV_E2E_READER="Virtual PCD 00 00" ZEV_E2E_IMAGE="$work/card.json"
"$client" "$@"

# With a daemon of our own: restart it; the bridge must come back by itself.
if [ -n "$pcscd_pid" ]; then
  echo "restarting pcscd"
  stop "$pcscd_pid"
  pcscd_vpcd_start
  "$client" "$@"
  kill -0 "$zevsim_pid" 2>/dev/null || { echo "zevsim serve did not survive the restart"; exit 1; }
  grep -q "pcscd closed the connection" "$work/zevsim.log" || { echo "zevsim serve did not notice the restart"; exit 1; }
fi
