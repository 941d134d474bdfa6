"use strict";
// The 3 s state read and its counters: pending actions, dropped late answers, log-out on an
// expired session only from a current call.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell } = require("../harness");
const { openMix } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const SESSION_EXPIRED = "Sessie verlopen. Koppel de app opnieuw.";
const storage = (page) => page.evaluate(() => [localStorage.getItem("korvala.token"), localStorage.getItem("korvala.role")]);

// Opens the page and leaves the start-up screen offline, so the mix surface shows.
async function openApp(t, fake, options = {}) {
  const opened = await openPage(t, env, { fake, ...options });
  const { page } = opened;
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  return opened;
}

test("the view is read every 3000 ms and never while an action is pending", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state,
    ruvodezoru: { enabled: false, can_start: true, error: null, last_song: null } }));
  fake.onApi("ruvodezoru/automatic", () => ({ enabled: true }));
  const { page } = await openApp(t, fake);
  const reads = () => fake.apiCalls("state").length;
  const before = reads();
  await page.clock.runFor(2999);
  await settle(page);
  assert.equal(reads(), before);
  await page.clock.runFor(1);
  await until(() => reads() === before + 1, "the periodic read");
  await page.clock.runFor(3000);
  await until(() => reads() === before + 2, "the next periodic read");

  await page.locator("#settingsButton").click();
  await page.locator("#songLinkPanel summary").click();
  const action = fake.hold("app_api", "ruvodezoru/automatic");
  await page.locator("#startRuvodezoru").click();
  const held = await action;
  const during = reads();
  await page.clock.runFor(9000);
  await settle(page);
  assert.equal(reads(), during, "no read while the action is pending");
  await held.release();
  // The read after the action, then the notice of the action.
  await until(() => reads() === during + 1, "the read after the action");
  await until(async () => (await page.locator("#notice").textContent()) === "Verbinding met Tavendro ingeschakeld.", "the notice");
  assert.deepEqual(fake.apiCalls("ruvodezoru/automatic")[0].args.body, {});
});

test("a read overtaken by an action is dropped without a notice", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, song: "Eerste nummer",
    ruvodezoru: { enabled: false, can_start: true, error: null, last_song: null } }));
  fake.onApi("ruvodezoru/automatic", () => ({}));
  const { page } = await openApp(t, fake);
  await page.locator("#settingsButton").click();
  await page.locator("#songLinkPanel summary").click();
  const read = fake.hold("app_api", "state");
  await page.clock.runFor(3000);
  const held = await read;
  const action = fake.hold("app_api", "ruvodezoru/automatic");
  await page.locator("#startRuvodezoru").click();
  const acting = await action;
  held.answer({ ...fake.fixture.answers.state, song: "Te laat" });
  await settle(page, 20);
  assert.equal(await page.locator("#songTitle").textContent(), "Eerste nummer");
  assert.equal(await page.locator("#notice").isHidden(), true);
  await acting.release();
});

test("an expired session from a current read logs out; from an overtaken read it does not", async (t) => {
  const fake = new FakeShell();
  let sleeping = false;
  fake.onApi("activity/status", () => ({ epoch: fake.epoch, sleeping }));
  const { page } = await openApp(t, fake);

  // Overtaken: the read is under way when the page falls asleep (its session moves on).
  const read = fake.hold("app_api", "state");
  await page.clock.runFor(3000);
  const held = await read;
  sleeping = true;
  await page.clock.runFor(12000);
  await until(async () => (await page.locator("#connectionPill span").textContent()) === "GEPAUZEERD", "the pause");
  held.fail(SESSION_EXPIRED);
  await settle(page, 20);
  assert.deepEqual(await storage(page), [fake.fixture.answers.pair.token, "Vrosk"]);
  assert.deepEqual(await screens(page), ["app"]);
  assert.equal(await page.locator("#notice").isHidden(), true);

  // Awake again; now the current read answers the expired session.
  sleeping = false;
  fake.onApi("state", () => { throw SESSION_EXPIRED; });
  fake.onApi("bootstrap", () => { throw "Korvala is nog niet gestart"; });
  await page.mouse.click(5, 5);
  await until(async () => (await storage(page))[0] === null, "the log-out");
  assert.deepEqual(await storage(page), [null, null]);
  assert.deepEqual(await screens(page), ["pairScreen"]);
});

