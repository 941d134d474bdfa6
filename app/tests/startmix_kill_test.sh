#!/usr/bin/env bash
# Kills the real program (SIGKILL) while a start-mix load is running against the simulated
# mixer, starts it again and checks what it shows: the recovery view, no pending confirmation,
# a fresh preparation only behind a new ticket, and no mixer value written by either run.
# Usage: startmix_kill_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

# One automation folder for the three runs, one after the other; the data folder lies inside it.
qa_folder
export KORVALA_HEADLESS=1

bind_device_as_admin Dirvo-Kast

# Run 1: generate and prepare Dirvo-Kast's start mix, then load while the mixer answers slowly.
qa_script <<JS
  const out = {};
  const token = await adminSession(out);
  out.generate = await api("startmix/generate", { confirm: true }, token);
  out.prepare = await api("startmix/prepare", { member: "Dirvo-Kast", slot: "A" }, token);
  await report(out, "prepared");
  await pause(3000);
  await report(out, "loading");
  out.load = await api("startmix/load", { confirm: true, ticket: out.prepare.value && out.prepare.value.ticket }, token);
  await report(out, "loaded");
JS

cat >"$WORK/sim.scn" <<'SCN'
set /config/chlink/29-30 i 1
SCN
start_mixer --model X32 --name X32-0A-1B-2C --scenario "$WORK/sim.scn"
start_app app1
RUN1=$APP_PID

wait_step prepared
R=$(cat "$RUN/result.json")
expect '"connect":{"value":{"connected":true'
expect '"generate":{"value":{"generation":"'
expect '"mixer_writes":0'
expect '"expires_ms":30000'
expect '"members":1'
TICKET=$(echo "$R" | sed -n 's/.*"ticket":"\([0-9a-f-]*\)".*/\1/p')
[ ${#TICKET} -eq 36 ] || fail "no ticket: $R"
mixer_control 'fault delay-ms 300' >/dev/null
wait_step loading
sleep 0.5
kill_app "$RUN1"
R=$(cat "$RUN/result.json")
refuse '"step":"loaded"'
[ ! -e "$KORVALA_NATIVE_DATA/soundcheck-startmixes/last-run.json" ] || fail "a journal was written"
mixer_control 'fault delay-ms 0' >/dev/null

# Run 2: the restarted app, with the ticket of run 1.
qa_script <<JS
  const out = {};
  const token = await adminSession(out);
  out.state = await api("startmix/state", { member: "Dirvo-Kast" }, token);
  out.stale = await api("startmix/load", { confirm: true, ticket: "$TICKET" }, token);
  out.prepare = await api("startmix/prepare", { member: "Dirvo-Kast", slot: "A" }, token);
  await report(out, "checked");
  await pause(4000);
  const later = {};
  later.state = await api("startmix/state", { member: "Dirvo-Kast" }, token);
  later.prepare = await api("startmix/prepare", { member: "Dirvo-Kast", slot: "A" }, token);
  await report(later, "done");
JS
rm "$RUN/result.json"
start_app app2
wait_step checked
R=$(cat "$RUN/result.json")
expect '"connect":{"value":{"connected":true'
expect '"recovery":null'
expect '"stale":{"error":"Bereid de startmix opnieuw voor"}'
expect '"prepare":{"value":{'
expect '"expires_ms":30000'
refuse "\"ticket\":\"$TICKET\""

# What a run that wrote and was cut off would leave: the restarted app names it and refuses to
# prepare over it.
mkdir -p "$KORVALA_NATIVE_DATA/soundcheck-startmixes"
cat >"$KORVALA_NATIVE_DATA/soundcheck-startmixes/last-run.json" <<'JSON'
{"id":"5f0c2b8e-3d4a-4c1e-9b7a-1e2d3c4b5a69","state":"writing:1","room":false,"owners":["Dirvo-Kast"],"pending":1,"fence":"[]","entries":[{"command":{"path":"/ch/17/mix/03/level","value":0.5,"mirrors":["/ch/17/mix/04/level"]},"before":[["/ch/17/mix/03/level",0.75],["/ch/17/mix/04/level",0.75]],"done":true},{"command":{"path":"/ch/18/mix/03/level","value":0.5,"mirrors":["/ch/18/mix/04/level"]},"before":[["/ch/18/mix/03/level",0.75],["/ch/18/mix/04/level",0.75]],"done":false}],"error":"Geen teruglezing van /ch/18/mix/03/level"}
JSON
wait_step done
R=$(cat "$RUN/result.json")
expect '"recovery":{"available":true,"message":"Geen teruglezing van /ch/18/mix/03/level","state":"writing:1"}'
expect '"prepare":{"error":"Vorige startmixuitkomst is onzeker. Eerst controleren en herstellen; niets herhaald."}'

stop "$APP_PID"
mixer_control log >"$WORK/sim.txt"
[ -s "$WORK/sim.txt" ] || fail "empty mixer log"
grep -q ' /config/chlink/29-30$' "$WORK/sim.txt" || fail "the mixer log shows no link read: $(head -c 600 "$WORK/sim.txt")"
if grep -E ' /(ch|auxin|fxrtn|bus|main|config)/[^ ]* [a-z]:' "$WORK/sim.txt"; then
  fail "a mixer value was written"
fi
echo "ok: startmix_kill"
