#!/usr/bin/env bash
# The banking clients on a card served by tests/e2e/run-e2e.sh (reader ZEV_E2E_READER):
#   run-aqbanking.sh KIND BINDIR PLUGINDIR SYSTEM_CT_DIR TOKEN_CLIENT
# gct-tool showuser/showkey through the crypt token zevsecurity agree with `zevsec contacts` and
# `zevsec keys`; gwenhywfar's token check (the plugin manager's, as AqBanking's "check chip card"
# runs it) finds the card by its number, alone and beside libchipcard's plugins; aqhbci-tool4
# adduser takes bank code, user ID, customer ID and server from the card, for a user made with
# the reader's name and one made without a name, and aqhbci-tool4 iniletter of each shows the
# card's key 129; TOKEN_CLIENT signs, deciphers, imports bank keys, enciphers, verifies and meets
# a wrong PIN. Afterwards no PIN may appear in any output, log, trace, file or argument list of
# the run. gwenhywfar looks for plugins in its own folder only (no variable, no setting), so the
# build tree's plugin is shown to it there through a bind mount in a mount namespace of this run
# alone, beside copies of the plugins installed there (libchipcard's among them).
# Exit 77 (skipped) when no mount namespace can be made.
set -euo pipefail

kind=$1 bindir=$2 plugindir=$3 system_ct=$4 client=$5

if [ -z "${ZEV_AQB_NAMESPACE:-}" ]; then
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "no mount namespace (unshare --mount needs CAP_SYS_ADMIN): skipping"
    exit 77
  fi
  exec env ZEV_AQB_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi

