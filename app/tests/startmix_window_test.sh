#!/usr/bin/env bash
# The start-mix card in the real window against the simulated mixer: Beheer on Dirvo-Kast's
# device opens the card, generates start mixes A and B through the settings form, reads the
# own start mixes and tries the group load. The app runs in advice mode, so the card shows the
# release gate and keeps the member's load buttons off; a member's load prepared and confirmed
# with the page's session ends with the release gate too. The mixer receives no value and no
# load journal is written.
# Usage: startmix_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

GATE="Adviesmodus verandert geen mixerinstellingen. Automatisch afstellen en startmixen toepassen zijn geblokkeerd totdat de X32/Reaper-kalibratie en de afzonderlijk toegestane praktijkproeven zijn afgerond."

qa_folder
bind_device_as_admin Dirvo-Kast

# Run 1: the page pairs itself as Beheer at start-up; the card's checks go through the card, the
# member's load through the page's session.
qa_script <<'JS'
  if (reloaded()) return;
  const card = (selector) => document.querySelector("#startmixPanel " + selector);
  const out = {};
  try {
    out.paired = await pagePaired();
    out.role = window.localStorage.getItem("korvala.role");
    await enterApp(out);
    // The mixer connection card is not on the page yet: connect with the page's own session.
    out.connect = await connectMixer();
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
    // The load buttons stay off in advice mode: the member's load as the page would send it.
    await until(() => !card('[data-sm="all"]').disabled);
    const prepared = await api("startmix/prepare", { member: "Dirvo-Kast", slot: "A" }, storedToken());
    out.prepare = prepared.error !== undefined ? prepared : {
      can_apply: prepared.value.can_apply, expires_ms: prepared.value.expires_ms,
      members: prepared.value.members, release_gate: prepared.value.release_gate };
    out.ticket = prepared.value && prepared.value.ticket;
    out.load = await api("startmix/load", { confirm: true, ticket: out.ticket }, storedToken());
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS
echo accept >"$RUN/confirm-answer"

cat >"$WORK/sim.scn" <<'SCN'
set /config/chlink/29-30 i 1
SCN
start_mixer --model X32 --name X32-0A-1B-2C --scenario "$WORK/sim.scn"
start_app app1

wait_step done
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"role":"admin"'
expect '"connect":{"value":{"connected":true'
expect '"read":true'
expect '"admin":true'
expect '"form":true'
expect '"generated":true'
expect "\"status\":\"$GATE\""
expect '"loadsOff":[true,true]'
expect '"allError":"Geen actieve basis voor dit model. Alleen meten en tonen; geen startmix toepassen."'
expect "\"prepare\":{\"can_apply\":false,\"expires_ms\":30000,\"members\":1,\"release_gate\":\"$GATE\"}"
echo "$R" | grep -qE '"ticket":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"' || fail "no ticket: $R"
expect "\"load\":{\"error\":\"$GATE\"}"
expect '"violations":[]'
wait_for "$RUN/window.png" 60 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-startmix.png"
# The settings and the model's library are stored; no load journal.
LIBRARIES=$(ls "$KORVALA_NATIVE_DATA/soundcheck-startmixes/" | tr '\n' ' ')
echo "$LIBRARIES" | grep -q 'settings.json' || fail "no start-mix settings written: $LIBRARIES"
[ "$(echo "$LIBRARIES" | wc -w)" -eq 2 ] || fail "start-mix folder: $LIBRARIES"
[ ! -e "$KORVALA_NATIVE_DATA/soundcheck-startmixes/last-run.json" ] || fail "a load journal was written"
mixer_control log >"$WORK/sim.txt"
[ -s "$WORK/sim.txt" ] || fail "empty mixer log"
if grep -E ' /(ch|auxin|fxrtn|bus|main|config|outputs)/[^ ]* [a-z]:' "$WORK/sim.txt"; then
  fail "a mixer value was written"
fi
stop "$APP_PID"
echo "ok: startmix_window"
