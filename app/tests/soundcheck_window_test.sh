#!/usr/bin/env bash
# The guided soundcheck in the real window against the simulated mixer with its meter stream:
# Beheer on Dirvo-Kast's device connects, starts a meter test from the soundcheck card and
# watches the overlay show the live meters of CH 17 to 32 while the mix controls are fenced; a
# screenshot of the overlay is kept in the build folder as "korvala-soundcheck-overlay.png".
# STOP SOUNDCHECK ends the run, the overlay goes and the fence lifts. The meter test only reads:
# the mixer receives no value.
# Usage: soundcheck_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
bind_device_as_admin Dirvo-Kast

qa_script <<'JS'
  if (reloaded()) return;
  const overlay = () => $("soundcheckOverlay");
  const shown = () => !overlay().classList.contains("hidden");
  const meters = () => Array.from(document.querySelectorAll("#scMeters .sc-meter")).map((cell) =>
    [cell.querySelector("span").textContent, cell.querySelector("small").textContent]);
  const fence = () => ({
    body: document.body.classList.contains("soundcheck-fenced"),
    strips: document.querySelectorAll("#channelGrid input").length > 0 &&
      Array.from(document.querySelectorAll("#channelGrid input")).every((input) => input.disabled),
    member: $("memberSelect").disabled,
  });
  const out = {};
  try {
    out.paired = await pagePaired();
    await enterApp(out);
    out.connect = await connectMixer();
    out.online = await until(() => $("connectionPill").classList.contains("online") &&
      document.querySelectorAll("#channelGrid .channel-card").length > 0);
    out.before = fence();
    $("settingsButton").click();
    document.querySelector("#soundcheckPanel > summary").click();
    out.card = await until(() => !!$("soundcheckPanel").getClientRects().length);
    document.querySelector('#soundcheckPanel [data-sc="meter/start"]').click();
    out.overlay = await until(() => shown());
    // The run reads the mixer first, then shows the meter stream. The soundcheck pauses a run
    // whose page has not reported itself in front for 2 s, which a machine with every core busy
    // can cause: the page then shows the pause, and HERVATTEN starts the meter test again.
    out.pauses = [];
    const metering = () => $("scPhase").textContent === "METERS TESTEN" && document.querySelectorAll("#scMeters meter").length === 16;
    for (let attempt = 0; attempt < 4 && !out.metering; attempt += 1) {
      await until(() => metering() || !!document.querySelector('#scActions [data-sc="resume"]'));
      out.metering = metering();
      const resume = document.querySelector('#scActions [data-sc="resume"]');
      if (!out.metering && resume) {
        out.pauses.push([$("scPhase").textContent, $("scMessage").textContent]);
        resume.click();
        await until(() => !document.querySelector('#scActions [data-sc="resume"]'), 10000);
      }
    }
    out.phase = $("scPhase").textContent;
    out.current = $("scCurrent").textContent;
    out.meters = meters();
    out.buttons = Array.from(document.querySelectorAll("#scActions button"), (b) => b.textContent);
    out.fenced = fence();
    out.message = $("scMessage").textContent;
    out.signal = $("scSignal").textContent;
    $("closeSettings").click();
    await pause(800);
    out.stillFenced = fence();
    await shell.core.invoke("qa_window", { action: "snapshot" });
    await pause(1500);
    document.querySelector('#scActions [data-sc="stop"]').click();
    out.gone = await until(() => !shown(), 30000);
    out.after = await until(() => !document.body.classList.contains("soundcheck-fenced"), 30000) &&
      await until(() => !$("memberSelect").disabled && !document.querySelector("#channelGrid input").disabled, 30000);
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS

# The meter bank's inputs 17 to 32 (values 16 to 31): CH 17 at −40 dBFS, CH 24 at −20, CH 32 at
# about −6, the others at about −26.
{
  for ((i = 16; i <= 31; i++)); do
    case $i in 16) v=0.01 ;; 23) v=0.1 ;; 31) v=0.5 ;; *) v=0.05 ;; esac
    echo "meter $i $v"
  done
} >"$WORK/sim.scn"
start_mixer --model X32 --name X32-0A-1B-2C --scenario "$WORK/sim.scn"
start_app app1

wait_step done
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"connect":{"value":{"connected":true'
expect '"online":true'
expect '"before":{"body":false,"member":false,"strips":false}'
expect '"card":true'
expect '"overlay":true'
expect '"metering":true'
expect '"phase":"METERS TESTEN"'
expect '"current":"Alle kanalen 17–32"'
expect '["CH 17","-40.0 dBFS"]'
expect '["CH 24","-20.0 dBFS"]'
expect '["CH 25","-26.0 dBFS"]'
expect '["CH 32","-6.0 dBFS"]'
expect '"buttons":["STOP SOUNDCHECK"]'
expect '"fenced":{"body":true,"member":true,"strips":true}'
expect '"stillFenced":{"body":true,"member":true,"strips":true}'
expect '"message":"Alleen lezen: meterbank en schaal zijn nog aannames tot de repetitieproef."'
expect '"signal":""'
expect '"gone":true'
expect '"after":true'
expect '"violations":[]'
echo "$R" | grep -qF '"pauses":[]' || echo "note: the run paused and was resumed: $(echo "$R" | grep -o '"pauses":.*"paired"')"
wait_for "$RUN/window.png" 60 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-soundcheck-overlay.png"
mixer_control log >"$WORK/sim.txt"
[ -s "$WORK/sim.txt" ] || fail "empty mixer log"
grep -q '/meters' "$WORK/sim.txt" || fail "no meter subscription: $(head -c 1500 "$WORK/sim.txt")"
if grep -E ' /(ch|auxin|fxrtn|bus|main|config|outputs|headamp)/[^ ]* [a-z]:' "$WORK/sim.txt"; then
  fail "a mixer value was written"
fi
stop "$APP_PID"
echo "ok: soundcheck_window"
