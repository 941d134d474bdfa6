#!/usr/bin/env bash
# Kills the real program (SIGKILL) while a start-mix load is running against the simulated
# mixer, starts it again and checks what it shows: the recovery view, no pending confirmation,
# a fresh preparation only behind a new ticket, and no mixer value written by either run.
# Usage: startmix_kill_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

# Waits until $1/result.json holds "step": $2.
wait_step() {
  local deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    if [ -f "$1/result.json" ] && grep -q "\"step\":\"$2\"" "$1/result.json"; then return 0; fi
    sleep 0.1
  done
  fail "step $2 not reported; result: $(head -c 600 "$1/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK"/app*.log 2>/dev/null)"
}

expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }
refuse() { if echo "$R" | grep -qF -- "$1"; then fail "result holds $1: $R"; fi; }

SIM="$(dirname "$APP")/../tools/x32sim/x32sim"
[ -x "$SIM" ] || fail "no simulated mixer at $SIM"
# One automation folder for the three runs, one after the other; the data folder lies inside it.
RUN="$WORK/home/Documents/VELTRA-build/qa/run"
export HOME="$WORK/home" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1 VELTRA_QA_DIR="$RUN"
mkdir -p "$KORVALA_NATIVE_DATA"

INVOKE='const shell = window.__VELTRA_SHELL__;
  const invoke = async (command, args) => {
    try { return { value: await shell.core.invoke(command, args) }; } catch (error) { return { error: String(error) }; }
  };
  const api = (path, body, token) => invoke("app_api", { path, body, token });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Connects to the mixer as Beheer with the session of the page; answers its token. The page
  // pairs itself at start-up under the fixed role of the device (Beheer here), and every
  // pairing replaces the token: a pairing of this script would leave the start-up screen of
  // the page with a lapsed token, and the page would log out and pair again.
  const start = async (out) => {
    for (let i = 0; i < 50 && !window.localStorage.getItem("korvala.token"); i += 1) await pause(100);
    // A token kept from the run before may be there already: give the page time to pair anew.
    await pause(3000);
    const token = window.localStorage.getItem("korvala.token");
    out.pair = { role: window.localStorage.getItem("korvala.role") };
    out.connect = await api("live/connect", { confirm: true, host: "192.168.50.2" }, token);
    return token;
  };'

# Run 0, without a mixer: bind the device to Dirvo-Kast, then make it the Beheer device.
cat >"$RUN/script.js" <<JS
(async () => {
  $INVOKE
  const out = { pair: await api("pair", { pin: "Dirvo-Kast" }) };
  out.step = "done";
  await invoke("qa_report", { result: out });
})();
JS
"$APP" >"$WORK/app0.log" 2>&1 &
PIDS+=($!)
wait_step "$RUN" done
stop "${PIDS[0]}"
PIDS=()
rm "$RUN/result.json"
sed -i -E 's/"device_role": ?"Dirvo-Kast"/"device_role": "admin"/' "$KORVALA_NATIVE_DATA/mixes.json"
grep -q '"device_role": "admin"' "$KORVALA_NATIVE_DATA/mixes.json" || fail "device role not set: $(head -c 400 "$KORVALA_NATIVE_DATA/mixes.json")"

# Run 1: generate and prepare Dirvo-Kast's start mix, then load while the mixer answers slowly.
cat >"$RUN/script.js" <<JS
(async () => {
  $INVOKE
  const out = {};
  const token = await start(out);
  out.generate = await api("startmix/generate", { confirm: true }, token);
  out.prepare = await api("startmix/prepare", { member: "Dirvo-Kast", slot: "A" }, token);
  out.step = "prepared";
  await invoke("qa_report", { result: out });
  await pause(3000);
  out.step = "loading";
  await invoke("qa_report", { result: out });
  out.load = await api("startmix/load", { confirm: true, ticket: out.prepare.value && out.prepare.value.ticket }, token);
  out.step = "loaded";
  await invoke("qa_report", { result: out });
})();
JS

cat >"$WORK/sim.scn" <<'SCN'
set /config/chlink/29-30 i 1
SCN

# Inside the namespace: the mixer, run 1 (killed from outside), run 2, then the mixer's log.
cat >"$WORK/inner.sh" <<SH
set -u
control() {
  exec 3<>/dev/udp/127.0.0.1/10099
  printf '%s' "\$1" >&3
  timeout 1 cat <&3 >"\$2" || true
  exec 3>&-
}
ip link set lo up
ip addr add 192.168.50.2/32 dev lo
'$SIM' --bind 192.168.50.2 --port 10023 --model X32 --name X32-0A-1B-2C --scenario '$WORK/sim.scn' \
  --control-port 10099 >'$WORK/sim.log' 2>&1 &
