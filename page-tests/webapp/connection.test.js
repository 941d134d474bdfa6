"use strict";
// The local connection's failure paths, driven through its status reader and socket factory
// with the page clock: the back-off, an unconfirmed command, a session renewed in another tab
// and assistant stream frames out of order; and its move to a new socket before the app's
// 100,000 requests a socket, on those sockets and on the fake band device's.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");
const fixture = require("../harness/fixtures/webapp.json");

const fixtureView = fixture.view;
const ruvoStatus = require("../harness/fixtures/ruvo-web.json").streams["ruvo/status"];

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

const UNREACHABLE = "Lokale Korvala niet bereikbaar. Controleer de bandwifi en lokale netwerktoegang.";

// A page connected to the fake band device, with the page clock paused.
async function connectedPage(t, context, options) {
  const { page } = await h.openWebApp(t, env, context || await h.phone(t, env), env.device.fragment(env.device.mint("Velko")),
    Object.assign({ init: h.fakeSocketInit }, options || {}));
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
  return page;
}

// Moves the connection onto the in-page fake socket: the next attempt reads `status` and opens
// a fake socket, which the test then speaks for.
async function onFakeSocket(page, features) {
  await page.evaluate(async (features) => {
    const bridge = window.VeltraWeb.bridge;
    const status = await (await fetch("/local/status", { credentials: "same-origin" })).json();
    window.__status = status;
    window.__features = features;
    bridge.statusReader = () => Promise.resolve(status);
    bridge.socketFactory = window.__fakeSocket;
    bridge.invalidate("Lokale verbinding bewust gesloten.");
    bridge.retryAt = 0;
  }, features || []);
  await h.runClock(page, 1000);
  await h.until(() => page.evaluate(() => window.__sockets.length > 0), "the fake socket");
  await handshake(page);
}

// Speaks the app's side of the handshake on the newest fake socket, with a fresh epoch
// (`window.__epoch`), until the connection is ready.
async function handshake(page) {
  await page.evaluate(() => {
    const s = window.__status;
    const socket = window.__sockets[window.__sockets.length - 1];
    window.__epoch = window.crypto.randomUUID();
    socket.deliver({ type: "challenge", protocol: "veltra-local-browser-1", bridge: s.id, epoch: window.__epoch, root: s.root,
      namespace: s.namespace, service: "mix" });
    socket.deliver({ type: "ready", epoch: window.__epoch, service: "mix", bridge: s.id, root: s.root, namespace: s.namespace,
      member: s.member, writable: s.writable, features: window.__features, notifications: false });
  });
  await h.until(() => page.evaluate(() => window.VeltraWeb.bridge.ready), "ready on the fake socket");
}

// From now on every fake socket answers each "activity/touch" as the app's session does, right
// after it was sent.
async function answerTouches(page) {
  await page.evaluate(() => {
    const bridge = window.VeltraWeb.bridge;
    const answering = (socket) => {
      const send = socket.send;
      socket.send = (text) => {
        send(text);
        const frame = socket.sent[socket.sent.length - 1];
        if (frame.path !== "activity/touch") return;
        Promise.resolve().then(() => socket.deliver({ type: "reply", id: frame.id, ok: true, value: { sleeping: false } }));
      };
      return socket;
    };
    answering(window.__sockets[window.__sockets.length - 1]);
    const make = bridge.socketFactory;
    bridge.socketFactory = (url) => answering(make(url));
  });
}

// Accepts every assistant request on the newest fake socket that is still unanswered and sends
// its stream as the relay sends a status stream: the assistant panel opens one of its own.
async function answerRuvo(page) {
  await page.evaluate((frames) => {
    const socket = window.__sockets[window.__sockets.length - 1];
    socket.answered = socket.answered || new Set();
    for (const request of socket.sent) {
      if (typeof request.path !== "string" || request.path.indexOf("ruvo/") !== 0 || socket.answered.has(request.id)) continue;
      socket.answered.add(request.id);
      socket.deliver({ type: "reply", id: request.id, ok: true, value: { accepted: true, stream: request.id } });
      for (const frame of frames) socket.deliver(Object.assign({}, frame, { stream: request.id }));
    }
  }, ruvoStatus);
  await h.settle(page);
}

// The request frames each fake socket was sent, as [count, highest seq, the socket closed].
const socketLoads = (page) => page.evaluate(() => window.__sockets.map((socket) => {
  const requests = socket.sent.filter((frame) => typeof frame.path === "string");
  return [requests.length, requests.reduce((top, frame) => Math.max(top, frame.seq), 0), socket.readyState === 3];
}));

