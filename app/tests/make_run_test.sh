#!/usr/bin/env bash
# `make run` as a newcomer meets it: scripts/run started as the README says, with a display and
# an empty data folder. Only the test hook's folder is given besides (VELTRA_QA_DIR, with the
# data folder inside it). The demo band puts this computer in the band as Beheer, so the page
# pairs itself and opens the start-up screen; the search lists the simulated mixer, VERBIND EN
# CONTROLEER makes it X32 LIVE, and PageUp on the CH 17 strip reaches the mixer's log. Ctrl-C
# then ends the app and the mixer together; a second run whose app is killed leaves no mixer.
# Usage: make_run_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

BUILD="$(cd "$(dirname "$APP")/.." && pwd)"
SOURCE="$(cd "$(dirname "$0")/../.." && pwd)"
qa_folder

qa_script <<'JS'
  if (reloaded()) return;
  const strip = () => document.querySelector('#channelGrid .channel-card[data-ch="17"]');
  const pill = () => document.querySelector("#connectionPill span").textContent;
  const out = {};
  try {
    out.paired = await pagePaired();
    out.role = window.localStorage.getItem("korvala.role");
    out.signIn = !!document.querySelector(".vlt-onboarding") || document.body.classList.contains("needs-band-onboarding");
    out.signInShown = !$("pairScreen").classList.contains("hidden");
    out.startupShown = !$("startupScreen").classList.contains("hidden");
    out.found = await until(() => $("startupMixer").value === "192.168.50.2" &&
      $("startupStatus").textContent === "Kies de mixer en verbind.", 60000);
    out.options = Array.from($("startupMixer").options).map((o) => o.textContent);
    await report(out, "startup");
    $("startupConnect").click();
    out.live = await until(() => pill() === "X32 LIVE" && !!strip() &&
      !strip().querySelector("input.level-range").disabled, 60000);
    out.pill = pill();
    await report(out, "live");
    // The test clears the mixer's log, then answers the test folder's confirmation.
    out.cleared = await until(() => window.confirm("Mixerlog gewist?"));
    await pause(1500);
    const fader = strip().querySelector("input.level-range");
    const value = () => strip().querySelector("[data-value]").firstChild.textContent;
    out.before = value();
    fader.focus();
    fader.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true, cancelable: true }));
    fader.blur();
    // The page's read after the paced send paints the level the mixer read back.
    out.moved = await until(() => value() !== out.before, 30000);
    out.after = value();
    out.notice = $("notice").textContent;
    await pause(1000);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "sent");
JS

# Starts scripts/run in a process group of its own, as a terminal runs a command in the
# foreground (Ctrl-C goes to that group); RUN_PID is the script, which waits for the app.
set -m
start_run() {
  (cd "$WORK" && exec bash "$SOURCE/scripts/run" "$BUILD") >"$WORK/$1.log" 2>&1 &
  RUN_PID=$!
  PIDS+=("$RUN_PID")
  local i
  for ((i = 0; i < 600; i++)); do
    RUN_SIM=$(pgrep -P "$RUN_PID" -x x32sim || true)
    RUN_APP=$(pgrep -P "$RUN_PID" -x korvala_app || true)
    [ -n "$RUN_SIM" ] && [ -n "$RUN_APP" ] && return 0
    alive "$RUN_PID" || break
    sleep 0.1
  done
  fail "scripts/run did not start the mixer and the app: $(cat "$WORK/$1.log")"
}
# Sends the control text $1 to the mixer of the run, inside the run's own network.
run_mixer_control() {
  nsenter -t "$RUN_PID" -n -- bash -c "$(declare -f fail mixer_control); mixer_control \"\$1\"" _ "$1"
}
# Waits up to 20 s until the script, the app and the mixer have all ended.
all_ended() {
  local i
  for ((i = 0; i < 200; i++)); do
    alive "$RUN_PID" || alive "$RUN_APP" || alive "$RUN_SIM" || break
    sleep 0.1
  done
  alive "$RUN_PID" && fail "scripts/run still runs after $1"
  alive "$RUN_APP" && fail "the app still runs after $1"
  alive "$RUN_SIM" && fail "the simulated mixer still runs after $1"
  stop "$RUN_PID"
}

start_run run
grep -q '"device_role": "admin"' "$KORVALA_NATIVE_DATA/mixes.json" || fail "no demo band: $(cat "$WORK/run.log")"
grep -q '"device_owner": "Dirvo-Kast"' "$KORVALA_NATIVE_DATA/mixes.json" || fail "demo band without its fixed user"

wait_step startup
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"role":"admin"'
expect '"signIn":false'
expect '"signInShown":false'
expect '"startupShown":true'
expect '"found":true'
expect '"options":["Kies je mixer","X32 · X32-Demo · 192.168.50.2 · firmware '

wait_step live
R=$(cat "$RUN/result.json")
expect '"live":true'
expect '"pill":"X32 LIVE"'
run_mixer_control clear-log >/dev/null
echo accept >"$RUN/confirm-answer"

wait_step sent
run_mixer_control log >"$WORK/osc.log"
R=$(cat "$RUN/result.json")
expect '"cleared":true'
expect '"moved":true'
expect '"violations":[]'
refuse '"error"'
# Beheer's view is Vrosk's mix, on bus 9/10: the level write, then its read-back.
expect_send_write "$WORK/osc.log" 17 09
wait_for "$RUN/window.png" 60 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-make-run.png"

# Ctrl-C in the terminal: SIGINT to the whole foreground group.
kill -INT -- "-$RUN_PID"
all_ended Ctrl-C

# Again with the data folder as it is now (no new demo band); the app is killed outright.
cp "$KORVALA_NATIVE_DATA/mixes.json" "$WORK/mixes.before"
rm -f "$RUN/script.js"
start_run rerun
grep -q 'demo band' "$WORK/rerun.log" && fail "a second run seeded the data folder again: $(cat "$WORK/rerun.log")"
kill -KILL "$RUN_APP"
all_ended "the app was killed"
echo "ok: make_run"
