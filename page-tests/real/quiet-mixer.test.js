"use strict";
// Five phones, one per member, for two minutes on a mixer that pushes nothing (the simulated
// mixer's pushes switched off), so the program learns every mix by reading it. Each phone drags
// and taps as in five-phones.test.js, and every 10 s a hand on the console moves channel 18 of
// every member's bus. What must hold: at most 2 % of the reads come back "Korvala tijdelijk
// bezet" and no other error comes back, every released drag and every tap is on the mixer, and
// every page is shown each console move. The run reports how old the views were: the time from a
// console move to the first read that shows it, the page's one second between reads included;
// the goal is 3 s for the view (a figure, not a bound, as in five-phones.test.js).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { realSuite, mixerWrite, faderPosition, BUS } = require("../harness/real-app");
const crowd = require("../harness/real-crowd");

const env = realSuite();
before(() => env.start());
after(() => env.stop());

const RUN_MS = 2 * 60 * 1000;
const EVERY_MS = 8000;
const MOVE_EVERY_MS = 10000;
const BUSY_SHARE = 0.02;
// What the hand on the console sets channel 18 to, in turn: levels no member's own mix holds.
const MOVES_DB = [-12.5, -17.5];

// The first "state" answer after `at` whose channel 18 shows `db`, and when it came.
function firstShowing(phone, at, db) {
  for (const frame of phone.seen.frames("state")) {
    const reply = phone.seen.replies.get(frame.id);
    const came = phone.seen.replyAt.get(frame.id);
    if (!reply || reply.ok !== true || came < at) continue;
    const send = reply.value.mix && reply.value.mix.sends && reply.value.mix.sends["18"];
    if (send && Math.abs(send.level_db - db) < 0.3) return came;
  }
  return null;
}

test("five phones on a mixer that pushes nothing: reads answered, every drag and tap on the mixer, every console move shown", { timeout: RUN_MS + 8 * 60 * 1000 }, async (t) => {
  await crowd.control("fault no-push on");
  const phones = await crowd.openPhones(t, env, crowd.MEMBERS);
  const moves = [];
  let moving = true;
  const hand = (async () => {
    for (let i = 0; moving; i += 1) {
      const db = MOVES_DB[i % MOVES_DB.length];
      const at = Date.now();
      for (const member of crowd.MEMBERS) await mixerWrite("/ch/18/mix/" + String(BUS[member]).padStart(2, "0") + "/level", faderPosition(db));
      moves.push({ at, db });
      await crowd.sleep(MOVE_EVERY_MS);
    }
  })();
  await crowd.playRounds(phones, RUN_MS, EVERY_MS);
  moving = false;
  await hand;
  // The last move may have come just before the end: every page reads for 10 s more.
  await crowd.sleep(10000);

  const faults = phones.flatMap((phone) => phone.faults.map((fault) => phone.name + ": " + fault));
  const ages = [];
  for (const phone of phones) {
    for (const move of moves) {
      const shown = firstShowing(phone, move.at, move.db);
      if (shown === null) faults.push(phone.name + ": never shown channel 18 at " + move.db + " dB from " + new Date(move.at).toISOString());
      else ages.push(shown - move.at);
    }
  }
  for (const phone of phones) await crowd.checkShown(phone);

  const totals = crowd.tally(phones);
  const drags = phones.flatMap((phone) => phone.drags);
  const taps = phones.flatMap((phone) => phone.taps);
  t.diagnostic("reads " + totals.reads + " (busy " + totals.readsBusy + "), commands " + totals.commands + " (busy " +
    totals.commandsBusy + "), drags " + drags.length + " (on the mixer " + drags.filter((d) => d.landed).length + "), taps " +
    taps.length + " (on the mixer " + taps.filter((tap) => tap.landed).length + "), console move → shown p50 " +
    crowd.percentile(ages, 0.5) + " ms, p99 " + crowd.percentile(ages, 0.99) + " ms, max " + crowd.percentile(ages, 1) +
    " ms (goal 3000 + the 1000 between reads)");
  if (totals.readsBusyShare > BUSY_SHARE) faults.push("reads busy " + (100 * totals.readsBusyShare).toFixed(1) + " %");
  if (totals.commandsBusyShare > BUSY_SHARE) faults.push("commands busy " + (100 * totals.commandsBusyShare).toFixed(1) + " %");
  if (totals.errors.size) faults.push("errors " + JSON.stringify(Array.from(totals.errors)));
  if (drags.length < phones.length * Math.floor(RUN_MS / EVERY_MS) / 2) faults.push("only " + drags.length + " drags");
  assert.deepEqual(faults, []);
});