// Answers every unanswered "state" request on the current fake socket with the fixture's view
// and the status lights' reads with the fixture's answers, and refuses the gestures'
// "activity/touch" as the app does for a web member.
async function answerReads(page, view) {
  await page.evaluate(({ view, lights }) => {
    const socket = window.__sockets[window.__sockets.length - 1];
    socket.answered = socket.answered || new Set();
    for (const frame of socket.sent) {
      if (socket.answered.has(frame.id)) continue;
      if (frame.path === "activity/touch") {
        socket.answered.add(frame.id);
        socket.deliver({ type: "reply", id: frame.id, ok: false, error: "Deze functie is niet beschikbaar via de webbrug" });
      }
      if (lights[frame.path]) {
        socket.answered.add(frame.id);
        socket.deliver({ type: "reply", id: frame.id, ok: true, value: lights[frame.path] });
      }
      if (frame.path !== "state") continue;
      socket.answered.add(frame.id);
      socket.lastContext = "ctx-" + frame.seq;
      socket.deliver({ type: "reply", id: frame.id, ok: true, value: Object.assign({}, view, { browser_context: socket.lastContext }) });
    }
  }, { view, lights: { "recorder/state": fixture.recorder, "status/lights": fixture.lights } });
  await h.settle(page);
}

// Answers every unanswered "mix/send" on the current fake socket as the band device does, with
// the step's view; those for the channel `busy` with its refusal while it is busy, and those for
// the channel `skip` not yet.
async function answerSends(page, view, { busy, skip } = {}) {
  await page.evaluate(({ view, busy, skip }) => {
    const socket = window.__sockets[window.__sockets.length - 1];
    socket.answered = socket.answered || new Set();
    for (const frame of socket.sent) {
      if (frame.path !== "mix/send" || socket.answered.has(frame.id) || frame.body.channel === skip) continue;
      socket.answered.add(frame.id);
      if (frame.body.channel === busy) {
        socket.deliver({ type: "reply", id: frame.id, ok: false, error: "Korvala tijdelijk bezet" });
        continue;
      }
      socket.lastContext = "ctx-" + frame.seq;
      socket.deliver({ type: "reply", id: frame.id, ok: true, value: { result: { channel: frame.body.channel },
        state: Object.assign({}, view, { browser_context: socket.lastContext }) } });
    }
  }, { view, busy, skip });
  await h.settle(page);
}

// The "mix/send" frames each fake socket was sent, as [socket, seq, channel, patch].
const sendsOf = (page) => page.evaluate(() => window.__sockets.flatMap((socket, at) => socket.sent
  .filter((frame) => frame.path === "mix/send").map((frame) => [at, frame.seq, frame.body.channel, frame.body.patch])));

// From now on, what the page shows of its connection: each "status" the connection dispatches,
// each moment a strip's control or the master is disabled, each change of the body's "bandReady"
// and each text of the notice line.
async function watchShown(page) {
  await page.evaluate(() => {
    const bridge = window.VeltraWeb.bridge;
    const shown = { statuses: [], disabled: [], bandReady: [], notices: [] };
    window.__shown = shown;
    bridge.addEventListener("status", () => shown.statuses.push([bridge.ready, bridge.error]));
    const controls = "#channelGrid input:disabled, #channelGrid button[data-control]:disabled, #masterRange:disabled";
    new MutationObserver(() => {
      const off = document.querySelectorAll(controls).length;
      if (off > 0) shown.disabled.push(off);
    }).observe(document.body, { attributes: true, childList: true, subtree: true, attributeFilter: ["disabled"] });
    new MutationObserver(() => shown.bandReady.push(document.body.dataset.bandReady))
      .observe(document.body, { attributes: true, attributeFilter: ["data-band-ready"] });
    const notice = document.getElementById("notice");
    new MutationObserver(() => shown.notices.push(notice.textContent))
      .observe(notice, { childList: true, characterData: true, subtree: true });
  });
}

// Presses channel 17's fader and moves it up by `steps` moves 40 ms apart, answering its sends;
// the finger stays down. Answers the pointer's position.
async function pressFader(page, steps) {
  const box = await page.locator('#channelGrid [data-ch="17"] input.level-range').boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height * 0.5 };
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  return moveFader(page, at, steps);
}

async function moveFader(page, at, steps) {
  for (let step = 0; step < steps; step += 1) {
    at.y -= 2;
    await page.mouse.move(at.x, at.y);
    await page.clock.runFor(40);
    await h.settle(page, 2);
    await answerSends(page, fixtureView);
  }
  return at;
}

