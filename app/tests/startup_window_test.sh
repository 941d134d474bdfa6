#!/usr/bin/env bash
# The start-up screen in the real window, inside private network and process namespaces: a veth
# pair carries 192.168.50.1/24 and the simulated mixer's 192.168.50.2/24. The page pairs through
# its own form, the search finds the mixer, VERBIND EN CONTROLEER connects with the full check
# and the pill reads X32 LIVE. Screenshots of both screens are left in the build folder.
# Usage: startup_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

SIM="$(dirname "$APP")/../tools/x32sim/x32sim"
[ -x "$SIM" ] || fail "no simulated mixer at $SIM"
H="$HOME"
RUN="$H/Documents/VELTRA-build/qa/run1"
mkdir -p "$RUN/data"

# Waits until result.json holds "step": $1.
wait_step() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    if [ -f "$RUN/result.json" ] && grep -q "\"step\":\"$1\"" "$RUN/result.json"; then return 0; fi
    sleep 0.2
  done
  fail "step $1 not reported; result: $(head -c 600 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK/app.log" 2>/dev/null)"
}
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }

# Copies the next screenshot to the build folder as $1, once it is a whole PNG of 440 x 900.
keep_screenshot() {
  wait_for "$RUN/window.png" 20 || fail "no screenshot for $1"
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
cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  if (window.sessionStorage.getItem("ran")) return;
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
  const report = (result) => shell.core.invoke("qa_report", { result });
  const out = {};
  try {
    await shell.core.invoke("qa_window", { action: "show" });
    const button = document.querySelector("#pairForm button[type=submit]");
    out.onboarding = await until(() => !!document.querySelector(".vlt-onboarding") && !button.disabled);
    // The fixed user comes from the band onboarding (an online service); the test names it.
    await shell.core.invoke("app_api", { path: "pair", body: { pin: "Velko" } });
    button.click();
    out.startup = await until(() => !$("startupScreen").classList.contains("hidden"));
    out.found = await until(() => $("startupMixer").value === "192.168.50.2" &&
      $("startupStatus").textContent === "Kies de mixer en verbind.");
    out.options = Array.from($("startupMixer").options).map((o) => o.textContent);
    out.status = $("startupStatus").textContent;
    out.connectEnabled = !$("startupConnect").disabled;
    await pause(500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.step = "startup";
    await report(out);
    out.kept = await until(() => window.confirm("Schermafdruk bewaard?"), 300);
    $("startupConnect").click();
    out.app = await until(() => !$("app").classList.contains("hidden"));
    out.live = await until(() => document.querySelector("#connectionPill span").textContent === "X32 LIVE");
    out.pill = document.querySelector("#connectionPill span").textContent;
    out.online = $("connectionPill").classList.contains("online");
    out.banner = $("offlineBanner").classList.contains("hidden");
    out.startupHidden = $("startupScreen").classList.contains("hidden");
    await pause(1000);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  out.step = "done";
  await report(out);
})();
JS

HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" unshare -rn --pid --fork --kill-child sh -c \
  "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up \
   && ip addr add 192.168.50.1/24 brd + dev v0 && ip addr add 192.168.50.2/24 brd + dev v0 || exit 1
   '$SIM' --bind 192.168.50.2 --port 10023 --model X32 --name X32-Stage >'$WORK/sim.log' 2>&1 &
   exec '$APP'" >"$WORK/app.log" 2>&1 &
PIDS+=($!)

wait_step startup
R=$(cat "$RUN/result.json")
expect '"onboarding":true'
expect '"startup":true'
expect '"found":true'
expect '"options":["Kies je mixer","X32 · X32-Stage · 192.168.50.2 · firmware '
expect '"status":"Kies de mixer en verbind."'
expect '"connectEnabled":true'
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
expect '"violations":[]'
keep_screenshot korvala-startup-live.png
echo "ok: startup_window"
