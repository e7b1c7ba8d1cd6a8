# Sourced by the tests that reach a virtual card through pcscd and vpcd (bash, set -euo pipefail).
#   pcscd_vpcd_setup WORK    picks the running pcscd's vpcd reader or prepares a daemon of our own
#                            with a free port (exit 77 when a running pcscd has no vpcd reader);
#                            sets vpcd_port
#   pcscd_vpcd_start         starts our own daemon, if setup prepared one, and waits for its reader
#   stop PID                 TERM, then KILL after 5 s
# Setup first takes /tmp/zev-pcscd.lock (as `flock` does) and holds it for the rest of the run:
# one pcscd serves the whole machine, so runs of other checkouts wait for each other.
# pcscd_pid is our own daemon; the caller stops it (stop "$pcscd_pid") in its exit trap.

pcscd_pid=""
vpcd_port=""
pcscd_work=""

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

pcscd_vpcd_setup() {
  pcscd_work=$1
  exec {pcscd_lock}<>/tmp/zev-pcscd.lock
  if ! flock -w 900 "$pcscd_lock"; then
    echo "another run held /tmp/zev-pcscd.lock for 15 minutes"
    exit 1
  fi
  if pcscd_running; then
    # A daemon of the system: use its vpcd reader of /etc/reader.conf.d/vpcd, never stop it.
    vpcd_port=35963
    if ! listening "$vpcd_port"; then
      echo "pcscd is running without a vpcd reader on port $vpcd_port; skipping"
      exit 77
    fi
    echo "using the running pcscd (pid $(cat /run/pcscd/pcscd.pid))"
    return 0
  fi
  # Our own daemon, with only a vpcd reader on a port nobody listens on.
  local candidate
  for candidate in 35963 36963 37963 38963; do
    if ! listening "$candidate" && ! listening $((candidate + 1)); then vpcd_port=$candidate; break; fi
  done
  [ -n "$vpcd_port" ] || { echo "no free port for vpcd"; exit 1; }
  mkdir -p "$pcscd_work/reader.conf.d"
  printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:0x%X\nLIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID    0x%X\n' \
    "$vpcd_port" "$vpcd_port" > "$pcscd_work/reader.conf.d/vpcd"
}

pcscd_vpcd_start() {
  [ -d "$pcscd_work/reader.conf.d" ] || return 0
  pcscd --foreground --auto-exit --config "$pcscd_work/reader.conf.d" >> "$pcscd_work/pcscd.log" 2>&1 &
  pcscd_pid=$!
  if ! wait_for 15 listening "$vpcd_port"; then
    echo "pcscd did not open the vpcd reader on port $vpcd_port"
    exit 1
  fi
}
