#!/usr/bin/env bash
# Runs the real program under a virtual X display and checks it from outside.
# Usage: program_test.sh <korvala_app> <case>; cases: single_instance, qa_hook, window, live,
# one_folder, windowless, page. Every run has a home folder of its own: no case touches the real one.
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
# The window carries the app's own 32 x 32 icon (_NET_WM_ICON), pixel for pixel, though this run
# installed no icons.
check_window_icon() {
  local id
  id=$(xwininfo -name "VELTRA Korvala" 2>/dev/null | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p' | head -1)
  [ -n "$id" ] || fail "no window to read the icon of"
  xprop -id "$id" -notype 32c _NET_WM_ICON >"$WORK/window-icon.txt" 2>&1 || fail "xprop: $(cat "$WORK/window-icon.txt")"
  node "$(dirname "$0")/window_icon_check.mjs" "$(dirname "$0")/../icons/32x32.png" "$WORK/window-icon.txt" \
    || fail "window icon: $(head -c 200 "$WORK/window-icon.txt")"
}
# Waits up to 120 s until the window's map state is $1 (the X server maps and unmaps on its own time).
wait_map_state() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    [ "$(map_state)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# The web view keeps its website data and cache in the data folder $1, in private folders, and
# nothing under the home folder is named after the program.
check_web_storage() {
  local folder
  for folder in "$1/webview-data" "$1/webview-cache"; do
    [ -d "$folder" ] || fail "no $folder"
    [ "$(stat -c %a "$folder")" = 700 ] || fail "$folder has mode $(stat -c %a "$folder")"
  done
  local stray
  stray=$(find "$HOME" -path "$HOME/Library" -prune -o \( -name 'korvala_app*' -o -name 'nl.veltra.korvala*' \) -print)
  [ -z "$stray" ] || fail "web view files in the home folder: $stray"
}

qa_folders() {
  H="$HOME"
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
  wait_for "$D/companion.json" 180 || fail "no companion endpoint: $(head -c 300 "$WORK/first.log")"
  alive "${PIDS[0]}" || fail "first instance ended: $(cat "$WORK/first.log")"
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
  wait_map_state IsViewable || fail "the running app did not show its window: '$(map_state)'"
  alive "${PIDS[0]}" || fail "first instance ended"
  # A running app that cannot answer: after its 12 s the second start gives up, says why and
  # ends with a failure status, and the running app goes on.
  kill -STOP "${PIDS[0]}"
  set +e
  KORVALA_NATIVE_DATA="$D" "$APP" >"$WORK/fourth.log" 2>&1
  status=$?
  set -e
  kill -CONT "${PIDS[0]}"
  [ "$(cat "$WORK/fourth.log")" = "De app wordt al gestart of reageert niet; er is geen tweede instantie geopend" ] ||
    fail "a start beside a frozen app said: $(cat "$WORK/fourth.log")"
  [ "$status" -ne 0 ] || fail "a start that opened nothing ended with status 0"
  alive "${PIDS[0]}" || fail "first instance ended after it was frozen"
  ;;

qa_hook)
  qa_folders
  qa_script <<'JS'
  const out = {};
  out.version = await shell.app.getVersion();
  out.pair = await invoke("app_api", { path: "pair", body: { pin: "Velko" } });
  // The page pairs itself once the device has its fixed user; every pairing replaces the
  // token, so the calls below use the page's own.
  const token = await pageToken();
  out.state = await invoke("app_api", { path: "state", token });
  out.status = await invoke("app_api", { path: "activity/status" });
  out.bridge = await invoke("app_api", { path: "bridge/status", body: {} });
  out.unknown = await invoke("no_such_command", {});
  out.missing = await invoke("app_api", {});
  out.probe = await invoke("qa_window", { action: "x" });
  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.appendChild(inline);
  out.inlineBlocked = window.__inlineRan !== true;
  // The 4,194,304-byte limit of qa_report is checked below the window: messages of several
  // mebibytes from the page are slow to arrive under load.
  await report(out, "done");
JS
  HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1 start_app app
  wait_step done
  R=$(cat "$RUN/result.json")
  expect '"version":"0.8.50"'
  expect '"status":{"value":{"epoch":0,"sleeping":false}}'
  # The bridge of a fresh data folder: its own identity, no certificate yet, a private file.
  BRIDGE_ID=$(grep -o '"identity":{"id":"[0-9a-f-]*"' "$RUN/data/browser-bridge.json" | cut -d'"' -f6)
  [ -n "$BRIDGE_ID" ] || fail "no bridge identity: $(head -c 200 "$RUN/data/browser-bridge.json")"
  [ "$(stat -c %a "$RUN/data/browser-bridge.json")" = 600 ] || fail "browser-bridge.json is not private"
  expect "\"host\":\"$BRIDGE_ID.mix.veltra.local\""
  expect '"ready":false'
  expect '"unknown":{"error":"Onbekende opdracht"}'
  expect '"missing":{"error":"Argument path ontbreekt"}'
  expect '"probe":{"error":"Onbekende vensterproef"}'
  expect '"inlineBlocked":true'
  expect '"pair":{"value":{"role":"Velko","token":"'
  # The state snapshot of the paired page: no mixer yet, and the paired role.
  STATE=${R#*'"state":'}
  STATE=${STATE%%',"status":{"value":{"epoch"'*}
  [[ "$STATE" == '{"value":{'* ]] || fail "state answered no snapshot: ${STATE:0:300}"
  for want in '"mode":"disconnected"' '"role":"Velko"'; do
    [[ "$STATE" == *"$want"* ]] || fail "state snapshot lacks $want: ${STATE:0:300}"
  done
  [ ! -e "$RUN/result.next" ] || fail "result.next left behind"
  stop "$APP_PID"

  # With the base folder itself as automation folder everything stays inert: the page's script
  # in the base folder is not run, and a second start (the reopen) shows the window without a
  # probe or a result. The second start goes once setup has written the endpoint.
  rm -f "$RUN/result.json" "$RUN/data/companion.json"
  cp "$RUN/script.js" "$BASE/script.js"
  INERT=(HOME="$H" VELTRA_QA_DIR="$BASE" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1)
  HOME="$H" VELTRA_QA_DIR="$BASE" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1 start_app app2
  wait_for "$RUN/data/companion.json" 180 || fail "inert run wrote no endpoint: $(cat "$WORK/app2.log")"
  wait_map_state IsUnMapped || fail "inert run built no window: $(cat "$WORK/app2.log")"
  second_start "${INERT[@]}"
  wait_map_state IsViewable || fail "inert run did not reopen its window: '$(map_state)'"
  alive "$APP_PID" || fail "inert run ended: $(cat "$WORK/app2.log")"
  [ -z "$(find "$BASE" -name 'result.*' -o -name 'reopen.json')" ] || fail "an inert run wrote a probe or a result"
  ;;

window)
  qa_folders
  qa_script <<'JS'
  if (reloaded()) return;
  await pause(1500);
  // Each state stays a while for the test to look at it from outside, also on a busy machine.
  await report({}, "shown");
  await pause(6000);
  await shell.core.invoke("qa_window", { action: "close" });
  await report({}, "closed");
  await pause(6000);
  await shell.core.invoke("qa_window", { action: "show" });
  await report({}, "reshown");
  // Hidden again for the reopen, once the test has seen the window shown (it answers the test
  // folder's confirmation); the test then sends a hang-up and starts the app a second time.
  const out = {};
  await until(() => window.confirm("Venster weer verbergen?"), 600000);
  await hiddenUntilShown(out);
  await report(out);
  // Reported a second later: only a loop that the hang-up did not end still answers.
  await pause(1000);
  out.alive = true;
  await report(out);
JS
  HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" start_app app
  wait_step shown
  [ "$(map_state)" = "IsViewable" ] || fail "window not shown at start: '$(map_state)'"
  check_window_icon
  wait_step closed
  wait_map_state IsUnMapped || fail "close did not hide the window: '$(map_state)'"
  alive "$APP_PID" || fail "the process ended on close"
  wait_step reshown
  wait_map_state IsViewable || fail "show did not show the window: '$(map_state)'"
  echo accept >"$RUN/confirm-answer"
  # An exit request without a code (hang-up) is refused. The loop takes the hang-up before the
  # second start that follows it, which shows the hidden window again; the page's report a
  # second after that comes only from a loop that the hang-up did not end.
  wait_step hidden
  wait_map_state IsUnMapped || fail "close did not hide the window: '$(map_state)'"
  kill -HUP "$APP_PID"
  second_start HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data"
  wait_step reopened
  wait_map_state IsViewable || fail "the second start did not show the window: '$(map_state)'"
  wait_step alive
  alive "$APP_PID" || fail "the process ended on an exit request without a code"
  check_web_storage "$RUN/data"
  ;;

live)
  # The app against the simulated mixer in the run's own network namespace.
  qa_folders
  qa_script <<'JS'
  const out = {};
  out.pair = await invoke("app_api", { path: "pair", body: { pin: "Velko" } });
  const token = await pageToken();
  out.connect = await connectMixer();
  out.send = await invoke("app_api", { path: "mix/send", body: { member: "Velko", channel: 17, patch: { delta_db: 1 } }, token });
  out.state = await invoke("app_api", { path: "state", token });
  await report(out, "done");
JS
  start_mixer
  HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" KORVALA_HEADLESS=1 start_app app
  wait_step done
  R=$(cat "$RUN/result.json")
  expect '"pair":{"value":{"role":"Velko","token":"'
  expect '"connect":{"value":{"connected":true'
  expect '"verified":true'
  expect '"simulated":false'
  expect '"mode":"live"'
  ;;

one_folder)
  # An ordinary start: no data folder variable, so everything goes to the platform folder under
  # the home folder. The test hook is reached through a sibling's data variable.
  qa_folders
  F="$HOME/Library/Application Support/nl.veltra.korvala"
  mkdir -p "$RUN/show"
  qa_script <<'JS'
  if (reloaded()) return;
  const out = {};
  out.pair = await invoke("app_api", { path: "pair", body: { pin: "Velko" } });
  // The page then pairs itself for the device's fixed user, which replaces this token: the
  // change below uses the page's own.
  const token = await pageToken();
  out.song = await invoke("app_api", { path: "song", body: { title: "Soundcheck" }, token });
  window.localStorage.setItem("korvala-test", "bewaard");
  // Each report keeps what came before: the test may see "saved" only after "closed".
  out.saved = true;
  await report(out);
  await pause(1000);
  await invoke("qa_window", { action: "close" });
  // The page learns of the hide on its own time: "closed" only once it is hidden, so that the
  // wait for "visible" below waits for the second start.
  while (document.visibilityState !== "hidden") await pause(50);
  out.closed = true;
  await report(out);
  while (document.visibilityState !== "visible") await pause(50);
  for (let waited = 0; !document.hasFocus() && waited < 30000; waited += 50) await pause(50);
  out.reopened = true;
  out.focused = document.hasFocus();
  await report(out);
