"use strict";
// The browser key and the web logout of the local page: one key for racing pages, a logout
// that wipes every tab of the origin, one that waits for an unreachable band device, and one
// that a stored listen-along recovery stops.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

const LOGGED_OUT = "Deze webapps zijn op dit browseradres uitgelogd. Bibliotheek, profielen en instellingen op de server blijven bewaard. Andere browseradressen en toestellen worden afzonderlijk afgemeld.";
const CONFIRM = "Uitloggen verwijdert alle lokale gegevens van Tavendro en Korvala op dit browseradres. Je online gegevens blijven bewaard.\n\n" +
  "Wil je wijzigingen bewaren? Annuleer en synchroniseer of exporteer ze eerst.\n\nDoorgaan en lokale gegevens verwijderen?";
const UNCONFIRMED = "De lokale sessiecookie kon niet worden afgemeld. Blijf op deze pagina en probeer opnieuw zodra het bandtoestel bereikbaar is.";

async function connected(t, context, fragment, options) {
  const { page } = await h.openWebApp(t, env, context, fragment, Object.assign({ clock: false }, options || {}));
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
  return page;
}

// The keys of the page storage, read directly from the browser's database.
function storedKeys(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open("veltra-apps-1", 1);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const request = open.result.transaction("records").objectStore("records").getAllKeys();
      request.onsuccess = () => {
        open.result.close();
        resolve(request.result.map(String).sort());
      };
    };
  }));
}

async function pressLogout(page) {
  await page.locator("#settings").click();
  const card = page.locator("#webConnection");
  if ((await card.getAttribute("open")) === null) await card.locator("summary").click();
  await page.locator("#webLogout").click();
}

test("two pages making the browser key at once keep one non-extractable key", async (t) => {
  const context = await h.phone(t, env);
  const fragment = env.device.fragment(env.device.mint("Velko"));
  const first = await connected(t, context, fragment);
  const second = await connected(t, context, "");
  const make = (page) => page.evaluate(async () => {
    const { Storage } = await import("/storage.js");
    const keys = await Promise.all([new Storage().identity(), new Storage().identity()]);
    return keys.map((key) => ({ id: key.id, public_key: key.public_key, extractable: key.key.extractable, type: key.key.type }));
  });
  const keys = [].concat(...await Promise.all([make(first), make(second)]));
  assert.equal(new Set(keys.map((key) => key.id)).size, 1);
  assert.equal(new Set(keys.map((key) => key.public_key)).size, 1);
  assert.ok(keys.every((key) => key.extractable === false && key.type === "private"));
  const point = Buffer.from(keys[0].public_key, "base64");
  assert.deepEqual([point.length, point[0]], [65, 4]);
});

test("logout posts the cookie logout, empties the records and logs out every tab of the origin", async (t) => {
  const device = env.device;
  const context = await h.phone(t, env);
  const page = await connected(t, context, device.fragment(device.mint("Velko")));
  const other = await connected(t, context, "");
  await h.until(async () => (await storedKeys(page)).includes("mix-view"), "the stored view");
  const questions = [];
  page.on("dialog", (dialog) => {
    questions.push(dialog.message());
    dialog.accept();
  });
  const posts = device.log.filter((e) => e.path === "/local/logout").length;
  await pressLogout(page);
  const screen = page.locator("#webLoggedOut");
  await h.until(async () => (await screen.locator("p").textContent()) === LOGGED_OUT, "the logged-out text");
  assert.deepEqual(questions, [CONFIRM]);
  assert.equal(await screen.locator("h1").textContent(), "Uitgelogd");
  assert.equal(device.log.filter((e) => e.path === "/local/logout").length - posts, 1);
  assert.deepEqual(await storedKeys(page), []);
  assert.equal(await page.evaluate(() => localStorage.getItem("veltra-local-session")), null);
  assert.match(await page.evaluate(() => localStorage.getItem("veltra-web-logout")), /^complete:[0-9]+-0\.[0-9]+/);
  assert.equal(await screen.getByRole("button", { name: "INLOGGEN" }).isEnabled(), true);
  assert.equal(await screen.getByRole("button", { name: "AFMELDEN OPNIEUW PROBEREN" }).isHidden(), true);
  // The other tab froze and shows the same screen; its connection is closed for good.
  await h.until(async () => (await other.locator("#webLoggedOut h1").count()) === 1, "the other tab's logged-out screen");
  assert.equal(await other.locator("#webLoggedOut h1").textContent(), "Uitgelogd");
  assert.equal(await other.evaluate(() => window.VeltraWeb.bridge.closed), true);
  assert.deepEqual(await page.evaluate(() => [window.VeltraWebLoggedOut, window.VeltraActivity.sleeping]), [true, true]);
  // The sleeping activity's pause hint is not drawn over the logged-out screen.
  assert.equal(await page.evaluate(() => getComputedStyle(document.body, "::after").content), "none");
  const frames = device.frames().length;
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.equal(device.frames().length, frames, "no page sends after the logout");
});

