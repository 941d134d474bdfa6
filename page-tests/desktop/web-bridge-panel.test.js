"use strict";
// The card "Webapps op de bandwifi": the status line and device list from "bridge/status", the
// switch through "bridge/enable", and the 3 s reads that pause while the app sleeps or the page
// is hidden.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell, visibilityInit } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const OFF = "Webverbinding staat uit.";
const SIGN_IN = "Meld deze app aan met het bandwachtwoord. De webverbinding wordt daarna automatisch ingericht.";
const clone = (value) => JSON.parse(JSON.stringify(value));

const DEVICES = [
  { id: "0b6f2a52-64f4-4a55-9a3e-2d7f0c1e5a01", name: "Zaaltablet", member: "Velko", expires: 1781000000, revoked: false },
  { id: "1c7e3b63-75a5-4b66-8b4f-3e801d2f6b12", name: "Oude telefoon", member: "Zeft", expires: 1781000000, revoked: true },
  { id: "2d8f4c74-86b6-4c77-9c50-4f912e307c23", name: "Webapparaat", member: null, expires: 1700000000, revoked: false },
];

// A bridge the test changes between reads: `bridge.status` is the next answer of "bridge/status".
function bridgeFake(change = {}) {
  const fake = new FakeShell();
  const bridge = { status: { ...clone(fake.fixture.answers["bridge/status"]), ...clone(change) } };
  fake.onApi("bridge/status", () => clone(bridge.status));
  return { fake, bridge };
}

async function openCard(t, fake, options = {}) {
  const opened = await openPage(t, env, { fake, ...options });
  const { page } = opened;
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
  await page.locator("#nativeWebBridge > summary").click();
  return opened;
}

const reads = (fake) => fake.apiCalls("bridge/status").length;
const statusText = (page) => page.locator("#webBridgeStatus").textContent();
const rows = (page) => page.locator("#webBridgeDevices .settings-device-row").allTextContents();
const box = (page) => page.locator("#webBridgeEnabled");

test("the card's parts in order, its link to the web app and the fresh bridge's sign-in hint", async (t) => {
  const fake = new FakeShell();
  const { page } = await openCard(t, fake);
  await until(async () => (await statusText(page)) === SIGN_IN, "the sign-in hint");
  const parts = await page.evaluate(() => {
    const card = document.getElementById("nativeWebBridge");
    const link = card.querySelector("a");
    return {
      summary: card.querySelector("summary").textContent,
      texts: Array.from(card.querySelectorAll("p:not(.settings-device-row)")).map((p) => [p.textContent, p.getAttribute("role")]),
      label: card.querySelector("label").textContent,
      link: [link.textContent, link.getAttribute("href"), link.target, link.rel, link.referrerPolicy],
      order: Array.from(card.querySelectorAll("summary, p, a, input, .settings-devices")).map((node) => node.id || node.tagName),
      group: card.closest(".settings-group") && card.closest(".settings-group").querySelector("h3").textContent,
    };
  });
  assert.equal(parts.summary, "Webapps op de bandwifi");
  assert.deepEqual(parts.texts, [
    ["Open de webapp, meld je aan met het bandwachtwoord en gebruik dezelfde bandwifi. De verbinding wordt automatisch gezocht.", null],
    [SIGN_IN, "status"],
  ]);
  assert.equal(parts.label, " Beschikbaar voor de webapps");
  assert.deepEqual(parts.link, ["Open Korvala in de browser", fake.settings.serviceOrigin + "/apps/mix/", "_blank",
    "noopener noreferrer", "no-referrer"]);
  assert.deepEqual(parts.order, ["SUMMARY", "P", "A", "webBridgeStatus", "webBridgeEnabled", "webBridgeDevices"]);
  assert.equal(parts.group, "Verbindingen");
  assert.equal(await box(page).isChecked(), true);
  assert.equal(await box(page).isDisabled(), false);
  assert.deepEqual(await rows(page), []);
  assert.deepEqual(fake.apiCalls("bridge/status")[0].args, { path: "bridge/status", body: {}, token: null, member: null });
});

