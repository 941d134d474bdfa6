"use strict";
// The web app's page: its files as served, the start-up error box and the dialog fallback of
// browsers without modal dialogs.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

function fetchRaw(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    }).on("error", reject);
  });
}

async function connected(page) {
  await h.until(async () => (await page.locator("#localSessionNotice > span").textContent()) === "Lokaal verbonden als Velko.",
    "the local connection", 20000);
}

test("the manifest and the icon are as the home screen needs them", async () => {
  const manifest = await fetchRaw(env.device.origin + "/manifest.webmanifest");
  assert.equal(manifest.headers["content-type"], "application/json");
  assert.deepEqual(JSON.parse(manifest.body.toString("utf8")), {
    id: "/", name: "VELTRA Korvala", short_name: "Korvala", start_url: "/", scope: "/", display: "browser",
    background_color: "#11171b", theme_color: "#11171b", lang: "nl",
    icons: [{ src: "icon-192.png", sizes: "256x256", type: "image/png", purpose: "any" }],
  });
  const icon = await fetchRaw(env.device.origin + "/icon-192.png");
  assert.equal(icon.headers["content-type"], "image/png");
  assert.equal(icon.body.subarray(1, 4).toString("latin1"), "PNG");
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  assert.deepEqual([icon.body.readUInt32BE(16), icon.body.readUInt32BE(20), icon.body[24], icon.body[25]], [256, 256, 8, 6]);
});

test("a mix.js that does not load ends in the error box with the online control page", async (t) => {
  const context = await h.phone(t, env);
  await context.route("**/mix.js", (route) => route.abort());
  const { page } = await h.openWebApp(t, env, context, "", { clock: false, allow: ["net::ERR_FAILED"] });
  const box = page.locator("#webStartupError");
  await box.waitFor();
  assert.equal(await box.getAttribute("role"), "alert");
  assert.equal(await box.textContent(), "De webapp kon niet volledig starten: Browsercode kon niet worden geladen. " +
    "Vernieuw de pagina terwijl je internet hebt. Je opgeslagen gegevens blijven bewaard. OPEN APPCONTROLE");
  // The band device serves no control page: the local page links to the online web origin.
  assert.equal(await box.locator("a").getAttribute("href"), h.TEST_WEB_ORIGIN + "/appcontrole/");
  const enabled = await page.evaluate(() => Array.from(document.querySelectorAll("[data-control]")).filter((el) => !el.disabled).length);
  assert.equal(enabled, 0);
});

test("without native dialogs the fallback keeps one dialog open, closes on Escape and returns the focus", async (t) => {
  const context = await h.phone(t, env);
  await context.addInitScript(() => { delete HTMLDialogElement.prototype.showModal; });
  const ticket = env.device.mint("Velko");
  const { page } = await h.openWebApp(t, env, context, env.device.fragment(ticket), { clock: false });
  await connected(page);
  assert.ok(await page.evaluate(() => document.body.classList.contains("legacy-browser")));

  await page.locator("#settings").click();
  const settings = page.locator("#settingsDialog");
  assert.equal(await settings.getAttribute("role"), "dialog");
  assert.equal(await settings.getAttribute("aria-modal"), "true");
  assert.ok(await page.evaluate(() => document.body.classList.contains("compat-modal-open")));
  // Tab stays inside the dialog's enabled controls.
  const inside = [];
  for (let i = 0; i < 6; i += 1) {
    await page.keyboard.press("Tab");
    inside.push(await page.evaluate(() => !!document.activeElement.closest("#settingsDialog")));
  }
  assert.deepEqual(inside, [true, true, true, true, true, true]);
  await page.keyboard.press("Escape");
  assert.equal(await settings.getAttribute("open"), null);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), "settings");
  assert.equal(await page.locator(".compat-dialog-backdrop").count(), 0);

  // Opening the settings while the master dialog is open closes the master dialog first.
  await page.locator("#masterButton").click();
  assert.equal(await page.locator("#masterDialog").getAttribute("open"), "");
  await page.evaluate(() => document.getElementById("settings").click());
  assert.equal(await page.locator("#masterDialog").getAttribute("open"), null);
  assert.equal(await settings.getAttribute("open"), "");
  assert.equal(await page.locator(".compat-dialog-backdrop").count(), 1);
});
