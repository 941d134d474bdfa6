#!/usr/bin/env bash
# The page survives its page process, in the real window against the simulated mixer in the
# run's own network: pair, open the surface and go live; then the page process is killed. The
# shell loads the page again, which must come back to the live mix that the app still holds
# (pill "X32 LIVE", the CH 17 strip enabled) without a click, and a "+" on that strip must reach
# the mixer. A lapsed session afterwards brings the page back to the live mix too. The page
# processes paint on the CPU: the virtual display has only Mesa's software rasteriser, and the
# app chooses that by itself.
# Usage: page_process_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder

# The page processes among the descendants of process $1 (the engine may start them through a
# sandbox of its own), one id a line.
page_processes() {
  local parents=("$1") next pid ppid comm
  while ((${#parents[@]} > 0)); do
    next=()
    while read -r pid ppid comm; do
      for parent in "${parents[@]}"; do
        [ "$ppid" = "$parent" ] || continue
        next+=("$pid")
        # The kernel keeps 15 characters of a program's name.
        [ "$comm" = WebKitWebProces ] && echo "$pid"
      done
    done < <(ps -e -o pid=,ppid=,comm=)
    parents=("${next[@]}")
  done
}

# Fails unless page process $1 runs with the engine's CPU painting switched on.
expect_cpu_painting() {
  tr '\0' '\n' <"/proc/$1/environ" | grep -qx 'WEBKIT_SKIA_ENABLE_CPU_RENDERING=1' ||
    fail "page process $1 paints through GL: $(tr '\0' '\n' <"/proc/$1/environ" | grep WEBKIT || true)"
}

# The script runs at every load. The first load goes live; the load after the page process was
# killed (the test has answered the confirmation by then) only watches and presses "+".
qa_script <<'JS'
  const strip = () => document.querySelector('#channelGrid .channel-card[data-ch="17"]');
  const pill = () => document.querySelector("#connectionPill span").textContent;
  const liveMix = () => pill() === "X32 LIVE" && !$("app").classList.contains("hidden") &&
    $("startupScreen").classList.contains("hidden") && !!strip() &&
    !strip().querySelector("input.level-range").disabled;
  const out = {};
  if (!window.confirm("Paginaproces beeindigd?")) {
    try {
      await pairThroughForm("Vrosk", out);
      await enterApp(out);
      out.connect = await connectMixer();
      out.live = await until(liveMix);
      // A level a step of 1 dB moves on the mixer's grid (from −∞ it does not).
      out.set = await api("mix/send", { member: "Vrosk", channel: 17, patch: { level_db: -20 } }, storedToken());
    } catch (error) {
      out.error = String((error && error.message) || error);
    }
    await report(out, "live");
    return;
  }
  try {
    out.relive = await until(liveMix, 60000);
    out.relive_at_ms = Date.now();
    out.pill = pill();
    out.title = $("startupScreen").classList.contains("hidden") ? "" : $("startupTitle").textContent;
    if (out.relive) {
      const level = async () => {
        const view = await api("state", undefined, storedToken());
        return view.value && view.value.mix && view.value.mix.sends["17"].level_db;
      };
      out.before = await level();
      strip().querySelector('button.step-button[data-action="up"]').click();
      // The app's view holds the level the mixer read back, and the page's next read paints it.
      for (let i = 0; i < 150 && !(out.after > out.before); i += 1) {
        await pause(200);
        out.after = await level();
      }
      out.raised = out.after > out.before;
      out.rendered = await until(() => strip().querySelector("[data-value]").firstChild.textContent ===
        VeltraMixerPresentation.dbText(out.after), 30000);
      // The session lapses (the app is paired anew): the page's next read logs it out, and it
      // pairs again by itself, back to the live mix the app still holds, without a search.
      const lapsed = storedToken();
      out.pairedElsewhere = !!(await api("pair", { pin: "Vrosk" })).value;
      out.loggedOut = await until(() => storedToken() !== lapsed, 30000);
      out.repaired = await until(() => !!storedToken() && storedToken() !== lapsed && liveMix(), 60000);
      out.lapseTitle = $("startupScreen").classList.contains("hidden") ? "" : $("startupTitle").textContent;
    }
    out.notice = $("notice").textContent;
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "reloaded");
JS

start_mixer
start_app app
wait_step live
R=$(cat "$RUN/result.json")
expect '"onboarding":true'
expect '"paired":true'
expect '"app":true'
expect '"connect":{"value":{"connected":true'
expect '"live":true'
expect '"set":{"value":'
FIRST=$(page_processes "$APP_PID")
[ "$(echo "$FIRST" | wc -w)" = 1 ] || fail "page processes: ${FIRST:-none}"
expect_cpu_painting "$FIRST"

# Only the reloaded page's "+" may write the level from here on.
mixer_control clear-log >/dev/null
echo accept >"$RUN/confirm-answer"
KILLED_MS=$(date +%s%3N)
kill -9 "$FIRST"
wait_step reloaded
R=$(cat "$RUN/result.json")
grep -q "paginaproces beeindigd" "$WORK/app.log" || fail "no page process end in the log: $(tail -c 1500 "$WORK/app.log")"
expect '"relive":true'
expect '"pill":"X32 LIVE"'
expect '"title":""'
expect '"raised":true'
expect '"rendered":true'
expect '"pairedElsewhere":true'
expect '"loggedOut":true'
expect '"repaired":true'
expect '"lapseTitle":""'
expect '"violations":[]'
SECOND=$(page_processes "$APP_PID")
[ -n "$SECOND" ] && [ "$SECOND" != "$FIRST" ] || fail "no new page process: ${SECOND:-none}"
expect_cpu_painting "$SECOND"
mixer_control log >"$WORK/osc.log"
# Vrosk listens on bus 9/10: a write of the level, then the app reads it back.
expect_send_write "$WORK/osc.log" 17 09
echo "page back live $(($(echo "$R" | grep -o '"relive_at_ms":[0-9]*' | cut -d: -f2) - KILLED_MS)) ms after the kill"
stop "$APP_PID"
echo "ok: page_process_window"
