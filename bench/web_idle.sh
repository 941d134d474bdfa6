#!/usr/bin/env bash
# Benchmark of the desktop window on a still page: the real program under the virtual display,
# paired as a member and live on the simulated mixer in the run's own network, the mix screen
# shown and nothing changing. The web engine paints on the CPU there, so whatever the page
# redraws without a change shows as CPU time of its web process.
#   ratio web_idle_cpu  CPU seconds of the window's web process (WebKitWebProcess, a child of the
#                       program) per second over 60 s of the still mix screen (goal ≤ 0.05; run
#                       it on a quiet machine)
# Usage: web_idle.sh <korvala_app>
set -euo pipefail

APP="$1"
IDLE_S=60
# shellcheck source=../app/tests/program_lib.sh
source "$(dirname "$0")/../app/tests/program_lib.sh"

qa_folder
qa_script <<'JS'
  if (reloaded()) return;
  const out = {};
  try {
    await memberLive("Vrosk", out);
    out.visible = document.visibilityState;
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "live");
JS

start_mixer
start_app app
wait_step live
R=$(cat "$RUN/result.json")
expect '"live":true'
expect '"visible":"visible"'
# The start-up's own work (the first reads, the update check a few seconds after loading) ends
# before the still page is measured.
sleep 10

web=()
for pid in $(descendants "$APP_PID"); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = WebKitWebProces ] && web+=("$pid")
done
[ "${#web[@]}" -gt 0 ] || fail "no web process under the program"
# User and system time of the web processes, in clock ticks (fields 14 and 15 of the stat line;
# the name in field 2 holds no space).
ticks() {
  local pid sum=0
  for pid in "${web[@]}"; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
  echo "$sum"
}
from=$(ticks)
started=$(date +%s%N)
sleep "$IDLE_S"
to=$(ticks)
ended=$(date +%s%N)
alive "$APP_PID" || fail "the program ended while the page was still: $(tail -c 1500 "$WORK/app.log")"
awk -v ticks=$((to - from)) -v hz="$(getconf CLK_TCK)" -v ns=$((ended - started)) \
  'BEGIN { printf "ratio web_idle_cpu %.3f\n", ticks / hz / (ns / 1e9) }'
