#!/usr/bin/env bash
# The page's look in the real window (WebKitGTK): the level faders are the rotated ones with
# their own thumb and no native track, the dark theme's tokens are on the root, and a screenshot
# of the mix surface is left in the build folder as "korvala-look-window.png".
# Usage: look_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
qa_script <<'JS'
  if (reloaded()) return;
  const out = {};
  try {
    await pairThroughForm("Velko", out);
    await enterApp(out);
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
  await report(out, "done");
JS
start_app app
wait_step done
R=$(cat "$RUN/result.json")
expect '"onboarding":true'
expect '"paired":true'
expect '"app":true'
expect '"rotated":true'
# rotate(-90deg) about the centre
expect '"transform":"matrix(0, -1, 1, 0, '
expect '"appearance":"none"'
expect '"upright":true'
expect '"tokens":"#24292e #46494c #b7babd #15191b"'
wait_for "$RUN/window.png" 60 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-look-window.png"
