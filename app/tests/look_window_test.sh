#!/usr/bin/env bash
# The page's look in the real window (WebKitGTK): the level faders are the rotated ones with
# their own thumb and no native track, the dark theme's tokens are on the root, and a screenshot
# of the mix surface is left in the build folder as "korvala-look-window.png".
# Usage: look_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

H="$HOME"
RUN="$H/Documents/VELTRA-build/qa/run1"
mkdir -p "$RUN/data"
cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  if (window.sessionStorage.getItem("ran")) return;
  window.sessionStorage.setItem("ran", "1");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check) => {
    for (let i = 0; i < 300; i += 1) {
      if (check()) return true;
      await pause(100);
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const out = {};
  try {
    const button = document.querySelector("#pairForm button[type=submit]");
    out.onboarding = await until(() => !!document.querySelector(".vlt-onboarding") && !button.disabled);
    await shell.core.invoke("app_api", { path: "pair", body: { pin: "Velko" } });
    button.click();
    out.paired = await until(() => !!window.localStorage.getItem("korvala.token") && !$("startupScreen").classList.contains("hidden"));
    $("startupCancel").click();
    out.app = await until(() => !$("app").classList.contains("hidden"));
    await shell.core.invoke("qa_window", { action: "show" });
    out.rotated = document.body.classList.contains("native-rotate-faders");
    // A fader well as the strips have it, shown for the measurement only.
    const well = document.createElement("div");
    well.className = "fader-well";
    const input = document.createElement("input");
    input.type = "range";
    input.className = "level-range";
    well.appendChild(input);
    $("mixView").appendChild(well);
    const range = getComputedStyle(input);
    out.transform = range.transform;
    out.appearance = range.webkitAppearance || range.appearance;
    const box = input.getBoundingClientRect();
    out.upright = box.height > box.width;
    well.remove();
    const root = document.documentElement.style;
    out.tokens = ["--panel2", "--line", "--muted", "--on-accent"].map((name) => root.getPropertyValue(name)).join(" ");
    await pause(1000);
    await shell.core.invoke("qa_window", { action: "snapshot" });
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  out.step = "done";
  await shell.core.invoke("qa_report", { result: out });
})();
JS
HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" "$APP" >"$WORK/app.log" 2>&1 &
PIDS+=($!)
deadline=$((SECONDS + 120))
until [ -f "$RUN/result.json" ] && grep -q '"step":"done"' "$RUN/result.json"; do
  ((SECONDS < deadline)) || fail "no result; log: $(tail -c 1500 "$WORK/app.log" 2>/dev/null)"
  sleep 0.2
done
R=$(cat "$RUN/result.json")
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }
expect '"onboarding":true'
expect '"paired":true'
expect '"app":true'
expect '"rotated":true'
# rotate(-90deg) about the centre
expect '"transform":"matrix(0, -1, 1, 0, '
expect '"appearance":"none"'
expect '"upright":true'
expect '"tokens":"#24292e #46494c #b7babd #15191b"'
wait_for "$RUN/window.png" 10 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-look-window.png"
