"use strict";
// The start-up screen: the search and its timing, the list of found mixers, the connect with
// the full check, long failures in the details, cancel (also during a connect) and log-out.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, chosenLine, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const SUMMARY = "De mixercontrole is niet geslaagd. Bekijk de details, probeer opnieuw of open offline.";
const searchCalls = (fake) => fake.names().filter((name) => name.startsWith("network/") || name.startsWith("live/"));
const options = (page) => page.$$eval("#startupMixer option", (list) => list.map((o) => [o.value, o.textContent]));
const mixer = (host, extra = {}) => ({ host, port: 10023, name: "", model: "X32", model_name: "X32", label: "",
  firmware: "4.06", ...extra });
const status = (mixers, extra = {}) => ({ started: true, searching: false, completed: true, mixers, managers: [],
  error: "", ...extra });

// Opens the page and waits until the start-up screen has asked for a rescan.
async function openStartup(t, fake) {
  const opened = await openPage(t, env, { fake });
  await until(() => fake.apiCalls("network/rescan").length === 1, "the rescan");
  await until(async () => (await screens(opened.page)).includes("startupScreen"), "the start-up screen");
  return opened;
}

test("the search starts, rescans, reads 250 ms later and then every 750 ms; one mixer is chosen by itself", async (t) => {
  const fake = new FakeShell();
  const { page } = await openStartup(t, fake);
  assert.deepEqual(searchCalls(fake), ["network/start", "network/rescan"]);
  assert.deepEqual(await options(page), [["", "Geen mixer gevonden"]]);
  assert.equal(await page.locator("#startupStatus").textContent(), "Zoekt op dit netwerk…");
  assert.equal(await page.locator("#startupConnect").isDisabled(), true);

  await page.clock.runFor(249);
  await settle(page);
  assert.equal(fake.apiCalls("network/status").length, 0);
  await page.clock.runFor(1);
  await until(() => fake.apiCalls("network/status").length === 1, "the first status read");
  await until(async () => (await page.locator("#startupMixer").inputValue()) === "192.168.50.2", "the choice");
  assert.deepEqual(await options(page), [["", "Kies je mixer"],
    ["192.168.50.2", "X32 · X32-Stage · 192.168.50.2 · firmware 4.06"]]);
  assert.equal(await page.locator("#startupStatus").textContent(), "Kies de mixer en verbind.");
  assert.equal(await page.locator("#startupConnect").isEnabled(), true);

  await page.clock.runFor(749);
  await settle(page);
  assert.equal(fake.apiCalls("network/status").length, 1);
  await page.clock.runFor(1);
  await until(() => fake.apiCalls("network/status").length === 2, "the second status read");
  await page.clock.runFor(750);
  await until(() => fake.apiCalls("network/status").length === 3, "the third status read");
  assert.deepEqual(searchCalls(fake), ["network/start", "network/rescan", "network/status", "network/status",
    "network/status"]);
});

