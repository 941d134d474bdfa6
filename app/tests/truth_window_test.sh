#!/usr/bin/env bash
# The surface shows what is true, in the real window against the simulated mixer:
# - a fader that keeps the focus after it was moved does not stop the 3 s reads: a change made
#   meanwhile in the app (another strip's level) is painted while the fader still has the focus;
# - an app that answers none of the page's reads (its Controller held by a whole-scene capture
#   that a Beheer device started outside the page, against a mixer that answers a little late)
#   takes the pill off live, shows the banner and switches the faders off; once the app answers
#   again the live surface comes back.
# Usage: truth_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
bind_device_as_admin Vrosk
qa_script <<'JS'
  // The shell loads the page again when its page process has ended: the run then starts over.
  const again = reloaded();
  const strip = (ch) => document.querySelector('#channelGrid .channel-card[data-ch="' + ch + '"]');
  const pill = () => $("connectionPill").querySelector("span").textContent;
  const live = () => pill() === "X32 LIVE" && $("connectionPill").classList.contains("online");
  const banner = () => !$("offlineBanner").classList.contains("hidden");
  const out = { again };
  try {
    // This device is Beheer (a scene capture needs it): the page pairs itself.
    out.paired = await pagePaired();
    await enterApp(out);
    out.connect = await connectMixer();
    out.live = await until(() => live() && !!strip(17) && !strip(17).querySelector("input.level-range").disabled);
    // The fader is used and keeps the focus.
    const fader = strip(17).querySelector("input.level-range");
    const before = strip(17).querySelector("[data-value]").textContent;
    fader.focus();
    fader.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true, cancelable: true }));
    out.moved = strip(17).querySelector("[data-value]").textContent !== before;
    await pause(1500);
    // Meanwhile another strip changes in the app (as a Beheer device or the assistant would),
    // to a level it does not show yet.
    const member = $("memberTitle").textContent;
    const level = strip(18).querySelector("[data-value]").firstChild.textContent === "-20.0" ? -25 : -20;
    const changed = await api("mix/send", { member, channel: 18, patch: { level_db: level } }, storedToken());
    out.changed = changed.error || changed.value.mix.sends["18"].level_db === level;
    out.painted = await until(() => strip(18).querySelector("[data-value]").firstChild.textContent === level.toFixed(1), 15000);
    out.focused = document.activeElement === strip(17).querySelector("input.level-range");
    await report(out, "painted");
    // The test slows the mixer's answers a little, then answers this question.
    out.slowed = await until(() => window.confirm("Mixer vertraagd?"));
    // A whole-scene capture holds the Controller for its thousands of paced mixer queries: the
    // app answers none of the page's reads meanwhile, and the page must say so.
    const capture = api("scene/capture", { name: "Bezet" }, storedToken());
    out.unreachable = await until(() => banner() && !live() && pill() === "NIET VERBONDEN" &&
      strip(17).querySelector("input.level-range").disabled && $("masterButton").disabled, 60000);
    out.bannerText = $("offlineBanner").querySelector("span").textContent;
    out.settingsUsable = !$("settingsButton").disabled;
    const captured = await capture;
    out.captured = captured.error || captured.value.saved;
    out.back = await until(() => live() && !banner() && !strip(17).querySelector("input.level-range").disabled, 30000);
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS

start_mixer
start_app app
wait_step painted
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"connect":{"value":{"connected":true'
expect '"live":true'
expect '"moved":true'
expect '"changed":true'
expect '"painted":true'
expect '"focused":true'

mixer_control 'fault delay-ms 4' >/dev/null
echo accept >"$RUN/confirm-answer"
wait_step done 150
R=$(cat "$RUN/result.json")
expect '"slowed":true'
expect '"unreachable":true'
expect '"bannerText":"OFFLINE · Korvala antwoordt niet. Bediening is uitgeschakeld tot de app weer antwoordt."'
expect '"settingsUsable":true'
expect '"captured":true'
expect '"back":true'
expect '"violations":[]'
refuse '"error"'
