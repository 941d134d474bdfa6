"use strict";
// The assistant panel of the band web app against a band device whose relay offers "ruvo-1":
// a question streams its answer in, a stream out of order stops with OPNIEUW, only the read
// tools run and nothing changes, gone conversations are replaced, a dropped connection ends
// the wait, and the panel fits phones 390 and 340 px wide.
const { test, before, after, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());
afterEach(() => {
  const device = env.device;
  device.features = [];
  device.ruvoScript = null;
  device.ruvoGone = false;
  device.ruvoTurns = [];
  device.inspected = [];
  device.releaseRuvo();
});

const KEY = "ruvo.mix.web.conversation.v1";
const folder = process.env.KORVALA_SCREENSHOTS || path.join(os.tmpdir(), "korvala-webapp-screens");

// A phone of `size` with the panel open (the device offers the assistant).
async function openPanel(t, size, options) {
  const device = env.device;
  device.features = ["ruvo-1"];
  device.mark = device.log.length;
  const context = await h.phone(t, env, size);
  const { page } = await h.openWebApp(t, env, context, device.fragment(device.mint("Velko")),
    Object.assign({ clock: false }, options || {}));
  await h.until(() => page.locator("#ruvoOpen").isVisible(), "the open button", 20000);
  await page.locator("#ruvoOpen").click();
  await h.until(() => page.locator("#ruvoDialog").isVisible(), "the panel");
  return { page, device };
}

// The assistant requests of this test (the device lives for the whole file).
const ruvoFrames = (device) => device.log.slice(device.mark)
  .filter((entry) => entry.kind === "request" && entry.path.indexOf("ruvo/") === 0);
// Their paths, without the status checks the panel repeats whenever its availability is asked.
const paths = (device) => ruvoFrames(device).map((frame) => frame.path).filter((kind) => kind !== "ruvo/status");
const stored = (page) => page.evaluate((key) => window.localStorage.getItem(key), KEY);
const lines = (page) => page.locator("#ruvoLog .ruvo-line span").allTextContents();

async function ask(page, question) {
  await h.until(() => page.locator("#ruvoInput").isEnabled(), "the input");
  await page.locator("#ruvoInput").fill(question);
  await page.locator("#ruvoSend").click();
}

test("a question streams its answer in while the panel holds the connection", async (t) => {
  const { page, device } = await openPanel(t);
  await h.until(async () => (await stored(page)) !== null, "a new conversation");
  assert.equal(ruvoFrames(device)[0].path, "ruvo/status");
  assert.deepEqual(paths(device), ["ruvo/open"]);
  assert.equal(await stored(page), device.ruvoConversation);
  // The memory view is not offered on the web.
  assert.equal(await page.locator("#ruvoMemory").count(), 0);

  device.ruvoScript = (kind) => (kind !== "ruvo/turn" ? null : [
    { event: "start", data: { role: "member" } }, { event: "text", data: { delta: "Je zang " } },
    { event: "text", data: { delta: "staat op −20 dB." } }, { hold: true },
    { event: "done", data: { role: "member", text: "Je **zang** staat op −20 dB." } }, { event: "end", data: {} }]);
  await ask(page, "Hoe staat mijn zang?");
  await h.until(async () => (await page.locator("#ruvoLog .ruvo-assistant .ruvo-body").allTextContents())
    .indexOf("Je zang staat op −20 dB.") >= 0, "the streamed text");
  assert.deepEqual(await page.evaluate(() => ({
    busy: window.VeltraWeb.bridge.ruvoBusy, input: document.getElementById("ruvoInput").disabled,
  })), { busy: true, input: true });
  device.releaseRuvo();
  await h.until(() => page.locator("#ruvoLog .ruvo-assistant strong").count(), "the rendered answer");
  assert.equal(await page.locator("#ruvoLog .ruvo-assistant .ruvo-body").last().textContent(), "Je zang staat op −20 dB.");
  await h.until(async () => (await page.locator("#ruvoState").textContent()) === "Klaar", "the ready state");
  assert.equal(await page.evaluate(() => window.VeltraWeb.bridge.ruvoBusy), false);

  // The turn carries the question and the page's context without an app name, in the body only.
  const turn = ruvoFrames(device).find((frame) => frame.path === "ruvo/turn");
  assert.equal(turn.context, null);
  assert.equal(turn.body.message, "Hoe staat mijn zang?");
  assert.deepEqual(Object.keys(turn.body.context).sort(), ["local_time", "screen", "version"]);
  assert.equal(turn.body.context.version, "0.8.50");
  assert.equal(turn.body.context.screen, "persoonlijke mix");
});

