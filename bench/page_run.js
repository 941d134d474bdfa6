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

module.exports = { runPageBench, startProbe };
