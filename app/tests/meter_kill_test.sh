#!/usr/bin/env bash
# Kills the real program (SIGKILL) while its meter test streams from the simulated mixer, starts
# it again on the same data folder and checks what it shows: the run paused behind the fence,
# every mix change refused, nothing sent to the mixer for the old run (no meter subscription, no
# written value), and a resume at a newer revision.
# Usage: meter_kill_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
export KORVALA_HEADLESS=1

bind_device_as_admin Dirvo-Kast

# Run 1: the meter test, with the page reporting itself shown as it does before every poll.
qa_script <<'JS'
  const out = {};
  const token = await adminSession(out);
  out.start = await api("soundcheck/meter/start", { confirm: true }, token);
  for (let i = 0; i < 400; i++) {
    await api("soundcheck/foreground", { visible: true }, token);
    const status = await api("soundcheck/status", {}, token);
    out.phase = status.value ? status.value.phase : status.error;
    if (out.phase === "meters") {
      out.killedRev = status.value.rev;
      out.fence = status.value.fence;
      await report(out, "metering");
    }
    await pause(200);
  }
  await report(out, "ended");
JS

start_mixer --model X32 --name X32-0A-1B-2C
start_app app1
RUN1=$APP_PID

wait_step metering
R=$(cat "$RUN/result.json")
expect '"connect":{"value":{"connected":true'
expect '"start":{"value":{'
expect '"fence":true'
# Killed once the mixer saw the meter worker's subscription.
for ((i = 0; i < 300; i++)); do
  mixer_control log | grep -q ' /meters ' && break
  sleep 0.1
done
mixer_control log | grep -q ' /meters ' || fail "no meter subscription: $(mixer_control log | tail -c 800)"
kill_app "$RUN1"
R=$(cat "$RUN/result.json")
refuse '"step":"ended"'
KILLED_REV=$(echo "$R" | sed -n 's/.*"killedRev":\([0-9]*\).*/\1/p')
[ -n "$KILLED_REV" ] || fail "no revision: $R"
mixer_control clear-log >/dev/null

# Run 2: the restarted app on the same folder.
qa_script <<'JS'
  const out = {};
  const token = await adminSession(out);
  out.status = await api("soundcheck/status", {}, token);
  out.send = await api("mix/send", { member: "Velko", channel: 17, patch: { pan: 10 } }, token);
  await pause(4000);
  out.later = await api("soundcheck/status", {}, token);
  out.reopenedRev = out.status.value && out.status.value.rev;
  await report(out, "checked");
  // The mixer's log is taken before Beheer resumes, which reads the input map again.
  await pause(5000);
  out.resume = await api("soundcheck/resume", {}, token);
  out.resumedRev = out.resume.value && out.resume.value.rev;
  out.stop = await api("soundcheck/stop", {}, token);
  await report(out, "done");
JS
rm "$RUN/result.json"
start_app app2
wait_step checked
mixer_control log >"$WORK/sim-after.txt"
R=$(cat "$RUN/result.json")
expect '"connect":{"value":{"connected":true'
expect '"phase":"paused"'
expect '"fence":true'
expect '"message":"Onderbroken soundcheck. Hervatten leest alles opnieuw; er worden geen mixerinstellingen automatisch herhaald."'
expect '"send":{"error":"Soundcheck bezig: rond de check af voordat je andere instellingen of mixen wijzigt"}'
refuse '"phase":"meters"'
REOPENED_REV=$(echo "$R" | sed -n 's/.*"reopenedRev":\([0-9]*\).*/\1/p')
[ -n "$REOPENED_REV" ] && [ "$REOPENED_REV" -gt "$KILLED_REV" ] || fail "revision $REOPENED_REV not after $KILLED_REV: $R"
if grep -q ' /meters ' "$WORK/sim-after.txt"; then fail "the restarted app subscribed to the meters"; fi
if grep -E ' /(ch|auxin|fxrtn|bus|main|config|headamp)/[^ ]* [a-z]:' "$WORK/sim-after.txt"; then
  fail "a mixer value was written"
fi

wait_step done
R=$(cat "$RUN/result.json")
expect '"resume":{"value":{'
RESUMED_REV=$(echo "$R" | sed -n 's/.*"resumedRev":\([0-9]*\).*/\1/p')
expect '"stop":{"value":{'
expect '"phase":"aborted"'
[ -n "$RESUMED_REV" ] && [ "$RESUMED_REV" -gt "$REOPENED_REV" ] || fail "resume at $RESUMED_REV, not after $REOPENED_REV: $R"
stop "$APP_PID"
echo "ok: meter_kill"