test("stream frames numbered 1, 2, 4 stop the answer with OPNIEUW and nothing is sent again", async (t) => {
  const { page, device } = await openPanel(t);
  await h.until(async () => (await stored(page)) !== null, "a new conversation");
  device.ruvoScript = (kind) => (kind !== "ruvo/turn" ? null : [
    { event: "start", data: { role: "member" }, n: 1 }, { event: "text", data: { delta: "Eerste " }, n: 2 },
    { event: "text", data: { delta: "derde" }, n: 4 }, { event: "done", data: { role: "member", text: "x" }, n: 5 },
    { event: "end", data: {}, n: 6 }]);
  await ask(page, "Wat hoor ik?");
  const text = "Ruvo-antwoord onderbroken: onjuiste berichtvolgorde. Druk op OPNIEUW.";
  await h.until(async () => (await lines(page)).indexOf(text) >= 0, "the order fault");
  assert.equal(await page.locator("#ruvoLog .ruvo-line button", { hasText: "OPNIEUW" }).count(), 1);
  assert.equal(await page.locator("#ruvoLog .ruvo-assistant").count(), 0, "no half answer stays");
  assert.equal(await page.locator("#ruvoState").textContent(), "Onderbroken");
  assert.equal(await page.evaluate(() => window.VeltraWeb.bridge.ruvoBusy), false);
  assert.equal(paths(device).filter((kind) => kind === "ruvo/turn").length, 1);
});

test("only the read tools run: nothing changes, routing is refused unsent, a diagnosis is the web report", async (t) => {
  const { page, device } = await openPanel(t);
  await h.until(async () => (await stored(page)) !== null, "a new conversation");
  const calls = [
    { id: "t1", name: "read_my_mix", input: {}, kind: "read", executor: "client" },
    { id: "t2", name: "read_mixer", input: { section: "routing", channel: 0 }, kind: "read", executor: "client" },
    { id: "t3", name: "read_mixer", input: { section: "channel", channel: 5 }, kind: "read", executor: "client" },
    { id: "t4", name: "propose_my_mix_change", input: { kind: "send_level", channel: 17, value: -10, reason: "Zang harder" },
      kind: "confirm", executor: "client" },
    { id: "t5", name: "setlist_navigation", input: { action: "next", id: "", reason: "Volgende" }, kind: "confirm",
      executor: "client" },
    { id: "t6", name: "app_status", input: { detail: "status", device: "" }, kind: "read", executor: "client" },
    { id: "t7", name: "app_status", input: { detail: "diagnose", device: "" }, kind: "read", executor: "client" },
    { id: "t8", name: "app_status", input: { detail: "diagnose", device: "Zaal-Mac" }, kind: "read", executor: "client" },
  ];
  let round = 0;
  device.ruvoScript = (kind) => {
    if (kind !== "ruvo/turn") return null;
    round += 1;
    if (round > 1) return [{ event: "done", data: { role: "member", text: "Klaar met lezen." } }, { event: "end", data: {} }];
    return [{ event: "done", data: { role: "member", state: "tools", tool_calls: calls } }, { event: "end", data: {} }];
  };
  await ask(page, "Lees mijn mix en zet mijn zang harder.");
  await h.until(() => device.ruvoTurns.length === 2, "the tool results");
  await h.until(async () => (await page.locator("#ruvoState").textContent()) === "Klaar", "the ready state");
  assert.equal(await page.locator("#ruvoCards .ruvo-card").count(), 0, "no confirmation card");

  // Only the two reads reached the device; nothing that writes was sent.
  assert.deepEqual(device.inspected, [{ section: "mix", channel: 0 }, { section: "channel", channel: 5 }]);
  const written = device.log.slice(device.mark).filter((frame) => frame.kind === "request" && frame.path !== "state" && frame.path !== "inspect/read" &&
    frame.path !== "activity/touch" && frame.path !== "recorder/state" && frame.path !== "status/lights" &&
    frame.path.indexOf("ruvo/") !== 0);
  assert.deepEqual(written.map((frame) => frame.path), []);

  const results = {};
  for (const entry of device.ruvoTurns[1].tool_results) results[entry.tool_use_id] = entry;
  assert.deepEqual(Object.keys(results).sort(), ["t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"]);
  assert.equal(JSON.parse(results.t1.content).section, "mix");
  assert.equal(results.t1.is_error, undefined);
  assert.deepEqual(results.t2, { tool_use_id: "t2", content: "Globale routing is niet beschikbaar via de webkoppeling.",
    is_error: true });
  for (const id of ["t4", "t5"]) {
    assert.equal(results[id].is_error, true, id);
    assert.equal(results[id].content, "Ruvo leest alleen; gebruik voor wijzigingen de mixerbediening.", id);
  }
  assert.deepEqual(JSON.parse(results.t6.content), { app: "Korvala", source: "app_cache", current: false,
    connected_according_to_app: true, member: "Velko", viewing: "Velko", iem_listening: false, read_only_assistant: true,
    web: true });
  const report = JSON.parse(results.t7.content);
  assert.equal(report.protocol, "veltra-diagnose-1");
  assert.equal(report.member, "");
  assert.ok(Number.isInteger(report.generated_at) && Math.abs(report.generated_at - Date.now() / 1000) < 3600);
  assert.deepEqual(Object.assign({}, report.apps[0], { logs: null }), { app: "korvala", version: "0.8.50", platform: "web",
    available: true, network: {}, mixer: { connected: true }, recorder: {}, ruvo: { status: "Verbonden met de band" },
    logs: null });
  assert.deepEqual(results.t8, { tool_use_id: "t8", content: "Een webdiagnose gaat alleen over deze webapp.", is_error: true });
});

