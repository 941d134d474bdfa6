#!/usr/bin/env bash
# Kills the real program (SIGKILL) while Ruvo's technical mix change of three parameters runs
# against a slowly answering simulated mixer, starts it again and checks what it shows: the
# journal still reads, its row blocks every new technical card, the card of the killed run is
# unknown, and only an overview of the mixes read from the mixer releases the block. Neither
# run repeats a write.
# Usage: ruvo_kill_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
export KORVALA_HEADLESS=1
JOURNAL="$KORVALA_NATIVE_DATA/ruvo-journal.json"
BLOCKED="Eerdere Ruvo-uitkomst is onzeker. Lees eerst de actuele mixerstand of verbind opnieuw; niets herhaald."

bind_device_as_admin Dirvo-Kast
BUS=$(jq -r '.mixes.Zeft.bus' "$KORVALA_NATIVE_DATA/mixes.json")
[[ $BUS =~ ^[0-9]+$ ]] || fail "no bus for Zeft: $(head -c 400 "$KORVALA_NATIVE_DATA/mixes.json")"
BUS=$(printf '%02d' "$BUS")

# Zeft's sends of channels 17, 19 and 21 at -20 dB (fader 0.375); the card raises each to -14.
for channel in 17 19 21; do echo "set /ch/$channel/mix/$BUS/level f 0.375"; done >"$WORK/sim.scn"
# The page part of both runs: the one card they ask for, and "ruvo/native" by name.
RUVO_JS=$(
  cat <<'JS'
  const native = (body, token) => api("ruvo/native", body, token);
  const card = (token) => native({ op: "prepare", tool: "propose_mix_change", input: {
    member: "Zeft", reason: "Zeft hoort te weinig",
    changes: [17, 19, 21].map((channel) => ({ kind: "send_level", channel, value: -14 })) } }, token);
  const newestRow = async (token) => {
    const read = await native({ op: "read", tool: "read_log", input: { app: "korvala", lines: 1 } }, token);
    return read.value ? read.value.entries[0] : read;
  };
JS
)

# Run 1: the card, then (once the test has slowed the mixer down) its execution.
qa_script <<JS
$RUVO_JS
  const out = {};
  const token = await adminSession(out);
  out.card = await card(token);
  await report(out, "prepared");
  await pause(5000);
  await report(out, "executing");
  out.execute = await native({ op: "execute", ticket: out.card.value && out.card.value.ticket }, token);
  await report(out, "executed");
JS

start_mixer --model X32 --name X32-0A-1B-2C --scenario "$WORK/sim.scn"
start_app app1
RUN1=$APP_PID

wait_step prepared
jq -e '.connect.value.connected == true and .card.value.title == "Mix van Zeft"' "$RUN/result.json" >/dev/null ||
  fail "no card: $(cat "$RUN/result.json")"
TICKET=$(jq -r '.card.value.ticket' "$RUN/result.json")
[ ${#TICKET} -eq 36 ] || fail "no ticket: $(cat "$RUN/result.json")"
# Every answer comes 300 ms late (the client waits 350 ms for one), so that each read-back
# keeps the execution going long enough to be cut off between its writes.
mixer_control 'fault delay-ms 300' >/dev/null
mixer_control clear-log >/dev/null
wait_step executing
# Killed once the mixer received the first of the three writes (the execution reads the mix
# again first, slowly): polled without a pause, since the rest of the run lasts about a second.
deadline=$((SECONDS + 300))
while ((SECONDS < deadline)); do
  mixer_control log >"$WORK/sim-run1.txt"
  grep -q "^[0-9.]* /ch/17/mix/$BUS/level f:" "$WORK/sim-run1.txt" && break
  grep -q '"step":"executed"' "$RUN/result.json" && break
done
kill_app "$RUN1"
R=$(cat "$RUN/result.json")
refuse '"step":"executed"'
mixer_control log >"$WORK/sim-run1.txt"
grep -q "^[0-9.]* /ch/17/mix/$BUS/level f:" "$WORK/sim-run1.txt" ||
  fail "killed before the first write: $(tail -c 1500 "$WORK/sim-run1.txt")"
if grep -q "^[0-9.]* /ch/21/mix/$BUS/level f:" "$WORK/sim-run1.txt"; then
  fail "the third parameter was written before the kill"
fi
jq -e '.entries[-1] | .tool == "propose_mix_change" and .state == "running"' "$JOURNAL" >/dev/null ||
  fail "no running row: $(head -c 1500 "$JOURNAL")"
[ "$(stat -c %a "$JOURNAL")" = 600 ] || fail "journal mode $(stat -c %a "$JOURNAL")"
mixer_control 'fault delay-ms 0' >/dev/null
mixer_control clear-log >/dev/null

# Run 2: the restarted app on the same folder, connected to the same mixer again.
qa_script <<JS
$RUVO_JS
  const out = {};
  const token = await adminSession(out);
  out.row = await newestRow(token);
  out.stale = await native({ op: "execute", ticket: "$TICKET" }, token);
  out.blocked = await card(token);
  out.overview = await native({ op: "read", tool: "read_admin_overview", input: { area: "mixen" } }, token);
  out.marked = await newestRow(token);
  out.card = await card(token);
  await report(out, "checked");
JS
rm "$RUN/result.json"
start_app app2
wait_step checked
R=$(cat "$RUN/result.json")
expect '"connect":{"value":{"connected":true'
jq -e '.row.tool == "propose_mix_change" and .row.state == "running"' "$RUN/result.json" >/dev/null ||
  fail "the journal row did not come back: $R"
expect '"stale":{"error":"Voorstel verlopen of al gebruikt; vraag een nieuw voorstel"}'
expect "\"blocked\":{\"error\":\"$BLOCKED\"}"
expect '"source":"live_x32"'
jq -e '.marked.state == "uncertain_observed"' "$RUN/result.json" >/dev/null || fail "the row was not marked: $R"
jq -e '.card.value.title == "Mix van Zeft" and (.card.value.ticket | length) == 36' "$RUN/result.json" >/dev/null ||
  fail "no card after the overview: $R"
refuse "\"ticket\":\"$TICKET\""

stop "$APP_PID"
mixer_control log >"$WORK/sim-run2.txt"
[ -s "$WORK/sim-run2.txt" ] || fail "empty mixer log"
if grep -E "^[0-9.]* /ch/[0-9]+/mix/$BUS/level f:" "$WORK/sim-run2.txt"; then
  fail "the restarted app wrote a send level"
fi
echo "ok: ruvo_kill"