JS
  VELTRA_QA_DIR="$RUN" VELTRA_SHOW_DATA="$RUN/show" start_app app
  wait_step saved
  R=$(cat "$RUN/result.json")
  expect '"song":{"value":{"song":"Soundcheck"'
  for file in companion-instance.lock companion.json mixes.json; do
    [ -f "$F/$file" ] || fail "no $file in $F: $(ls -a "$HOME/Library/Application Support"/*)"
  done
  [ "$(ls "$HOME/Library/Application Support")" = "nl.veltra.korvala" ] || fail "data folders: $(ls "$HOME/Library/Application Support")"
  if flock -n "$F/companion-instance.lock" true; then fail "lock file is not locked"; fi
  wait_step closed
  wait_map_state IsUnMapped || fail "close did not hide the window: '$(map_state)'"
  # Starting the app again is the reopen: the running app shows its one window.
  second_start HOME="$HOME"
  wait_step reopened
  [ "$(window_count)" -eq 1 ] || fail "$(window_count) windows after a second start"
  wait_map_state IsViewable || fail "the second start did not show the window: '$(map_state)'"
  grep -q '"focused":true' "$RUN/result.json" || fail "the shown window has no focus: $(cat "$RUN/result.json")"
  alive "$APP_PID" || fail "first instance ended"
  # The page's local storage is kept in the data folder.
  wait_for "$F/webview-data/localstorage/veltra_korvala_0.localstorage" 60 ||
    fail "local storage not in the data folder: $(find "$F" | head -30)"
  check_web_storage "$F"
  ;;

