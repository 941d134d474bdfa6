#!/usr/bin/env bash
# `make run` as a newcomer meets it: scripts/run started as the README says, with a display and
# a home folder of its own (the test's), which is a user's start with another home: no test
# setting reaches the app (not even one left in the caller's environment), the data folder is the
# app's own under that home, and the sibling apps are looked for where a user installs them (here
# they are not installed). The app's test hook stays off in such a start, so the page is read
# through the web engine's remote inspector (app/tests/page_eval.js). The demo band puts this
# computer in the band as Beheer with Dirvo-Kast's band identity: the page pairs itself and opens
# the start-up screen; the search lists the simulated mixer, VERBIND EN CONTROLEER makes it
# X32 LIVE, and PageUp on the CH 17 strip reaches the mixer's log. In the settings, opening
# Opnemen says Quenmar is not installed, and "Wie ben ik" and Diagnose both know the fixed user.
# The demo band's band root (fresh for this folder, 0600) issues the bridge certificate, so the
# local web server serves in the run's namespace: Velko's phone address that scripts/run printed
# opens in a phone context of Debian's chromium, a drag of its CH 17 fader reaches the mixer, and
# the desktop shows Velko's mix with the same value.
# Ctrl-C then ends the app and the mixer together; a second run whose app is killed leaves no
# mixer, and prints new tickets.
# Usage: make_run_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="$(cd "$(dirname "$APP")/.." && pwd)"
SOURCE="$(cd "$(dirname "$0")/../.." && pwd)"
DATA="$HOME/Library/Application Support/nl.veltra.korvala"
INSPECTOR=127.0.0.1:9229
TEST_SETTINGS=(KORVALA_NATIVE_DATA VELTRA_SHOW_DATA VELTRA_QUENMAR_DATA VELTRA_RUVO_DEV_ORIGIN VELTRA_QA_DIR
  VELTRA_BROWSER_TEST_BIND KORVALA_LOCAL_TITLE_PORT KORVALA_DISCOVERY_TEST_TARGET)

