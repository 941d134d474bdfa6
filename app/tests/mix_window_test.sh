#!/usr/bin/env bash
# The mix surface in the real window against the simulated mixer, both in private network and
# process namespaces of their own: pair and go live through the page's session, PageUp on the
# CH 17 strip, then the mixer's log must hold the level write and its read-back, and the next
# view the new level. Screenshots of the surface upright (440 x 900) and on its side (900 x 600,
# the landscape performance view at the window's least height) go to the build folder.
# Usage: mix_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

H="$HOME"
RUN="$H/Documents/VELTRA-build/qa/run1"
mkdir -p "$RUN/data"
SIM="$(dirname "$APP")/../tools/x32sim/x32sim"
[ -x "$SIM" ] || fail "no simulated mixer at $SIM"
OUT="$(dirname "$APP")"

wait_step() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    if [ -f "$RUN/result.json" ] && grep -q "\"step\":\"$1\"" "$RUN/result.json"; then return 0; fi
    sleep 0.2
  done
  fail "step $1 not reported; result: $(head -c 600 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK/app.log" 2>/dev/null)"
}
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }
# Takes the screenshot the page asked for and keeps it as $1 in the build folder.
keep_snapshot() {
  wait_for "$RUN/window.png" 20 || fail "no screenshot for $1"
  mv "$RUN/window.png" "$OUT/$1"
}

cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  if (window.sessionStorage.getItem("ran")) return;
  window.sessionStorage.setItem("ran", "1");
  const invoke = async (command, args) => {
    try { return { value: await shell.core.invoke(command, args) }; } catch (error) { return { error: String(error) }; }
  };
  const report = (result) => shell.core.invoke("qa_report", { result });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check, tries = 300) => {
    for (let i = 0; i < tries; i += 1) {
      if (check()) return true;
      await pause(100);
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const strip = () => document.querySelector('#channelGrid .channel-card[data-ch="17"]');
  const out = {};
  try {
    const button = document.querySelector("#pairForm button[type=submit]");
    out.onboarding = await until(() => !!document.querySelector(".vlt-onboarding") && !button.disabled);
    // The fixed user comes from the band onboarding (the maker's online service): the test
    // names it once, then the page pairs through its own form.
    await shell.core.invoke("app_api", { path: "pair", body: { pin: "Vrosk" } });
    button.click();
    out.paired = await until(() => !!window.localStorage.getItem("korvala.token") && !$("startupScreen").classList.contains("hidden"));
    $("startupCancel").click();
    out.app = await until(() => !$("app").classList.contains("hidden"));
    await shell.core.invoke("qa_window", { action: "show" });
    const token = window.localStorage.getItem("korvala.token");
    out.connect = await invoke("app_api", { path: "live/connect", body: { confirm: true, host: "192.168.50.2" }, token });
    // The page's own 3 s read brings the live view and enables the strips.
    out.live = await until(() => document.querySelector("#connectionPill span").textContent === "X32 LIVE" &&
      !!strip() && !strip().querySelector("input.level-range").disabled);
    out.step = "connected";
    await report(out);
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
      const view = await invoke("app_api", { path: "state", token: window.localStorage.getItem("korvala.token") });
      out.after = view.value && view.value.mix && view.value.mix.sends["17"].level_db;
    }
    out.near = near(out.after);
    out.notice = $("notice").textContent;
    // The page's own read after the action paints that level on the strip.
    out.rendered = await until(() => strip().querySelector("[data-value]").firstChild.textContent ===
      VeltraMixerPresentation.dbText(out.after));
    out.wanted = wanted;
    out.step = "sent";
    await report(out);
    await pause(1500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.step = "portrait";
    await report(out);
    await pause(4000);
    await shell.core.invoke("qa_window", { action: "landscape" });
    await until(() => window.innerWidth === 900 && window.innerHeight === 600, 100);
    out.landscape = [window.innerWidth, window.innerHeight];
    await pause(1500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  out.step = "done";
  await report(out);
})();
JS

# Inside the namespaces: the mixer with its control port, the app, and the mixer's log taken
# once the page has gone live (cleared) and once it has sent.
cat >"$WORK/namespace.sh" <<'NS'
set -u
ip link set lo up
ip addr add 192.168.50.2/32 dev lo
"$SIM" --bind 192.168.50.2 --port 10023 --control-port 10024 >"$WORK/sim.log" 2>&1 &
"$APP" &
app=$!
control() { /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(sys.argv[1].encode(), ("127.0.0.1", 10024))
sys.stdout.write(s.recvfrom(65535)[0].decode())' "$1"; }
step() { until grep -q "\"step\":\"$1\"" "$RUN/result.json" 2>/dev/null; do kill -0 "$app" 2>/dev/null || return 1; sleep 0.1; done; }
if step connected; then control clear-log >/dev/null; fi
if step sent; then control log >"$WORK/osc.log"; fi
wait "$app"
NS
HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" SIM="$SIM" APP="$APP" WORK="$WORK" RUN="$RUN" \
  unshare -rn --pid --fork --kill-child bash "$WORK/namespace.sh" >"$WORK/app.log" 2>&1 &
PIDS+=($!)

wait_step sent
R=$(cat "$RUN/result.json")
expect '"onboarding":true'
expect '"paired":true'
expect '"app":true'
expect '"connect":{"value":{"connected":true'
expect '"live":true'
expect '"shown":"-85.0 dB"'
expect '"near":true'
expect '"rendered":true'
wait_for "$WORK/osc.log" 20 || fail "no mixer log"
# Vrosk listens on bus 9/10: a write of the level, then the app reads it back.
WRITE=$(grep -n '^[0-9.]* /ch/17/mix/09/level f:' "$WORK/osc.log" | head -1 | cut -d: -f1)
[ -n "$WRITE" ] || fail "no level write in the mixer's log: $(head -c 1500 "$WORK/osc.log")"
tail -n +"$WRITE" "$WORK/osc.log" | grep -q '^[0-9.]* /ch/17/mix/09/level$' ||
  fail "no read-back after the write: $(head -c 1500 "$WORK/osc.log")"
keep_snapshot korvala-mix-portrait.png

wait_step done
R=$(cat "$RUN/result.json")
expect '"landscape":[900,600]'
expect '"violations":[]'
keep_snapshot korvala-mix-landscape.png
size() { od -An -tu1 -j16 -N8 "$1" | tr -s ' ' | sed 's/^ //'; }
[ "$(size "$OUT/korvala-mix-portrait.png")" = "0 0 1 184 0 0 3 132" ] || fail "portrait size bytes: $(size "$OUT/korvala-mix-portrait.png")"
[ "$(size "$OUT/korvala-mix-landscape.png")" = "0 0 3 132 0 0 2 88" ] || fail "landscape size bytes: $(size "$OUT/korvala-mix-landscape.png")"
