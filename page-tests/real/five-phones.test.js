"use strict";
// A band's five phones at once, one per member, on the real program and the simulated mixer for
// three minutes, while the desktop edits two other sends every 2.5 s through its own app API
// (run.sh with KORVALA_REAL_DESKTOP_EDIT_S). Each phone drags its channel 17 by touch for about
// 2 s every 8 s, then taps its channel's on button or a step of its master. What must hold: at
// most 2 % of the reads and of the commands come back "Korvala tijdelijk bezet", no other error
// comes back, every released drag and every tap is on the mixer once its command settled, every
// desktop edit is done, no write lands on a bus of another member (each member drags around a
// level of its own), and every page shows what the mixer holds at the end. The run reports the
// p99 from a drag's release to the app's checked answer for its last value, whose goal is
// 600 ms; it is a figure, not a bound, since a machine running many tests stretches it (the
// benchmark bench/phones_release.js measures the same on the release program).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { realSuite } = require("../harness/real-app");
const crowd = require("../harness/real-crowd");

const env = realSuite();
before(() => env.start());
after(() => env.stop());

const RUN_MS = 3 * 60 * 1000;
const EVERY_MS = 8000;
const BUSY_SHARE = 0.02;

test("five phones and the desktop at once: reads and commands answered, every drag and tap on the mixer, nothing on another member's bus, every page equal to the mixer", { timeout: RUN_MS + 8 * 60 * 1000 }, async (t) => {
  const writes = new crowd.MixerWrites();
  await writes.reset();
  const phones = await crowd.openPhones(t, env, crowd.MEMBERS);
  const run = await crowd.playRounds(phones, RUN_MS, EVERY_MS);
  // Two reads of every page after the last command.
  await crowd.sleep(2500);
  for (const phone of phones) await crowd.checkShown(phone);
  await writes.take();

  const { edits: during, others } = crowd.desktopBeside(run);
  const stray = crowd.strayWrites(writes.lines, others, phones);
  const desktopBusy = during.filter((edit) => edit.error === crowd.BUSY).length;
  const desktopErrors = during.filter((edit) => edit.error && edit.error !== crowd.BUSY);

  const totals = crowd.tally(phones);
  const drags = phones.flatMap((phone) => phone.drags);
  const taps = phones.flatMap((phone) => phone.taps);
  const releaseMs = drags.filter((drag) => drag.mixerMs !== undefined).map((drag) => drag.mixerMs);
  t.diagnostic("reads " + totals.reads + " (busy " + totals.readsBusy + "), commands " + totals.commands + " (busy " +
    totals.commandsBusy + "), drags " + drags.length + " (on the mixer " + drags.filter((d) => d.landed).length + "), taps " +
    taps.length + " (on the mixer " + taps.filter((tap) => tap.landed).length + "), release → mixer p50 " +
    crowd.percentile(releaseMs, 0.5) + " ms, p99 " + crowd.percentile(releaseMs, 0.99) + " ms (goal 600), max " +
    crowd.percentile(releaseMs, 1) + " ms; desktop edits " + during.length + " (busy " + desktopBusy + "), p99 " +
    crowd.percentile(during.map((edit) => edit.ms), 0.99) + " ms; mixer writes " + writes.lines.length);

  const faults = phones.flatMap((phone) => phone.faults.map((fault) => phone.name + ": " + fault));
  if (totals.readsBusyShare > BUSY_SHARE) faults.push("reads busy " + (100 * totals.readsBusyShare).toFixed(1) + " %");
  if (totals.commandsBusyShare > BUSY_SHARE) faults.push("commands busy " + (100 * totals.commandsBusyShare).toFixed(1) + " %");
  if (totals.errors.size) faults.push("errors " + JSON.stringify(Array.from(totals.errors)));
  if (drags.length < phones.length * Math.floor(RUN_MS / EVERY_MS) / 2) faults.push("only " + drags.length + " drags");
  // The desktop keeps its 2.5 s pace at least half of the time.
  if (during.length < 2 * RUN_MS / 5000) faults.push("only " + during.length + " desktop edits");
  if (desktopBusy > BUSY_SHARE * during.length) faults.push(desktopBusy + " desktop edits busy");
  if (desktopErrors.length) faults.push("desktop edits failed: " + JSON.stringify(desktopErrors.slice(0, 5)));
  if (writes.lost) faults.push(writes.lost + " mixer writes lost from the record");
  if (stray.length) faults.push("writes on another member's bus: " + JSON.stringify(stray.slice(0, 10)));
  assert.deepEqual(faults, []);
});
