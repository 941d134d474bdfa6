"use strict";
// Benchmark of a band's five phones on the release program (run by page-tests/real/run.sh in a
// network of its own, the simulated mixer pushing its subscriptions as its program does): one
// phone per member in Debian's chromium, each playing the rounds of the five-phone test (a touch
// drag of channel 17 for about 2 s every 8 s, then a tap on its on button or its master), while
// the desktop edits two other sends every 2.5 s through its own app API, for 90 s
// (PHONES_RELEASE_SECONDS to change).
//   ratio phones_release_p99    p99 from a drag's release to the app's checked answer for its
//                               last value ÷ 600 ms (goal ≤ 1.0)
//   ratio phones_reads_busy     share of the "state" reads answered "Korvala tijdelijk bezet"
//                               ÷ 0.02 (goal ≤ 1.0)
//   ratio phones_commands_busy  the same of the sends and master steps (goal ≤ 1.0)
// With PHONES_RELEASE_QUIET=1 the simulated mixer takes the subscriptions and pushes nothing, so
// the program learns every mix by reading it, and the same figures are named phones_quiet_….
// A drag counts once the mixer holds what the app answered and the mixer's record of writes holds
// that level written on the member's bus. The lines starting with "#" split the release → answer
// time at the moment the page handed the drag's last command to its socket. The run fails when
// it breaks: an error other than busy, a drag or tap that is not on the mixer, a write on another
// member's bus, too few drags to measure.
const path = require("node:path");
const { runPageBench } = require("./page_run");
const harness = path.join(__dirname, "..", "page-tests", "harness");
const { realSuite, faderDb, BUS } = require(path.join(harness, "real-app"));
const crowd = require(path.join(harness, "real-crowd"));

const RUN_MS = Number(process.env.PHONES_RELEASE_SECONDS || 90) * 1000;
const QUIET = process.env.PHONES_RELEASE_QUIET === "1";
const NAME = QUIET ? "phones_quiet" : "phones";
const EVERY_MS = 8000;
const GOAL_MS = 600;
const BUSY_SHARE = 0.02;

const two = (n) => String(n).padStart(2, "0");
const spread = (values) => "p50 " + crowd.percentile(values, 0.5) + " ms, p99 " + crowd.percentile(values, 0.99) + " ms, max " +
  crowd.percentile(values, 1) + " ms";

// The landed drags whose answered level the mixer's record holds no write of on the member's bus.
function unwritten(phones, lines) {
  const missing = [];
  for (const phone of phones) {
    const address = "/ch/17/mix/" + two(BUS[phone.member]) + "/level f:";
    const written = lines.filter((line) => line.startsWith(address)).map((line) => faderDb(Number(line.slice(address.length))));
    for (const drag of phone.drags.filter((d) => d.landed)) {
      const stored = drag.reply.value.result.mix.sends["17"].level_db;
      if (!written.some((db) => Math.abs(db - stored) < 0.05)) missing.push(phone.name + " " + stored + " dB");
    }
  }
  return missing;
}

const env = realSuite();
runPageBench(env, async (t) => {
  if (QUIET) await crowd.control("fault no-push on");
  const writes = new crowd.MixerWrites();
  await writes.reset();
  const phones = await crowd.openPhones(t, env, crowd.MEMBERS);
  const run = await crowd.playRounds(phones, RUN_MS, EVERY_MS);
  await writes.take();

  const totals = crowd.tally(phones);
  const drags = phones.flatMap((phone) => phone.drags.map((drag) => ({ drag, phone })));
  const measured = drags.filter(({ drag }) => drag.landed);
  const missing = unwritten(phones, writes.lines);
  const releaseMs = measured.map(({ drag }) => drag.mixerMs);
  // The release until the page handed the last value to its socket (a value still waiting for the
  // answer to the one before), then until its answer came.
  const pageMs = [];
  const answerMs = [];
  for (const { drag, phone } of measured) {
    const last = phone.seen.sent.find((frame) => frame.id === drag.reply.id);
    const sentAt = Math.max(last.at, drag.releasedAt);
    pageMs.push(sentAt - drag.releasedAt);
    answerMs.push(phone.seen.replyAt.get(last.id) - sentAt);
  }
  const { edits, others } = crowd.desktopBeside(run);

  console.log("# " + drags.length + " drags (" + measured.length + " on the mixer), reads " + totals.reads + " (busy " +
    totals.readsBusy + "), commands " + totals.commands + " (busy " + totals.commandsBusy + "), desktop edits " + edits.length +
    " (busy " + edits.filter((edit) => edit.error === crowd.BUSY).length + ")");
  // Without drags enough to measure there is no figure to print.
  if (measured.length === 0 || measured.length < phones.length * Math.floor(RUN_MS / EVERY_MS) / 2) {
    throw new Error("the run broke: only " + measured.length + " drags on the mixer; " + phones.flatMap((phone) => phone.faults).slice(0, 10).join("; "));
  }
  console.log("# release → answer " + spread(releaseMs));
  console.log("# release → last value sent " + spread(pageMs));
  console.log("# last value sent → answer " + spread(answerMs));
  console.log("ratio " + NAME + "_release_p99 " + (crowd.percentile(releaseMs, 0.99) / GOAL_MS).toFixed(3));
  console.log("ratio " + NAME + "_reads_busy " + (totals.readsBusyShare / BUSY_SHARE).toFixed(3));
  console.log("ratio " + NAME + "_commands_busy " + (totals.commandsBusyShare / BUSY_SHARE).toFixed(3));

  // A command answered busy is a figure above; every other fault breaks the run.
  const faults = phones.flatMap((phone) => phone.faults.filter((fault) => !fault.includes(crowd.BUSY)).map((fault) => phone.name + ": " + fault));
  if (totals.errors.size) faults.push("errors " + JSON.stringify(Array.from(totals.errors)));
  if (missing.length) faults.push("answered levels the mixer was never written: " + JSON.stringify(missing.slice(0, 10)));
  const stray = crowd.strayWrites(writes.lines, others, phones);
  if (stray.length) faults.push("writes on another member's bus: " + JSON.stringify(stray.slice(0, 10)));
  if (writes.lost) faults.push(writes.lost + " mixer writes lost from the record");
  const failed = edits.filter((edit) => edit.error && edit.error !== crowd.BUSY);
  if (failed.length) faults.push("desktop edits failed: " + JSON.stringify(failed.slice(0, 5)));
  if (faults.length) throw new Error("the run broke: " + faults.join("; "));
});
