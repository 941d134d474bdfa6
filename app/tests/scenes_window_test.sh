#!/usr/bin/env bash
# The scene backups card in the real window against the simulated mixer: the page pairs as
# Beheer, the mixer is connected, and the card's own SCÈNE BEWAREN reads the whole scene; the
# card then lists the backup with the mixer's model and the scene file holds every node line.
# Usage: scenes_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
bind_device_as_admin Dirvo-Kast

# Run 1: the page pairs itself as Beheer; the script connects with the page's own session and
# then works only through the card's controls.
qa_script <<'JS'
  if (reloaded()) {
    // Loaded a second time: the shell loads the page again when its page process has ended.
    await report({ reloaded: true }, "done");
    return;
  }
  const shown = (id) => !$(id).classList.contains("hidden");
  const out = {};
  try {
    out.paired = await until(() => !!storedToken() && (shown("startupScreen") || shown("app")), 60000);
    // ANNULEREN opens the app offline: it ends a mixer connection, so the test connects only
    // once the app is open.
    if (shown("startupScreen")) $("startupCancel").click();
    out.app = await until(() => shown("app"), 60000);
    await shell.core.invoke("qa_window", { action: "show" });
    const token = window.localStorage.getItem("korvala.token");
    out.connect = await shell.core.invoke("app_api", { path: "live/connect", body: { confirm: true, host: "192.168.50.2" }, token })
      .then((value) => ({ connected: value && value.connected === true }), (error) => ({ error: String(error) }));
    $("settingsButton").click();
    $("sceneBackups").querySelector("summary").click();
    out.empty = await until(() => $("sceneItems").textContent === "Nog geen scèneback-ups.", 60000);
    out.ready = await until(() => !$("sceneCapture").disabled, 60000);
    const seen = [];
    new MutationObserver(() => seen.push($("sceneStatus").textContent)).observe($("sceneStatus"), { childList: true, characterData: true, subtree: true });
    $("sceneCapture").click();
    out.listed = await until(() => $("sceneItems").querySelectorAll(".scene-backup-card").length === 1, 120000);
    // The synchronisation that follows the capture ends too (the online archive is not here).
    await until(() => !$("sceneCapture").disabled && seen.includes("Back-ups bijwerken…"), 30000);
    await pause(1500);
    out.statuses = seen;
    const card = $("sceneItems").querySelector(".scene-backup-card");
    out.title = card ? card.querySelector("h4").textContent : null;
    out.info = card ? card.querySelector(".small-note").textContent : null;
    out.buttons = card ? Array.from(card.querySelectorAll("button")).map((b) => b.textContent) : [];
    const listing = await shell.core.invoke("app_api", { path: "scene/list", body: {}, token });
    out.items = listing.items.map((item) => ({ id: item.id, name: item.name, model_name: item.model_name, cloud_seen: item.cloud_seen }));
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS
start_mixer
start_app app1
wait_step done 480
R=$(cat "$RUN/result.json")
if echo "$R" | grep -qF '"reloaded":true'; then fail "the page was loaded again during the run; log: $(tail -c 1500 "$WORK/app1.log")"; fi
expect '"paired":true'
expect '"connect":{"connected":true}'
expect '"app":true'
expect '"empty":true'
expect '"ready":true'
expect '"listed":true'
expect '"Volledige scène uitlezen… Dit kan even duren."'
expect '"Eerst lokaal bewaard. Online bijwerken volgt."'
expect '"info":"'
expect ' · X32 Rack · 4.06 · lokaal"'
expect '"buttons":["TERUGZETTEN","☆ ALTIJD BEWAREN","BACK-UPBESTAND","SCÈNE .SCN","VERWIJDER LOKAAL"]'
expect '"model_name":"X32 Rack"'
expect '"cloud_seen":false'
expect '"violations":[]'
echo "$R" | grep -qE '"title":"X32 [^"]+"' || fail "the backup is not named after the capture time: $R"
ID=$(echo "$R" | sed -n 's/.*"items":\[{[^}]*"id":"\([0-9a-f-]*\)".*/\1/p')
[ ${#ID} -eq 36 ] || fail "no backup id: $R"
SCN=$(find "$KORVALA_NATIVE_DATA/scene-backups" -name "*$ID*.scn" | head -1)
[ -n "$SCN" ] || fail "no scene file for $ID: $(ls -R "$KORVALA_NATIVE_DATA/scene-backups")"
[ "$(wc -l <"$SCN")" = 2118 ] || fail "scene file has $(wc -l <"$SCN") lines"
head -1 "$SCN" | grep -qF '#4.0# "Korvala backup" "" %000000000 1' || fail "scene header: $(head -1 "$SCN")"
wait_for "$RUN/window.png" 60 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-scenes-window.png"
echo "ok: scenes_window"
