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
// beside what `body` answered. The trace asks nothing of the page itself: a task is the
// browser's own record of it, not a turn the page has to wait for.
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
  return { value, longest, tasks: tasks.length };
}

module.exports = { runPageBench, startProbe, longestTask };
