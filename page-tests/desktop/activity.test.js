"use strict";
// The six-hour pause, the paced activity touches and a missed sleep replayed from the epoch.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

async function openApp(t, fake) {
  const opened = await openPage(t, env, { fake });
  const { page } = opened;
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  return opened;
}

const touches = (fake) => fake.apiCalls("activity/touch").length;

test("after six hours without a gesture calls are refused without invoking and the pill pauses", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state,
    ruvodezoru: { enabled: false, can_start: true, error: null, last_song: null } }));
  const { page } = await openApp(t, fake);
  await page.evaluate(() => {
    window.__events = [];
    for (const type of ["veltra-idle", "veltra-wake"]) window.addEventListener(type, () => window.__events.push(type));
  });
  // The app never answers that it sleeps: the page's own clock decides.
  await page.clock.fastForward(21600000);
  await until(async () => page.evaluate(() => document.body.classList.contains("app-idle")), "the pause");
  assert.equal(await page.locator("#connectionPill span").textContent(), "GEPAUZEERD");
  assert.equal(await page.evaluate(() => window.VeltraActivity.sleeping), true);
  assert.deepEqual(await page.evaluate(() => window.__events), ["veltra-idle"]);

  const calls = fake.calls.length;
  // A script's click is no gesture: the page stays asleep and its call is refused at once.
  await page.evaluate(() => {
    document.getElementById("settingsButton").click();
    document.getElementById("startRuvodezoru").click();
  });
  await until(async () => (await page.locator("#notice").textContent()) === "App gepauzeerd na zes uur; tik om verder te gaan.",
    "the refusal");
  assert.equal(await page.locator("#notice").evaluate((n) => n.classList.contains("error")), true);
  assert.deepEqual(fake.calls.slice(calls), []);
});

test("ten key presses within 3 s send exactly one trailing touch 15 s after the previous one", async (t) => {
  const fake = new FakeShell();
  const { page } = await openApp(t, fake);
  assert.equal(touches(fake), 1);
  for (let i = 0; i < 10; i += 1) {
    await page.keyboard.press("Shift");
    await page.clock.runFor(300);
  }
  await settle(page);
  assert.equal(touches(fake), 1, "nothing more at once");
  await page.clock.runFor(15000 - 3000 - 1);
  await settle(page);
  assert.equal(touches(fake), 1, "not before 15 s");
  await page.clock.runFor(1);
  await until(() => touches(fake) === 2, "the trailing touch");
  await page.clock.runFor(30000);
  await settle(page);
  assert.equal(touches(fake), 2, "one trailing touch only");
  assert.deepEqual(fake.apiCalls("activity/touch")[1].args, { path: "activity/touch" });
  // A key press 20 s after the last send goes out at once.
  await page.keyboard.press("Shift");
  await until(() => touches(fake) === 3, "the touch at once");
});

test("a touch answer with a new app epoch replays idle then wake", async (t) => {
  const fake = new FakeShell();
  const { page } = await openApp(t, fake);
  await page.evaluate(() => {
    window.__events = [];
    for (const type of ["veltra-idle", "veltra-wake"]) window.addEventListener(type, () => window.__events.push(type));
  });
  const epoch = await page.evaluate(() => window.VeltraActivity.epoch);
  fake.epoch = 4;  // the app slept and woke while the page did not look
  await page.clock.runFor(20000);
  await page.keyboard.press("Shift");
  await until(() => touches(fake) === 2, "the touch");
  await until(async () => (await page.evaluate(() => window.__events.length)) === 2, "both events");
  assert.deepEqual(await page.evaluate(() => window.__events), ["veltra-idle", "veltra-wake"]);
  assert.equal(await page.evaluate(() => window.VeltraActivity.epoch), epoch + 2);
  assert.equal(await page.evaluate(() => window.VeltraActivity.sleeping), false);
});

test("a gesture while asleep wakes the page at once and the next call waits for its touch", async (t) => {
  const fake = new FakeShell();
  let sleeping = true;
  fake.onApi("activity/status", () => ({ epoch: fake.epoch, sleeping }));
  const { page } = await openApp(t, fake);
  await page.clock.runFor(15000);
  await until(async () => page.evaluate(() => window.VeltraActivity.sleeping), "the app's pause");
  sleeping = false;
  await page.evaluate(() => {
    window.__events = [];
    for (const type of ["veltra-idle", "veltra-wake"]) window.addEventListener(type, () => window.__events.push(type));
  });
  const reads = fake.apiCalls("state").length;
  const touch = fake.hold("app_api", "activity/touch");
  await page.keyboard.press("Shift");
  const held = await touch;
  assert.deepEqual(await page.evaluate(() => [window.VeltraActivity.sleeping, window.__events]), [false, ["veltra-wake"]]);
  assert.equal(await page.evaluate(() => document.body.classList.contains("app-idle")), false);
  await settle(page);
  assert.equal(fake.apiCalls("state").length, reads, "the wake-up read waits for the touch");
  await held.release();
  await until(() => fake.apiCalls("state").length === reads + 1, "the read after the touch");
});
