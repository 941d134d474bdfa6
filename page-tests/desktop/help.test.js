"use strict";
// The built-in help overlay: one overlay for every trigger, its keyboard and focus rules, and
// the portal link through the app.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const PORTAL = "https://www.ruvodezoru.com/start";

test("the pair card's trigger opens the help while start-up still waits; a second opening reuses it", async (t) => {
  const fake = new FakeShell();
  const touch = fake.hold("app_api", "activity/touch");
  const { page } = await openPage(t, env, { fake });
  const held = await touch;
  await page.locator("#pairForm [data-morvendal-help]").click();
  const overlay = page.locator(".vlthelp-overlay");
  assert.equal(await overlay.isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "SLUIT");
  assert.equal(await page.evaluate(() => document.body.classList.contains("vlthelp-open")), true);
  assert.equal(await page.locator(".vlthelp-status").textContent(), "Voor het volledige Morvendal heb je internet nodig.");
  assert.equal(await page.locator(".vlthelp-online").getAttribute("href"), PORTAL);
  assert.equal(await page.locator("#vlthelp-minuut-title").textContent(), "VELTRA in 1 minuut");
  assert.deepEqual(await page.locator("#vlthelp-hulp summary").allTextContents(), ["Korvala is offline",
    "Het nummer volgt niet", "Ruvo of internet werkt niet", "Naam, rechten of uitloggen", "Een andere scène op de X32"]);
  await page.keyboard.press("Escape");
  assert.equal(await overlay.isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Hulp: VELTRA Morvendal");
  // A click on something inside a trigger opens it too; there stays one overlay.
  await page.evaluate(() => {
    const inner = document.createElement("span");
    inner.textContent = "?";
    document.querySelector("#pairForm [data-morvendal-help]").appendChild(inner);
  });
  await page.locator("#pairForm [data-morvendal-help] span").click();
  assert.equal(await page.locator(".vlthelp-overlay").count(), 1);
  assert.equal(await overlay.isVisible(), true);
  await page.locator("[data-help-close]").click();
  assert.equal(await overlay.isHidden(), true);
  await held.release();
});

test("while the help is open no key reaches a fader; Escape closes; Tab stays inside", async (t) => {
  const { page } = await openPage(t, env);
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.evaluate(() => {
    window.__faderKeys = 0;
    const grid = document.getElementById("channelGrid");
    grid.innerHTML = '<article class="channel-card" data-ch="17"><input class="level-range" type="range" min="0" max="100" step="any" value="50" aria-label="Kanaal 17"></article>';
    grid.querySelector("input").addEventListener("keydown", () => { window.__faderKeys += 1; });
    document.addEventListener("keydown", (event) => { if (event.key.startsWith("Arrow")) window.__faderKeys += 1; });
  });
  await page.locator("#channelGrid input").focus();
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => window.__faderKeys), 2, "the fader hears keys while the help is closed");
  // Position 50 is −27.5 dB; ArrowUp is half a dB up on the page's fader law.
  const stepped = await page.evaluate(() => VeltraMixerPresentation.fader.position(-27).toFixed(3));
  assert.equal(Number(await page.locator("#channelGrid input").inputValue()).toFixed(3), stepped);

  await page.locator(".header-actions [data-morvendal-help]").click();
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => window.__faderKeys), 2);
  assert.equal(Number(await page.locator("#channelGrid input").inputValue()).toFixed(3), stepped);

  // Shift+Tab on SLUIT goes to the last item of the help; Tab there comes back.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "SLUIT");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Een andere scène op de X32");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "SLUIT");
  // Focus that lands outside goes back to the close button.
  await page.evaluate(() => document.getElementById("settingsButton").focus());
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "SLUIT");

  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".vlthelp-overlay").isHidden(), true);
  assert.equal(await page.evaluate(() => window.__faderKeys), 2, "Escape went no further");
  // The backdrop closes it as well.
  await page.locator(".header-actions [data-morvendal-help]").click();
  await page.locator(".vlthelp-overlay").click({ position: { x: 3, y: 3 } });
  assert.equal(await page.locator(".vlthelp-overlay").isHidden(), true);
  await settle(page);
});

test("the portal link asks the app; a failure shows the fallback text with the address", async (t) => {
  const fake = new FakeShell();
  let answer = () => { throw "Browser kon niet openen"; };
  fake.on("open_morvendal", (args) => {
    assert.deepEqual(args, {});
    return answer();
  });
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupScreen [data-morvendal-help]").click();
  await page.locator(".vlthelp-online").click();
  const status = page.locator(".vlthelp-status");
  await until(async () => (await status.textContent()).startsWith("De browser kon"), "the failure text");
  assert.equal(await status.textContent(), "De browser kon niet openen. Open " + PORTAL + " zelf. De korte uitleg werkt hieronder.");
  assert.equal(await page.locator(".vlthelp-overlay").isVisible(), true);
  answer = () => null;
  await page.locator(".vlthelp-online").click();
  await until(async () => (await status.textContent()).startsWith("Het volledige"), "the success text");
  assert.equal(await status.textContent(), "Het volledige Morvendal staat in je browser. Daarvoor heb je internet nodig.");
  assert.equal(fake.calls.filter((c) => c.command === "open_morvendal").length, 2);
  // The link itself never navigated or opened a window.
  assert.equal(page.context().pages().length, 1);
  assert.ok(page.url().endsWith("/index.html"));
});

test("offline, the status line says that the help below stays available", async (t) => {
  const { page } = await openPage(t, env);
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.context().setOffline(true);
  await page.locator("#startupScreen [data-morvendal-help]").click();
  assert.equal(await page.locator(".vlthelp-status").textContent(),
    "Er is geen internetverbinding gemeld. Alle uitleg hieronder blijft beschikbaar.");
});
