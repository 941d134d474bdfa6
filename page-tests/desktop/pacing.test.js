"use strict";
// The edit pacer (first deadline of a burst, newest value, 40 ms between starts) and the markup
// reconciler that keeps the control under the pointer.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

async function pacerPage(t) {
  const { page } = await openPage(t, env);
  await page.evaluate(() => {
    window.__t0 = performance.now();
    window.__at = () => Math.round(performance.now() - window.__t0);
  });
  return page;
}

test("three inputs on one key within 40 ms give one send with the third value at 40 ms", async (t) => {
  const page = await pacerPage(t);
  await page.evaluate(() => {
    window.__sent = [];
    window.__pacer = new VeltraParameterEdits({ send: (command, ticket) => window.__sent.push([window.__at(), command.body.v, ticket.key]) });
    window.__pacer.schedule("Vrosk17level", { path: "mix/send", body: { v: 1 } });
  });
  await page.clock.runFor(10);
  await page.evaluate(() => window.__pacer.schedule("Vrosk17level", { path: "mix/send", body: { v: 2 } }));
  await page.clock.runFor(10);
  await page.evaluate(() => window.__pacer.schedule("Vrosk17level", { path: "mix/send", body: { v: 3 } }));
  await page.clock.runFor(19);
  assert.deepEqual(await page.evaluate(() => window.__sent), []);
  assert.equal(await page.evaluate(() => window.__pacer.pending.size), 1);
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => window.__sent), [[40, 3, "Vrosk17level"]]);
  assert.equal(await page.evaluate(() => window.__pacer.pending.size), 0);
  // Another key is paced on its own.
  await page.evaluate(() => window.__pacer.schedule("Vrosk18level", { path: "mix/send", body: { v: 9 } }));
  await page.clock.runFor(40);
  assert.deepEqual((await page.evaluate(() => window.__sent))[1], [80, 9, "Vrosk18level"]);
});

test("a fader moving on frame-paced input sends every 40 ms; after a pause the first input waits 40 ms again", async (t) => {
  const page = await pacerPage(t);
  await page.evaluate(() => {
    window.__starts = [];
    let value = 0;
    window.__pacer = new VeltraParameterEdits({
      send: (command, ticket) => window.__pacer.run(ticket, () => true, () => window.__starts.push([window.__at(), command.body.v])),
    });
    const input = () => window.__pacer.schedule("Vrosk17level", { path: "mix/send", body: { v: value++ } });
    // One input per frame of 16 ms, as a browser hands a dragged range its moves.
    input();
    window.__frames = setInterval(input, 16);
  });
  for (let i = 0; i < 10; i += 1) await page.clock.runFor(100);
  await page.evaluate(() => clearInterval(window.__frames));
  await settle(page);
  // Every start carries the newest input: the one of the last frame at or before it.
  const expected = Array.from({ length: 25 }, (_, i) => [40 * (i + 1), Math.floor((40 * (i + 1)) / 16)]);
  assert.deepEqual(await page.evaluate(() => window.__starts), expected);

  await page.clock.runFor(100);
  await page.evaluate(() => window.__pacer.schedule("Vrosk17level", { path: "mix/send", body: { v: -1 } }));
  await page.clock.runFor(39);
  assert.equal((await page.evaluate(() => window.__starts)).length, 25);
  await page.clock.runFor(1);
  assert.deepEqual((await page.evaluate(() => window.__starts))[25], [1140, -1]);
});

// A pacer on a clock and timers of the test's own: `fire(at, early)` runs the timers due at `at`
// (or up to `early` ms later, as the page's timers can fire against its clock), `input(at, v)`
// schedules a value; answers the starts [ms, value].
const handPacer = `(() => {
  let now = 0;
  const timers = [];
  const starts = [];
  let queue = Promise.resolve();
  const pacer = new VeltraParameterEdits({
    now: () => now,
    later: (fn, ms) => { const timer = { fn, at: now + ms }; timers.push(timer); return timer; },
    cancel: (timer) => { const at = timers.indexOf(timer); if (at >= 0) timers.splice(at, 1); },
    send(command, ticket) {
      queue = queue.then(() => pacer.run(ticket, () => true, () => starts.push([now, command.body.v])));
    },
  });
  // The queued runs settle in microtasks (a run that waits needs the next timer).
  const settle = async () => { for (let i = 0; i < 50; i += 1) await Promise.resolve(); };
  window.__hand = {
    starts,
    async fire(at, early) {
      now = at;
      const until = at + (early || 0);
      const due = timers.filter((timer) => timer.at <= until);
      timers.splice(0, timers.length, ...timers.filter((timer) => timer.at > until));
      for (const timer of due) timer.fn();
      await settle();
    },
    async input(at, v) {
      now = at;
      pacer.schedule("Vrosk17level", { path: "mix/send", body: { v } });
      await settle();
    },
    async flush(at) {
      now = at;
      pacer.flush();
      await settle();
    },
  };
})()`;