windowless)
  # A headless run without any display has no window: a second start still ends at once.
  D="$WORK/data"
  env -u DISPLAY -u WAYLAND_DISPLAY KORVALA_NATIVE_DATA="$D" KORVALA_HEADLESS=1 "$APP" >"$WORK/first.log" 2>&1 &
  PIDS+=($!)
  wait_for "$D/companion.json" 180 || fail "no companion endpoint: $(head -c 300 "$WORK/first.log")"
  second_start -u DISPLAY -u WAYLAND_DISPLAY KORVALA_NATIVE_DATA="$D"
  second_start KORVALA_NATIVE_DATA="$D"
  alive "${PIDS[0]}" || fail "the headless instance ended: $(cat "$WORK/first.log")"
  [ -z "$(find "$HOME" -name 'korvala_app*' -print -quit)" ] || fail "files in the home folder"
  ;;

install)
  # `make install` without root: the program where sibling apps look for it, a desktop entry
  # whose command starts it (a home folder with a blank in its name) and the icons.
  export HOME="$WORK/home dir"
  mkdir -p "$HOME"
  BUILD="$(dirname "$APP")/.."
  SOURCE="$(cd "$(dirname "$0")/../.." && pwd)"
  bash "$SOURCE/scripts/install" "$BUILD" >"$WORK/install.log" 2>&1 || fail "install: $(cat "$WORK/install.log")"
  INSTALLED="$HOME/.local/bin/veltra-korvala"
  ENTRY="$HOME/.local/share/applications/nl.veltra.korvala.desktop"
  [ -x "$INSTALLED" ] && cmp -s "$APP" "$INSTALLED" || fail "no program at $INSTALLED"
  [ -f "$ENTRY" ] || fail "no desktop entry: $(cat "$WORK/install.log")"
  grep -qx "Exec=\"$INSTALLED\"" "$ENTRY" || fail "desktop entry command: $(grep Exec "$ENTRY")"
  grep -qx "Icon=nl.veltra.korvala" "$ENTRY" || fail "desktop entry icon: $(grep Icon "$ENTRY")"
  grep -qx "Name=VELTRA Korvala" "$ENTRY" || fail "desktop entry name"
  for size in 32x32 128x128 256x256; do
    [ -f "$HOME/.local/share/icons/hicolor/$size/apps/nl.veltra.korvala.png" ] || fail "no $size icon"
  done
  # The entry's command is the installed program; started again it hands over to the running one.
  COMMAND=$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$ENTRY")
  D="$WORK/data"
  env -u DISPLAY -u WAYLAND_DISPLAY KORVALA_NATIVE_DATA="$D" KORVALA_HEADLESS=1 "$COMMAND" >"$WORK/first.log" 2>&1 &
  PIDS+=($!)
  wait_for "$D/companion.json" 180 || fail "the installed program did not start: $(head -c 300 "$WORK/first.log")"
  APP="$COMMAND" second_start -u DISPLAY KORVALA_NATIVE_DATA="$D"
  # An XDG data folder of the user's own takes the entry and the icons.
  XDG_DATA_HOME="$WORK/xdg" bash "$SOURCE/scripts/install" "$BUILD" >"$WORK/install.log" 2>&1 || fail "install: $(cat "$WORK/install.log")"
  [ -f "$WORK/xdg/applications/nl.veltra.korvala.desktop" ] || fail "no desktop entry under XDG_DATA_HOME"
  [ -f "$WORK/xdg/icons/hicolor/32x32/apps/nl.veltra.korvala.png" ] || fail "no icon under XDG_DATA_HOME"
  ;;