// Runs the page clock to just after the screen's polls of the status lights, which come once a
// second, and answers them: what the test does next has most of a second without other requests.
async function afterPolls(page) {
  const polls = () => page.evaluate(() => window.__sockets[window.__sockets.length - 1].sent
    .filter((frame) => frame.path === "status/lights").length);
  const before = await polls();
  for (let ms = 0; ms < 1100 && (await polls()) === before; ms += 10) {
    await page.clock.runFor(10);
    await h.settle(page, 2);
  }
  assert.ok((await polls()) > before, "the screen's polls");
  await page.clock.runFor(10);
  await answerReads(page, fixtureView);
}

// Taps channel 18's step; the band device refuses it as busy a tenth of a second later.
async function tapRefusedStep(page) {
  await page.evaluate(() => document.querySelector('#channelGrid [data-ch="18"] button[data-step="1"]').click());
  await h.settle(page);
  await answerSends(page, fixtureView, { skip: 18 });
  await page.clock.runFor(100);
  await answerSends(page, fixtureView, { busy: 18 });
}

// What the page showed since `watchShown`, with the strip's read-out and the connection's fields.
const shownSince = (page) => page.evaluate(() => Object.assign({}, window.__shown, {
  bridge: [window.VeltraWeb.bridge.ready, window.VeltraWeb.bridge.error, window.VeltraWeb.bridge.member],
  status: document.getElementById("bridgeStatus").textContent,
}));

