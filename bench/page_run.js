"use strict";
// One run of a page benchmark: starts `env` (a page-test suite), hands `body` a test stand-in
// whose `after` steps run once the body is done, stops the suite and sets a failing exit status
// when the run failed.
async function runPageBench(env, body) {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    await env.start();
    await body(t);
  } catch (error) {
    console.error(error);
    process.exitCode = 1;
  } finally {
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch (error) {
        console.error(String(error && error.message ? error.message : error));
      }
    }
    await env.stop().catch((error) => {
      console.error(error);
      process.exitCode = 1;
    });
  }
}

// Starts the probe of the longest main-thread task in `page`: a message channel that keeps asking
// for the main thread and notes the longest gap between two of its turns in `window.__probe`
// (`longest`, in ms) until `running` is set to false.
function startProbe(page) {
  return page.evaluate(() => {
    const probe = { running: true, last: performance.now(), longest: 0 };
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      const now = performance.now();
      probe.longest = Math.max(probe.longest, now - probe.last);
      probe.last = now;
      if (probe.running) channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
    window.__probe = probe;
  });
}

// Runs `body` while the browser traces the page's tasks; answers the longest main-thread task
// of `page` (in ms) between the marks `from` and `to` that `body` sets with performance.mark,
// beside what `body` answered: `longest` as the clock on the wall sees it, `longestThread` in
// the thread's own time, which other processes of a busy machine do not lengthen (the browser's
// CPU slowdown keeps the slowed thread busy, so it counts there too). The trace asks nothing of
// the page itself: a task is the browser's own record of it, not a turn the page has to wait
// for.
async function longestTask(cdp, from, to, body) {
  const events = [];
  const collect = (data) => { for (const event of data.value) events.push(event); };
  cdp.on("Tracing.dataCollected", collect);
  await cdp.send("Tracing.start", { transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["toplevel", "blink.user_timing"] } });
  let value;
  try {
    value = await body();
  } finally {
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await complete;
    cdp.off("Tracing.dataCollected", collect);
  }
  const mark = (name) => events.find((event) => event.name === name && event.cat === "blink.user_timing");
  const start = mark(from);
  const end = mark(to);
  if (!start || !end) throw new Error("the trace lacks the marks " + from + " and " + to);
  // The marks are set on the page's main thread: its tasks are those of that thread.
  const tasks = events.filter((event) => event.ph === "X" && event.pid === start.pid && event.tid === start.tid &&
    event.name === "ThreadControllerImpl::RunTask" && event.ts + event.dur > start.ts && event.ts < end.ts);
  const longest = tasks.reduce((most, task) => Math.max(most, task.dur), 0) / 1000;
  const longestThread = tasks.reduce((most, task) => Math.max(most, task.tdur || 0), 0) / 1000;
  return { value, longest, longestThread, tasks: tasks.length };
}

// A held finger on `box` (a fader's range): a touch point the browser's own input takes in, as
// a phone's touch screen hands it over, reporting every 16 ms for `ms` ms, 2 px a report down
// and up again over 40 % of the box (the page moves the fader by the finger's way from where
// it stood, so it never reaches an end), or up and down again when `upward`: a drag ends away
// from where it started, and the next one in the other direction brings the fader back.
// `marked(name)` sets a mark in the page at the start and the end of the moves; answers the time
// the moves took (ms), the finger still down.
async function touchDrag(cdp, box, ms, marked, upward = false) {
  const x = box.x + box.width / 2;
  const top = box.y + box.height * (upward ? 0.7 : 0.3);
  const way = upward ? -2 : 2;
  const touch = (type, y) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: y === null ? [] : [{ x, y }] });
  await touch("touchStart", top);
  await marked("drag-start");
  const started = Date.now();
  const span = Math.max(2, Math.round(box.height * 0.4 / 2));
  const moves = [];
  for (let step = 1; Date.now() - started < ms; step += 1) {
    const offset = (step % (2 * span)) < span ? step % span : span - (step % span);
    moves.push(touch("touchMove", top + way * offset));
    await new Promise((resolve) => setTimeout(resolve, 16));
  }
  await Promise.all(moves);
  const dragged = Date.now() - started;
  await marked("drag-end");
  return { dragged, lift: () => touch("touchEnd", null) };
}

// The floor page (bench/floor) on 127.0.0.1 with the page's own edit pacer, and a WebSocket
// that answers every request frame at once. Answers { origin, close() }.
async function serveFloor() {
  const http = require("node:http");
  const fs = require("node:fs");
  const path = require("node:path");
  const { accept } = require(path.join(__dirname, "..", "page-tests", "harness", "websocket"));
  const files = {
    "/": [path.join(__dirname, "floor", "index.html"), "text/html; charset=utf-8"],
    "/floor.js": [path.join(__dirname, "floor", "floor.js"), "text/javascript; charset=utf-8"],
    "/parameter-edits.js": [path.join(__dirname, "..", "web", "parameter-edits.js"), "text/javascript; charset=utf-8"],
  };
  const sockets = new Set();
  const server = http.createServer((request, response) => {
    const file = request.method === "GET" ? files[new URL(request.url, "http://127.0.0.1").pathname] : null;
    if (!file) {
      response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      response.end("Niet gevonden");
      return;
    }
    response.writeHead(200, { "Content-Type": file[1], "Cache-Control": "no-store" });
    response.end(fs.readFileSync(file[0]));
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  server.on("upgrade", (request, socket) => {
    if (request.url !== "/ws") {
      socket.destroy();
      return;
    }
    const peer = accept(request, socket);
    peer.onmessage = (text) => {
      let id = null;
      try { id = JSON.parse(text).id; } catch (error) { return; }
      peer.send(JSON.stringify({ type: "reply", id, ok: true, value: {} }));
    };
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: "http://127.0.0.1:" + server.address().port,
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}

module.exports = { runPageBench, startProbe, longestTask, touchDrag, serveFloor };
