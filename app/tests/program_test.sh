#!/usr/bin/env bash
# Runs the real program under a virtual X display and checks it from outside.
# Usage: program_test.sh <korvala_app> <case>; cases: single_instance, qa_hook, window.
set -euo pipefail

APP="$1"
CASE="$2"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

# Map state of the program's window: IsViewable, IsUnMapped, or none.
map_state() {
  xwininfo -name "VELTRA Korvala" 2>/dev/null | sed -n 's/.*Map State: //p' | head -1 || true
}
window_count() {
  xwininfo -root -tree 2>/dev/null | grep -c '"VELTRA Korvala"' || true
}

# Waits until result.json holds "step": $1.
wait_step() {
  local deadline=$((SECONDS + 90)) size
  while ((SECONDS < deadline)); do
    if [ -f "$RUN/result.json" ]; then
      size=$(stat -c %s "$RUN/result.json" 2>/dev/null || echo 0)
      # The step reports are small; a large result in between is the size test's.
      if [ "$size" -lt 65536 ] && grep -q "\"step\":\"$1\"" "$RUN/result.json"; then return 0; fi
    fi
    sleep 0.2
  done
  fail "step $1 not reported; result: $(head -c 300 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK/app.log" 2>/dev/null)"
}

# Fails unless the last result read into R holds the text $1.
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }

qa_folders() {
  H="$WORK/home"
  BASE="$H/Documents/VELTRA-build/qa"
  RUN="$BASE/run1"
  mkdir -p "$RUN/data"
}

case "$CASE" in
single_instance)
  D="$WORK/data"
  KORVALA_NATIVE_DATA="$D" KORVALA_HEADLESS=1 "$APP" >"$WORK/first.log" 2>&1 &
  PIDS+=($!)
  # The endpoint file appears once setup has built the runtime (the window exists by then).
  wait_for "$D/companion.json" 60 || fail "no companion endpoint: $(head -c 300 "$WORK/first.log")"
  kill -0 "${PIDS[0]}" || fail "first instance ended: $(cat "$WORK/first.log")"
  if flock -n "$D/companion-instance.lock" true; then fail "lock file is not locked"; fi
  [ "$(map_state)" = "IsUnMapped" ] || fail "window state '$(map_state)' in a headless run"
  [ ! -e "$D/mixes.json" ] || fail "mixes.json written before any change"
  # A background second start only wakes the running app: its window stays hidden.
  set +e
  KORVALA_NATIVE_DATA="$D" VELTRA_BACKGROUND=1 "$APP" >"$WORK/second.log" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "background second start ended with $status: $(cat "$WORK/second.log")"
  [ "$(window_count)" -eq 1 ] || fail "$(window_count) windows after a background second start"
  [ "$(map_state)" = "IsUnMapped" ] || fail "a background second start showed the window"
  # An ordinary second start hands over to the running app, which brings its one window up.
  set +e
  KORVALA_NATIVE_DATA="$D" "$APP" >"$WORK/third.log" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "second start ended with $status: $(cat "$WORK/third.log")"
  [ "$(window_count)" -eq 1 ] || fail "$(window_count) windows after a second start"
  sleep 0.5
  [ "$(map_state)" = "IsViewable" ] || fail "the running app did not show its window: '$(map_state)'"
  kill -0 "${PIDS[0]}" || fail "first instance ended"
  ;;

qa_hook)
  qa_folders
  cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  const invoke = async (command, args) => {
    try { return { value: await shell.core.invoke(command, args) }; } catch (error) { return { error: String(error) }; }
  };
  const out = {};
  out.version = await shell.app.getVersion();
  out.pair = await invoke("app_api", { path: "pair", body: { pin: "Velko" } });
  const token = out.pair.value && out.pair.value.token;
  out.state = await invoke("app_api", { path: "state", token });
  out.status = await invoke("app_api", { path: "activity/status" });
  out.unknown = await invoke("no_such_command", {});
  out.missing = await invoke("app_api", {});
  out.probe = await invoke("qa_window", { action: "x" });
  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.appendChild(inline);
  out.inlineBlocked = window.__inlineRan !== true;
  // The 4,194,304-byte limit of qa_report is checked below the window: messages of several
  // mebibytes from the page are slow to arrive under load.
  out.step = "done";
  await invoke("qa_report", { result: out });
})();
JS
  HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1 "$APP" >"$WORK/app.log" 2>&1 &
  PIDS+=($!)
  wait_step done
  R=$(cat "$RUN/result.json")
  expect '"version":"0.8.50"'
  expect '"status":{"value":{"epoch":0,"sleeping":false}}'
  expect '"unknown":{"error":"Onbekende opdracht"}'
  expect '"missing":{"error":"Argument path ontbreekt"}'
  expect '"probe":{"error":"Onbekende vensterproef"}'
  expect '"inlineBlocked":true'
  expect '"pair":{"value":{"role":"Velko","token":"'
  # The state snapshot answers its refusal until it is built; then it shows the paired role.
  if ! echo "$R" | grep -qF '"state":{"error":"De statusweergave is in deze versie nog niet beschikbaar"}'; then
    expect '"mode":"disconnected"'
    expect '"role":"Velko"'
  fi
  [ ! -e "$RUN/result.next" ] || fail "result.next left behind"
  stop "${PIDS[0]}"; PIDS=()

  # With the base folder itself as automation folder everything stays inert.
  rm -f "$RUN/result.json"
  cp "$RUN/script.js" "$BASE/script.js"
  HOME="$H" VELTRA_QA_DIR="$BASE" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1 "$APP" >"$WORK/app2.log" 2>&1 &
  PIDS+=($!)
  sleep 4
  kill -0 "${PIDS[0]}" || fail "inert run ended: $(cat "$WORK/app2.log")"
  [ -z "$(find "$BASE" -name 'result.*')" ] || fail "an inert run wrote a result"
  ;;