# Starts scripts/run in a process group of its own, as a terminal runs a command in the
# foreground (Ctrl-C goes to that group); RUN_PID is the script, which waits for the app. Test
# settings left in the caller's environment must not reach the app; the inspector's address is
# the web engine's own setting.
set -m
start_run() {
  (cd "$WORK" && exec env KORVALA_NATIVE_DATA="$WORK/elsewhere" VELTRA_QUENMAR_DATA="$WORK/elsewhere" \
    WEBKIT_INSPECTOR_HTTP_SERVER="$INSPECTOR" bash "$SOURCE/scripts/run" "$BUILD") >"$WORK/$1.log" 2>&1 &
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
# The helpers every page script below has at hand.
PAGE_HELPERS="$PAGE_WAITS"$'\n'$(
  cat <<'JS'
  const strip = () => document.querySelector('#channelGrid .channel-card[data-ch="17"]');
  const pill = () => document.querySelector("#connectionPill span").textContent;
JS
)
# Runs the page script on standard input (the body of an async function) in the run's window,
# inside the run's own network, and sets R to its result.
page() {
  local script
  script="$PAGE_HELPERS"$'\n'"$(cat)"
  R=$(nsenter -t "$RUN_PID" -n -- node --experimental-websocket "$HERE/page_eval.js" "$INSPECTOR" 300 "$script") ||
    fail "the page script failed: $R; log: $(tail -c 1500 "$WORK/run.log")"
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
ENVIRON=$(tr '\0' '\n' <"/proc/$RUN_APP/environ")
for name in "${TEST_SETTINGS[@]}"; do
  if echo "$ENVIRON" | grep -q "^$name="; then fail "the app got the test setting $name: $(echo "$ENVIRON" | grep "^$name=")"; fi
done
[ ! -e "$WORK/elsewhere" ] && [ ! -e "$WORK/build" ] || fail "a data folder outside the app's own: $(ls "$WORK")"
grep -q '"device_role": "admin"' "$DATA/mixes.json" || fail "no demo band in $DATA: $(cat "$WORK/run.log")"
grep -q '"device_owner": "Dirvo-Kast"' "$DATA/mixes.json" || fail "demo band without its fixed user"
# The band identity of a signed-in device: Dirvo-Kast under this installation's id.
INSTALLATION=$(grep -o '"device_id": "[^"]*"' "$DATA/mixes.json" | head -1 | cut -d'"' -f4)
IDENTITY=$(cat "$DATA/suite-profile.json" 2>/dev/null) || fail "no band identity in $DATA: $(ls "$DATA")"
echo "$IDENTITY" | grep -qE '^\{"version":1,"namespace":"veltra","member":"Dirvo-Kast","installation_id":"'"$INSTALLATION"'","device_id":"[0-9a-f-]{36}"\}$' ||
  fail "band identity: $IDENTITY (installation $INSTALLATION)"

page <<'JS'
  const out = {};
  // The inspector may offer the window's page before the app's page has loaded in it.
  out.loaded = await until(() => location.href.startsWith("veltra://korvala/") && document.readyState === "complete", 120000);
  out.paired = await until(() => !!window.localStorage.getItem("korvala.token") && !$("startupScreen").classList.contains("hidden"));
  out.role = window.localStorage.getItem("korvala.role");
  out.signIn = !!document.querySelector(".vlt-onboarding") || document.body.classList.contains("needs-band-onboarding");
  out.found = await until(() => $("startupMixer").value === "192.168.50.2" &&
    $("startupStatus").textContent === "Kies de mixer en verbind.", 60000);
  out.options = Array.from($("startupMixer").options).map((o) => o.textContent);
  $("startupConnect").click();
  out.live = await until(() => pill() === "X32 LIVE" && !!strip() && !strip().querySelector("input.level-range").disabled, 60000);
  out.pill = pill();
  return out;
JS
expect '"loaded":true'
expect '"paired":true'
expect '"role":"admin"'
expect '"signIn":false'
expect '"found":true'
expect '"options":["Kies je mixer","X32 · X32-Demo · 192.168.50.2 · firmware '
expect '"live":true'
expect '"pill":"X32 LIVE"'

run_mixer_control clear-log >/dev/null
page <<'JS'
  await pause(1500);
  const fader = strip().querySelector("input.level-range");
  const value = () => strip().querySelector("[data-value]").firstChild.textContent;
  const out = { before: value() };
  // The strip shows the step at once; the member choice is off while the page's change is with
  // the app and on again once the app has answered it (after its write and read-back).
  const select = $("memberSelect");
  let sent = false;
  let answered = false;
  new MutationObserver(() => {
    if (select.disabled) sent = true;
    else if (sent) answered = true;
  }).observe(select, { attributes: true, attributeFilter: ["disabled"] });
  fader.focus();
  fader.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true, cancelable: true }));
  fader.blur();
  out.moved = value() !== out.before;
  out.answered = await until(() => answered, 60000);
  out.after = value();
  return out;
JS
expect '"moved":true'
expect '"answered":true'
# The step asks −85 dB; the page then shows what the mixer read back: the send's nearest step
# on its 161-step grid.
expect '"after":"-84.0"'
# Beheer's view is Vrosk's mix, on bus 9/10: the level write, then its read-back.
run_mixer_control log >"$WORK/osc.log"
expect_send_write "$WORK/osc.log" 17 09

# The demo band's band root: its keys 0600 in this data folder alone, the root of the bridge
# certificate; a second data folder seeded beside it gets a root of its own.
[ "$(stat -c %a "$DATA/demo-band-root.json")" = 600 ] || fail "the band root's keys are not 0600"
[ "$(stat -c %a "$DATA/browser-bridge.json")" = 600 ] || fail "the bridge file is not 0600"
field() {
  node -e 'let v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    for (const key of process.argv[2].split(".")) v = v[key];
    console.log(v)' "$1" "$2"
}
ROOT=$(field "$DATA/demo-band-root.json" root)
[ "$ROOT" = "$(field "$DATA/browser-bridge.json" identity.bundle.root)" ] || fail "the bridge certificate is not of the band root"
"$BUILD/app/korvala_demo_band" "$WORK/second" >/dev/null || fail "a second demo band could not be seeded"
[ "$ROOT" != "$(field "$WORK/second/demo-band-root.json" root)" ] || fail "two data folders share one band root"