test("labels, a kept choice, a search still running and an answer with bad entries", async (t) => {
  const fake = new FakeShell();
  const two = [mixer("192.168.50.2", { label: "<b>Zaal</b>" }), mixer("192.168.50.3", { model_name: "", model: "X32C",
    firmware: "" })];
  let answer = status(two, { searching: true });
  fake.onApi("network/status", () => answer);
  const { page } = await openStartup(t, fake);
  await page.clock.runFor(250);
  await until(async () => (await options(page)).length === 3, "the two mixers");
  // Markup from the network stays text; without a label the model, host and known firmware.
  assert.deepEqual(await options(page), [["", "Kies je mixer"], ["192.168.50.2", "<b>Zaal</b>"],
    ["192.168.50.3", "X32C · 192.168.50.3"]]);
  assert.equal(await page.locator("#startupMixer").inputValue(), "");
  assert.equal(await page.locator("#startupStatus").textContent(), "Zoekt op dit netwerk…");
  assert.equal(await page.locator("#startupConnect").isDisabled(), true);
  await page.locator("#startupMixer").selectOption("192.168.50.3");
  assert.equal(await page.locator("#startupConnect").isEnabled(), true);

  // The same list again leaves the select alone (the very same option elements).
  await page.evaluate(() => { document.querySelector("#startupMixer option[value='192.168.50.3']").dataset.seen = "1"; });
  answer = status(two);
  const reads = fake.apiCalls("network/status").length;
  await page.clock.runFor(750);
  await until(() => fake.apiCalls("network/status").length === reads + 1, "the next read");
  await until(async () => (await page.locator("#startupStatus").textContent()) === "Kies de mixer en verbind.", "the text");
  assert.equal(await page.locator("#startupMixer option[value='192.168.50.3']").getAttribute("data-seen"), "1");
  assert.equal(await page.locator("#startupMixer").inputValue(), "192.168.50.3");

  // Entries without an address are left out; a list that is no list counts as empty.
  answer = { started: true, completed: true, mixers: [{ label: "zonder" }, null, "192.168.50.9", mixer("192.168.50.3")] };
  await page.clock.runFor(750);
  await until(async () => (await options(page)).length === 2, "the cleaned list");
  assert.equal(await page.locator("#startupMixer").inputValue(), "192.168.50.3");
  answer = { started: true, completed: true, mixers: "alles" };
  await page.clock.runFor(750);
  await until(async () => (await options(page)).length === 1, "the empty list");
  assert.equal(await page.locator("#startupStatus").textContent(),
    "Geen mixer gevonden. Controleer de wifi en of de mixer aanstaat. Probeer opnieuw of annuleer om offline te openen.");
  // The app's own search error is shown as it is.
  answer = status([], { error: "Zoeken mislukt" });
  await page.clock.runFor(750);
  await until(async () => (await page.locator("#startupStatus").textContent()) === "Zoeken mislukt", "the error");
});

test("VERBIND EN CONTROLEER sends live/startup with the host and confirm, then opens the surface live", async (t) => {
  const fake = new FakeShell();
  let connected = false;
  fake.onApi("live/startup", () => { connected = true; return { connected: true, info: {} }; });
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, connected }));
  const { page } = await openStartup(t, fake);
  await page.clock.runFor(250);
  await until(async () => (await page.locator("#startupConnect").isEnabled()), "a chosen mixer");
  await page.locator("#startupConnect").click();
  await until(async () => (await screens(page)).includes("app"), "the mix surface");
  assert.deepEqual(fake.apiCalls("live/startup").map((c) => c.args.body), [{ host: "192.168.50.2", confirm: true }]);
  assert.equal(await page.locator("#connectionPill span").textContent(), "X32 LIVE");
  // Online, the connection panel starts the search of its own.
  await until(() => fake.apiCalls("network/start").length === 2, "the panel's search");
  assert.deepEqual(await screens(page), ["app"]);
});

test("a connect failure of 200 characters shows the summary with the full text in the details", async (t) => {
  const fake = new FakeShell();
  const text = "Scène onjuist: " + "x".repeat(185);
  assert.equal(text.length, 200);
  fake.onApi("live/startup", () => { throw text; });
  const { page } = await openStartup(t, fake);
  await page.clock.runFor(250);
  await until(async () => (await page.locator("#startupConnect").isEnabled()), "a chosen mixer");
  await page.locator("#startupConnect").click();
  await until(async () => (await page.locator("#startupStatus").textContent()) === SUMMARY, "the summary");
  assert.equal(await page.locator("#startupDiagnostics").isVisible(), true);
  assert.equal(await page.locator("#startupDiagnostics").getAttribute("open"), null);
  assert.equal(await page.locator("#startupErrorDetail").textContent(), "Verbinding niet gelukt: " + text);
  assert.equal(await page.locator("#startupConnect").isEnabled(), true);
  assert.deepEqual(await screens(page), ["startupScreen"]);
  // The failure stays above later status reads until the next search; a retry clears it.
  const reads = fake.apiCalls("network/status").length;
  await page.clock.runFor(750);
  await until(() => fake.apiCalls("network/status").length === reads + 1, "the next read");
  assert.equal(await page.locator("#startupStatus").textContent(), SUMMARY);
  await page.locator("#startupRetry").click();
  await until(() => fake.apiCalls("network/rescan").length === 2, "the second rescan");
  assert.equal(await page.locator("#startupStatus").textContent(), "Zoekt op dit netwerk…");
  assert.equal(await page.locator("#startupDiagnostics").isVisible(), false);
});

