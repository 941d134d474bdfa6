#!/usr/bin/env bash
# The scene backups card in the real window against the simulated mixer: the page pairs as
# Beheer, the mixer is connected, and the card's own SCÈNE BEWAREN reads the whole scene; the
# card then lists the backup with the mixer's model and the scene file holds every node line.
# Usage: scenes_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

# Waits until $RUN/result.json holds "step": $1.
wait_step() {
  local deadline=$((SECONDS + 150))
  while ((SECONDS < deadline)); do
    if [ -f "$RUN/result.json" ] && grep -q "\"step\":\"$1\"" "$RUN/result.json"; then return 0; fi
    sleep 0.2
  done
  fail "step $1 not reported; result: $(head -c 600 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK"/app*.log 2>/dev/null)"
}
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }

SIM="$(dirname "$APP")/../tools/x32sim/x32sim"
[ -x "$SIM" ] || fail "no simulated mixer at $SIM"
RUN="$WORK/home/Documents/VELTRA-build/qa/run"
export HOME="$WORK/home" KORVALA_NATIVE_DATA="$RUN/data" VELTRA_QA_DIR="$RUN"
mkdir -p "$KORVALA_NATIVE_DATA"

# Run 0, without a mixer: give the device its fixed user, then make that the Beheer role.
cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  const out = {};
  try { out.pair = await shell.core.invoke("app_api", { path: "pair", body: { pin: "Dirvo-Kast" } }); } catch (error) { out.error = String(error); }
  out.step = "bound";
  await shell.core.invoke("qa_report", { result: out });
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

# Run 1: the page pairs itself as Beheer; the script connects with the page's own session and
# then works only through the card's controls.
cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  if (window.sessionStorage.getItem("ran")) {
    // Loaded a second time: the shell loads the page again when its page process has ended.
    await shell.core.invoke("qa_report", { result: { reloaded: true, step: "done" } });
    return;
  }
  window.sessionStorage.setItem("ran", "1");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check, tenths = 600) => {
    for (let i = 0; i < tenths; i += 1) {
      if (check()) return true;
      await pause(100);
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const shown = (id) => !$(id).classList.contains("hidden");
  const out = {};
  try {
    out.paired = await until(() => !!window.localStorage.getItem("korvala.token") && (shown("startupScreen") || shown("app")));
    // ANNULEREN opens the app offline: it ends a mixer connection, so the test connects only
    // once the app is open.
    if (shown("startupScreen")) $("startupCancel").click();
    out.app = await until(() => shown("app"));
    await shell.core.invoke("qa_window", { action: "show" });
    const token = window.localStorage.getItem("korvala.token");
    out.connect = await shell.core.invoke("app_api", { path: "live/connect", body: { confirm: true, host: "192.168.50.2" }, token })
      .then((value) => ({ connected: value && value.connected === true }), (error) => ({ error: String(error) }));
    $("settingsButton").click();
    $("sceneBackups").querySelector("summary").click();
    out.empty = await until(() => $("sceneItems").textContent === "Nog geen scèneback-ups.");
    out.ready = await until(() => !$("sceneCapture").disabled);
    const seen = [];
    new MutationObserver(() => seen.push($("sceneStatus").textContent)).observe($("sceneStatus"), { childList: true, characterData: true, subtree: true });
    $("sceneCapture").click();
    out.listed = await until(() => $("sceneItems").querySelectorAll(".scene-backup-card").length === 1, 1200);
    // The synchronisation that follows the capture ends too (the online archive is not here).
    await until(() => !$("sceneCapture").disabled && seen.includes("Back-ups bijwerken…"), 300);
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
  out.step = "done";
  await shell.core.invoke("qa_report", { result: out });
})();
JS
unshare -rn --pid --fork --kill-child sh -c \
  "ip link set lo up; ip addr add 192.168.50.2/32 dev lo; '$SIM' --bind 192.168.50.2 --port 10023 >'$WORK/sim.log' 2>&1 & exec '$APP'" \
  >"$WORK/app1.log" 2>&1 &
PIDS+=($!)
wait_step done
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
wait_for "$RUN/window.png" 10 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-scenes-window.png"
echo "ok: scenes_window"