test("a logout the band device cannot confirm keeps login off and the next start from reading the status", async (t) => {
  const device = env.device;
  const context = await h.phone(t, env);
  const page = await connected(t, context, device.fragment(device.mint("Velko")), { allow: ["net::ERR"] });
  page.on("dialog", (dialog) => dialog.accept());
  device.down = true;
  t.after(() => { device.down = false; });
  await pressLogout(page);
  const screen = page.locator("#webLoggedOut");
  await h.until(async () => (await screen.locator("p").textContent()) === UNCONFIRMED, "the unconfirmed logout");
  assert.equal(await screen.getByRole("button", { name: "INLOGGEN" }).isEnabled(), false);
  assert.equal(await screen.getByRole("button", { name: "AFMELDEN OPNIEUW PROBEREN" }).isVisible(), true);
  assert.deepEqual(await storedKeys(page), []);
  assert.equal(await page.evaluate(() => localStorage.getItem("veltra-web-local-logout-pending")), "1");

  // The next start tries the logout again, and without the band device stops before any status read.
  const statusReads = () => device.log.filter((e) => e.path === "/local/status").length;
  const reads = statusReads();
  await page.reload();
  await page.locator("#webStartupError").waitFor();
  assert.equal(await page.locator("#webStartupError").textContent(), "De webapp kon niet volledig starten: " + UNCONFIRMED +
    ". Vernieuw de pagina terwijl je internet hebt. Je opgeslagen gegevens blijven bewaard. OPEN APPCONTROLE");
  assert.equal(statusReads(), reads);

  // Reachable again: the start completes the logout, and the page reads the status.
  device.down = false;
  await page.reload();
  await h.until(async () => (await page.locator("#localSessionNotice > span").textContent()) ===
    "Log online in om je persoonlijke lokale mix te openen.", "the signed-out banner", 20000);
  assert.equal(await page.evaluate(() => localStorage.getItem("veltra-web-local-logout-pending")), null);
  assert.match(await page.evaluate(() => localStorage.getItem("veltra-web-logout")), /^complete:/);
  assert.ok(statusReads() > reads);
});

test("a stored listen-along recovery stops the logout before anything is removed", async (t) => {
  const device = env.device;
  const context = await h.phone(t, env);
  const page = await connected(t, context, device.fragment(device.mint("Velko")));
  await page.evaluate(async () => {
    const { Storage } = await import("/storage.js");
    await new Storage().update("mix-iem-recovery", () => ({ entries: { scope: { proof: { id: "p1", listener: "Velko" }, origin: "d" } } }));
  });
  await h.until(async () => (await storedKeys(page)).includes("mix-view"), "the stored view");
  const keys = await storedKeys(page);
  const alerts = [];
  page.on("dialog", (dialog) => {
    alerts.push([dialog.type(), dialog.message()]);
    dialog.accept();
  });
  const posts = device.log.filter((e) => e.path === "/local/logout").length;
  await pressLogout(page);
  await h.until(() => alerts.length === 1, "the alert");
  assert.deepEqual(alerts, [["alert", "Herstel eerst de IEM-uitgang via Korvala voordat je uitlogt. De herstelgegevens zijn nog nodig; er is niets verwijderd."]]);
  assert.deepEqual(await storedKeys(page), keys);
  assert.equal(device.log.filter((e) => e.path === "/local/logout").length, posts);
  assert.equal(await page.locator("#webLoggedOut").count(), 0);
  assert.equal(await page.evaluate(() => window.VeltraWeb.bridge.ready), true);
});