# Velko's phone at the address scripts/run printed, in the run's own network.
ADDRESS=$(grep -o "^Velko's phone: http://192\.168\.50\.1:17774/#local=[^ ]*$" "$WORK/run.log" | cut -d' ' -f3)
[ -n "$ADDRESS" ] || fail "scripts/run printed no phone address for Velko: $(head -c 2000 "$WORK/run.log")"
(cd "$SOURCE/page-tests" && exec nsenter -t "$RUN_PID" -n -- env KORVALA_PHONE_ADDRESS="$ADDRESS" \
  KORVALA_PHONE_RESULT="$WORK/phone.json" node --test make-run/phone.test.js) >"$WORK/phone.log" 2>&1 ||
  fail "Velko's phone did not reach the live mix: $(tail -c 3000 "$WORK/phone.log"); app: $(tail -c 1500 "$WORK/run.log")"
LAST=$(field "$WORK/phone.json" last)
page < <(
  echo "const last = $LAST;"
  cat <<'JS'
  const select = $("memberSelect");
  select.value = "Velko";
  select.dispatchEvent(new Event("change", { bubbles: true }));
  const value = () => strip() ? strip().querySelector("[data-value]").firstChild.textContent : "";
  const out = { want: last.toFixed(1) };
  out.followed = await until(() => value() === last.toFixed(1), 60000);
  out.value = value();
  return out;
JS
)
expect '"followed":true'

# The settings as on a band's machine without the sibling apps.
page <<'JS'
  const out = {};
  $("settingsButton").click();
  $("recorderPanel").open = true;
  out.recorder = await until(() => $("notice").textContent.includes("Quenmar"), 60000);
  out.notice = $("notice").textContent;
  $("identityPanel").open = true;
  out.identity = await until(() => $("identityStatus").textContent.startsWith("Je staat al ingesteld als"), 60000);
  out.identityStatus = $("identityStatus").textContent;
  $("supportPanel").open = true;
  const view = $("supportPanel").querySelector("pre");
  Array.from($("supportPanel").querySelectorAll("button")).find((b) => b.textContent === "DIAGNOSE BEKIJKEN").click();
  const status = () => $("supportPanel").querySelector("p[role=status]").textContent;
  out.diagnosed = await until(() => !view.hidden || status() !== "", 60000);
  out.supportStatus = status();
  out.reportMember = !view.hidden && JSON.stringify(JSON.parse(view.textContent)).includes('"Dirvo-Kast"');
  out.testEnvironment = /testomgeving|appstart-fixture/i.test(document.body.textContent);
  return out;
JS
expect '"recorder":true'
expect '"notice":"VELTRA Quenmar: VELTRA Quenmar.app is niet geïnstalleerd op deze Mac"'
expect '"identityStatus":"Je staat al ingesteld als Dirvo-Kast. Je hoeft niets opnieuw te bevestigen."'
expect '"diagnosed":true'
expect '"supportStatus":""'
expect '"reportMember":true'
expect '"testEnvironment":false'

# Ctrl-C in the terminal: SIGINT to the whole foreground group.
kill -INT -- "-$RUN_PID"
all_ended Ctrl-C

# Again with the data folder as it is now (no new demo band); the app is killed outright.
start_run rerun
grep -q 'demo band' "$WORK/rerun.log" && fail "a second run seeded the data folder again: $(cat "$WORK/rerun.log")"
for ((i = 0; i < 300; i++)); do
  grep -q "^Velko's phone: " "$WORK/rerun.log" && break
  sleep 0.1
done
AGAIN=$(grep -o "^Velko's phone: [^ ]*$" "$WORK/rerun.log" | cut -d' ' -f3)
[ -n "$AGAIN" ] && [ "$AGAIN" != "$ADDRESS" ] || fail "the second run printed no new ticket for Velko"
[ "$(cat "$DATA/suite-profile.json")" = "$IDENTITY" ] || fail "the second run changed the band identity"
kill -KILL "$RUN_APP"
all_ended "the app was killed"
echo "ok: make_run"
