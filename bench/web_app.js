"use strict";
// Page benchmark of the band web app on a phone: the page on the fake band device in the page
// tests' browser, phone context (390 × 844, touch), the CPU slowed four times, real time.
//   ratio web_read_period  mean gap between two "state" reads ÷ 1,000 ms (goal 1.0)
//   ratio web_fader_sends  "mix/send" frames in a 2 s drag of channel 17 ÷ 50, the 40 ms floor
//                          (goal 0.95 to 1.0)
//   ratio web_frame        the longest main-thread task during the drag ÷ 16.7 ms (goal ≤ 1.0)
// Frames are counted where the page hands them to its socket, on the page's own clock. The
// longest task is the longest task of the page's main thread in the browser's own trace of the
// drag: a probe inside the page that keeps asking for the main thread would add a task of its
// own at every turn (a tenth of the slowed thread) and would count a frame and the answer
// handled right after it as one task. The finger is a touch point the browser's own input
// takes in, as a phone's touch screen hands it over: the test driver's mouse runs scripts of its
// own in the page at every move while a button is held, work a phone never does.
const path = require("node:path");
const { runPageBench, longestTask } = require("./page_run");
const h = require(path.join(__dirname, "..", "page-tests", "harness", "webapp"));

const READ_MS = 8000;
const DRAG_MS = 2000;
const PACE_MS = 40;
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

const env = h.webSuite();
runPageBench(env, async (t) => {
  const context = await h.phone(t, env, h.PHONE);
  const { page } = await h.openWebApp(t, env, context, env.device.fragment(env.device.mint("Velko")),
    { clock: false, init: frameTimes });
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 30000);
  await h.until(() => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), "channel 17 live", 30000);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: SLOWDOWN });

  const readsFrom = await page.evaluate(() => window.__frames.state.length);
  await sleep(READ_MS);
  const reads = await page.evaluate((from) => window.__frames.state.slice(from), readsFrom);
  const gaps = reads.slice(1).map((at, i) => at - reads[i]);
  const meanGap = gaps.reduce((sum, gap) => sum + gap, 0) / Math.max(gaps.length, 1);

  const box = await page.locator('#channelGrid [data-ch="17"] input.level-range').boundingBox();
  const x = box.x + box.width / 2;
  const top = box.y + box.height * 0.3;
  const touch = (type, y) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: y === null ? [] : [{ x, y }] });
  await touch("touchStart", top);
  const traced = await longestTask(cdp, "drag-start", "drag-end", async () => {
    await page.evaluate(() => {
      window.__dragFrom = window.__frames["mix/send"].length;
      performance.mark("drag-start");
    });
    const started = Date.now();
    // A finger that reports every 16 ms, as a phone's touch screen does, 2 px a report down and
    // up again over 40 % of the travel (the page moves the fader by the finger's way from where
    // it stood, −20 dB, so it never reaches an end).
    const span = Math.max(2, Math.round(box.height * 0.4 / 2));
    const moves = [];
    for (let step = 1; Date.now() - started < DRAG_MS; step += 1) {
      const offset = (step % (2 * span)) < span ? step % span : span - (step % span);
      moves.push(touch("touchMove", top + 2 * offset));
      await sleep(16);
    }
    await Promise.all(moves);
    const dragged = Date.now() - started;
    const sends = await page.evaluate(() => {
      performance.mark("drag-end");
      return window.__frames["mix/send"].length - window.__dragFrom;
    });
    return { sends, dragged };
  });
  const drag = { sends: traced.value.sends, longest: traced.longest };
  const dragged = traced.value.dragged;
  await touch("touchEnd", null);
  await sleep(300);
  console.log("ratio web_read_period " + (meanGap / 1000).toFixed(3));
  console.log("ratio web_fader_sends " + (drag.sends / (dragged / PACE_MS)).toFixed(3));
  console.log("ratio web_frame " + (drag.longest / FRAME_MS).toFixed(3));
});