sim=\$!
'$APP' >'$WORK/app1.log' 2>&1 &
app=\$!
echo \$app >'$WORK/app1.pid'
while [ ! -e '$WORK/slow' ]; do sleep 0.1; done
control 'fault delay-ms 300' '$WORK/slow.reply'
touch '$WORK/slowed'
wait \$app
echo \$? >'$WORK/app1.rc'
control 'fault delay-ms 0' '$WORK/fast.reply'
while [ ! -e '$WORK/go2' ]; do sleep 0.1; done
'$APP' >'$WORK/app2.log' 2>&1 &
app=\$!
echo \$app >'$WORK/app2.pid'
wait \$app
control log '$WORK/sim.txt'
touch '$WORK/inner.done'
kill \$sim
SH
unshare -rn --fork bash "$WORK/inner.sh" >"$WORK/inner.log" 2>&1 &
PIDS+=($!)

wait_step "$RUN" prepared
R=$(cat "$RUN/result.json")
expect '"connect":{"value":{"connected":true'
expect '"generate":{"value":{"generation":"'
expect '"mixer_writes":0'
expect '"expires_ms":30000'
expect '"members":1'
TICKET=$(echo "$R" | sed -n 's/.*"ticket":"\([0-9a-f-]*\)".*/\1/p')
[ ${#TICKET} -eq 36 ] || fail "no ticket: $R"
touch "$WORK/slow"
wait_for "$WORK/slowed" 10 || fail "the mixer was not slowed down: $(cat "$WORK/inner.log")"
grep -q '^ok' "$WORK/slow.reply" || fail "control reply: $(cat "$WORK/slow.reply")"
wait_step "$RUN" loading
sleep 0.5
kill -9 "$(cat "$WORK/app1.pid")"
wait_for "$WORK/app1.rc" 10 || fail "run 1 did not end"
[ "$(cat "$WORK/app1.rc")" = 137 ] || fail "run 1 ended with $(cat "$WORK/app1.rc"), not by the kill"
R=$(cat "$RUN/result.json")
refuse '"step":"loaded"'
[ ! -e "$KORVALA_NATIVE_DATA/soundcheck-startmixes/last-run.json" ] || fail "a journal was written"

# Run 2: the restarted app, with the ticket of run 1.
cat >"$RUN/script.js" <<JS
(async () => {
  $INVOKE
  const out = {};
  const token = await start(out);
  out.state = await api("startmix/state", { member: "Dirvo-Kast" }, token);
  out.stale = await api("startmix/load", { confirm: true, ticket: "$TICKET" }, token);
  out.prepare = await api("startmix/prepare", { member: "Dirvo-Kast", slot: "A" }, token);
  out.step = "checked";
  await invoke("qa_report", { result: out });
  await pause(4000);
  const later = { step: "done" };
  later.state = await api("startmix/state", { member: "Dirvo-Kast" }, token);
  later.prepare = await api("startmix/prepare", { member: "Dirvo-Kast", slot: "A" }, token);
  await invoke("qa_report", { result: later });
})();
JS
rm "$RUN/result.json"
touch "$WORK/go2"
wait_step "$RUN" checked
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
wait_step "$RUN" done
R=$(cat "$RUN/result.json")
expect '"recovery":{"available":true,"message":"Geen teruglezing van /ch/18/mix/03/level","state":"writing:1"}'
expect '"prepare":{"error":"Vorige startmixuitkomst is onzeker. Eerst controleren en herstellen; niets herhaald."}'

stop "$(cat "$WORK/app2.pid")"
wait_for "$WORK/inner.done" 20 || fail "no mixer log: $(cat "$WORK/inner.log")"
[ -s "$WORK/sim.txt" ] || fail "empty mixer log"
grep -q ' /config/chlink/29-30$' "$WORK/sim.txt" || fail "the mixer log shows no link read: $(head -c 600 "$WORK/sim.txt")"
if grep -E ' /(ch|auxin|fxrtn|bus|main|config)/[^ ]* [a-z]:' "$WORK/sim.txt"; then
  fail "a mixer value was written"
fi
echo "ok: startmix_kill"
