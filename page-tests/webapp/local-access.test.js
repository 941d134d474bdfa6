"use strict";
// Admitting a local access ticket and the session check before every connection attempt.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

const bannerText = (page) => page.locator("#localSessionNotice > span").textContent();

// Keeps every text the banner shows in `window.__bannerTexts`: a refusal stands there only until
// the connection's own first attempt puts its error in front of it.
const bannerWatch = () => {
  window.__bannerTexts = [];
  new MutationObserver(() => {
    const span = document.querySelector("#localSessionNotice > span");
    const text = span ? span.textContent : null;
    if (text !== null && window.__bannerTexts[window.__bannerTexts.length - 1] !== text) window.__bannerTexts.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

// Records the address fragment at the moment the page posts the ticket.
function fetchWatch() {
  window.__hashAtPost = [];
  const original = window.fetch;
  window.fetch = function (input, init) {
    if (String(input).indexOf("/local/session") >= 0) window.__hashAtPost.push(window.location.hash);
    return original.apply(this, arguments);
  };
}

test("a ticket in the address leaves it first, becomes one cookie session and connects as its member", async (t) => {
  const device = env.device;
  const context = await h.phone(t, env);
  const posts = device.log.filter((e) => e.path === "/local/session").length;
  const ticket = device.mint("Velko");
  const { page } = await h.openWebApp(t, env, context, device.fragment(ticket), { clock: false, init: fetchWatch });
  await h.until(async () => (await bannerText(page)) === "Lokaal verbonden als Velko.", "the connection", 20000);
  assert.equal(new URL(page.url()).hash, "");
  assert.deepEqual(await page.evaluate(() => window.__hashAtPost), [""]);
  assert.equal(device.log.filter((e) => e.path === "/local/session").length - posts, 1);
  assert.equal(await page.locator("#localSessionNotice").isHidden(), true);
  // The session cookie is the browser's alone.
  assert.equal(await page.evaluate(() => document.cookie.indexOf("veltra_local_v1")), -1);
  assert.equal(await page.evaluate(() => document.body.dataset.bandReady), "yes");
});

test("a ticket that cannot be admitted leaves the address bar too and its refusal shows in the banner", async (t) => {
  const device = env.device;
  const revoked = device.mint("Velko");
  device.revoke(revoked);
  const cases = [
    [device.fragment(revoked), "Lokale webtoegang ingetrokken", true],
    ["#local=" + encodeURIComponent("[1,2]"), "De lokale toegang ontbreekt. Log opnieuw in.", false],
    ["#local=%7Bnot-json", "De lokale toegang ontbreekt. Log opnieuw in.", false],
    ["#local=" + encodeURIComponent(JSON.stringify({ payload: "p", signature: "s", certificate: "", intermediate: "i" })),
      "De lokale toegang ontbreekt. Log opnieuw in.", false],
    ["#local=" + "x".repeat(180000), "De lokale toegang is te groot. Log opnieuw in.", false],
  ];
  for (const [fragment, expected, posted] of cases) {
    const context = await h.phone(t, env);
    const before = device.log.filter((e) => e.path === "/local/session").length;
    const { page } = await h.openWebApp(t, env, context, fragment, { clock: false, allow: ["status of 403"], init: bannerWatch });
    await h.until(() => page.evaluate((text) => window.__bannerTexts.indexOf(text) >= 0, expected), expected, 20000);
    assert.equal(new URL(page.url()).hash, "", expected);
    assert.equal(device.log.filter((e) => e.path === "/local/session").length - before, posted ? 1 : 0, expected);
    assert.equal(await page.locator("#localSessionNotice a").isHidden(), false, "the login link shows");
  }
});

test("a status the page cannot trust opens no socket", async (t) => {
  const device = env.device;
  const cases = [
    [{ member: "Admin" }, "Persoonlijke lokale toegang ontbreekt."],
    [{ member: "Velko ", writable: true }, "Persoonlijke lokale toegang ontbreekt."],
    [{ writable: "true" }, "Persoonlijke lokale toegang ontbreekt."],
    [{ root: "ABCDEF" }, "De lokale brugidentiteit klopt niet."],
    [{ id: "not-a-uuid" }, "De lokale brugidentiteit klopt niet."],
    [{ namespace: "" }, "De lokale brugidentiteit klopt niet."],
    [{ ready: false }, "Open Korvala op het bandtoestel en schakel de lokale verbinding in."],
    [{ authenticated: false }, "Log online in om je persoonlijke lokale mix te openen."],
  ];
  try {
    for (const [override, expected] of cases) {
      device.statusOverride = override;
      const context = await h.phone(t, env);
      const sockets = device.log.filter((e) => e.kind === "socket").length;
      const { page } = await h.openWebApp(t, env, context, device.fragment(device.mint("Velko")), { clock: false });
      await h.until(async () => (await bannerText(page)) === expected, expected, 20000);
      assert.equal(device.log.filter((e) => e.kind === "socket").length, sockets, JSON.stringify(override));
      assert.equal(await page.locator("#connection .connection-text").textContent(), "BRUG OFFLINE");
      await context.close();
    }
  } finally {
    device.statusOverride = null;
  }
});
