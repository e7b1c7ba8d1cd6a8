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
pcscd_pid=""
zevsim_pid=""

stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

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

# A TCP port in state LISTEN (read from /proc: a probing connect would look like a card to vpcd).
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="$hex" '$4 == "0A" && $2 ~ (":" port "$") { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Polls a condition every 0.1 s for at most $1 seconds.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

pcscd_running() {
  [ -S /run/pcscd/pcscd.comm ] && [ -f /run/pcscd/pcscd.pid ] && kill -0 "$(cat /run/pcscd/pcscd.pid)" 2>/dev/null
}

if pcscd_running; then
  # A daemon of the system: use its vpcd reader of /etc/reader.conf.d/vpcd, never stop it.
  port=35963
  if ! listening "$port"; then
    echo "pcscd is running without a vpcd reader on port $port; skipping"
    exit 77
  fi
  echo "using the running pcscd (pid $(cat /run/pcscd/pcscd.pid))"
else
  # Our own daemon, with only a vpcd reader on a port nobody listens on.
  port=""
  for candidate in 35963 36963 37963 38963; do
    if ! listening "$candidate" && ! listening $((candidate + 1)); then port=$candidate; break; fi
  done
  [ -n "$port" ] || { echo "no free port for vpcd"; exit 1; }
  mkdir -p "$work/reader.conf.d"
  printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:0x%X\nLIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID    0x%X\n' \
    "$port" "$port" > "$work/reader.conf.d/vpcd"
fi

start_pcscd() {
  pcscd --foreground --auto-exit --config "$work/reader.conf.d" >> "$work/pcscd.log" 2>&1 &
  pcscd_pid=$!
  if ! wait_for 15 listening "$port"; then
    echo "pcscd did not open the vpcd reader on port $port"
    exit 1
  fi
}
[ -d "$work/reader.conf.d" ] && start_pcscd

# ZEV_E2E_CARD: the options of `zevsim new` for the served card, split at blanks (default: Orlanet).
read -r -a card_options <<< "${ZEV_E2E_CARD:---kind orlanet}"
"$zevsim" new "${card_options[@]}" "$work/card.json" > "$work/new.log" 2>&1
"$zevsim" serve --port "$port" --wait 15 "$work/card.json" > "$work/zevsim.log" 2>&1 &
zevsim_pid=$!

export ZEV_E2E_READER="Virtual PCD 00 00" ZEV_E2E_IMAGE="$work/card.json"
"$client" "$@"

# With a daemon of our own: restart it; the bridge must come back by itself.
if [ -n "$pcscd_pid" ]; then
  echo "restarting pcscd"
  stop "$pcscd_pid"
  start_pcscd
  "$client" "$@"
  kill -0 "$zevsim_pid" 2>/dev/null || { echo "zevsim serve did not survive the restart"; exit 1; }
  grep -q "pcscd closed the connection" "$work/zevsim.log" || { echo "zevsim serve did not notice the restart"; exit 1; }
fi