test("the pill and the banner follow the view", async (t) => {
  const fake = new FakeShell();
  let view = { connected: false, emulator: false, fixture_controls: false };
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, ...view }));
  const { page } = await openApp(t, fake);
  const cases = [
    [{ connected: false, emulator: false, fixture_controls: false }, "NIET VERBONDEN", false, true],
    [{ connected: true, emulator: false, fixture_controls: false }, "X32 LIVE", true, false],
    [{ connected: true, emulator: true, fixture_controls: false }, "EMULATOR", true, false],
    [{ connected: false, emulator: false, fixture_controls: true }, "NIET VERBONDEN", false, false],
  ];
  for (const [next, text, online, banner] of cases) {
    view = next;
    const reads = fake.apiCalls("state").length;
    await page.clock.runFor(3000);
    await until(() => fake.apiCalls("state").length === reads + 1, "the read");
    await settle(page);
    const seen = await page.evaluate(() => {
      const pill = document.getElementById("connectionPill");
      return [pill.querySelector("span").textContent, pill.classList.contains("online"), pill.classList.contains("offline"),
        !document.getElementById("offlineBanner").classList.contains("hidden"), document.getElementById("statusText").textContent];
    });
    assert.deepEqual(seen, [text, online, !online, banner,
      next.connected ? "Actuele X32-standen worden uitgelezen" : "Geen waarden naar X32 gestuurd"], JSON.stringify(next));
  }
});

// Keeps, from the moment it is set up, every change a timer leaves on the strips, the status
// lights and the profile buttons once its task is done: nodes added or removed, texts, and
// attributes that end the task with another value than they began it (a flag turned off and on
// again within one render leaves nothing to lay out or paint).
function watchStillSurface() {
  window.__changes = [];
  const name = (node) => {
    const element = node.nodeType === 1 ? node : node.parentElement;
    return element && element.id ? "#" + element.id : element ? String(element.className) : "?";
  };
  const watch = new MutationObserver((records) => {
    const before = new Map();
    for (const record of records) {
      if (record.type === "childList") window.__changes.push("nodes " + name(record.target));
      else if (record.type === "characterData" && record.oldValue !== record.target.data) window.__changes.push("text " + name(record.target));
      else if (record.type === "attributes") {
        const attributes = before.get(record.target) || new Map();
        if (!attributes.has(record.attributeName)) attributes.set(record.attributeName, record.oldValue);
        before.set(record.target, attributes);
      }
    }
    for (const [target, attributes] of before) {
      for (const [attribute, value] of attributes) {
        if (target.getAttribute(attribute) !== value) window.__changes.push(attribute + " " + name(target));
      }
    }
  });
  for (const selector of ["#channelGrid", ".status-lights", "#quickProfiles", ".bank-nav"]) {
    for (const element of document.querySelectorAll(selector)) {
      watch.observe(element, { subtree: true, childList: true, attributes: true, characterData: true,
        attributeOldValue: true, characterDataOldValue: true });
    }
  }
}

test("reads of a view that did not change leave the still mix surface and its lights as they are", async (t) => {
  const { page, fake } = await openMix(t, env);
  await page.clock.runFor(3000);
  await settle(page);
  await page.evaluate(watchStillSurface);
  const reads = fake.apiCalls("state").length;
  for (let i = 0; i < 3; i += 1) {
    await page.clock.runFor(3000);
    await settle(page);
  }
  assert.ok(fake.apiCalls("state").length >= reads + 3, "the periodic reads ran");
  assert.deepEqual(await page.evaluate(() => window.__changes), []);
});
