"use strict";
// The web app on phones 390 and 340 px wide: live and stale mix, the master dialog, settings, the
// logged-out screen, the local login banner and the online login fit the width, the title stays
// whole and every fader of the bank is in reach. The screenshots go to KORVALA_SCREENSHOTS
// (default: a folder in the system's temporary folder).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("../harness/webapp");
const { routeOnline, BASE } = require("../harness/online-page");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

const folder = process.env.KORVALA_SCREENSHOTS || path.join(os.tmpdir(), "korvala-webapp-screens");

// What sticks out of the viewport's width, as texts.
function overflow(page, selectors) {
  return page.evaluate((selectors) => {
    const width = window.innerWidth;
    const found = [];
    if (document.scrollingElement.scrollWidth > width) found.push("page " + document.scrollingElement.scrollWidth);
    for (const selector of selectors) {
      for (const el of document.querySelectorAll(selector)) {
        const box = el.getBoundingClientRect();
        if (box.width === 0 && box.height === 0) continue;
        if (box.left < 0 || box.right > width + 0.5) found.push(selector + " " + Math.round(box.left) + ".." + Math.round(box.right));
        if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === "hidden") found.push(selector + " clipped");
      }
    }
    return found;
  }, selectors);
}

async function shot(page, name) {
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name + ".png") });
}

for (const size of [h.PHONE, h.NARROW]) {
  test("at " + size.width + " px the mix, its stale form, the settings and the logged-out screen fit", async (t) => {
    const device = env.device;
    const context = await h.phone(t, env, size);
    const { page } = await h.openWebApp(t, env, context, device.fragment(device.mint("Velko")));
    await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
    await h.until(() => page.locator('#channelGrid [data-ch="21"]').count(), "five strips");
    await page.clock.runFor(1000);
    await h.settle(page);
    const mixParts = ["#songTitle", ".topbar", "#memberTitle", "#masterButton", "#loadA", "#loadB", "#channelGrid .channel-card",
      "#channelGrid input.level-range", "#channelGroups button"];
    assert.deepEqual(await overflow(page, mixParts), [], "live mix");
    // The title is one whole readable line of at least 18 px.
    const title = await page.evaluate(() => {
      const el = document.getElementById("songTitle");
      return { size: parseFloat(getComputedStyle(el).fontSize), text: el.textContent };
    });
    assert.equal(title.text, "Nachtlicht");
    assert.ok(title.size >= 18, "title " + title.size + " px");
    // Every fader of the bank is on screen once scrolled to, with room for a thumb.
    for (const ch of ["17", "18", "19", "20", "21"]) {
      const fader = page.locator('#channelGrid [data-ch="' + ch + '"] input.level-range');
      await fader.scrollIntoViewIfNeeded();
      const box = await fader.boundingBox();
      assert.ok(box.width >= 24 && box.height >= 120 && box.y >= 0 && box.y + box.height <= size.height, ch + " " + JSON.stringify(box));
    }
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, "mix-live-" + size.width);

    // The master dialog on the live view: its fader and buttons in reach.
    await page.locator("#masterButton").click();
    assert.deepEqual(await overflow(page, ["#masterDialog", "#masterRange", "#masterUp", "#masterDown"]), [], "master dialog");
    assert.equal(await page.locator("#masterUp").isEnabled(), true, "master live");
    await shot(page, "master-" + size.width);
    await page.locator("#closeMaster").click();

    device.refuse.set("state", "Korvala tijdelijk bezet");
    try {
      for (let i = 0; i < 6; i += 1) {
        await page.clock.runFor(1000);
        await h.settle(page);
      }
      await h.until(async () => (await page.locator("#notice").textContent()) === "Korvala tijdelijk bezet", "the read error");
      assert.deepEqual(await overflow(page, mixParts.concat(["#notice"])), [], "stale mix");
      await shot(page, "mix-stale-" + size.width);
    } finally {
      device.refuse.delete("state");
    }

    await page.locator("#settings").click();
    await page.locator("#webConnection summary").click();
    assert.deepEqual(await overflow(page, ["#settingsDialog", "#webConnection", "#reconnect", "#localLogin", "#webLogout"]), [], "settings");
    await shot(page, "settings-" + size.width);

    page.on("dialog", (dialog) => dialog.accept());
    await page.locator("#webLogout").click();
    await h.until(async () => (await page.locator("#webLoggedOut h1").count()) === 1, "the logged-out screen");
    await h.until(() => page.locator("#webLoggedOut button").first().isEnabled(), "login possible");
    assert.deepEqual(await overflow(page, ["#webLoggedOut", "#webLoggedOut button", "#webLoggedOut p"]), [], "logged out");
    await shot(page, "logged-out-" + size.width);

    // A phone without a session: the banner's way to the login fits.
    const fresh = await h.phone(t, env, size);
    const login = (await h.openWebApp(t, env, fresh, "", { clock: false })).page;
    await h.until(async () => (await login.locator("#localSessionNotice > span").textContent()) ===
      "Log online in om je persoonlijke lokale mix te openen.", "the login banner", 20000);
    assert.deepEqual(await overflow(login, ["#localSessionNotice", "#localSessionNotice a", "#songTitle", ".topbar"]), [], "login");
    await shot(login, "local-login-" + size.width);
  });
}

// The online page's password login: the automatic attempt is refused, and the form fits.
for (const size of [h.PHONE, h.NARROW]) {
  test("at " + size.width + " px the online login fits, its fields big enough for a thumb", async (t) => {
    const context = await h.phone(t, env, size);
    await routeOnline(context, (request) => (request.path === "web/login" ? { status: 401, body: { error: "Wachtwoord ontbreekt" } }
      : null));
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    await page.goto(BASE);
    await h.until(async () => (await page.locator(".web-login-status").textContent()) === "Vul het bandwachtwoord in.",
      "the login", 30000);
    const parts = [".web-login", ".web-login h1", "#webPassword", ".web-login-submit", ".web-login-status", ".web-login p"];
    assert.deepEqual(await overflow(page, parts), [], "login");
    for (const selector of ["#webPassword", ".web-login-submit"]) {
      const box = await page.locator(selector).boundingBox();
      assert.ok(box.height >= 52 && box.y + box.height <= size.height, selector + " " + JSON.stringify(box));
    }
    await shot(page, "login-" + size.width);
  });
}
