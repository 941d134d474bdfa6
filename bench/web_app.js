"use strict";
// Page benchmark of the band web app on a phone: the page on the fake band device in the page
// tests' browser, phone context (390 × 844, touch), the CPU slowed four times, real time.
//   ratio web_read_period        mean gap between two "state" reads ÷ 1,000 ms (goal 1.0)
//   ratio web_fader_sends        "mix/send" frames in a 2 s drag of channel 17 ÷ 50, the 40 ms
//                                floor (goal 0.95 to 1.0)
//   ratio web_frame              the longest main-thread task during the drag ÷ 16.7 ms
//                                (goal ≤ 1.0)
//   ratio web_fader_sends_floor  the same for the floor page (below)
//   ratio web_frame_floor        the same for the floor page
//   ratio web_frame_over_floor   web_frame ÷ web_frame_floor
//   ratio web_frame_thread       web_frame with each task counted in its thread's own time:
//                                other processes of a busy machine lengthen a task on the
//                                wall clock, not in this time
//   ratio web_frame_thread_floor the same for the floor page
//   ratio web_frame_thread_over_floor  web_frame_thread ÷ web_frame_thread_floor
// Each page is dragged five times, a second apart, each time in the other direction (so the
// fader goes back and forth and never rests at an end), and each figure is the median of the
// five drags': the longest task of one drag is one task, and one drag of the floor page alone
// gave 0.7 to 2.7 frames over a few runs of the same program, wider than any change made to the
// app; a page's first drag, which runs its handlers for the first time, is one of its five.
// The floor page (bench/floor) is what a drag costs the browser itself: one upright range with
// its read-out, paced by the page's own edit pacer and sent over a WebSocket that answers at
// once, nothing else on the page; it is dragged by the same finger in a phone context of its
// own, at the same slowdown, in the same run.
// Frames are counted where the page hands them to its socket, on the page's own clock. The
// longest task is the longest task of the page's main thread in the browser's own trace of the
// drag: a probe inside the page that keeps asking for the main thread would add a task of its
// own at every turn (a tenth of the slowed thread) and would count a frame and the answer
// handled right after it as one task. The finger is a touch point the browser's own input
// takes in (`touchDrag`): the test driver's mouse runs scripts of its own in the page at every
// move while a button is held, work a phone never does.
const path = require("node:path");
const { runPageBench, longestTask, touchDrag, serveFloor } = require("./page_run");
const h = require(path.join(__dirname, "..", "page-tests", "harness", "webapp"));
const { percentile } = require(path.join(__dirname, "..", "page-tests", "harness", "real-crowd"));

const READ_MS = 8000;
const DRAG_MS = 2000;
const PACE_MS = 40;
const DRAGS = 5;
const REST_MS = 1000;
const FRAME_MS = 16.7;
const SLOWDOWN = Number(process.env.SLOWDOWN || 4);

// The page-clock times of the frames the page sends, by path.
function frameTimes() {
  window.__frames = { state: [], "mix/send": [] };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (text) {
    try {
      const frame = JSON.parse(String(text));
      if (window.__frames[frame.path]) window.__frames[frame.path].push(performance.now());
    } catch (error) { /* not a request frame */ }
    return send.apply(this, arguments);
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The slowed drag of the range `fader` in `page`: the "mix/send" frames per 40 ms of the drag
// and its longest main-thread task ÷ one frame of 16.7 ms.
async function measureDrag(cdp, page, fader, upward) {
  const box = await fader.boundingBox();
  const sent = {};
  const mark = async (name) => {
    sent[name] = await page.evaluate((at) => {
      performance.mark(at);
      return window.__frames["mix/send"].length;
    }, name);
  };
  let lift = null;
  const traced = await longestTask(cdp, "drag-start", "drag-end", async () => {
    const drag = await touchDrag(cdp, box, DRAG_MS, mark, upward);
    lift = drag.lift;
    return drag.dragged;
  });
  await lift();
  await sleep(300);
  const sends = sent["drag-end"] - sent["drag-start"];
  return { sends: sends / (traced.value / PACE_MS), frame: traced.longest / FRAME_MS, thread: traced.longestThread / FRAME_MS };
}

// `DRAGS` drags of `fader`, `REST_MS` apart: the median of each figure.
async function measureDrags(cdp, page, fader) {
  const drags = [];
  for (let i = 0; i < DRAGS; i += 1) {
    if (i > 0) await sleep(REST_MS);
    drags.push(await measureDrag(cdp, page, fader, i % 2 === 1));
  }
  const of = (name) => percentile(drags.map((drag) => drag[name]), 0.5);
  return { sends: of("sends"), frame: of("frame"), thread: of("thread") };
}

const env = h.webSuite();
runPageBench(env, async (t) => {
  const context = await h.phone(t, env, h.PHONE);
  const { page } = await h.openWebApp(t, env, context, env.device.fragment(env.device.mint("Velko")),
    { clock: false, init: frameTimes });
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 30000);
  const fader = page.locator('#channelGrid [data-ch="17"] input.level-range');
  await h.until(() => fader.isEnabled(), "channel 17 live", 30000);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: SLOWDOWN });

  const readsFrom = await page.evaluate(() => window.__frames.state.length);
  await sleep(READ_MS);
  const reads = await page.evaluate((from) => window.__frames.state.slice(from), readsFrom);
  const gaps = reads.slice(1).map((at, i) => at - reads[i]);
  const meanGap = gaps.reduce((sum, gap) => sum + gap, 0) / Math.max(gaps.length, 1);
  const app = await measureDrags(cdp, page, fader);

  const floor = await serveFloor();
  t.after(() => floor.close());
  const floorContext = await h.phone(t, env, h.PHONE);
  const floorPage = await floorContext.newPage();
  await floorPage.addInitScript(frameTimes);
  await floorPage.goto(floor.origin + "/");
  await h.until(() => floorPage.evaluate(() => document.readyState === "complete"), "the floor page", 30000);
  const floorCdp = await floorContext.newCDPSession(floorPage);
  await floorCdp.send("Emulation.setCPUThrottlingRate", { rate: SLOWDOWN });
  await sleep(1000);
  const base = await measureDrags(floorCdp, floorPage, floorPage.locator("#level"));
  if (base.sends === 0) throw new Error("the floor page sent nothing in its drag");

  console.log("ratio web_read_period " + (meanGap / 1000).toFixed(3));
  console.log("ratio web_fader_sends " + app.sends.toFixed(3));
  console.log("ratio web_frame " + app.frame.toFixed(3));
  console.log("ratio web_fader_sends_floor " + base.sends.toFixed(3));
  console.log("ratio web_frame_floor " + base.frame.toFixed(3));
  console.log("ratio web_frame_over_floor " + (app.frame / base.frame).toFixed(3));
  console.log("ratio web_frame_thread " + app.thread.toFixed(3));
  console.log("ratio web_frame_thread_floor " + base.thread.toFixed(3));
  console.log("ratio web_frame_thread_over_floor " + (app.thread / base.thread).toFixed(3));
});
