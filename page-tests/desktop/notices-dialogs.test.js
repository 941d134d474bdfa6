"use strict";
// The page-wide notice box and the confirmation dialog.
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

// A state read that fails once with `text`, then answers again.
function failOnce(fake, text) {
  let failed = false;
  fake.onApi("state", () => {
    if (failed) return fake.fixture.answers.state;
    failed = true;
    throw text;
  });
}

test("a notice over 180 characters shows the short line with a closed Details and hides after 5500 ms", async (t) => {
  const fake = new FakeShell();
  const { page } = await openApp(t, fake);
  const long = "Mixer weigert: " + "x".repeat(181 - 15);
  assert.equal(long.length, 181);
  failOnce(fake, long);
  await page.clock.runFor(3000);
  const box = page.locator("#notice");
  await until(async () => box.isVisible(), "the notice");
  assert.equal(await box.locator("span").textContent(), "Actie geblokkeerd. Bekijk de details.");
  assert.equal(await box.locator("details").getAttribute("open"), null);
  assert.equal(await box.locator("details summary").textContent(), "Details");
  assert.equal(await box.locator("details p").textContent(), long);
  assert.equal(await box.evaluate((n) => n.classList.contains("error")), true);
  await page.clock.runFor(5499);
  assert.equal(await box.isVisible(), true);
  await page.clock.runFor(1);
  assert.equal(await box.isHidden(), true);

  // An opened Details keeps the box past 5500 ms.
  failOnce(fake, long);
  await page.clock.runFor(3000);
  await until(async () => box.isVisible(), "the second notice");
  await box.locator("details summary").click();
  await page.clock.runFor(8000);
  assert.equal(await box.isVisible(), true);
});

test("a notice of 180 characters shows itself", async (t) => {
  const fake = new FakeShell();
  const { page } = await openApp(t, fake);
  const text = "é".repeat(180);
  failOnce(fake, text);
  await page.clock.runFor(3000);
  await until(async () => page.locator("#notice").isVisible(), "the notice");
  assert.equal(await page.locator("#notice").textContent(), text);
  assert.equal(await page.locator("#notice details").count(), 0);
});

test("two confirmations at once: the second answers false at once; Escape answers false", async (t) => {
  const { page } = await openApp(t, new FakeShell());
  await page.locator("#settingsButton").click();
  await page.evaluate(() => {
    window.__answers = [];
    window.korvalaAsk("Mix A laden?", { acceptLabel: "LAAD A" }).then((a) => window.__answers.push(["first", a]));
    window.korvalaAsk("Nog een vraag?").then((a) => window.__answers.push(["second", a]));
  });
  await until(async () => (await page.evaluate(() => window.__answers.length)) === 1, "the second answer");
  assert.deepEqual(await page.evaluate(() => window.__answers), [["second", false]]);
  assert.equal(await page.locator(".confirm-backdrop").count(), 1);
  const dialog = page.locator(".confirm-backdrop section.action-confirm");
  assert.equal(await dialog.getAttribute("role"), "dialog");
  assert.equal(await dialog.getAttribute("aria-label"), "Bevestigen");
  assert.equal(await dialog.locator("p").textContent(), "Mix A laden?");
  assert.deepEqual(await dialog.locator("button").allTextContents(), ["ANNULEREN", "LAAD A"]);
  assert.equal(await page.evaluate(() => document.activeElement.className), "confirm-cancel");
  assert.equal(await page.evaluate(() => document.body.style.overflow), "hidden");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "LAAD A");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "ANNULEREN");
  await page.keyboard.press("Escape");
  await until(async () => (await page.evaluate(() => window.__answers.length)) === 2, "the first answer");
  assert.deepEqual(await page.evaluate(() => window.__answers[1]), ["first", false]);
  assert.equal(await page.locator(".confirm-backdrop").count(), 0);
  // Escape went to the dialog only: the settings panel behind it stays open.
  assert.equal(await page.locator("#settingsPanel").isVisible(), true);
  assert.equal(await page.evaluate(() => document.body.style.overflow), "hidden");

  const accepted = page.evaluate(() => window.korvalaAsk("Doorgaan?"));
  await page.locator(".confirm-accept").click();
  assert.equal(await accepted, true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "closeSettings");
});

test("the settings panel opens, traps Tab, and closes on Escape and on the backdrop", async (t) => {
  const { page } = await openApp(t, new FakeShell());
  await page.locator("#settingsButton").click();
  assert.equal(await page.locator("#settingsPanel").isVisible(), true);
  assert.equal(await page.locator("#modalBackdrop").isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "closeSettings");
  await page.keyboard.press("Shift+Tab");
  const last = await page.evaluate(() => document.activeElement.tagName);
  assert.notEqual(last, "BODY");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "closeSettings");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#settingsPanel").isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "settingsButton");
  await page.locator("#settingsButton").click();
  await page.locator("#modalBackdrop").click({ position: { x: 5, y: 5 }, force: true });
  assert.equal(await page.locator("#settingsPanel").isHidden(), true);
  assert.equal(await page.evaluate(() => document.body.style.overflow), "");
  await settle(page);
});