test("timers off the clock lose no beat: an early one keeps the edit pending, a late one is overtaken by the next input", async (t) => {
  const page = await pacerPage(t);
  const starts = await page.evaluate(async (script) => {
    (0, eval)(script);
    const hand = window.__hand;
    await hand.input(0, 0);
    await hand.fire(40);
    await hand.input(44, 1);
    // Half a millisecond early: sent then, the request would have to wait in the queue.
    await hand.fire(79.5, 0.5);
    // The next input comes just after the interval has passed, before the page's next timer,
    // and sends the pending edit.
    await hand.input(80.4, 2);
    await hand.fire(80.6);
    // The next beat's timer runs late, behind the page's input: the input past the deadline
    // sends the edit (with its own value).
    await hand.input(84, 3);
    await hand.input(121.5, 4);
    await hand.fire(125);
    await hand.fire(200);
    return hand.starts;
  }, handPacer);
  assert.deepEqual(starts, [[40, 0], [80.4, 2], [121.5, 4]]);
});

test("a value waiting for its turn goes with the first input after the interval, before the page's late timers", async (t) => {
  const page = await pacerPage(t);
  const starts = await page.evaluate(async (script) => {
    (0, eval)(script);
    const hand = window.__hand;
    await hand.input(0, 0);
    await hand.fire(40);
    // Flushed 15 ms after the start, the value waits in the queue for its turn at 80.
    await hand.input(50, 1);
    await hand.flush(55);
    // The page is busy and its timers run late; the finger's next move comes after the
    // interval and the newest value goes at once.
    await hand.input(81, 2);
    // The same when the move comes before the interval: the value goes at the (late) timer,
    // not a whole interval after its input.
    await hand.input(100, 3);
    await hand.flush(101);
    await hand.input(118, 4);
    await hand.fire(127);
    await hand.fire(300);
    return hand.starts;
  }, handPacer);
  assert.deepEqual(starts, [[40, 0], [81, 2], [127, 4]]);
});

test("with a 300 ms request in flight only the newest flushed value is sent, 40 ms after the previous start at least", async (t) => {
  const page = await pacerPage(t);
  await page.evaluate(() => {
    window.__starts = [];
    let queue = Promise.resolve();
    window.__pacer = new VeltraParameterEdits({
      send(command, ticket) {
        queue = queue.then(() => window.__pacer.run(ticket, () => true, () => {
          window.__starts.push([window.__at(), command.body.v]);
          return new Promise((resolve) => setTimeout(resolve, command.body.ms));
        }));
      },
    });
    window.__schedule = (v, ms) => window.__pacer.schedule("Vrosk17level", { path: "mix/send", body: { v, ms } });
    window.__schedule(1, 300);
  });
  await page.clock.runFor(50);
  await page.evaluate(() => window.__schedule(2, 0));
  await page.clock.runFor(50);
  await page.evaluate(() => window.__schedule(3, 0));
  await page.clock.runFor(100);
  await page.evaluate(() => window.__schedule(4, 0));
  await page.clock.runFor(400);
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.__starts), [[40, 1], [340, 4]]);

  // Two flushes 5 ms apart: the second request waits until 40 ms after the first start.
  await page.evaluate(() => {
    window.__starts = [];
    window.__schedule(5, 0);
    window.__pacer.flush();
  });
  await page.clock.runFor(5);
  await page.evaluate(() => {
    window.__schedule(6, 0);
    window.__pacer.flush();
  });
  await page.clock.runFor(34);
  await settle(page);
  assert.equal((await page.evaluate(() => window.__starts)).length, 1);
  await page.clock.runFor(1);
  await settle(page);
  const starts = await page.evaluate(() => window.__starts);
  assert.equal(starts.length, 2);
  assert.equal(starts[1][0] - starts[0][0], 40);
});

test("clear drops queued requests unsent", async (t) => {
  const page = await pacerPage(t);
  const outcome = await page.evaluate(async () => {
    const ran = [];
    const results = [];
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    let queue = gate;
    const pacer = new VeltraParameterEdits({
      send(command, ticket) {
        queue = queue.then(() => pacer.run(ticket, () => true, () => { ran.push(command.body.v); return "sent"; }))
          .then((result) => results.push(result === undefined ? "dropped" : result));
      },
    });
    pacer.schedule("Vrosk17pan", { path: "mix/send", body: { v: 1 } });
    pacer.schedule("Vrosk17level", { path: "mix/send", body: { v: 2 } });
    pacer.flush();
    pacer.schedule("Vrosk17level", { path: "mix/send", body: { v: 3 } });
    pacer.clear();
    release();
    await queue;
    return { ran, results, pending: pacer.pending.size };
  });
  assert.deepEqual(outcome, { ran: [], results: ["dropped", "dropped"], pending: 0 });
});