test("the web report keeps at most 30 error texts, filtered and cut to 300 characters", async (t) => {
  const { page } = await openPanel(t);
  const report = await page.evaluate(() => {
    const support = window.VeltraSupport;
    for (let i = 0; i < 32; i += 1) support.remember("Fout " + i);
    support.remember("Inloggen mislukt: wachtwoord=geheim123 bij http://korvala.local/x of 192.168.50.2 voor " +
      "a3c1e0f2-5b6d-4c7e-8f90-1a2b3c4d5e6f met token eyJhbGciOiJIUzI1NiJ9abcdefghij en code 483920");
    support.remember("x".repeat(10) + " " + "lang ".repeat(100));
    return support.webReport({ app: "Tavendro-web" });
  });
  const logs = report.apps[0].logs;
  assert.equal(logs.length, 30);
  assert.equal(logs[0], "Fout 4");
  assert.equal(logs[28], "Inloggen mislukt: [weggefilterd] bij [weggefilterd] of [weggefilterd] voor [weggefilterd] met token [weggefilterd] " +
    "en code [weggefilterd]");
  assert.equal(Array.from(logs[29]).length, 300);
  assert.equal(report.apps[0].app, "tavendro");
  assert.deepEqual(report.apps[0].mixer, {});
});

test("a stored conversation the device reports gone is replaced; NIEUW GESPREK forgets it on the device first", async (t) => {
  const old = "4a8c2f10-7d3e-4b5a-9c6f-0e1d2c3b4a59";
  const device = env.device;
  device.ruvoGone = true;
  const { page } = await openPanel(t, h.PHONE, { init: (entry) => window.localStorage.setItem(entry[0], entry[1]), initArg: [KEY, old] });
  await h.until(async () => { const id = await stored(page); return id !== null && id !== old; }, "the new conversation");
  assert.deepEqual(paths(device), ["ruvo/view", "ruvo/open"]);
  assert.equal(await stored(page), device.ruvoConversation);
  const first = device.ruvoConversation;

  // A refused forget keeps the conversation and shows why.
  device.ruvoScript = (kind) => (kind !== "ruvo/forget" ? null : [
    { event: "error", data: { error: "Ruvo is even bezet. Probeer het zo opnieuw.", retry: true } }, { event: "end", data: {} }]);
  await page.locator("#ruvoNew").click();
  await h.until(async () => (await lines(page)).indexOf("Ruvo is even bezet. Probeer het zo opnieuw.") >= 0, "the refusal");
  assert.equal(await stored(page), first);
  device.ruvoScript = null;
  await page.locator("#ruvoNew").click();
  await h.until(async () => (await lines(page)).indexOf("Nieuw gesprek. Ruvo is er klaar voor.") >= 0, "the fresh start");
  assert.equal(await stored(page), null);
  assert.equal(device.ruvoConversation, null);
  assert.deepEqual(paths(device).slice(2), ["ruvo/forget", "ruvo/forget"]);
});

