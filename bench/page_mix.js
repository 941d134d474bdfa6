"use strict";
// Page benchmark of the mix surface: a continuous 2 s drag on the CH 17 fader of a bank of 16
// strips while the page reads the view every 3 s, in the page tests' browser with real time.
//   ratio fader_sends   sends made ÷ the pacer's 40 ms floor over the drag (goal 0.95 to 1.0)
//   ratio render_frame  the longest main-thread task during the drag ÷ 16.7 ms (goal ≤ 1.0)
// The longest task is measured as the longest gap between two turns of a message-channel probe
// that keeps asking for the main thread throughout the drag.
// The page's calls are answered inside the page, as the native side answers them: the level
// sends at once, and during the drag every other call (the periodic view read, the recorder and
// network polls) with the answer the Node side gave the same call before. Playwright hands a
// binding's answer to the page as a script evaluation that rebuilds the value from its own
// serial form: for the view read of 5 KB a main-thread task many times longer than the page's
// own handling of it, which the shell's reply does not cost.
const path = require("node:path");
const { runPageBench, startProbe } = require("./page_run");
const { suite, FakeShell } = require(path.join(__dirname, "..", "page-tests", "harness"));
const { liveView, openMix, layOutBank } = require(path.join(__dirname, "..", "page-tests", "harness", "mix"));

const DRAG_MS = 2000;
const PACE_MS = 40;
const FRAME_MS = 16.7;

const env = suite();
runPageBench(env, async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake, { 17: { level_db: -50, on: true } }));
  // The benchmark measures the page's pacing and frames, not the test harness's round trip
  // to Node: the level sends are answered at once, and while `__veltraLocalReplies` is set a
  // call that was answered before gets that answer again (parsed from its text, as the shell
  // hands the page a fresh value).
  const init = (answer) => {
    window.__veltraSends = 0;
    const replies = new Map();
    const remote = window.__veltraFakeDispatch;
    window.__veltraFakeDispatch = async function (command, text) {
      const reply = await remote(command, text);
      replies.set(command + "\n" + text, JSON.stringify(reply));
      return reply;
    };
    window.__veltraFakeLocal = function (command, text) {
      if (command === "app_api" && JSON.parse(text).path === "mix/send") {
        window.__veltraSends += 1;
        return { ok: true, value: answer };
      }
      const known = window.__veltraLocalReplies ? replies.get(command + "\n" + text) : undefined;
      return known === undefined ? undefined : JSON.parse(known);
    };
  };
  const answer = fake.fixture.answers["mix/send"];
  const { page } = await openMix(t, env, { fake, clock: false, init: `(${init})(${JSON.stringify(answer)})` });
  const sent = () => page.evaluate(() => window.__veltraSends);
  await layOutBank(page, 5, true);
  const box = await page.locator('#channelGrid .channel-card[data-ch="17"] input.level-range').boundingBox();
  const x = box.x + box.width / 2;
  const bottom = box.y + box.height - 15 - (box.height - 30) * 0.2;
  await page.mouse.move(x, bottom);
  await page.mouse.down();
  await startProbe(page);
  await page.evaluate(() => {
    window.__veltraLocalReplies = true;
  });
  const before = await sent();
  const started = Date.now();
  // A pointer that reports every 4 ms: the moves are sent at that rate, not one after the
  // other's round trip, so the harness's latency does not set the input rate.
  let step = 0;
  const moves = [];
  while (Date.now() - started < DRAG_MS) {
    step += 1;
    // Up and down the upper half of the travel, one pixel per move.
    const offset = (step % 200) < 100 ? step % 100 : 100 - (step % 100);
    moves.push(page.mouse.move(x, bottom - 20 - offset));
    await new Promise((resolve) => setTimeout(resolve, 4));
  }
  await Promise.all(moves);
  const dragged = Date.now() - started;
  const during = (await sent()) - before;
  const longest = await page.evaluate(() => {
    window.__probe.running = false;
    return window.__probe.longest;
  });
  await page.mouse.up();
  await new Promise((resolve) => setTimeout(resolve, 300));
  console.log("ratio fader_sends " + (during / (dragged / PACE_MS)).toFixed(3));
  console.log("ratio render_frame " + (longest / FRAME_MS).toFixed(3));
});