test("a connect the view does not confirm is a failure", async (t) => {
  const fake = new FakeShell();
  fake.onApi("live/startup", () => ({ connected: true, info: {} }));
  const { page } = await openStartup(t, fake);
  await page.clock.runFor(250);
  await until(async () => (await page.locator("#startupConnect").isEnabled()), "a chosen mixer");
  await page.locator("#startupConnect").click();
  await until(async () => (await page.locator("#startupStatus").textContent()).startsWith("Verbinding"), "the failure");
  assert.equal(await page.locator("#startupStatus").textContent(),
    "Verbinding niet gelukt: De mixerverbinding is niet bevestigd.");
  assert.deepEqual(await screens(page), ["startupScreen"]);
});

test("cancel during a connect waits for it, disconnects, stops the search and opens offline", async (t) => {
  const fake = new FakeShell();
  let connected = false;
  fake.onApi("live/startup", () => { connected = true; return { connected: true, info: {} }; });
  fake.onApi("live/disconnect", () => { connected = false; return { connected: false }; });
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, connected }));
  const { page } = await openStartup(t, fake);
  await page.clock.runFor(250);
  await until(async () => (await page.locator("#startupConnect").isEnabled()), "a chosen mixer");
  const held = fake.hold("app_api", "live/startup");
  await page.locator("#startupConnect").click();
  const connect = await held;
  assert.equal(await page.locator("#startupStatus").textContent(), "Mixer, scène en actuele mix worden gecontroleerd…");
  assert.equal(await page.locator("#startupMixer").isDisabled(), true);
  assert.equal(await page.locator("#startupRetry").isDisabled(), true);
  await page.locator("#startupCancel").click();
  assert.equal(await page.locator("#startupStatus").textContent(), "Offline openen…");
  assert.equal(await page.locator("#startupCancel").isDisabled(), true);
  await page.clock.runFor(2000);
  await settle(page);
  assert.equal(fake.apiCalls("live/disconnect").length, 0, "the cancel waits for the connect");
  const mark = fake.calls.length;
  await connect.release();
  await until(async () => (await screens(page)).includes("app"), "the offline surface");
  // The recording panel's own polls run beside the start-up calls.
  const own = new Set(["activity/touch", "status/lights", "recorder/state"]);
  assert.deepEqual(fake.names().slice(mark).filter((n) => !own.has(n)), ["live/disconnect", "network/stop", "state"]);
  assert.deepEqual(fake.apiCalls("live/disconnect").map((c) => c.args.body), [{}]);
  assert.equal(await page.locator("#offlineBanner").isVisible(), true);
  // Offline, the connection panel does not start a search.
  await page.clock.runFor(3000);
  await settle(page);
  assert.equal(fake.apiCalls("network/start").length, 1);
});

test("a cancel that leaves the mixer connected keeps the screen open with the full text", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, connected: false }));
  const { page } = await openStartup(t, fake);
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, connected: true }));
  await page.locator("#startupCancel").click();
  await until(async () => (await page.locator("#startupStatus").textContent()).startsWith("Offline openen niet"), "the failure");
  assert.equal(await page.locator("#startupStatus").textContent(),
    "Offline openen niet gelukt: Mixer is nog verbonden; probeer opnieuw.");
  assert.deepEqual(await screens(page), ["startupScreen"]);
  assert.equal(await page.locator("#startupCancel").isEnabled(), true);
  const long = "Verbreken mislukt: " + "y".repeat(200);
  fake.onApi("live/disconnect", () => { throw long; });
  await page.locator("#startupCancel").click();
  await until(async () => (await page.locator("#startupStatus").textContent()) === "Offline openen niet gelukt: " + long,
    "the long failure, not shortened");
});