test("failed attempts wait 1, 2, 4, 8, 16 and then 30 s, and OPNIEUW VERBINDEN skips the wait", async (t) => {
  const page = await connectedPage(t);
  await page.evaluate((text) => {
    window.__attempts = [];
    const bridge = window.VeltraWeb.bridge;
    bridge.statusReader = () => {
      window.__attempts.push(Date.now());
      return Promise.reject(new Error(text));
    };
    bridge.invalidate("Lokale verbinding onderbroken. Opdrachten worden niet herhaald.");
    bridge.retryAt = 0;
  }, UNREACHABLE);
  await h.runClock(page, 95000);
  const attempts = await page.evaluate(() => window.__attempts);
  const gaps = attempts.slice(1).map((at, i) => at - attempts[i]);
  assert.deepEqual(gaps.slice(0, 7), [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  assert.equal(await page.locator("#localSessionNotice > span").textContent(), UNREACHABLE);
  assert.equal(await page.locator("#bridgeStatus").textContent(), UNREACHABLE);

  const before = attempts.length;
  await page.locator("#settings").click();
  await page.locator("#webConnection summary").click();
  await page.locator("#reconnect").click();
  await h.settle(page);
  assert.equal(await page.evaluate(() => window.__attempts.length), before + 1);
});

test("a command without a reply in 12 s is reported once, never sent again, and its late reply changes nothing", async (t) => {
  const page = await connectedPage(t);
  await onFakeSocket(page);
  await h.runClock(page, 1000);
  await answerReads(page, fixtureView);
  const plus = page.locator('#channelGrid [data-ch="17"] button[data-step="1"]');
  await h.until(() => plus.isEnabled(), "controls on");
  await plus.click();
  await h.settle(page);
  await answerReads(page, fixtureView);
  const sent = () => page.evaluate(() => window.__sockets.reduce((all, s) => all.concat(s.sent.filter((f) => f.path === "mix/send")), []));
  const first = await sent();
  assert.equal(first.length, 1);
  assert.deepEqual(first[0].body, { channel: 17, patch: { delta_db: 1 }, member: "Velko" });
  // The command carries the context of the view it was made on.
  assert.equal(first[0].context, await page.evaluate(() => window.__sockets[window.__sockets.length - 1].lastContext));
  await h.runClock(page, 12000, 500);
  await h.noticeIs(page, "Geen bevestiging ontvangen. De opdracht wordt niet herhaald.");
  assert.ok(await page.evaluate(() => document.getElementById("notice").classList.contains("error")));
  // The late reply arrives on the replaced socket.
  await page.evaluate((id) => {
    window.__sockets[0].deliver({ type: "reply", id, ok: true, value: { result: {}, state: null } });
  }, first[0].id);
  await h.runClock(page, 5000);
  assert.equal((await sent()).length, 1);
  assert.equal(await page.locator("#notice").textContent(), "Geen bevestiging ontvangen. De opdracht wordt niet herhaald.");
});

test("a session renewed in another tab voids this tab's next command and reconnects it", async (t) => {
  const context = await h.phone(t, env);
  // This tab hears of the other tab's session only when it sends: the storage event is held back.
  const page = await connectedPage(t, context, { init: () => {
    window.addEventListener("storage", (event) => { if (window.__holdStorage) event.stopImmediatePropagation(); }, true);
    window.__holdStorage = true;
  } });
  await h.runClock(page, 1000);
  const sockets = env.device.log.filter((e) => e.kind === "socket").length;
  const other = await context.newPage();
  t.after(() => other.close().catch(() => {}));
  await other.goto(env.device.origin + "/" + env.device.fragment(env.device.mint("Velko")));
  await h.until(async () => (await page.evaluate(() => localStorage.getItem("veltra-local-session"))) !==
    (await page.evaluate(() => window.VeltraWeb.bridge.sessionRevision)), "the other tab's session");
  const sends = env.device.frames("mix/send").length;
  // The page's own controls run into the changed session at their next request.
  await page.evaluate(() => window.VeltraWeb.bridge.request("mix/send", { channel: 17, patch: { delta_db: 1 }, member: "Velko" }, null)
    .catch((error) => { window.__refusal = error.message; }));
  assert.equal(await page.evaluate(() => window.__refusal), "Maak opnieuw verbinding. Deze opdracht is vervallen.");
  assert.equal(env.device.frames("mix/send").length, sends);
  await h.runClock(page, 2000);
  await h.until(() => page.evaluate(() => window.VeltraWeb.bridge.ready), "the new connection");
  assert.ok(env.device.log.filter((e) => e.kind === "socket").length > sockets);
  assert.equal(await page.evaluate(() => window.VeltraWeb.bridge.sessionRevision), await page.evaluate(() => localStorage.getItem("veltra-local-session")));
});

test("assistant stream frames out of order, oversized or malformed end the stream", async (t) => {
  const page = await connectedPage(t);
  await onFakeSocket(page, ["ruvo-1", "unknown-feature"]);
  assert.deepEqual(await page.evaluate(() => window.VeltraWeb.bridge.features), ["ruvo-1"]);
  const SEQUENCE = "Ruvo-antwoord onderbroken: onjuiste berichtvolgorde. Druk op OPNIEUW.";
  const cases = [
    ["n = 1, 2, 4", [[1, "start", {}], [2, "text", { text: "a" }], [4, "text", { text: "b" }]], SEQUENCE],
    ["n not whole", [[1, "start", {}], [1.5, "text", {}]], SEQUENCE],
    ["unknown event", [[1, "shout", {}]], SEQUENCE],
    ["data a list", [[1, "text", []]], SEQUENCE],
    ["over 256 KiB", [[1, "text", { text: "x".repeat(262144) }]], SEQUENCE],
    ["failed", [[1, "start", {}], [2, "failed", { error: "Ruvo is bezet." }]], "Ruvo is bezet."],
    ["result and end", [[1, "result", { answer: 42 }], [2, "end", {}]], null],
  ];
  for (const [name, frames, expected] of cases) {
    const outcome = await page.evaluate(async ({ frames }) => {
      const bridge = window.VeltraWeb.bridge;
      const socket = window.__sockets[window.__sockets.length - 1];
      const events = [];
      const done = bridge.ruvo("ruvo/status", {}, (event) => events.push(event.event)).then((value) => ({ value }), (error) => ({ error: error.message }));
      const request = socket.sent[socket.sent.length - 1];
      socket.deliver({ type: "reply", id: request.id, ok: true, value: { accepted: true, stream: request.id } });
      for (const [n, event, data] of frames) socket.deliver({ type: "ruvo", stream: request.id, n, event, data });
      // The stream ends on the frame itself; one still open after a few turns is reported open.
      let later = Promise.resolve();
      for (let i = 0; i < 10; i += 1) later = later.then(() => undefined);
      const result = await Promise.race([done, later.then(() => ({ error: "still open" }))]);
      // The assistant panel keeps its own status stream on the same connection.
      return Object.assign(result, { events, open: bridge.streams.has(request.id) ? 1 : 0, path: request.path, context: request.context });
    }, { frames });
    assert.equal(outcome.path, "ruvo/status", name);
    assert.equal(outcome.context, null, name);
    assert.equal(outcome.open, 0, name);
    if (expected) assert.equal(outcome.error, expected, name);
    else assert.deepEqual(outcome.value, { answer: 42 }, name);
  }
  // A path outside the assistant's list never reaches the socket.
  const refusal = await page.evaluate(() => window.VeltraWeb.bridge.ruvo("ruvo/native", {}, null).catch((error) => error.message));
  assert.equal(refusal, "Deze Ruvo-webfunctie is niet toegestaan.");
});

test("without the assistant feature the stand-in text answers and nothing is sent", async (t) => {
  const page = await connectedPage(t);
  const before = env.device.log.length;
  const refusal = await page.evaluate(() => window.VeltraWeb.bridge.ruvo("ruvo/status", {}, null).catch((error) => error.message));
  assert.equal(refusal, "Ruvo werkt nog niet via dit bandtoestel. Werk de app daar bij.");
  assert.equal(env.device.log.slice(before).filter((e) => e.kind === "request" && e.path.indexOf("ruvo/") === 0).length, 0);
});

test("a view for another member is refused and the stored view stays as it was", async (t) => {
  const page = await connectedPage(t);
  await h.runClock(page, 1000);
  const storedView = () => page.evaluate(async () => {
    const { Storage } = await import("/storage.js");
    const record = await new Storage().get("mix-view");
    return record ? { member: record.state.member, scope: record.scope, context: "browser_context" in record.state } : null;
  });
  await h.until(async () => (await storedView()) !== null, "the stored view");
  const before = await storedView();
  assert.equal(before.member, "Velko");
  assert.equal(before.context, false, "the stored view keeps no context");
  await onFakeSocket(page);
  await h.runClock(page, 1000);
  await answerReads(page, Object.assign({}, fixtureView, { member: "Zeft", device_owner: "Zeft" }));
  await h.noticeIs(page, "Onverwachte persoonlijke mix ontvangen.");
  assert.deepEqual(await storedView(), before);
  assert.equal(await page.locator("#memberTitle").textContent(), "Velko");
});

test("random frames on the socket end in a text, never in an uncaught error", async (t) => {
  const page = await connectedPage(t);
  await onFakeSocket(page, ["ruvo-1"]);
  const outcome = await page.evaluate(async () => {
    // A fixed seed: the same frames on every run.
    let seed = 42;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const pick = (list) => list[Math.floor(random() * list.length)];
    const bridge = window.VeltraWeb.bridge;
    const s = window.__status;
    const values = () => pick([null, true, 0, -1, 1.5, "", "x", [], {}, [1, "a"], { a: 1 }, bridge.epoch, "reply", "ruvo", s.id]);
    const types = ["reply", "ruvo", "changed", "error", "challenge", "ready", "other", 7, null];
    const fields = ["type", "id", "ok", "value", "error", "epoch", "stream", "n", "event", "data", "protocol", "bridge"];
    // A fresh session on a new fake socket after each failure.
    async function handshake() {
      const count = window.__sockets.length;
      bridge.retryAt = 0;
      const done = bridge.reconnect();
      for (let k = 0; k < 50 && window.__sockets.length === count; k += 1) await Promise.resolve();
      const socket = window.__sockets[window.__sockets.length - 1];
      const epoch = window.crypto.randomUUID();
      socket.deliver({ type: "challenge", protocol: "veltra-local-browser-1", bridge: s.id, epoch, root: s.root, namespace: s.namespace,
        service: "mix" });
      socket.deliver({ type: "ready", epoch, service: "mix", bridge: s.id, root: s.root, namespace: s.namespace, member: s.member,
        writable: s.writable, features: ["ruvo-1"], notifications: false });
      await done;
    }
    const texts = [];
    let sessions = 1;
    const failures = new Set();
    for (let i = 0; i < 400; i += 1) {
      if (!bridge.ready) {
        failures.add(bridge.error);
        await handshake();
        sessions += 1;
        if (!bridge.ready) return { stuck: bridge.error };
      }
      const socket = window.__sockets[window.__sockets.length - 1];
      texts.push(bridge.request("state", {}).catch((error) => error.message));
      texts.push(bridge.ruvo("ruvo/status", {}, null).catch((error) => error.message));
      const frame = { type: pick(types) };
      for (const field of fields) if (random() < 0.4) frame[field] = values();
      if (random() < 0.6) frame.epoch = bridge.epoch;
      if (random() < 0.5) {
        const last = socket.sent[socket.sent.length - 1 - Math.floor(random() * 2)];
        frame.id = last.id;
        frame.stream = last.id;
      }
      socket.deliver(random() < 0.03 ? "{not json" : frame);
    }
    const all = await Promise.all(texts.map((p) => Promise.race([p, Promise.resolve(undefined).then(() => "open")])));
    return { sessions, failures: Array.from(failures), texts: Array.from(new Set(all.filter((x) => typeof x === "string"))) };
  });
  assert.equal(outcome.stuck, undefined);
  // Many sessions ended, each with a text (the connection's own or the device's); requests and
  // streams all settled with a text, and the page reported no error.
  assert.ok(outcome.sessions > 20, JSON.stringify(outcome.sessions));
  for (const text of outcome.failures) assert.ok(typeof text === "string" && text.length > 0, JSON.stringify(text));
  assert.ok(outcome.failures.includes("Onverwacht lokaal brugbericht.") || outcome.failures.includes("De lokale brugidentiteit klopt niet."));
});

test("near 100,000 requests the connection moves to a new socket at a calm moment, and a request asked meanwhile goes on it", async (t) => {
  const page = await connectedPage(t);
  await onFakeSocket(page);
  await answerReads(page, fixtureView);
  await answerTouches(page);
  const burst = (count, inFlight) => page.evaluate(h.touches, { connection: "VeltraWeb.bridge", count, inFlight });
  assert.deepEqual(await burst(98000, 16), { answered: 98000, refused: {} });
  const sockets = (await socketLoads(page)).length;
  // Requests 40 ms apart, as the paced sends of a fader's drag: no calm moment, the socket stays.
  for (let i = 0; i < 20; i += 1) {
    assert.deepEqual(await burst(1, 1), { answered: 1, refused: {} });
    await page.clock.runFor(40);
    await answerReads(page, fixtureView);
  }
  assert.equal((await socketLoads(page)).length, sockets);
  assert.equal(await page.evaluate(() => window.VeltraWeb.bridge.ready), true);
  // The member holds channel 17's fader through the move, and taps channel 18's step, which the
  // band device refuses as busy after a tenth of a second of waiting for its turn: the step
  // waits in its pause when the socket goes quiet.
  await h.until(() => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), "controls on");
  const status = await page.locator("#bridgeStatus").textContent();
  await watchShown(page);
  await afterPolls(page);
  const finger = await pressFader(page, 3);
  await tapRefusedStep(page);
  const before = await sendsOf(page);
  assert.deepEqual(before.slice(-1).map(([at, , channel, patch]) => [at, channel, patch]), [[sockets - 1, 18, { delta_db: 1 }]]);
  // A quarter of a second without a request: the page gives up the socket and opens the next (the
  // screen's own reads, once a second, are answered as they come).
  for (let i = 0; i < 8 && (await socketLoads(page)).length === sockets; i += 1) {
    await h.runClock(page, 250, 250);
    await answerReads(page, fixtureView);
  }
  assert.equal((await socketLoads(page)).length, sockets + 1, "the next socket");
  const spent = (await socketLoads(page))[sockets - 1];
  assert.equal(spent[2], true, "the old socket closed");
  assert.ok(spent[0] <= 100000 && spent[1] === spent[0], JSON.stringify(spent));
  // Asked while the next socket is not ready yet: it waits and goes out on that socket.
  await page.evaluate(() => {
    window.__asked = window.VeltraWeb.bridge.request("activity/touch", {}).then((value) => value, (error) => error.message);
  });
  await h.settle(page);
  assert.deepEqual((await socketLoads(page)).slice(sockets - 1), [spent, [0, 0, false]]);
  await handshake(page);
  assert.deepEqual(await page.evaluate(() => window.__asked), { sleeping: false });
  const sent = await page.evaluate(() => window.__sockets[window.__sockets.length - 1].sent
    .filter((frame) => frame.path === "activity/touch").map((frame) => [frame.epoch === window.__epoch, frame.seq]));
  assert.equal(sent.length, 1);
  assert.equal(sent[0][0], true, "sent with the new socket's epoch");
  assert.ok(sent[0][1] <= 2, "among the new socket's first requests: " + sent[0][1]);
  await answerReads(page, fixtureView);
  await answerSends(page, fixtureView);
  await heldThroughTheMove(page, { finger, before, socket: sockets, status });
});

// After a move to the socket `socket`: the step refused as busy before it was asked again there,
// the fader held through it moves on there, and the page showed nothing of the move.
async function heldThroughTheMove(page, { finger, before, socket, status }) {
  const retried = (await sendsOf(page)).slice(before.length);
  assert.deepEqual(retried.map(([at, , channel, patch]) => [at, channel, patch]), [[socket, 18, { delta_db: 1 }]], "the step asked again");
  const level = (send) => send[3].level_db;
  const held = before.filter((send) => send[2] === 17);
  assert.ok(held.length >= 1 && held.every((send) => send[0] === socket - 1), JSON.stringify(held));
  await moveFader(page, finger, 3);
  await page.mouse.up();
  await h.runClock(page, 100, 100);
  await answerSends(page, fixtureView);
  const after = (await sendsOf(page)).slice(before.length + 1);
  assert.ok(after.length >= 1 && after.every((send) => send[0] === socket && send[2] === 17), JSON.stringify(after));
  assert.ok(level(after[0]) > level(held[held.length - 1]), "the drag goes on from where it was: " + JSON.stringify([held, after]));
  const shown = await shownSince(page);
  assert.deepEqual(shown.statuses, [], "no status change");
  assert.deepEqual(shown.disabled, [], "no control disabled");
  assert.ok(shown.bandReady.every((value) => value === "yes"), JSON.stringify(shown.bandReady));
  assert.deepEqual(shown.notices.filter((text) => text !== ""), [], "nothing on the notice line");
  assert.deepEqual(shown.bridge, [true, "", "Velko"]);
  assert.equal(shown.status, status);
}

test("a socket kept busy to its 100,000th request takes no more: later requests wait through an open stream for the next socket", async (t) => {
  const page = await connectedPage(t);
  await onFakeSocket(page, ["ruvo-1"]);
  await answerReads(page, fixtureView);
  await answerRuvo(page);
  await answerTouches(page);
  // The member holds channel 17's fader through all that follows and taps channel 18's step,
  // which the band device answers only once the socket has taken its last request.
  await h.until(() => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), "controls on");
  const status = await page.locator("#bridgeStatus").textContent();
  await afterPolls(page);
  await watchShown(page);
  const finger = await pressFader(page, 2);
  await page.evaluate(() => document.querySelector('#channelGrid [data-ch="18"] button[data-step="1"]').click());
  await h.settle(page);
  await answerSends(page, fixtureView, { skip: 18 });
  const left = await page.evaluate(() => 99990 - window.VeltraWeb.bridge.sequence);
  assert.deepEqual(await page.evaluate(h.touches, { connection: "VeltraWeb.bridge", count: left, inFlight: 16 }),
    { answered: left, refused: {} });
  // An assistant stream opens on the socket and stays open; then 30 requests are asked at once.
  await page.evaluate(() => {
    const bridge = window.VeltraWeb.bridge;
    const socket = window.__sockets[window.__sockets.length - 1];
    window.__stream = bridge.ruvo("ruvo/status", {}, null).then((value) => ({ value }), (error) => ({ error: error.message }));
    const request = socket.sent[socket.sent.length - 1];
    socket.deliver({ type: "reply", id: request.id, ok: true, value: { accepted: true, stream: request.id } });
    window.__streamId = request.id;
    window.__later = Promise.all(Array.from({ length: 30 }, () => bridge.request("activity/touch", {})
      .then((value) => JSON.stringify(value), (error) => error.message)));
  });
  await h.runClock(page, 2000);
  const sockets = (await socketLoads(page)).length;
  assert.deepEqual((await socketLoads(page))[sockets - 1], [100000, 100000, false], "the socket full, still open");
  assert.equal(await page.evaluate(() => window.VeltraWeb.bridge.ready), true);
  // The stream ends: the socket is quiet, the page moves on, and the waiting requests go out there.
  await page.evaluate(() => {
    const socket = window.__sockets[window.__sockets.length - 1];
    socket.deliver({ type: "ruvo", stream: window.__streamId, n: 1, event: "result", data: { answer: 42 } });
    socket.deliver({ type: "ruvo", stream: window.__streamId, n: 2, event: "end", data: {} });
  });
  assert.deepEqual(await page.evaluate(() => window.__stream), { value: { answer: 42 } });
  // The step is refused as busy: with nothing else under way the page moves on, and the step
  // waits in its pause meanwhile; an assistant request asked during the move waits too.
  await answerSends(page, fixtureView, { busy: 18 });
  const before = await sendsOf(page);
  await h.runClock(page, 100, 100);
  await h.until(async () => (await socketLoads(page)).length === sockets + 1, "the next socket");
  await page.evaluate(() => {
    window.__moveStream = window.VeltraWeb.bridge.ruvo("ruvo/status", {}, null)
      .then((value) => ({ value }), (error) => ({ error: error.message }));
  });
  await handshake(page);
  await answerReads(page, fixtureView);
  await answerRuvo(page);
  assert.deepEqual(await page.evaluate(() => window.__later), Array(30).fill("{\"sleeping\":false}"));
  assert.deepEqual(await page.evaluate(() => window.__moveStream), { value: ruvoStatus[0].data });
  const loads = await socketLoads(page);
  assert.deepEqual(loads[sockets - 1], [100000, 100000, true]);
  const moved = await page.evaluate(() => window.__sockets[window.__sockets.length - 1].sent
    .filter((frame) => frame.path === "activity/touch").length);
  assert.equal(moved, 21, "the requests past the 100,000th, on the next socket");
  await h.runClock(page, 250, 50);
  await answerSends(page, fixtureView);
  await heldThroughTheMove(page, { finger, before, socket: sockets, status });
});

