#!/usr/bin/env bash
# The start-up screen in the real window, in the run's own network namespace: a veth pair carries
# 192.168.50.1/24 and the simulated mixer's 192.168.50.2/24. The page pairs through
# its own form, the search finds the mixer, VERBIND EN CONTROLEER connects with the full check
# and the pill reads X32 LIVE. Screenshots of both screens are left in the build folder.
# Usage: startup_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder

# Copies the next screenshot to the build folder as $1, once it is a whole PNG of 440 x 900.
keep_screenshot() {
  wait_for "$RUN/window.png" 60 || fail "no screenshot for $1"
  local size i
  for ((i = 0; i < 50; i++)); do
    size=$(od -An -tu1 -j16 -N8 "$RUN/window.png" 2>/dev/null | tr -s ' ' | sed 's/^ //')
    [ "$size" = "0 0 1 184 0 0 3 132" ] && break
    sleep 0.1
  done
  [ "$(head -c 8 "$RUN/window.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "$1 is no PNG"
  [ "$size" = "0 0 1 184 0 0 3 132" ] || fail "$1 size bytes: $size"
  sleep 0.5
  cp "$RUN/window.png" "$(dirname "$APP")/$1"
  rm "$RUN/window.png"
}

# The page waits between the two screenshots until the test has kept the first one: its
# window.confirm is answered from the test folder.
{
  cat "$(dirname "$0")/../../page-tests/harness/chosen-line.js"
  cat <<'JS'
  if (reloaded()) return;
  const out = {};
  try {
    await shell.core.invoke("qa_window", { action: "show" });
    await pairThroughForm("Velko", out);
    out.found = await until(() => $("startupMixer").value === "192.168.50.2" &&
      $("startupStatus").textContent === "Kies de mixer en verbind.", 60000);
    out.options = Array.from($("startupMixer").options).map((o) => o.textContent);
    out.status = $("startupStatus").textContent;
    out.connectEnabled = !$("startupConnect").disabled;
    // The mixer's line wraps inside the select in this web engine too: the select's content box
    // is as high as the line's text needs at its width.
    const line = chosenLine($("startupMixer"));
    out.mixerLine = { fits: line.fits, lines: line.lines };
    await pause(500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    await report(out, "startup");
    out.kept = await until(() => window.confirm("Schermafdruk bewaard?"));
    $("startupConnect").click();
    out.app = await until(() => !$("app").classList.contains("hidden"), 60000);
    out.live = await until(() => document.querySelector("#connectionPill span").textContent === "X32 LIVE", 60000);
    out.pill = document.querySelector("#connectionPill span").textContent;
    out.online = $("connectionPill").classList.contains("online");
    out.banner = $("offlineBanner").classList.contains("hidden");
    out.startupHidden = $("startupScreen").classList.contains("hidden");
    // Connected from the start-up screen: Mixerverbinding shows the checked scene ticked.
    out.sceneTicked = $("confirmScene").checked;
    await pause(1000);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS
} | qa_script

start_mixer --lan --model X32 --name X32-Stage
start_app app

wait_step startup
R=$(cat "$RUN/result.json")
expect '"onboarding":true'
expect '"paired":true'
expect '"found":true'
expect '"options":["Kies je mixer","X32 · X32-Stage · 192.168.50.2 · firmware '
expect '"status":"Kies de mixer en verbind."'
expect '"connectEnabled":true'
expect '"mixerLine":{"fits":true,"lines":2}'
keep_screenshot korvala-startup.png
echo accept >"$RUN/confirm-answer"

wait_step done
R=$(cat "$RUN/result.json")
expect '"kept":true'
expect '"app":true'
expect '"live":true'
expect '"pill":"X32 LIVE"'
expect '"online":true'
expect '"banner":true'
expect '"startupHidden":true'
expect '"sceneTicked":true'
expect '"violations":[]'
keep_screenshot korvala-startup-live.png
echo "ok: startup_window"