test("a view that is already connected skips the screen without a search", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, connected: true }));
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("app"), "the mix surface");
  await until(() => fake.apiCalls("network/start").length === 1, "the panel's search");
  assert.equal(fake.apiCalls("network/rescan").length, 0);
  assert.equal(fake.apiCalls("live/startup").length, 0);
});

test("paired again after a log-out while the app stays connected, the page asks for the view and opens it live", async (t) => {
  const fake = new FakeShell();
  let lapsed = false;
  fake.onApi("state", () => {
    if (lapsed) {
      lapsed = false;
      throw "Sessie verlopen. Koppel de app opnieuw.";
    }
    return { ...fake.fixture.answers.state, connected: true };
  });
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("app"), "the mix surface");
  lapsed = true;
  await page.clock.runFor(3000);
  await until(async () => (await screens(page)).includes("pairScreen"), "the pair screen after the log-out");
  const reads = fake.apiCalls("state").length;
  await page.clock.runFor(3000);
  await until(() => fake.apiCalls("pair").length === 2, "the second pairing");
  await until(async () => (await screens(page)).includes("app"), "the mix surface again");
  await settle(page);
  assert.deepEqual(await screens(page), ["app"]);
  assert.equal(fake.apiCalls("state").length, reads + 1);
  assert.equal(fake.apiCalls("state").at(-1).args.token, fake.fixture.answers.pair.token);
  assert.equal(await page.locator("#connectionPill").getAttribute("class"), "connection online");
  assert.equal(fake.apiCalls("network/rescan").length, 0);
  assert.equal(fake.apiCalls("live/startup").length, 0);
});

test("a page without a view whose read fails searches as before", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => { throw "Korvala antwoordt niet."; });
  const { page } = await openStartup(t, fake);
  assert.deepEqual(await screens(page), ["startupScreen"]);
  assert.equal(fake.apiCalls("state").length, 2);
  assert.equal(fake.apiCalls("network/start").length, 1);
});

test("a log-out while the screen polls closes it and no later poll paints", async (t) => {
  const fake = new FakeShell();
  const { page } = await openStartup(t, fake);
  fake.onApi("network/status", () => { throw "Sessie verlopen. Koppel de app opnieuw."; });
  fake.onApi("bootstrap", () => ({ device_role: null, device_owner: null, beheer_device: false }));
  await page.clock.runFor(250);
  await until(async () => (await screens(page)).includes("pairScreen"), "the pair screen");
  assert.deepEqual(await screens(page), ["pairScreen"]);
  const reads = fake.apiCalls("network/status").length;
  await page.clock.runFor(5000);
  await settle(page);
  assert.equal(fake.apiCalls("network/status").length, reads);
  assert.deepEqual(await screens(page), ["pairScreen"]);
});

test("a mixer's whole line shows in the select at the window's width", async (t) => {
  const fake = new FakeShell();
  fake.onApi("network/status", () => status([mixer("192.168.50.2",
    { name: "X32-Stage", label: "X32 · X32-Stage · 192.168.50.2 · firmware 4.06" })]));
  const { page } = await openStartup(t, fake);
  await page.clock.runFor(250);
  await until(async () => (await page.locator("#startupMixer").inputValue()) === "192.168.50.2", "the choice");
  const line = await chosenLine(page, "#startupMixer");
  assert.ok(line.lines >= 2, "the line is longer than the select is wide: " + JSON.stringify(line));
  assert.ok(line.has >= line.needs - 0.5, JSON.stringify(line));
});