test("a socket driven past its cap with requests in flight loses none of them", async (t) => {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), env.device.fragment(env.device.mint("Velko")), { clock: false });
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
  const from = env.device.log.length;
  await page.evaluate(() => {
    window.__statuses = [];
    const bridge = window.VeltraWeb.bridge;
    bridge.addEventListener("status", () => window.__statuses.push([bridge.ready, bridge.error]));
  });
  const outcome = await page.evaluate(h.touches, { connection: "VeltraWeb.bridge", count: 100100, inFlight: 16 });
  assert.deepEqual(outcome, { answered: 100100, refused: {} });
  assert.deepEqual(await page.evaluate(() => window.__statuses), [], "no status change");
  // Every socket of the band device took at most 100,000 requests; these went over two.
  const bySocket = new Map();
  for (const entry of env.device.log) {
    if (entry.kind === "request") bySocket.set(entry.epoch, (bySocket.get(entry.epoch) || 0) + 1);
  }
  for (const [epoch, count] of bySocket) assert.ok(count <= 100000, epoch + ": " + count + " requests");
  const touched = new Set(env.device.log.slice(from).filter((e) => e.kind === "request" && e.path === "activity/touch").map((e) => e.epoch));
  assert.equal(touched.size, 2);
  assert.deepEqual(await page.evaluate(() => [window.VeltraWeb.bridge.ready, window.VeltraWeb.bridge.error]), [true, ""]);
});

