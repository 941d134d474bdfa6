#!/usr/bin/env bash
# Kills the real program (SIGKILL) again and again while the assistant's web relay saves its
# store "ruvo-web.json": at its start the relay forgets the records of expired grants one by one,
# one save each. After every kill the file is whole and readable, owner-only, and either the one
# it started from or a later save of it; the last, unkilled run starts from what the kills left
# (with a stray readable temporary file beside it) and ends with every record forgotten.
# Usage: ruvo_web_kill_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

export KORVALA_HEADLESS=1 KORVALA_NATIVE_DATA="$WORK/data"
unset VELTRA_RUVO_DEV_ORIGIN VELTRA_RUVO_DEV_TOKEN
mkdir -p "$KORVALA_NATIVE_DATA"
STORE="$KORVALA_NATIVE_DATA/ruvo-web.json"
TEMP="$KORVALA_NATIVE_DATA/ruvo-web.new"

# 32 records (the most a store holds), every grant expired in 2001.
jq -nc '{records: ([range(32)] | map({key: (tostring | ("0" * (64 - length)) + .),
          value: {conversation: ("0b3f8a5e-2c1d-4e6f-9a7b-" + (tostring | ("0" * (12 - length)) + .)),
                  created_at: 1799000000, last_used: 1800000000,
                  issuer_hash: ("ab" * 32), grant_expires: 1000000000}}) | from_entries),
         deleted: []}' >"$WORK/seed.json"

# Fails unless the store is the seed or the seed after its first k records were forgotten in key
# order (k = the length of the deletion list), with the remaining records unchanged.
check_store() {
  [ -f "$STORE" ] || fail "$1: no store"
  [ "$(stat -c %a "$STORE")" = 600 ] || fail "$1: store mode $(stat -c %a "$STORE")"
  jq -e --slurpfile seed "$WORK/seed.json" '
    ($seed[0].records | to_entries) as $all | (.deleted | length) as $k
    | (keys == ["deleted", "records"])
      and .records == ($all[$k:] | from_entries)
      and .deleted == ($all[:$k] | map({key: .key, conversation: .value.conversation}))' "$STORE" >/dev/null ||
    fail "$1: neither the old nor a new store: $(head -c 600 "$STORE")"
}

# Each run starts from the seed and is killed at the moment the poll sees its first save at work:
# odd runs once the temporary file exists, even runs once the store was replaced. The poll uses
# only the shell's own tests, so that it spins fast enough to land inside the saves.
caught=0
for ((run = 1; run <= 12; run++)); do
  rm -f "$TEMP"
  install -m 600 "$WORK/seed.json" "$STORE"
  touch -d '-1 min' "$STORE"
  start_app "run$run"
  deadline=$((SECONDS + 120))
  mid=0
  while ((SECONDS < deadline)); do
    if ((run % 2)) && [ -e "$TEMP" ]; then
      mid=1
      break
    fi
    [ "$STORE" -nt "$WORK/seed.json" ] && break
  done
  ((SECONDS < deadline)) || fail "run $run saved nothing: $(tail -c 1500 "$WORK/run$run.log")"
  kill_app "$APP_PID"
  caught=$((caught + mid))
  check_store "run $run"
done
echo "kills with a save's temporary file present: $caught of 12"

# The last run from what the twelfth kill left, a readable stray temporary file beside it: the
# relay reads the store, forgets every expired record and leaves an owner-only file.
echo 'half a store' >"$TEMP"
chmod 644 "$TEMP"
start_app last
deadline=$((SECONDS + 120))
until jq -e '.deleted | length == 32' "$STORE" >/dev/null 2>&1; do
  ((SECONDS < deadline)) || fail "the records were not forgotten: $(head -c 600 "$STORE"); $(tail -c 1500 "$WORK/last.log")"
  sleep 0.1
done
stop "$APP_PID"
check_store "last run"
jq -e '.records == {}' "$STORE" >/dev/null || fail "records left: $(head -c 600 "$STORE")"
[ ! -e "$TEMP" ] || fail "a temporary file was left: mode $(stat -c %a "$TEMP")"
echo "ok: ruvo_web_kill"
