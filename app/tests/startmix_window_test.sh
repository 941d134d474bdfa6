#!/usr/bin/env bash
# The start-mix card in the real window against the simulated mixer: Beheer on Dirvo-Kast's
# device opens the card, generates start mixes A and B through the settings form, reads the
# own start mixes and tries the group load. The app runs in advice mode, so the card shows the
# release gate, keeps the member's load buttons off, and the mixer receives no value.
# Usage: startmix_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

SIM="$(dirname "$APP")/../tools/x32sim/x32sim"
[ -x "$SIM" ] || fail "no simulated mixer at $SIM"
RUN="$WORK/home/Documents/VELTRA-build/qa/run"
export HOME="$WORK/home" KORVALA_NATIVE_DATA="$RUN/data" VELTRA_QA_DIR="$RUN"
mkdir -p "$KORVALA_NATIVE_DATA"

wait_step() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    if [ -f "$RUN/result.json" ] && grep -q "\"step\":\"$1\"" "$RUN/result.json"; then return 0; fi
    sleep 0.2
  done
  fail "step $1 not reported; result: $(head -c 800 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK"/app*.log 2>/dev/null)"
}
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }

# Run 0, without a mixer: bind the device to Dirvo-Kast, then make it the Beheer device.
cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  let pair;
  try { pair = { value: await shell.core.invoke("app_api", { path: "pair", body: { pin: "Dirvo-Kast" } }) }; }
  catch (error) { pair = { error: String(error) }; }
  await shell.core.invoke("qa_report", { result: { pair, step: "bound" } });
})();
JS
KORVALA_HEADLESS=1 "$APP" >"$WORK/app0.log" 2>&1 &
PIDS+=($!)
wait_step bound
stop "${PIDS[0]}"
PIDS=()
rm "$RUN/result.json"
sed -i -E 's/"device_role": ?"Dirvo-Kast"/"device_role": "admin"/' "$KORVALA_NATIVE_DATA/mixes.json"
grep -q '"device_role": "admin"' "$KORVALA_NATIVE_DATA/mixes.json" || fail "device role not set: $(head -c 400 "$KORVALA_NATIVE_DATA/mixes.json")"

# Run 1: the page pairs itself as Beheer at start-up; everything else goes through the card.
cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  if (window.sessionStorage.getItem("ran")) return;
  window.sessionStorage.setItem("ran", "1");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check, ms = 30000) => {
    for (let waited = 0; waited < ms; waited += 100) {
      if (check()) return true;
      await pause(100);
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const card = (selector) => document.querySelector("#startmixPanel " + selector);
  const out = {};
  try {
    out.paired = await until(() => !!window.localStorage.getItem("korvala.token") && !$("startupScreen").classList.contains("hidden"));
    out.role = window.localStorage.getItem("korvala.role");
    $("startupCancel").click();
    out.app = await until(() => !$("app").classList.contains("hidden"));
    await shell.core.invoke("qa_window", { action: "show" });
    // The mixer connection card is not on the page yet: connect with the page's own session.
    try {
      out.connect = await shell.core.invoke("app_api", { path: "live/connect", body: { confirm: true, host: "192.168.50.2" },
        token: window.localStorage.getItem("korvala.token") });
    } catch (error) {
      out.connect = { error: String(error) };
    }
    await until(() => $("connectionPill").classList.contains("online"));
    $("settingsButton").click();
    card("> summary").click();
    out.read = await until(() => $("smIdentity").textContent === "Dirvo-Kast · model X32");
    out.admin = !$("smAdmin").hidden;
    card('[data-sm="configure"]').click();
    out.form = await until(() => !$("smConfig").hidden && !!$("smMember"));
    card('[data-sm="generate"]').click();
    out.generated = await until(() => $("notice").textContent === "Startmix A en B klaargezet; nummerprofielen behouden.");
    await until(() => !card('[data-sm="all"]').disabled && $("smStatus").textContent !== "");
    out.status = $("smStatus").textContent;
    out.loadsOff = [card('[data-sm="load"][data-slot="A"]').disabled, card('[data-sm="load"][data-slot="B"]').disabled];
    card('[data-sm="all"]').click();
    out.allError = await until(() => $("smError").textContent !== "") && $("smError").textContent;
    card("> summary").scrollIntoView();
    await pause(500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  out.step = "done";
  await shell.core.invoke("qa_report", { result: out });
})();
JS
echo accept >"$RUN/confirm-answer"

cat >"$WORK/sim.scn" <<'SCN'
set /config/chlink/29-30 i 1
SCN

# Inside the namespace: the mixer with a control port for its log, then the app.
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
while [ ! -e '$WORK/read-log' ]; do sleep 0.1; done
control log '$WORK/sim.txt'
touch '$WORK/log.done'
wait \$app
kill \$sim
SH
unshare -rn --fork bash "$WORK/inner.sh" >"$WORK/inner.log" 2>&1 &
PIDS+=($!)

wait_step done
PIDS+=("$(cat "$WORK/app1.pid")")
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"role":"admin"'
expect '"connect":{"connected":true'
expect '"read":true'
expect '"admin":true'
expect '"form":true'
expect '"generated":true'
expect '"status":"Adviesmodus verandert geen mixerinstellingen. Automatisch afstellen en startmixen toepassen zijn geblokkeerd totdat de X32/Reaper-kalibratie en de afzonderlijk toegestane praktijkproeven zijn afgerond."'
expect '"loadsOff":[true,true]'
expect '"allError":"Geen actieve basis voor dit model. Alleen meten en tonen; geen startmix toepassen."'
expect '"violations":[]'
wait_for "$RUN/window.png" 10 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-startmix.png"
# The settings and the model's library are stored; no load journal.
LIBRARIES=$(ls "$KORVALA_NATIVE_DATA/soundcheck-startmixes/" | tr '\n' ' ')
echo "$LIBRARIES" | grep -q 'settings.json' || fail "no start-mix settings written: $LIBRARIES"
[ "$(echo "$LIBRARIES" | wc -w)" -eq 2 ] || fail "start-mix folder: $LIBRARIES"
[ ! -e "$KORVALA_NATIVE_DATA/soundcheck-startmixes/last-run.json" ] || fail "a load journal was written"
touch "$WORK/read-log"
wait_for "$WORK/log.done" 10 || fail "no mixer log: $(cat "$WORK/inner.log")"
[ -s "$WORK/sim.txt" ] || fail "empty mixer log"
if grep -E ' /(ch|auxin|fxrtn|bus|main|config|outputs)/[^ ]* [a-z]:' "$WORK/sim.txt"; then
  fail "a mixer value was written"
fi
stop "$(cat "$WORK/app1.pid")"
echo "ok: startmix_window"