test("the status line and the device list follow each read", async (t) => {
  const { fake, bridge } = bridgeFake({ devices: DEVICES });
  const { page } = await openCard(t, fake);
  const cases = [
    [{ enabled: false, ready: true, clients: 2, error: "Poort voor webkoppeling is bezet" }, OFF, false],
    [{ enabled: true, ready: true, clients: 2, error: "" }, "Gereed · 2 webapparaten verbonden", true],
    [{ enabled: true, ready: true, clients: 0, error: "Oude fout" }, "Gereed · 0 webapparaten verbonden", true],
    [{ enabled: true, ready: false, clients: 0, error: "Online brugcertificaat nog niet beschikbaar (HTTP 302)" },
      "Online brugcertificaat nog niet beschikbaar (HTTP 302)", true],
    [{ enabled: true, ready: false, clients: 0, error: "" }, SIGN_IN, true],
  ];
  for (const [change, text, checked] of cases) {
    Object.assign(bridge.status, change);
    const before = reads(fake);
    await page.clock.runFor(3000);
    await until(() => reads(fake) > before, "the next read");
    await until(async () => (await statusText(page)) === text, text);
    assert.equal(await box(page).isChecked(), checked, text);
    assert.deepEqual(await rows(page), ["Zaaltablet · Velko", "Webapparaat"], text);
  }
  // A device revoked since the last read is gone after the next one.
  bridge.status.devices[0].revoked = true;
  await page.clock.runFor(3000);
  await until(async () => (await rows(page)).length === 1, "the revoked device gone");
  assert.deepEqual(await rows(page), ["Webapparaat"]);
});

test("a failed read shows its text and keeps the list and the switch", async (t) => {
  const { fake, bridge } = bridgeFake({ devices: DEVICES, enabled: true, ready: true, clients: 1 });
  const { page } = await openCard(t, fake);
  await until(async () => (await statusText(page)) === "Gereed · 1 webapparaten verbonden", "the first read");
  fake.onApi("bridge/status", () => { throw "Herstart de lokale brug"; });
  bridge.status.enabled = false;
  await page.clock.runFor(3000);
  await until(async () => (await statusText(page)) === "Herstart de lokale brug", "the failure");
  assert.equal(await box(page).isChecked(), true);
  assert.deepEqual(await rows(page), ["Zaaltablet · Velko", "Webapparaat"]);
});

test("switching sends bridge/enable and shows the read that follows; a refusal is set back by the next read", async (t) => {
  const { fake, bridge } = bridgeFake({ enabled: true, ready: true, clients: 0 });
  fake.onApi("bridge/enable", (args) => {
    bridge.status.enabled = args.body.enabled;
    bridge.status.ready = args.body.enabled;
    return clone(bridge.status);
  });
  const { page } = await openCard(t, fake);
  await until(async () => (await statusText(page)) === "Gereed · 0 webapparaten verbonden", "the first read");
  const before = reads(fake);
  await box(page).uncheck();
  await until(async () => (await statusText(page)) === OFF, "switched off");
  assert.deepEqual(fake.apiCalls("bridge/enable").map((c) => c.args.body), [{ enabled: false }]);
  assert.equal(reads(fake), before + 1, "one read follows the switch");
  assert.equal(await box(page).isChecked(), false);

  fake.onApi("bridge/enable", () => { throw "Bruggegevens niet bewaard"; });
  await box(page).check();
  await until(async () => (await statusText(page)) === "Bruggegevens niet bewaard", "the refusal");
  assert.equal(reads(fake), before + 1, "no read after a refusal");
  assert.equal(await box(page).isChecked(), true);
  await page.clock.runFor(3000);
  await until(async () => !(await box(page).isChecked()), "the box set back");
  assert.equal(await statusText(page), OFF);
  assert.deepEqual(fake.apiCalls("bridge/enable").map((c) => c.args.body), [{ enabled: false }, { enabled: true }]);
});