page)
  # The desktop page in the real window: no policy violation, pairing through the page's own
  # form, window.confirm answered by the test folder, a run-time module import, a screenshot.
  qa_folders
  echo accept >"$RUN/confirm-answer"
  qa_script <<'JS'
  if (reloaded()) return;
  const out = {};
  try {
    out.version = await shell.app.getVersion();
    await pairThroughForm("Velko", out);
    out.onboardingGone = !document.querySelector(".vlt-onboarding");
    out.confirm = window.confirm("Proef: doorgaan?");
    out.module = (await import("./member-profile-ui.js")).profileProtocol;
    await enterApp(out);
    out.read = await until(() => $("songTitle").textContent !== "—");
    out.pill = document.querySelector("#connectionPill span").textContent;
    await pause(1000);
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS
  HOME="$H" VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" start_app app
  wait_step done
  R=$(cat "$RUN/result.json")
  expect '"version":"0.8.50"'
  expect '"onboarding":true'
  expect '"paired":true'
  expect '"role":"Velko"'
  expect '"onboardingGone":true'
  expect '"confirm":true'
  expect '"module":"veltra-member-profile-1"'
  expect '"app":true'
  expect '"read":true'
  expect '"pill":"NIET VERBONDEN"'
  expect '"violations":[]'
  grep -qF '"message":"Proef: doorgaan?"' "$RUN/dialog.json" || fail "dialog not seen: $(cat "$RUN/dialog.json" 2>/dev/null)"
  wait_for "$RUN/window.png" 60 || fail "no screenshot"
  # PNG signature, then the IHDR width and height: the window's 440 x 900.
  [ "$(head -c 8 "$RUN/window.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "screenshot is no PNG"
  size=$(od -An -tu1 -j16 -N8 "$RUN/window.png" | tr -s ' ' | sed 's/^ //')
  [ "$size" = "0 0 1 184 0 0 3 132" ] || fail "screenshot size bytes: $size"
  cp "$RUN/window.png" "$(dirname "$APP")/korvala-window.png"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "ok: $CASE"
