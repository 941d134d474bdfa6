#!/usr/bin/env bash
# Minutes of the real window with a busy page: once paired and on the mix surface, the page reads
# the state every 500 ms through core.invoke for five minutes, beside its own reads, long enough
# for the web engine's garbage collector and every timer of the page to run. Then every read
# must have been answered, none stuck (half a minute); a second start shows the hidden window
# again; SIGTERM ends the process within 5 s. No mixer: a read then waits for nothing but the
# window and the app, which is what this run watches.
# Usage: busy_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder

# The page sends each read on its own timer, without waiting for the one before: a read that is
# never answered stays counted as outstanding. Every 10 s it reports how far it got.
qa_script <<'JS'
  if (reloaded()) return;
  // slow: [second of the run, milliseconds] of the first reads that took over a second.
  const out = { reads: 0, answered: 0, failed: [], slow: [], slowest_ms: 0 };
  try {
    await pairThroughForm("Velko", out);
    await enterApp(out);
    await report(out, "ready");
    const busy_ms = 300000;
    const started = performance.now();
    let outstanding = 0;
    await new Promise((resolve) => {
      const progress = setInterval(() => {
        out.busy_s = Math.round((performance.now() - started) / 1000);
        report(out);
      }, 10000);
      const reads = setInterval(() => {
        if (performance.now() - started >= busy_ms) {
          clearInterval(reads);
          clearInterval(progress);
          resolve();
          return;
        }
        out.reads += 1;
        outstanding += 1;
        const asked = performance.now();
        shell.core.invoke("app_api", { path: "state", body: null, token: storedToken() })
          .catch((error) => { if (out.failed.length < 10) out.failed.push(String(error)); })
          .finally(() => {
            outstanding -= 1;
            out.answered += 1;
            const took_ms = Math.round(performance.now() - asked);
            out.slowest_ms = Math.max(out.slowest_ms, took_ms);
            if (took_ms > 1000 && out.slow.length < 20) out.slow.push([Math.round((asked - started) / 1000), took_ms]);
          });
      }, 500);
    });
    out.drained = await until(() => outstanding === 0, 10000);
    out.busy_s = Math.round((performance.now() - started) / 1000);
    await report(out, "busy");
    await hiddenUntilShown(out);
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS

start_app app
wait_step ready
R=$(cat "$RUN/result.json")
expect '"paired":true'
expect '"app":true'

# Five minutes of reads, then a little for the last answers and the report.
wait_step busy 600
R=$(cat "$RUN/result.json")
number() { echo "$R" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
reads=$(number reads)
answered=$(number answered)
slowest=$(number slowest_ms)
busy=$(number busy_s)
expect '"drained":true'
expect '"failed":[]'
# The page's own timer sends them; a page that stops sending is a page that stopped running.
[ -n "$reads" ] && [ "$reads" -ge 150 ] || fail "only ${reads:-no} reads in five minutes: $R"
[ "$answered" = "$reads" ] || fail "$answered of $reads reads answered: $R"
# A read that waited half a minute is stuck behind something; a slow one on a machine with every
# core busy is not a fault (the figures of slow reads are in the report).
[ "$slowest" -le 30000 ] || fail "the slowest read took $slowest ms: $R"
[ "$busy" -ge 300 ] || fail "the page was busy for $busy s only: $R"

wait_step hidden
second_start
wait_step done
R=$(cat "$RUN/result.json")
expect '"reopened":true'
refuse '"error"'

# SIGTERM ends the process at once (the loop quits; nothing waits for the mixer).
alive "$APP_PID" || fail "the app ended before SIGTERM: $(tail -c 1500 "$WORK/app.log")"
kill -TERM "$APP_PID"
deadline=$((${EPOCHREALTIME/./} + 5000000))
while alive "$APP_PID" && ((${EPOCHREALTIME/./} < deadline)); do sleep 0.05; done
if alive "$APP_PID"; then fail "the app did not end within 5 s of SIGTERM"; fi
status=0
wait "$APP_PID" || status=$?
[ "$status" -eq 0 ] || fail "the app ended with $status on SIGTERM: $(tail -c 1500 "$WORK/app.log")"
echo "ok: busy_window (reads $reads, slowest $slowest ms)"
