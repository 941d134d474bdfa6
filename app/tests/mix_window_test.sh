#!/usr/bin/env bash
# The mix surface in the real window against the simulated mixer, in the run's own network:
# pair and go live through the page's session, PageUp on the CH 17 strip, then the mixer's log
# must hold the level write and its read-back, and the next view the new level. Screenshots of
# the surface upright (440 x 900) and on its side (900 x 600, the landscape performance view at
# the window's least height) go to the build folder. The mixer's USB recorder records: the status
# lights stand in the top bar upright and in the song bar on its side, the USB light reading
# "USB REC".
# Usage: mix_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
OUT="$(dirname "$APP")"

# Takes the screenshot the page asked for and keeps it as $1 in the build folder.
keep_snapshot() {
  wait_for "$RUN/window.png" 60 || fail "no screenshot for $1"
  mv "$RUN/window.png" "$OUT/$1"
}

qa_script <<'JS'
  if (reloaded()) return;
  const strip = () => document.querySelector('#channelGrid .channel-card[data-ch="17"]');
  const out = {};
  try {
    await memberLive("Vrosk", out);
    const lights = document.querySelector(".status-lights");
    out.usbLamp = await until(() => $("usbRecordLamp").textContent === "USB REC");
    out.lightsTop = !!lights && !!lights.nextElementSibling && lights.nextElementSibling.classList.contains("header-actions");
    await report(out, "connected");
    // The test clears the mixer's log, then answers the test folder's confirmation.
    out.cleared = await until(() => window.confirm("Mixerlog gewist?"));
    await pause(1500);
    const fader = strip().querySelector("input.level-range");
    out.before = Number(fader.getAttribute("aria-valuenow"));
    fader.focus();
    fader.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true, cancelable: true }));
    out.shown = strip().querySelector("[data-value]").textContent;
    fader.blur();
    const wanted = Math.min(10, out.before + 5);
    // The next view read after the paced send shows the level the mixer read back (the
    // mixer's own fader steps may put it a little beside the half-dB value sent).
    const near = (level) => typeof level === "number" && Math.abs(level - wanted) <= 1.01 && level !== out.before;
    for (let i = 0; i < 50 && !near(out.after); i += 1) {
      await pause(200);
      const view = await api("state", undefined, storedToken());
      out.after = view.value && view.value.mix && view.value.mix.sends["17"].level_db;
    }
    out.near = near(out.after);
    out.notice = $("notice").textContent;
    // The page's own read after the action paints that level on the strip.
    out.rendered = await until(() => strip().querySelector("[data-value]").firstChild.textContent ===
      VeltraMixerPresentation.dbText(out.after));
    out.wanted = wanted;
    await report(out, "sent");
    await pause(1500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    await report(out, "portrait");
    await pause(4000);
    await shell.core.invoke("qa_window", { action: "landscape" });
    await until(() => window.innerWidth === 900 && window.innerHeight === 600, 10000);
    out.landscape = [window.innerWidth, window.innerHeight];
    out.lightsSongbar = await until(() => {
      const lights = document.querySelector(".status-lights");
      return !!lights && lights.parentNode === document.querySelector(".songbar") && lights.getBoundingClientRect().width > 0;
    }, 10000);
    await pause(1500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS

start_mixer
mixer_control "set /-stat/usbmounted i 1" >/dev/null
mixer_control "set /-stat/tape/state i 4" >/dev/null
start_app app
# The mixer's log from the moment the page has gone live until it has sent.
wait_step connected
mixer_control clear-log >/dev/null
echo accept >"$RUN/confirm-answer"
wait_step sent
mixer_control log >"$WORK/osc.log"
R=$(cat "$RUN/result.json")
expect '"onboarding":true'
expect '"paired":true'
expect '"app":true'
expect '"connect":{"value":{"connected":true'
expect '"live":true'
expect '"cleared":true'
expect '"shown":"-85.0 dB"'
expect '"near":true'
expect '"rendered":true'
expect '"usbLamp":true'
expect '"lightsTop":true'
# Vrosk listens on bus 9/10: a write of the level, then the app reads it back.
expect_send_write "$WORK/osc.log" 17 09
keep_snapshot korvala-mix-portrait.png

wait_step done
R=$(cat "$RUN/result.json")
expect '"landscape":[900,600]'
expect '"lightsSongbar":true'
expect '"violations":[]'
keep_snapshot korvala-mix-landscape.png
size() { od -An -tu1 -j16 -N8 "$1" | tr -s ' ' | sed 's/^ //'; }
[ "$(size "$OUT/korvala-mix-portrait.png")" = "0 0 1 184 0 0 3 132" ] || fail "portrait size bytes: $(size "$OUT/korvala-mix-portrait.png")"
[ "$(size "$OUT/korvala-mix-landscape.png")" = "0 0 3 132 0 0 2 88" ] || fail "landscape size bytes: $(size "$OUT/korvala-mix-landscape.png")"
