#!/usr/bin/env bash
# Listen-along in the real window against the simulated mixer: Zeft (Aux 3/4) starts listening
# to Velko through the page's own card, the banner shows what is heard, and the page's way back
# restores the own routing. The mixer's log shows the two routing writes each way.
# Usage: iem_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

SIM="$(dirname "$APP")/../tools/x32sim/x32sim"
[ -x "$SIM" ] || fail "no simulated mixer at $SIM"
RUN="$WORK/home/Documents/VELTRA-build/qa/run"
export HOME="$WORK/home" KORVALA_NATIVE_DATA="$RUN/data" VELTRA_QA_DIR="$RUN"
mkdir -p "$KORVALA_NATIVE_DATA"

wait_step() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    if [ -f "$RUN/result.json" ] && grep -q "\"step\":\"$1\"" "$RUN/result.json"; then return 0; fi
    sleep 0.2
  done
  fail "step $1 not reported; result: $(head -c 800 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK/app.log" 2>/dev/null)"
}
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }

cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  if (window.sessionStorage.getItem("ran")) return;
  window.sessionStorage.setItem("ran", "1");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check, ms = 30000) => {
    for (let waited = 0; waited < ms; waited += 100) {
      if (check()) return true;
      await pause(100);
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const visible = (id) => !!$(id) && $(id).getClientRects().length > 0;
  const notice = () => $("notice").textContent;
  const out = {};
  const report = (step) => { out.step = step; return shell.core.invoke("qa_report", { result: out }); };
  try {
    const button = document.querySelector("#pairForm button[type=submit]");
    await until(() => !!document.querySelector(".vlt-onboarding") && !button.disabled);
    // The fixed user comes from the band onboarding; here the test names it once, then the page
    // pairs through its own form.
    await shell.core.invoke("app_api", { path: "pair", body: { pin: "Zeft" } });
    button.click();
    out.paired = await until(() => !!window.localStorage.getItem("korvala.token") && !$("startupScreen").classList.contains("hidden"));
    $("startupCancel").click();
    out.app = await until(() => !$("app").classList.contains("hidden"));
    await shell.core.invoke("qa_window", { action: "show" });
    // The mixer connection card is not on the page yet: connect with the page's own session.
    try {
      out.connect = await shell.core.invoke("app_api", { path: "live/connect", body: { confirm: true, host: "192.168.50.2" },
        token: window.localStorage.getItem("korvala.token") });
    } catch (error) {
      out.connect = { error: String(error) };
    }
    $("settingsButton").click();
    document.querySelector("#iemPanel > summary").click();
    out.wiring = await until(() => $("iemWiring").textContent === "Jouw vaste IEM-aansluiting: Aux 3/4");
    $("iemTarget").value = "Velko";
    $("iemTarget").dispatchEvent(new Event("change"));
    out.startEnabled = await until(() => !$("iemStart").disabled);
    $("iemStart").click();
    out.startNotice = await until(() => notice() === "Je hoort en bedient Velko via je eigen IEM.");
    out.banner = await until(() => visible("iemBanner") && $("iemDescription").textContent.startsWith("Je hoort Velko"));
    out.description = $("iemDescription").textContent;
    out.message = $("iemMessage").textContent;
    await pause(500);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    await report("listening");
    await pause(1500);
    out.returnEnabled = await until(() => !$("iemReturn").disabled);
    $("iemReturn").click();
    out.returnNotice = await until(() => notice() === "Je eigen mix is terug.");
    out.bannerGone = await until(() => !visible("iemBanner"));
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report("done");
})();
JS
echo accept >"$RUN/confirm-answer"

# Inside the namespace: the mixer with a control port for its log, then the app.
cat >"$WORK/inner.sh" <<SH
set -u
control() {
  exec 3<>/dev/udp/127.0.0.1/10099
  printf '%s' "\$1" >&3
  timeout 1 cat <&3 >"\$2" || true
  exec 3>&-
}
ip link set lo up
ip addr add 192.168.50.2/32 dev lo
'$SIM' --bind 192.168.50.2 --port 10023 --control-port 10099 >'$WORK/sim.log' 2>&1 &
sim=\$!
'$APP' >'$WORK/app.log' 2>&1 &
app=\$!
echo \$app >'$WORK/app.pid'
while [ ! -e '$WORK/read-log' ]; do sleep 0.1; done
control log '$WORK/sim.txt'
touch '$WORK/log.done'
wait \$app
kill \$sim
SH
unshare -rn --fork bash "$WORK/inner.sh" >"$WORK/inner.log" 2>&1 &
PIDS+=($!)

wait_step listening
PIDS+=("$(cat "$WORK/app.pid")")
cp "$RUN/window.png" "$(dirname "$APP")/korvala-iem-listening.png" 2>/dev/null || fail "no screenshot while listening"
wait_step done
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"connect":{"connected":true'
expect '"wiring":true'
expect '"startEnabled":true'
expect '"startNotice":true'
expect '"banner":true'
expect '"description":"Je hoort Velko · je bedient Velko · jouw IEM: Aux 3/4"'
expect '"message":"Meeluisteren actief. Keer terug met Terug naar mijn mix."'
expect '"returnEnabled":true'
expect '"returnNotice":true'
expect '"bannerGone":true'
expect '"violations":[]'
touch "$WORK/read-log"
wait_for "$WORK/log.done" 10 || fail "no mixer log: $(cat "$WORK/inner.log")"
# The routing writes, in order: Velko's bus pair 5/6 (sources 8, 9) in, Zeft's own 11/12
# (sources 14, 15) back.
WRITES=$(grep -E ' /outputs/aux/0[34]/src i:' "$WORK/sim.txt" | cut -d' ' -f2- | tr '\n' ';')
[ "$WRITES" = "/outputs/aux/03/src i:8;/outputs/aux/04/src i:9;/outputs/aux/03/src i:14;/outputs/aux/04/src i:15;" ] ||
  fail "routing writes: $WRITES"
stop "$(cat "$WORK/app.pid")"
echo "ok: iem_window"