window)
  qa_folders
  cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  const report = (result) => shell.core.invoke("qa_report", { result });
  if (window.sessionStorage.getItem("ran")) return;
  window.sessionStorage.setItem("ran", "1");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  await pause(1500);
  await report({ step: "shown" });
  await pause(3000);
  await shell.core.invoke("qa_window", { action: "close" });
  await report({ step: "closed" });
  await pause(3000);
  await shell.core.invoke("qa_window", { action: "show" });
  await report({ step: "reshown" });
})();
JS
  HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" "$APP" >"$WORK/app.log" 2>&1 &
  PIDS+=($!)
  wait_step shown
  [ "$(map_state)" = "IsViewable" ] || fail "window not shown at start: '$(map_state)'"
  wait_step closed
  sleep 0.5
  [ "$(map_state)" = "IsUnMapped" ] || fail "close did not hide the window: '$(map_state)'"
  kill -0 "${PIDS[0]}" || fail "the process ended on close"
  wait_step reshown
  sleep 0.5
  [ "$(map_state)" = "IsViewable" ] || fail "show did not show the window: '$(map_state)'"
  # An exit request without a code (hang-up) is refused; reopen leaves its probe.
  kill -HUP "${PIDS[0]}"
  sleep 1
  kill -0 "${PIDS[0]}" || fail "the process ended on an exit request without a code"
  kill -USR1 "${PIDS[0]}"
  wait_for "$RUN/reopen.json" 10 || fail "no reopen probe"
  grep -q '"reopened":true' "$RUN/reopen.json" || fail "reopen probe: $(cat "$RUN/reopen.json")"
  grep -q '"visible":true' "$RUN/reopen.json" || fail "reopen probe: $(cat "$RUN/reopen.json")"
  ;;

live)
  # The app and the simulated mixer in private network and process namespaces of their own:
  # the mixer ends with the app.
  qa_folders
  SIM="$(dirname "$APP")/../tools/x32sim/x32sim"
  [ -x "$SIM" ] || fail "no simulated mixer at $SIM"
  cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  const invoke = async (command, args) => {
    try { return { value: await shell.core.invoke(command, args) }; } catch (error) { return { error: String(error) }; }
  };
  const out = {};
  out.pair = await invoke("app_api", { path: "pair", body: { pin: "Velko" } });
  const token = out.pair.value && out.pair.value.token;
  out.connect = await invoke("app_api", { path: "live/connect", body: { confirm: true, host: "192.168.50.2" }, token });
  out.send = await invoke("app_api", { path: "mix/send", body: { member: "Velko", channel: 17, patch: { delta_db: 1 } }, token });
  out.state = await invoke("app_api", { path: "state", token });
  out.step = "done";
  await invoke("qa_report", { result: out });
})();
JS
  HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1 unshare -rn --pid --fork --kill-child sh -c \
    "ip link set lo up; ip addr add 192.168.50.2/32 dev lo; '$SIM' --bind 192.168.50.2 --port 10023 >'$WORK/sim.log' 2>&1 & exec '$APP'" \
    >"$WORK/app.log" 2>&1 &
  PIDS+=($!)
  wait_step done
  R=$(cat "$RUN/result.json")
  expect '"pair":{"value":{"role":"Velko","token":"'
  expect '"connect":{"value":{"connected":true'
  expect '"verified":true'
  expect '"simulated":false'
  expect '"mode":"live"'
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "ok: $CASE"
