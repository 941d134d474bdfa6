"use strict";
// The fake band device of the page tests against the real program's local server: the same
// requests, made by a page of each origin, get the same statuses, texts and frame shapes; the
// fake's mix view holds only keys the real view has, with values of the same JSON type (or a value
// where the real one is null).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");
const { realSuite } = require("../harness/real-app");
const { BandDevice } = require("../harness/band-device");

const env = realSuite();
let fake = null;
before(async () => {
  await env.start();
  fake = await new BandDevice().start();
  // Neither band device reaches the online profile service from the test's namespace.
  fake.profileOffline = true;
});
after(async () => {
  if (fake) await fake.stop();
  await env.stop();
});

// Runs in a page of the origin under test: the requests of a phone, from a bad ticket to the
// logout, each answer reduced to what a page may rely on.
async function probe(goodTicket) {
  const post = async (path, body) => {
    const response = await fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body,
      credentials: "same-origin" });
    // The framework's own refusal of a body that is no JSON need not be JSON itself.
    const text = await response.text();
    try {
      return { status: response.status, body: JSON.parse(text) };
    } catch (error) {
      return { status: response.status, text };
    }
  };
  const status = async () => {
    const response = await fetch("/local/status", { credentials: "same-origin" });
    const body = await response.json();
    return { status: response.status, keys: Object.keys(body).sort(), ready: body.ready, authenticated: body.authenticated,
      protocol: body.protocol, service: body.service, member: body.member, writable: body.writable };
  };
  const out = {};
  out.notJson = await post("/local/session", "{");
  out.unsigned = await post("/local/session", JSON.stringify({ ticket: { payload: "e30", signature: "c2ln",
    certificate: "certificate", intermediate: "intermediate" } }));
  out.before = await status();
  out.admitted = await post("/local/session", JSON.stringify({ ticket: goodTicket }));
  out.admitted.body = { keys: Object.keys(out.admitted.body).sort(), ready: out.admitted.body.ready,
    authenticated: out.admitted.body.authenticated, member: out.admitted.body.member, writable: out.admitted.body.writable };
  out.session = await status();

  const socket = new WebSocket("ws://" + location.host + "/local/ws");
  const frames = [];
  let wake = null;
  socket.onmessage = (event) => { frames.push(JSON.parse(event.data)); if (wake) wake(); };
  // The next frame; none within 30 s fails the probe, naming what was awaited.
  const next = async (what) => {
    const deadline = Date.now() + 30000;
    while (frames.length === 0) {
      if (Date.now() > deadline) throw new Error("no frame for " + what);
      await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 500); });
    }
    return frames.shift();
  };
  await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = () => reject(new Error("no socket")); });
  const challenge = await next("the challenge");
  out.challenge = { keys: Object.keys(challenge).sort(), type: challenge.type, protocol: challenge.protocol, service: challenge.service };
  socket.send(JSON.stringify({ type: "auth-local" }));
  const ready = await next("auth-local");
  out.ready = { keys: Object.keys(ready).sort(), type: ready.type, member: ready.member, writable: ready.writable,
    service: ready.service, epochIsChallenge: ready.epoch === challenge.epoch };
  let seq = 0;
  // One request and its reply; the band device's lock held by other work is asked again, as the
  // page's next read would.
  const ask = async (path, body, context) => {
    for (let attempt = 1; ; attempt += 1) {
      seq += 1;
      const id = crypto.randomUUID();
      socket.send(JSON.stringify({ id, path, body, context: context === undefined ? null : context, epoch: ready.epoch, seq }));
      const reply = await next(path + " " + JSON.stringify(body));
      if (reply.error === "Korvala tijdelijk bezet" && attempt < 50) {
        await new Promise((resolve) => setTimeout(resolve, 200));
        continue;
      }
      return { keys: Object.keys(reply).sort(), type: reply.type, sameId: reply.id === id, ok: reply.ok, error: reply.error,
        value: reply.value };
    }
  };
  const state = await ask("state", {});
  if (!state.ok) throw new Error("no view: " + state.error);
  out.view = state.value;
  out.state = { keys: state.keys, type: state.type, sameId: state.sameId, ok: state.ok };
  const send = (patch, member, context) => ask("mix/send", { channel: 17, patch, member }, context);
  const refusals = {
    noContext: await send({ level_db: -12 }, "Velko"),
    badContext: await send({ level_db: -12 }, "Velko", "x.y"),
    otherMember: await send({ level_db: -12 }, "Zeft", state.value.browser_context),
    // The view's own context, stamped 6 s earlier: lapsed before its MAC is looked at.
    lapsed: await send({ level_db: -12 }, "Velko", state.value.browser_context.replace(/^[0-9]+/, (ms) => String(Number(ms) - 6000))),
    otherView: await ask("state", { member: "Zeft" }),
    notOffered: await ask("scene/list", { member: "Velko" }),
  };
  for (const key of Object.keys(refusals)) delete refusals[key].value;
  out.refusals = refusals;
  const sent = await send({ level_db: -12 }, "Velko", state.value.browser_context);
  // The band device's view holds the level the mixer read back, near the half dB sent.
  out.sent = { ok: sent.ok, keys: Object.keys(sent.value || {}).sort(),
    level: sent.value && Math.round(sent.value.state.mix.sends["17"].level_db * 100) / 100 };
  // The panels' requests: the recorder and the status lights, the own start mixes, a listen-along
  // switch planned, and a start-mix change on a fresh view (which the start-mix service refuses).
  const keysOf = (value) => (value && typeof value === "object" ? Object.keys(value).sort() : value);
  const panel = async (path, body, context) => {
    const reply = await ask(path, body, context);
    return { ok: reply.ok, error: reply.error, keys: keysOf(reply.value),
      parts: path === "status/lights" && reply.value ? { internet: keysOf(reply.value.internet), usb: keysOf(reply.value.usb) }
        : undefined };
  };
  out.panels = {
    recorder: await panel("recorder/state", {}),
    lights: await panel("status/lights", {}),
    startmix: await panel("startmix/state", { member: "Velko" }),
    prepare: await panel("iem/prepare", { target: "Zeft" }),
  };
  const fresh = await ask("state", {});
  out.panels.undo = await panel("startmix/undo", { confirm: true, member: "Velko" }, fresh.value.browser_context);
  socket.close();

  // The member-profile routes: the band device answers from its copy of the online profile,
  // which neither side can reach here.
  const profile = async (method, body, headers) => {
    const response = await fetch("/local/member-profile", { method, body, credentials: "same-origin", cache: "no-store",
      headers: Object.assign({ "content-type": "application/json" }, headers || {}) });
    const text = await response.text();
    try {
      return { status: response.status, body: JSON.parse(text) };
    } catch (error) {
      return { status: response.status, text };
    }
  };
  out.profile = {
    read: await profile("GET"),
    write: await profile("PUT", JSON.stringify({ protocol: "veltra-member-profile-1", data: {} }), { "if-match": "\"0\"" }),
    notJson: await profile("PUT", "{", { "if-match": "\"0\"" }),
    lanNotJson: await post("/local/member-profile/lan", "{"),
  };

  out.logout = await post("/local/logout", "{}");
  out.profileAfter = { read: await profile("GET"), lan: await post("/local/member-profile/lan", JSON.stringify({ snapshot: null })) };
  out.after = await status();
  const missing = await fetch("/no-such-file.js");
  out.missing = { status: missing.status, body: await missing.json() };
  return out;
}