test("a re-render in the middle of a drag keeps the element, its focus and its pointer capture", async (t) => {
  const { page } = await openPage(t, env);
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  const strip = (value, name) => '<article class="channel-card" data-ch="17"><strong>' + name +
    '</strong><input class="level-range" type="range" min="0" max="100" value="' + value + '" aria-label="Kanaal 17"></article>' +
    '<article class="channel-card" data-ch="18"><strong>B</strong></article>';
  await page.evaluate((markup) => {
    const grid = document.getElementById("channelGrid");
    VeltraStableControls.html(grid, markup, JSON.stringify(["Vrosk", "Soundcheck", "all", false]));
    const input = grid.querySelector("input");
    window.__input = input;
    // The fader takes the pointer itself, as a strip does while it is dragged.
    input.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      window.__pointer = event.pointerId;
      input.focus();
      input.setPointerCapture(event.pointerId);
    });
  }, strip(10, "Zang"));
  const box = await page.locator("#channelGrid input").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 4, box.y + box.height / 2);
  const kept = await page.evaluate((markup) => {
    const grid = document.getElementById("channelGrid");
    const before = grid.firstElementChild;
    VeltraStableControls.html(grid, markup, JSON.stringify(["Vrosk", "Soundcheck", "all", false]));
    const input = grid.querySelector("input");
    return {
      same: input === window.__input && grid.firstElementChild === before,
      focused: document.activeElement === input,
      captured: input.hasPointerCapture(window.__pointer),
      value: input.value,
      name: grid.querySelector("strong").textContent,
    };
  }, strip(40, "Zang &amp; &lt;b&gt;"));
  await page.mouse.up();
  assert.deepEqual(kept, { same: true, focused: true, captured: true, value: "40", name: "Zang & <b>" });

  // Another context rebuilds the container; another key at a position replaces the strip.
  const rebuilt = await page.evaluate((markup) => {
    const grid = document.getElementById("channelGrid");
    VeltraStableControls.html(grid, markup, JSON.stringify(["Zeft", "Soundcheck", "all", false]));
    const replacedByContext = grid.querySelector("input") !== window.__input;
    window.__input = grid.querySelector("input");
    VeltraStableControls.html(grid, markup.replace('data-ch="17"', 'data-ch="19"'), JSON.stringify(["Zeft", "Soundcheck", "all", false]));
    return { replacedByContext, replacedByKey: grid.querySelector("input") !== window.__input, count: grid.children.length };
  }, strip(40, "A"));
  assert.deepEqual(rebuilt, { replacedByContext: true, replacedByKey: true, count: 2 });
});

test("the same markup again puts back what a patch would, and leaves the page's paint on a still container", async (t) => {
  const { page } = await openPage(t, env);
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  const markup = '<article class="channel-card" data-ch="17"><span class="db-value">-20.0</span>' +
    '<input class="level-range" type="range" min="0" max="100" step="any" value="40"><button data-step="1">+</button>' +
    '<button data-step="-1" disabled>−</button></article>';
  // Each case changes the rendered strip as a page or a user would, renders the same markup in
  // the same context again and tells what the strip then shows.
  const cases = {
    paint: "input.style.width = '48px'; input.setAttribute('aria-valuenow', '-20');",
    moved: "input.value = '70';",
    locked: "up.disabled = true; down.disabled = false;",
    text: "value.textContent = '-3.0 dB';",
    marked: "strip.classList.add('is-panning');",
  };
  const shown = await page.evaluate(({ markup, cases }) => {
    const grid = document.getElementById("channelGrid");
    const answers = {};
    for (const [name, change] of Object.entries(cases)) {
      VeltraStableControls.html(grid, "", name);
      VeltraStableControls.html(grid, markup, name);
      const strip = grid.firstElementChild;
      const input = strip.querySelector("input");
      const [up, down] = strip.querySelectorAll("button");
      const value = strip.querySelector(".db-value");
      new Function("strip", "input", "up", "down", "value", change)(strip, input, up, down, value);
      VeltraStableControls.html(grid, markup, name);
      answers[name] = {
        same: grid.firstElementChild === strip && grid.querySelector("input") === input,
        value: input.value, style: input.getAttribute("style"), now: input.getAttribute("aria-valuenow"),
        up: up.disabled, down: down.disabled, text: value.textContent, className: strip.className,
      };
    }
    return answers;
  }, { markup, cases });
  const still = { same: true, value: "40", style: null, now: null, up: false, down: true, text: "-20.0", className: "channel-card" };
  assert.deepEqual(shown, {
    paint: { ...still, style: "width: 48px;", now: "-20" },
    moved: still,
    locked: still,
    text: still,
    marked: still,
  });
});