test("a conversation of another band device is dropped and the panel starts over", async (t) => {
  const other = "7d2c9a41-3e5b-4f60-8a1c-2b3d4e5f6a70";
  const old = "4a8c2f10-7d3e-4b5a-9c6f-0e1d2c3b4a59";
  const { page, device } = await openPanel(t, h.PHONE, {
    init: (entries) => entries.forEach((entry) => window.localStorage.setItem(entry[0], entry[1])),
    initArg: [["ruvo.mix.web.identity.v1", other], [KEY, old]],
  });
  await h.until(async () => (await lines(page)).indexOf("Nieuw gesprek via Korvala.") >= 0, "the fresh start");
  await h.until(async () => { const id = await stored(page); return id !== null && id !== old; }, "a new conversation");
  assert.equal(await page.evaluate(() => window.localStorage.getItem("ruvo.mix.web.identity.v1")), device.id);
  assert.deepEqual(paths(device), ["ruvo/open"], "the other device's conversation is not asked for");
});

test("a connection lost during a wait ends it without repeating anything", async (t) => {
  const { page, device } = await openPanel(t);
  await h.until(async () => (await stored(page)) !== null, "a new conversation");
  device.ruvoScript = (kind) => (kind !== "ruvo/turn" ? null : [{ event: "start", data: { role: "member" } }, { hold: true },
    { event: "done", data: { role: "member", text: "te laat" } }, { event: "end", data: {} }]);
  await ask(page, "Ben je er nog?");
  await h.until(() => page.evaluate(() => window.VeltraWeb.bridge.ruvoBusy), "the wait");
  device.ruvoHeld = null;
  device.dropSockets();
  const text = "Brugverbinding onderbroken. Druk op OPNIEUW; niets wordt herhaald.";
  await h.until(async () => (await lines(page)).indexOf(text) >= 0, "the interruption");
  assert.equal(await page.evaluate(() => window.VeltraWeb.bridge.ruvoBusy), false);
  assert.equal(paths(device).filter((kind) => kind === "ruvo/turn").length, 1);
});

// What sticks out of the viewport's width or is clipped inside `selector`, as texts.
function overflow(page, selector) {
  return page.evaluate((selector) => {
    const width = window.innerWidth;
    const found = [];
    for (const el of document.querySelectorAll(selector)) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      const name = el.id || el.className || el.tagName;
      if (box.left < -0.5 || box.right > width + 0.5) found.push(name + " " + Math.round(box.left) + ".." + Math.round(box.right));
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === "hidden") found.push(name + " clipped");
    }
    return found;
  }, selector);
}

for (const size of [h.PHONE, h.NARROW]) {
  test("at " + size.width + " px the panel with an answer fits and stays readable", async (t) => {
    const { page } = await openPanel(t, size);
    await ask(page, "Hoe staat mijn mix?");
    await h.until(async () => (await page.locator("#ruvoState").textContent()) === "Klaar" &&
      (await page.locator("#ruvoLog .ruvo-assistant").count()) === 1, "the answer");
    assert.deepEqual(await overflow(page, "#ruvoDialog, #ruvoDialog *"), []);
    const hint = await page.evaluate(() => {
      const box = document.getElementById("ruvoInput");
      box.value = box.placeholder;
      const fits = box.scrollHeight <= box.clientHeight + 1;
      box.value = "";
      return fits;
    });
    assert.ok(hint, "the whole hint shows in the question box");
    const sizes = await page.evaluate(() => ["ruvoInput", "ruvoSend", "ruvoNew", "ruvoClose"].map((id) => {
      const el = document.getElementById(id);
      const box = el.getBoundingClientRect();
      return { id, font: parseFloat(getComputedStyle(el).fontSize), height: box.height };
    }));
    for (const item of sizes) assert.ok(item.font >= 11 && item.height >= 28, JSON.stringify(item));
    fs.mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: path.join(folder, "ruvo-panel-" + size.width + ".png") });
    // The open button sits in the top bar beside the other buttons, all on screen.
    await page.locator("#ruvoClose").click();
    assert.deepEqual(await overflow(page, ".topbar, .topbar > *"), []);
    await page.screenshot({ path: path.join(folder, "ruvo-topbar-" + size.width + ".png"), clip: { x: 0, y: 0, width: size.width, height: 120 } });
  });
}