// The JSON type of a value, arrays and null told apart.
const kind = (value) => (value === null ? "null" : Array.isArray(value) ? "array" : typeof value);

async function run(t, origin, ticket) {
  const context = await h.phone(t, env);
  const page = await context.newPage();
  await page.goto(origin + "/no-such-page");
  return page.evaluate(probe, ticket);
}

test("the fake band device answers a phone's requests as the real local server does", async (t) => {
  const real = await run(t, env.device.origin, env.device.ticket("Velko"));
  const faked = await run(t, fake.origin, fake.mint("Velko"));
  // The views differ in their values; the fake's keys are the real one's, of the same types.
  const realView = real.view;
  const fakeView = faked.view;
  delete real.view;
  delete faked.view;
  // A field the real view leaves null (no saved profile slots, say) may hold a value in the fake's.
  const fits = (key) => key in realView && (kind(fakeView[key]) === kind(realView[key]) || realView[key] === null);
  const mismatched = Object.keys(fakeView).filter((key) => !fits(key))
    .map((key) => key + ": fake " + kind(fakeView[key]) + ", real " + (key in realView ? kind(realView[key]) : "none"));
  assert.deepEqual(mismatched, [], "view keys");
  // Without the online profile service the real device here also lacks Tavendro's online
  // settings and says so; the fake answers as a device that has them but no internet. Both are
  // refusals of the same status and shape.
  for (const answers of [real.profile, faked.profile]) {
    for (const key of ["read", "write"]) answers[key] = { status: answers[key].status, keys: Object.keys(answers[key].body).sort() };
  }
  assert.deepEqual(faked, real);
});