// The move's new socket as the app may answer it; each case starts on a socket one request short
// of the app's cap, so the move comes with the next answer.
test("a move tries a refused socket again within its deadline, and only a move that fails shows", async (t) => {
  const LOST = "Lokale verbinding onderbroken. Opdrachten worden niet herhaald.";
  const cases = [
    // The app still counts the old socket among its 16 and closes the new one without a frame.
    { name: "refused once", sockets: ["refused", "ready"], expected: { ready: true, error: "", statuses: [] } },
    { name: "refused for longer than 7 s", sockets: Array(40).fill("refused"),
      expected: { ready: false, error: LOST, asked: "De lokale brug is offline." } },
    { name: "silent", sockets: ["silent"],
      expected: { ready: false, error: "De lokale verbinding reageert niet. Houd Korvala op het bandtoestel open.",
        asked: "De lokale brug is offline." } },
    { name: "another member's", sockets: ["Zeft"],
      expected: { ready: false, error: "Lokale toegang is intussen gewijzigd.", asked: "De lokale brug is offline." } },
  ];
  for (const c of cases) {
    const page = await connectedPage(t);
    await onFakeSocket(page);
    await answerReads(page, fixtureView);
    await answerTouches(page);
    const first = (await socketLoads(page)).length;
    await page.evaluate(() => {
      const bridge = window.VeltraWeb.bridge;
      window.__statuses = [];
      bridge.addEventListener("status", () => window.__statuses.push([bridge.ready, bridge.error]));
      bridge.sequence = 99999;
      window.__last = bridge.request("activity/touch", {});
      window.__asked = window.__last.then(() => bridge.request("activity/touch", {}))
        .then((value) => JSON.stringify(value), (error) => error.message);
    });
    let opened = first;
    for (let tick = 0; tick < 200 && opened - first < c.sockets.length; tick += 1) {
      await page.clock.runFor(50);
      await answerReads(page, fixtureView);
      const now = (await socketLoads(page)).length;
      if (now === opened) continue;
      opened = now;
      const kind = c.sockets[opened - first - 1];
      if (kind === "refused") await page.evaluate(() => window.__sockets[window.__sockets.length - 1].close());
      else if (kind === "ready") await handshake(page);
      else if (kind !== "silent") {
        await page.evaluate((member) => {
          const s = window.__status;
          const socket = window.__sockets[window.__sockets.length - 1];
          const epoch = window.crypto.randomUUID();
          socket.deliver({ type: "challenge", protocol: "veltra-local-browser-1", bridge: s.id, epoch, root: s.root, namespace: s.namespace,
            service: "mix" });
          socket.deliver({ type: "ready", epoch, service: "mix", bridge: s.id, root: s.root, namespace: s.namespace, member,
            writable: s.writable, features: [], notifications: false });
        }, kind);
      }
    }
    await h.runClock(page, 8000, 250);
    const outcome = await page.evaluate(async () => {
      const bridge = window.VeltraWeb.bridge;
      return { ready: bridge.ready, error: bridge.error, statuses: window.__statuses, asked: await window.__asked };
    });
    assert.equal(outcome.ready, c.expected.ready, c.name);
    if (c.expected.ready) {
      assert.equal(outcome.error, c.expected.error, c.name);
      assert.deepEqual(outcome.statuses, c.expected.statuses, c.name);
      assert.equal(outcome.asked, "{\"sleeping\":false}", c.name);
      assert.equal((await socketLoads(page)).length, first + c.sockets.length, c.name);
    } else {
      // Shown as a lost connection when the move gives up (the screen then connects anew).
      assert.deepEqual(outcome.statuses[0], [false, c.expected.error], c.name);
      assert.equal(outcome.asked, c.expected.asked, c.name);
    }
    await page.close();
  }
});
