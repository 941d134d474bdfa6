#!/usr/bin/env bash
# Listen-along in the real window against the simulated mixer: Zeft (Aux 3/4) starts listening
# to Velko through the page's own card, the banner shows what is heard, and the page's way back
# restores the own routing. The mixer's log shows the two routing writes each way.
# Usage: iem_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
qa_script <<'JS'
  if (reloaded()) return;
  const visible = (id) => !!$(id) && $(id).getClientRects().length > 0;
  const notice = () => $("notice").textContent;
  const out = {};
  try {
    await pairThroughForm("Zeft", out);
    await enterApp(out);
    // The mixer connection card is not on the page yet: connect with the page's own session.
    out.connect = await connectMixer();
    $("settingsButton").click();
    document.querySelector("#iemPanel > summary").click();
    out.wiring = await until(() => $("iemWiring").textContent === "Jouw vaste IEM-aansluiting: Aux 3/4");
    $("iemTarget").value = "Velko";
    $("iemTarget").dispatchEvent(new Event("change"));
    out.startEnabled = await until(() => !$("iemStart").disabled);
    $("iemStart").click();
    out.startNotice = await until(() => notice() === "Je hoort en bedient Velko via je eigen IEM.");
    out.banner = await until(() => visible("iemBanner") && $("iemDescription").textContent.startsWith("Je hoort Velko"));
    out.description = $("iemDescription").textContent;
    out.message = $("iemMessage").textContent;
    await pause(500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    await report(out, "listening");
    await pause(1500);
    out.returnEnabled = await until(() => !$("iemReturn").disabled);
    $("iemReturn").click();
    out.returnNotice = await until(() => notice() === "Je eigen mix is terug.");
    out.bannerGone = await until(() => !visible("iemBanner"));
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS
echo accept >"$RUN/confirm-answer"

start_mixer
start_app app

wait_step listening
cp "$RUN/window.png" "$(dirname "$APP")/korvala-iem-listening.png" 2>/dev/null || fail "no screenshot while listening"
wait_step done
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"connect":{"value":{"connected":true'
expect '"wiring":true'
expect '"startEnabled":true'
expect '"startNotice":true'
expect '"banner":true'
expect '"description":"Je hoort Velko · je bedient Velko · jouw IEM: Aux 3/4"'
expect '"message":"Meeluisteren actief. Keer terug met Terug naar mijn mix."'
expect '"returnEnabled":true'
expect '"returnNotice":true'
expect '"bannerGone":true'
expect '"violations":[]'
mixer_control log >"$WORK/sim.txt"
# The routing writes, in order: Velko's bus pair 5/6 (sources 8, 9) in, Zeft's own 11/12
# (sources 14, 15) back.
WRITES=$(grep -E ' /outputs/aux/0[34]/src i:' "$WORK/sim.txt" | cut -d' ' -f2- | tr '\n' ';')
[ "$WRITES" = "/outputs/aux/03/src i:8;/outputs/aux/04/src i:9;/outputs/aux/03/src i:14;/outputs/aux/04/src i:15;" ] ||
  fail "routing writes: $WRITES"
stop "$APP_PID"
echo "ok: iem_window"
