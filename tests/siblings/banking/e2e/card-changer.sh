#!/usr/bin/env bash
# Stands in for zevsim under tests/e2e/run-e2e.sh, so the banking tests can change and pull cards:
#   card-changer.sh new --kind K IMAGE   creates IMAGE and, beside it, gd.json and zka.json, each
#                                        with one contact
#   card-changer.sh serve ... IMAGE      serves the image named in the file "current" beside
#                                        IMAGE (at first IMAGE itself) with `zevsim serve`
# The client writes an image path, or nothing to pull the card, into "current" and sends SIGHUP
# to the pid in "serve.pid". The real zevsim comes from $ZEVSIM.
set -euo pipefail

: "${ZEVSIM:?the path of zevsim}"
command=$1
shift
image=${*: -1}
dir=$(dirname "$image")

contact="blz=12030000,user=USER1,customer=CUSTOMER1,address=hbci.example.de,suffix=3000"
if [ "$command" = new ]; then
  "$ZEVSIM" new "${@:1:$#-1}" --contact "$contact" "$image"
  "$ZEVSIM" new --kind gd --contact "$contact" "$dir/gd.json"
  "$ZEVSIM" new --kind zka --contact "$contact" "$dir/zka.json"
  exit 0
fi
[ "$command" = serve ] || exec "$ZEVSIM" "$command" "$@"

child=""
change=0
stop_child() {
  [ -n "$child" ] || return 0
  kill -TERM "$child" 2>/dev/null || true
  # A second SIGHUP ends `wait` early; the next zevsim may start only once this one has let go of
  # the image.
  while kill -0 "$child" 2>/dev/null; do wait "$child" 2>/dev/null || true; done
  child=""
}
trap 'stop_child; exit 0' TERM INT
trap 'change=1' HUP

echo "$image" > "$dir/current"
echo $$ > "$dir/serve.pid"
while :; do
  if [ "$change" = 1 ]; then
    change=0
    stop_child
  fi
  current=$(cat "$dir/current")
  if [ -z "$child" ] && [ -n "$current" ]; then
    "$ZEVSIM" serve "${@:1:$#-1}" "$current" &
    child=$!
  fi
  if [ -n "$child" ]; then
    status=0
    wait "$child" || status=$?
    # A return by signal is our SIGHUP; otherwise zevsim ended by itself, and so do we.
    if [ "$change" = 0 ] && ! kill -0 "$child" 2>/dev/null; then exit "$status"; fi
  else
    sleep 0.2 &
    wait $! || true
  fi
done
