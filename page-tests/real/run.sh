#!/usr/bin/env bash
# Runs one page-test file of the band web app against the real program, in a network namespace of
# this run's own with only loopback: the simulated mixer, the program headless with its bridge on
# the loopback test bind and a certificate of a test band, and Debian's chromium driven by the
# test file. The device is bound to the band as Beheer and live on the mixer (its desktop page
# connects it through the test hook), so every member's phone gets a personal mix. The test file
# finds the local server's origin in KORVALA_REAL_ORIGIN, the online server's port in
# KORVALA_REAL_ONLINE_PORT and, in the file KORVALA_REAL_TICKETS,
# eight unused local access tickets per member. With KORVALA_REAL_DESKTOP_EDIT_S set, the desktop
# page edits two sends no phone touches (Velko's channel 25, Zeft's channel 26) every 2.5 s
# through its own app API for that many seconds once the bridge serves; the test file finds
# each edit's time, duration and error under "desktop" in the file KORVALA_REAL_RESULT. The
# program's process id, start time (clock ticks since boot) and log are KORVALA_REAL_PID,
# KORVALA_REAL_STARTED and KORVALA_REAL_LOG.
# A file not named *.test.js is a benchmark: it runs as a plain node script, which prints its
# ratio lines itself.
# Usage: run.sh <korvala_app> <korvala_web_band> <test file, relative to page-tests>
set -euo pipefail

APP="$1"
WEB_BAND="$2"
TEST_FILE="$3"
# shellcheck source=../../app/tests/program_lib.sh
source "$(dirname "$0")/../../app/tests/program_lib.sh"

qa_folder
export KORVALA_HEADLESS=1 VELTRA_BROWSER_TEST_BIND=127.0.0.1:0
bind_device_as_admin Dirvo-Kast
"$WEB_BAND" "$KORVALA_NATIVE_DATA" 8 >"$WORK/tickets.json" 2>"$WORK/web_band.log" ||
  fail "no test band: $(cat "$WORK/web_band.log")"

{
  echo "  const DESKTOP_EDIT_S = ${KORVALA_REAL_DESKTOP_EDIT_S:-0};"
  cat <<'JS'
  const out = {};
  const token = await adminSession(out);
  let status = await api("bridge/status", {}, token);
  for (let i = 0; i < 900 && !(status.value && status.value.ready === true && status.value.local_port && status.value.port); i++) {
    await pause(100);
    status = await api("bridge/status", {}, token);
  }
  out.local_port = status.value ? status.value.local_port : null;
  out.online_port = status.value ? status.value.port : null;
  out.bridge = status.value ? { ready: status.value.ready, error: status.value.error } : status;
  await report(out, "serving");
  if (DESKTOP_EDIT_S > 0) {
    const sends = [{ member: "Velko", channel: 25 }, { member: "Zeft", channel: 26 }];
    out.desktop = { sends, edits: [] };
    const began = Date.now();
    for (let tick = 0; Date.now() - began < DESKTOP_EDIT_S * 1000; tick += 1) {
      for (const send of sends) {
        const at = Date.now();
        const done = await api("mix/send", { member: send.member, channel: send.channel, patch: { level_db: tick % 2 ? -20 : -26 } }, token);
        out.desktop.edits.push({ at, ms: Date.now() - at, channel: send.channel, error: done.error || null });
      }
      await report(out);
      await pause(Math.max(0, began + (tick + 1) * 2500 - Date.now()));
    }
  }
JS
} | qa_script

start_mixer --model X32 --name X32-0A-1B-2C
start_app app
wait_step serving
R=$(cat "$RUN/result.json")
expect '"connect":{"value":{"connected":true'
PORT=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(r.local_port || "")' "$RUN/result.json")
[ -n "$PORT" ] || fail "the local server does not listen: $R"
ONLINE_PORT=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(r.online_port || "")' "$RUN/result.json")
[ -n "$ONLINE_PORT" ] || fail "the online server does not listen: $R"

cd "$(dirname "$0")/.."
status=0
runner=(node --test)
case "$TEST_FILE" in *.test.js) ;; *) runner=(node) ;; esac
KORVALA_REAL_ORIGIN="http://127.0.0.1:$PORT" KORVALA_REAL_ONLINE_PORT="$ONLINE_PORT" KORVALA_REAL_TICKETS="$WORK/tickets.json" KORVALA_REAL_RESULT="$RUN/result.json" \
  KORVALA_REAL_PID="$APP_PID" KORVALA_REAL_STARTED="$APP_STARTED" KORVALA_REAL_LOG="$WORK/app.log" "${runner[@]}" "$TEST_FILE" || status=$?
alive "$APP_PID" || fail "the program ended during the page tests: $(tail -c 1500 "$WORK/app.log")"
[ "$status" = 0 ] || fail "$TEST_FILE failed; the program's log ends: $(tail -c 1500 "$WORK/app.log")"
