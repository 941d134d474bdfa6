#!/usr/bin/env bash
# The assistant in the real window, in Dutch, against the fake assistant service on loopback
# (the developer origin of a build with tests) and the simulated mixer in the run's own network:
# Vrosk asks through the panel, the answer streams in and proposes raising channel 17 in the own
# mix from -20 to -14 dB, UITVOEREN writes that one level on the mixer, the result goes back in
# a second turn and the journal list reads "uitgevoerd". The card and the outcome the page shows
# are the app's own answers to `ruvo_tool`; they must be the ones the page tests' fake answers
# (page-tests/harness/fixtures/ruvo-korvala.json). A screenshot of the panel goes to the build
# folder.
# Usage: ruvo_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
OUT="$(dirname "$APP")"
FAKE="$OUT/../ruvo/veltra_ruvo_fake_service"
FIXTURE="$(dirname "$0")/../../page-tests/harness/fixtures/ruvo-korvala.json"
CONVERSATION=6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b
QUESTION="Kan mijn gitaar iets harder?"
[ -x "$FAKE" ] || fail "no fake assistant service at $FAKE"

qa_script <<JS
  if (reloaded()) return;
  const card = () => document.querySelector("#ruvoCards .ruvo-card");
  const state = () => \$("ruvoState").textContent;
  const out = {};
  try {
    await pairThroughForm("Vrosk", out);
    await enterApp(out);
    out.connect = await connectMixer();
    out.live = await until(() => document.querySelector("#connectionPill span").textContent === "X32 LIVE");
    out.online = navigator.onLine;
    // The virtual display has no window manager, so the window never gets a focus event: the
    // panel must offer itself once the app may ask, without one.
    out.offered = await until(() => !\$("ruvoOpen").hidden);
    \$("ruvoOpen").click();
    out.ready = await until(() => state() === "Klaar");
    \$("ruvoInput").value = "$QUESTION";
    \$("ruvoInput").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    out.carded = await until(() => !!card() && state() === "Ruvo wacht op jouw keuze.");
    out.answer = [...document.querySelectorAll("#ruvoLog .ruvo-assistant .ruvo-body")].map((n) => n.textContent);
    out.strong = [...document.querySelectorAll("#ruvoLog .ruvo-assistant strong")].map((n) => n.textContent);
    out.card = card() ? [...card().querySelectorAll("h3, p")].map((n) => n.textContent) : null;
    await report(out, "card");
    // The test clears the mixer's log, then answers the test folder's confirmation.
    out.cleared = await until(() => window.confirm("Mixerlog gewist?"));
    [...card().querySelectorAll("button")].find((b) => b.textContent === "UITVOEREN").click();
    out.finished = await until(() => !card() && state() === "Klaar");
    out.done = [...document.querySelectorAll("#ruvoLog .ruvo-done")].map((n) => n.textContent);
    out.journal = [...document.querySelectorAll("#ruvoJournalList li")].map((n) => n.textContent);
    out.answer2 = [...document.querySelectorAll("#ruvoLog .ruvo-assistant .ruvo-body")].map((n) => n.textContent);
    // The journal list unfolded for the screenshot.
    const journal = \$("ruvoJournalList").closest("details");
    if (journal) journal.open = true;
    await pause(1000);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS

# Vrosk listens on bus 9/10: channel 17 at -20 dB (fader 0.375) and channel 18 at 0 dB, so the
# card's -14 dB stays below the loudest send of the own mix.
printf '%s\n' "set /ch/17/mix/09/level f 0.375" "set /ch/18/mix/09/level f 0.75" >"$WORK/sim.scn"
start_mixer --scenario "$WORK/sim.scn"
"$FAKE" "$WORK/service.log" >"$WORK/service.out" 2>&1 &
PIDS+=("$!")
for ((i = 0; i < 300; i++)); do grep -qs '^port ' "$WORK/service.out" && break; sleep 0.1; done
PORT=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$WORK/service.out")
[ -n "$PORT" ] || fail "the fake assistant service did not start: $(cat "$WORK/service.out")"

# The run's network has nothing but loopback, so the system's network monitor would tell the page
# it is offline (and the panel keeps its button hidden); GLib's plain monitor counts as online.
export GIO_USE_NETWORK_MONITOR=base
export LC_ALL=nl_NL.UTF-8 LANG=nl_NL.UTF-8
export VELTRA_RUVO_DEV_ORIGIN="http://127.0.0.1:$PORT" VELTRA_RUVO_DEV_TOKEN=ontwikkelcode-venster
start_app app
wait_step card
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"connect":{"value":{"connected":true'
expect '"live":true'
expect '"offered":true'
expect '"ready":true'
expect '"carded":true'
mixer_control clear-log >/dev/null
echo accept >"$RUN/confirm-answer"
wait_step done
mixer_control log >"$WORK/osc.log"
R=$(cat "$RUN/result.json")
expect '"offered":true'
expect '"cleared":true'
expect '"finished":true'
expect '"violations":[]'
refuse '"error"'
# The streamed answer, rendered once the turn was done; then the second turn's answer.
jq -e '.answer == ["Ik stel voor kanaal 17 naar -14 dB te zetten."] and .strong == ["-14 dB"]' "$RUN/result.json" >/dev/null ||
  fail "no streamed answer: $R"
jq -e '.answer2 == ["Ik stel voor kanaal 17 naar -14 dB te zetten.", "Gedaan."]' "$RUN/result.json" >/dev/null ||
  fail "no answer after the card: $R"
# The card and the outcome are what the page tests' fake answers for the same change.
jq -e --slurpfile k "$FIXTURE" '$k[0] as $k | .card == (["Ruvo stelt voor: " + $k.card.title] + $k.card.lines +
    ["Waarom: " + $k.card.reason] + $k.card.warnings) and .done == ["Uitgevoerd: " + $k.done.content]' \
  "$RUN/result.json" >/dev/null || fail "the card or the outcome differ from the page tests' fake: $R"
jq -e '.journal | length == 1 and (.[0] | endswith(" · propose_my_mix_change · uitgevoerd"))' "$RUN/result.json" >/dev/null ||
  fail "no journal line: $R"

# One level written on the mixer, channel 17 to Vrosk's bus at -14 dB, and read back.
WRITES=$(grep -cE ' /(ch|auxin|fxrtn|bus|main|mtx|dca|fx|config|outputs|headamp)/[^ ]* [a-z]:' "$WORK/osc.log" || true)
[ "$WRITES" = 1 ] || fail "$WRITES writes on the mixer: $(head -c 1500 "$WORK/osc.log")"
grep -qE '^[0-9.]* /ch/17/mix/09/level f:0\.45' "$WORK/osc.log" || fail "not the card's level: $(head -c 1500 "$WORK/osc.log")"
expect_send_write "$WORK/osc.log" 17 09

# What the service saw: the two turns of the conversation, as the desktop sends them.
TURNS=$(jq -c --arg t "/api/grupelo/v1/assistant/conversations/$CONVERSATION/turn" 'select(.target == $t)' "$WORK/service.log")
[ "$(echo "$TURNS" | wc -l)" = 2 ] || fail "not two turns: $(cat "$WORK/service.log")"
echo "$TURNS" | jq -se --arg q "$QUESTION" --slurpfile k "$FIXTURE" '
  all(.[]; .method == "POST" and .authorization == "Bearer ontwikkelcode-venster" and .accept == "text/event-stream"
      and .user_agent == "VELTRA-Tavendro-Ruvo/0.1.0")
  and (.[0].body | fromjson | .message == $q and .context.app == "Korvala" and .context.screen == "persoonlijke mix")
  and (.[1].body | fromjson) == {tool_results: [{tool_use_id: "toolu_01", content: $k[0].done.content}], continue: false}' \
  >/dev/null || fail "the turns differ: $TURNS"

wait_for "$RUN/window.png" 60 || fail "no screenshot"
mv "$RUN/window.png" "$OUT/korvala-ruvo-window.png"
stop "$APP_PID"
echo "ok: ruvo_window"
