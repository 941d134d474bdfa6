"use strict";
// The online page hands a member over to the band device's local page: the connection panel
// with its automatic search probes "/local/discover" on the stored devices' private addresses
// (and host names) with the browser's own fetch, inside a network namespace of this file, and
// moves the page only for a fresh answer signed by the key the access names.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { launch, until } = require("../harness/browser");
const { routeOnline, openOnline, DiscoveryKey, DiscoveryServer, inOwnNamespace, TEST_WEB_ORIGIN } = require("../harness/online-page");
const { phoneOptions } = require("../harness/webapp");

const ADDRESSES = ["192.168.77.2", "10.20.0.4", "172.16.5.6", "192.168.77.9"];
// Every "<id>.mix.veltra.local" host name reaches the namespace's last address.
const HOST_RULE = "--host-resolver-rules=MAP *.veltra.local 192.168.77.9";

if (inOwnNamespace(__filename, ADDRESSES)) {
  const root = crypto.createHash("sha256").update("band").digest("hex");
  const namespace = "dirvo-kast-band";
  const env = { browser: null, server: null, devices: new Map() };

  before(async () => {
    env.browser = await launch([HOST_RULE]);
    env.server = await new DiscoveryServer(env.devices, () => Math.floor(Date.now() / 1000)).start();
  });
  after(async () => {
    if (env.server) await env.server.stop();
    if (env.browser) await env.browser.close();
  });

  // A device of the band at `address` (and its host name), answering as itself.
  function device(address, name) {
    const key = new DiscoveryKey(crypto.randomUUID(), root, namespace, "mix");
    const host = key.id + ".mix.veltra.local";
    env.devices.set(address, key);
    env.devices.set(host, key);
    return { key, address, host, endpoint: { id: key.id, host, port: 17443, root, namespace, service: "mix", name,
      local_http_port: 17774, lan_ipv4: [address], public_key_hash: key.hash } };
  }

  async function phonePage(t) {
    const context = await env.browser.newContext(phoneOptions({ width: 390, height: 844 }));
    await context.grantPermissions(["local-network-access"], { origin: TEST_WEB_ORIGIN });
    t.after(() => context.close().catch(() => {}));
    await routeOnline(context, null);
    return openOnline(t, context, { allow: [] });
  }

  // Stores Velko's password access with `endpoints` and a local ticket (expiring in
  // `expiresInS`), and mounts the panel.
  async function offer(page, endpoints, expiresInS) {
    return page.evaluate(async (input) => {
      const { Storage } = await import("./storage.js");
      const { offerLocalMix } = await import("./password-access.js");
      const storage = new Storage();
      const payload = JSON.stringify({ id: window.crypto.randomUUID(), browser: "b", service: "mix", member: "Velko",
        namespace: input.namespace, issuer: "i", issued: Math.floor(Date.now() / 1000), expires: Math.floor(Date.now() / 1000) + input.expiresInS,
        writable: true, version: 1 });
      const ticket = { payload, signature: "c2ln", certificate: "cert", intermediate: "inter" };
      await storage.update("web-password-mix", () => ({ certificate: "/api/grupelo/v1/browser/profile/" + input.root + ".mobileconfig",
        member: "Velko", expires: 0, root: input.root, namespace: input.namespace, local_ticket: ticket, endpoints: input.endpoints }));
      const connection = { ready: false, busy: false, searching: false, pending: new Map(), streams: new Map(),
        addEventListener() {} };
      offerLocalMix(storage, "mix", connection, () => false);
      return JSON.stringify(ticket);
    }, { root, namespace, endpoints, expiresInS: expiresInS === undefined ? 3600 : expiresInS });
  }

  const hostsOf = (list) => list.slice().sort();

  test("a good discovery answer moves the page to the device's local page with the ticket", async (t) => {
    const page = await phonePage(t);
    const good = device("192.168.77.2", "Bandlaptop");
    env.server.faults.clear();
    const ticket = await offer(page, [good.endpoint]);
    await page.waitForURL((url) => url.origin === "http://192.168.77.2:17774", { timeout: 30000 });
    const url = new URL(page.url());
    assert.equal(url.pathname, "/");
    assert.equal(url.hash, "#local=" + encodeURIComponent(ticket));
  });

  test("an extra payload key, an answer issued 31 s off or another nonce never moves the page", async (t) => {
    const page = await phonePage(t);
    const extra = device("10.20.0.4", "Extra");
    const late = device("172.16.5.6", "Laat");
    const replay = device("192.168.77.9", "Herhaald");
    env.server.faults.clear();
    for (const host of [extra.address, extra.host]) env.server.faults.set(host, { change: (document) => { document.extra = 1; } });
    for (const host of [late.address, late.host]) env.server.faults.set(host, { offsetS: -31 });
    for (const host of [replay.address, replay.host]) env.server.faults.set(host, { nonce: crypto.randomUUID() });
    const start = env.server.probes.length;
    await offer(page, [extra.endpoint, late.endpoint, replay.endpoint]);
    const wanted = [extra, late, replay].reduce((all, d) => all.concat([d.address, d.host]), []);
    await until(async () => wanted.every((host) => env.server.probes.slice(start).indexOf(host) >= 0), "every route probed", 60000);
    assert.equal(new URL(page.url()).origin, TEST_WEB_ORIGIN);
    await until(async () => (await page.locator("#localMixHandoff").getAttribute("data-state")) === "offline", "offline", 15000);
    assert.equal(await page.locator(".web-band-state").textContent(), "Niet verbonden met de band");
    // The same devices, answering correctly, are taken at the next search.
    env.server.faults.clear();
    await page.waitForURL((url) => url.protocol === "http:", { timeout: 30000 });
  });

  test("six destinations: the first search probes 1 to 4, the next 5, 6, 1 and 2", async (t) => {
    const page = await phonePage(t);
    const devices = [device("192.168.77.2", "Een"), device("10.20.0.4", "Twee"), device("172.16.5.6", "Drie")];
    env.server.faults.clear();
    for (const d of devices) for (const host of [d.address, d.host]) env.server.faults.set(host, { nonce: crypto.randomUUID() });
    const start = env.server.probes.length;
    await offer(page, devices.map((d) => d.endpoint));
    await until(async () => env.server.probes.length - start >= 8, "two searches", 60000);
    const probed = env.server.probes.slice(start, start + 8);
    const order = devices.reduce((all, d) => all.concat([d.address, d.host]), []);
    assert.deepEqual(hostsOf(probed.slice(0, 4)), hostsOf(order.slice(0, 4)));
    assert.deepEqual(hostsOf(probed.slice(4, 8)), hostsOf([order[4], order[5], order[0], order[1]]));
    assert.equal(new URL(page.url()).origin, TEST_WEB_ORIGIN);
  });

  test("the panel: an expired ticket lists nothing; two addresses give two links and one host-name route", async (t) => {
    const page = await phonePage(t);
    const two = device("192.168.77.2", "");
    two.endpoint.lan_ipv4 = ["192.168.77.2", "10.20.0.4", "8.8.8.8", "192.168.77.255"];
    env.devices.set("10.20.0.4", two.key);
    env.server.faults.clear();
    for (const host of ["192.168.77.2", "10.20.0.4", two.host]) env.server.faults.set(host, { nonce: crypto.randomUUID() });
    await offer(page, [two.endpoint], -10);
    await until(async () => (await page.locator("#localMixHandoff").getAttribute("data-state")) === "offline", "offline", 15000);
    assert.equal(await page.locator(".web-band-state").textContent(), "Niet verbonden met de band");
    assert.equal(await page.locator(".web-band-routes a").count(), 0);

    const again = await phonePage(t);
    const start = env.server.probes.length;
    await offer(again, [two.endpoint]);
    // The panel replaces its route links at each search answer: they are read in one step of the
    // page, until one painting holds all three.
    const wanted = [
      { text: "Open Bandtoestel 1", host: "192.168.77.2:17774", other: false, rel: "noreferrer" },
      { text: "Open Bandtoestel 2", host: "10.20.0.4:17774", other: false, rel: "noreferrer" },
      { text: "Open bandtoestel via toestelnaam", host: two.host + ":17774", other: true, rel: "noreferrer" }];
    let links = [];
    await until(async () => {
      links = await again.evaluate(() => Array.prototype.map.call(document.querySelectorAll(".web-band-routes a"), (a) => ({
        text: a.textContent, host: new URL(a.href).host, other: a.parentElement.tagName === "DETAILS", rel: a.rel })));
      return links.length === 3;
    }, "three links", 15000);
    assert.deepEqual(links, wanted);
    assert.equal(await again.locator(".web-band-routes details > summary").textContent(), "Andere verbindingsroute");
    await until(async () => env.server.probes.length - start >= 3, "one search", 30000);
    assert.deepEqual(hostsOf(env.server.probes.slice(start, start + 3)), hostsOf(["192.168.77.2", "10.20.0.4", two.host]));
  });

  test("a page that comes back within 30 s of a move does not move again", async (t) => {
    const page = await phonePage(t);
    const moves = await page.evaluate(async (input) => {
      const { Storage } = await import("./storage.js");
      const { AutoFollow } = await import("./auto-follow.js");
      const storage = new Storage();
      await storage.update("web-password-mix", () => ({ root: input.root, namespace: input.namespace, member: "Velko",
        local_ticket: { payload: "{}" }, endpoints: [] }));
      const destination = { id: "d1", root: input.root, namespace: input.namespace, public_key_hash: "a".repeat(64), url: "http://x/" };
      let now = 1000000;
      const clock = { now: () => now, setTimeout: () => 0, clearTimeout: () => {} };
      const moved = [];
      const follow = () => new AutoFollow(storage, () => [destination], "mix", (url) => moved.push([now, url]), async () => true,
        () => false, () => true, window.sessionStorage, clock, () => {});
      await follow().tick();
      now += 29999;
      const back = follow();
      await back.tick();
      await back.tick();
      now += 1;
      await follow().tick();
      return { moved, record: JSON.parse(window.sessionStorage.getItem("veltra-auto-mix-attempt")), chosen: await storage.get("web-local-mix") };
    }, { root, namespace });
    assert.deepEqual(moves.moved, [[1000000, "http://x/"], [1030000, "http://x/"]]);
    assert.deepEqual(moves.record, { at: 1030000, id: "d1" });
    assert.equal(moves.chosen.id, "d1");
  });
}