# The PIN of a new virtual card (zevsim new without --pin, so it is in no argument list).
pin=123456
wrong=551207
reader=$ZEV_E2E_READER
work=$(mktemp -d /tmp/zev-aqb.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ZEV_COMPAT_ROOT=$work/registry HOME=$work/home
mkdir -p "$ZEV_COMPAT_ROOT" "$HOME" "$work/ct" "$work/ct-alone" "$work/out"

# Every command line of the run is kept for the scan.
run() {
  printf '%q ' "$@" >> "$work/out/commands.log"
  echo >> "$work/out/commands.log"
  "$@"
}
# In the sanitizer build the plugin needs the sanitizer runtime loaded first into the foreign
# clients; their own leaks are not ours to judge.
foreign() {
  if [ -n "${ZEV_SANITIZER_RUNTIME:-}" ]; then
    run env LD_PRELOAD="$ZEV_SANITIZER_RUNTIME" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 "$@"
  else
    run "$@"
  fi
}
fail() {
  echo "FAIL: $*"
  for log in "$work"/out/*; do echo "---- $(basename "$log")"; tail -n 40 "$log"; done
  exit 1
}

# Copies, not links: a link into the folder would point at the bind mount that hides it.
for file in "$system_ct"/*; do
  case "$(basename "$file")" in zevsecurity.*) ;; *) cp "$file" "$work/ct/" ;; esac
done
for folder in "$work/ct" "$work/ct-alone"; do
  ln -s "$plugindir/zevsecurity.so" "$plugindir/zevsecurity.xml" "$folder/"
done
run mount --bind "$work/ct" "$system_ct"

run "$bindir/zevsec" register > "$work/out/register.log"
run "$bindir/zevsec" config set TraceFile "$work/trace.log" > /dev/null

# What zevsec shows of the card: slot bank user customer address; key number version bits.
printf '%s\n' "$pin" | run "$bindir/zevsec" --reader "$reader" --pin-stdin contacts > "$work/out/zevsec-contacts.txt" 2>&1 ||
  fail "zevsec contacts"
printf '%s\n' "$pin" | run "$bindir/zevsec" --reader "$reader" --pin-stdin keys > "$work/out/zevsec-keys.txt" 2>&1 ||
  fail "zevsec keys"
awk '$1 ~ /^[0-9]+$/ && $3 != "-" { print $1, $3, $4, $5, $NF }' "$work/out/zevsec-contacts.txt" | sort > "$work/expected-contexts"
awk '$1 ~ /^[0-9]+$/ && $NF != "-" { print $1, $(NF-3), $(NF-2), $NF }' "$work/out/zevsec-keys.txt" | sort > "$work/expected-keys"
[ -s "$work/expected-contexts" ] && [ -s "$work/expected-keys" ] || fail "zevsec shows no contact or no key"

# The same through gwenhywfar's tool and the plugin (gct-tool reads the PIN from standard input).
printf '%s\n' "$pin" | foreign gct-tool showuser -t zevsecurity -n "$reader" > "$work/out/showuser.txt" 2>&1 ||
  fail "gct-tool showuser"
printf '%s\n' "$pin" | foreign gct-tool showkey -t zevsecurity -n "$reader" > "$work/out/showkey.txt" 2>&1 ||
  fail "gct-tool showkey"
awk -F ': *' '/^Context / { if (slot) print slot, bank, user, customer, address; split($0, w, " "); slot = w[2];
                            bank = user = customer = address = "-" }
              /^Peer Id/ { bank = $2 } /^User Id/ { user = $2 } /^Customer Id/ { customer = $2 }
              /^Address/ { address = $2 }
              END { if (slot) print slot, bank, user, customer, address }' "$work/out/showuser.txt" |
  sort > "$work/shown-contexts"
awk -F ': *' 'function decimal(hex,   i, n) { n = 0; hex = toupper(hex)
                                       for (i = 1; i <= length(hex); i++) n = n * 16 + index("0123456789ABCDEF", substr(hex, i, 1)) - 1
                                       return n }
              /^Key [0-9A-Fa-f]+$/ { if (bits) print id, number, version, bits; split($0, w, " ");
                                     id = decimal(w[2]); number = version = bits = "" }
              /^Key Number/ { number = $2 } /^Key Version/ { version = $2 }
              /^Modulus/ { match($2, /[0-9]+/); bits = substr($2, RSTART, RLENGTH) }
              END { if (bits) print id, number, version, bits }' "$work/out/showkey.txt" |
  sort > "$work/shown-keys"
diff "$work/expected-contexts" "$work/shown-contexts" > "$work/out/contexts.diff" ||
  fail "gct-tool showuser and zevsec contacts differ"
diff "$work/expected-keys" "$work/shown-keys" > "$work/out/keys.diff" || fail "gct-tool showkey and zevsec keys differ"
echo "OK   gct-tool showuser and showkey agree with zevsec contacts and keys"

# The card's number (its CID) names a token made without a name.
cid=$(printf '%s\n' "$pin" | "$bindir/zevsec" --reader "$reader" --pin-stdin --json info |
  sed -n 's/.*"CID": "\([0-9A-Fa-f]*\)".*/\1/p')
[ -n "$cid" ] || fail "zevsec info shows no CID"

# gwenhywfar's token check through the plugin manager: "<code> <type> <name>".
check() { # FOLDER [NAME]: the check with FOLDER as gwenhywfar's plugin folder
  local folder=$1
  shift
  [ "$folder" = "$work/ct" ] || run mount --bind "$folder" "$system_ct"
  foreign "$client" --check "$@" 2>> "$work/out/check.log" | tee -a "$work/out/check.log"
  [ "$folder" = "$work/ct" ] || run umount "$system_ct"
}
for name in "" "$cid" "$reader"; do
  [ "$(check "$work/ct-alone" ${name:+"$name"})" = "0 zevsecurity $cid" ] ||
    fail "the token check does not find the card by its number (name \"$name\")"
done
[ "$(check "$work/ct-alone" 00112233445566778899AABBCCDDEEFF)" != "0 zevsecurity 00112233445566778899AABBCCDDEEFF" ] ||
  fail "the token check takes the card for another card's number"
# Beside libchipcard's plugins gwenhywfar asks the plugins in the order of its folder's entries,
# and the first that claims the card wins: one of them or ours, never a failure.
read -r code type name <<< "$(check "$work/ct")"
[ "$code" = 0 ] && { [ "$type $name" = "zevsecurity $cid" ] || [ "$type" != zevsecurity ]; } ||
  fail "the token check beside libchipcard's plugins: $code $type $name"
[ "$(check "$work/ct" "$cid")" = "0 zevsecurity $cid" ] ||
  fail "the token check beside libchipcard's plugins does not find the card by its number"
echo "OK   the token check finds the card by its number $cid; beside libchipcard's plugins $type claims it"

# aqhbci-tool4 adduser, non-interactive, with the PIN from a PIN file that never touches the disk:
# a user with the reader's name, and one without a name, whose token takes the card's number.
read -r slot bank user customer address < "$work/expected-contexts"
pin_file() { printf 'PIN_zevsecurity_%s = "%s"\n' "${1//[^A-Za-z0-9]/_}" "$pin"; }
foreign aqhbci-tool4 -n -D "$work/aqbanking" -P <(pin_file "$reader") \
  adduser -N tester -t zevsecurity -n "$reader" --context="$slot" > "$work/out/adduser.log" 2>&1 ||
  fail "aqhbci-tool4 adduser"
foreign aqhbci-tool4 -n -D "$work/aqbanking" -P <(pin_file "$cid") \
  adduser -N unnamed -t zevsecurity --context="$slot" > "$work/out/adduser-unnamed.log" 2>&1 ||
  fail "aqhbci-tool4 adduser without a token name"
foreign aqhbci-tool4 -D "$work/aqbanking" listusers > "$work/out/listusers.log" 2>&1 || fail "aqhbci-tool4 listusers"
[ "$(grep -c "Bank: de/$bank User Id: $user Customer Id: $customer" "$work/out/listusers.log")" = 2 ] ||
  fail "the AqBanking users do not carry bank code, user ID and customer ID of the card"
grep -rqs "$address" "$work/aqbanking" || fail "the AqBanking user does not carry the card's server address"
grep -rqs "tokenName=\"$cid\"" "$work/aqbanking" || fail "the user made without a name does not name the card's number"
echo "OK   aqhbci-tool4 adduser made the user $user of bank $bank, customer $customer, server $address, with and without -n"

# The users' later use: the INI letter shows the card's signature key.
printf '%s\n' "$pin" | run "$bindir/zevsec" --reader "$reader" --pin-stdin --json keys --modulus > "$work/out/zevsec-moduli.json" 2>&1 ||
  fail "zevsec keys --modulus"
modulus=$(python3 -c 'import json, sys
print(next(k["modulus"] for k in json.load(sys.stdin)["keys"] if k["keyID"] == 129).upper().lstrip("0"))' < "$work/out/zevsec-moduli.json")
# A user made without --rdhtype is an RDH-1 user, whose letter has room for 768 bits only; the
# letter of RDH-2 and later (variant 2) shows longer keys whole.
variant=0
[ "${#modulus}" -le 192 ] || variant=2
for id in 1 2; do
  [ "$id" = 1 ] && token=$reader || token=$cid
  foreign aqhbci-tool4 -n -D "$work/aqbanking" -P <(pin_file "$token") iniletter -u "$id" --variant="$variant" \
    > "$work/out/iniletter-$id.txt" 2>&1 ||
    fail "aqhbci-tool4 iniletter for user $id"
  shown=$(awk '/^ *Modulus *$/ { on = 1; next } /^ *Hash/ { on = 0 } on' "$work/out/iniletter-$id.txt" | tr -d ' \n' | sed 's/^0*//')
  [ -n "$modulus" ] && [ "$shown" = "$modulus" ] || fail "the INI letter of user $id does not show the card's key 129: $shown, not $modulus"
done
echo "OK   aqhbci-tool4 iniletter shows the card's key 129 for the users made with and without -n"

# A banking program's calls through the crypt-token API.
printf '%s\n%s\n' "$wrong" "$pin" | run "$client" "$reader" "$kind" > "$work/out/token-client.log" 2>&1 ||
  fail "the token client"
cat "$work/out/token-client.log"

# No PIN anywhere: as text (also BCD in hex traces), as the hex of its characters, as UTF-16.
hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
utf16_hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d '\n' | sed 's/ \([0-9a-f][0-9a-f]\)/\100/g'; }
# The card's CID is everywhere (outputs, traces, the per-card store, the token's name) and a GD
# CID carries the issuer number 12345 and a digit, so it is taken out of each file before the
# file is searched.
scan=("$work" "$(dirname "$ZEV_E2E_IMAGE")")
files_with() { # GREP-OPTIONS... PATTERN: the scanned files that match once the CID is left out
  local file
  grep -rlaZ --exclude="$(basename "$ZEV_E2E_IMAGE")" "$@" "${scan[@]}" 2>/dev/null |
    while IFS= read -r -d '' file; do
      sed "s/$cid//Ig" "$file" | grep -qa "$@" && printf '%s ' "$file"
    done || true
}
for secret in "$pin" "$wrong"; do
  for pattern in "$secret" "$(hex_of "$secret")" "$(utf16_hex_of "$secret")"; do
    hits=$(files_with -i -e "$pattern")
    [ -z "$hits" ] || fail "a PIN ($pattern) in: $hits"
  done
  raw=$(printf '%s' "$secret" | sed 's/./&\\x00/g')
  hits=$(files_with -P "$raw")
  [ -z "$hits" ] || fail "a PIN as UTF-16 in: $hits"
done
echo "OK   no PIN in any output, log, trace, file or command line of the run"