test("one read at a time; a switch during a read is shown by a read after it", async (t) => {
  const { fake, bridge } = bridgeFake({ enabled: true, ready: true, clients: 3 });
  fake.onApi("bridge/enable", (args) => {
    bridge.status.enabled = args.body.enabled;
    return clone(bridge.status);
  });
  const { page } = await openCard(t, fake);
  await until(async () => (await statusText(page)) === "Gereed · 3 webapparaten verbonden", "the first read");
  const held = fake.hold("app_api", "bridge/status");
  await page.clock.runFor(3000);
  const read = await held;
  const during = reads(fake);
  // Ticks, an opening and a switch while the read is held start no second read.
  await page.clock.runFor(9000);
  await page.locator("#nativeWebBridge > summary").click();
  await page.locator("#nativeWebBridge > summary").click();
  await box(page).uncheck();
  await until(() => fake.apiCalls("bridge/enable").length === 1, "the switch");
  await settle(page);
  assert.equal(reads(fake), during);
  // The held read answers from before the switch; the read queued behind it shows the switch.
  read.answer({ ...clone(bridge.status), enabled: true });
  await until(() => reads(fake) === during + 1, "the read after the switch");
  await until(async () => (await statusText(page)) === OFF, "the switch's result");
  assert.equal(await box(page).isChecked(), false);
});

test("reads pause while the page is hidden or the app sleeps, and run at once when it shows or opens", async (t) => {
  const { fake } = bridgeFake();
  const { page } = await openCard(t, fake, { init: visibilityInit });
  await until(async () => (await statusText(page)) === SIGN_IN, "the first read");
  let count = reads(fake);
  await page.clock.runFor(3000);
  await until(() => reads(fake) === count + 1, "a 3 s read");

  await page.evaluate(() => window.__setHidden(true));
  count = reads(fake);
  await page.clock.runFor(30000);
  await settle(page);
  assert.equal(reads(fake), count, "no reads while hidden");
  await page.evaluate(() => window.__setHidden(false));
  await until(() => reads(fake) === count + 1, "the read on showing");

  // Opening the card reads at once.
  await page.locator("#nativeWebBridge > summary").click();
  count = reads(fake);
  await page.locator("#nativeWebBridge > summary").click();
  await until(() => reads(fake) === count + 1, "the read on opening");

  // The app reports that it sleeps: the reads stop until a gesture wakes it.
  fake.onApi("activity/status", () => ({ epoch: fake.epoch, sleeping: true }));
  await page.clock.runFor(15000);
  await until(() => page.evaluate(() => window.VeltraActivity.sleeping), "the pause");
  count = reads(fake);
  await page.clock.runFor(30000);
  await settle(page);
  assert.equal(reads(fake), count, "no reads while asleep");
  fake.onApi("activity/status", () => ({ epoch: fake.epoch, sleeping: false }));
  await page.keyboard.press("Shift");
  await until(() => page.evaluate(() => !window.VeltraActivity.sleeping), "the wake-up");
  await page.clock.runFor(3000);
  await until(() => reads(fake) > count, "reads again after waking");
});

test("the switch is usable again after a view switch disabled the page's controls", async (t) => {
  const fake = new FakeShell();
  fake.onApi("user/switch", () => ({ ...clone(fake.fixture.answers["user/switch"]), state: clone(fake.fixture.answers.state) }));
  const { page } = await openCard(t, fake);
  await until(async () => (await statusText(page)) === SIGN_IN, "the first read");
  await page.locator("#userSettings > summary").click();
  await page.locator("#switchUserSelect").selectOption("Zeft");
  const held = fake.hold("app_api", "user/switch");
  await page.locator("#switchUserButton").click();
  const call = await held;
  // While the view changes the page controller switches every control off, this card's too.
  await until(async () => box(page).isDisabled(), "the page's controls off");
  await call.release();
  await settle(page, 20);
  const before = reads(fake);
  await page.clock.runFor(3000);
  await until(() => reads(fake) > before, "the next read");
  await until(async () => !(await box(page).isDisabled()), "the switch usable again");
});
