"use strict";
// Online mode of the band web app: the page of the maker's web host logs in with the band
// password, pairs from a "#koppelen=" code and searches the band's devices over TLS WebSockets
// to the bridges (on loopback, certificate of a test CA), never sends a request on a
// connection whose grant another page replaced, and moves to a new socket before a bridge's
// 100,000 requests a socket.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { watchProblems, until } = require("../harness/browser");
const { touches } = require("../harness/webapp");
const { routeOnline, openOnline, BASE } = require("../harness/online-page");
const crypto = require("node:crypto");
const { publicKeyOf, onlineSuite } = require("../harness/online-bridge");

const env = onlineSuite();
before(() => env.start());
after(() => env.stop());

const directoryOf = (bridges) => ({ status: 200, body: { protocol: "veltra-browser-directory-1", root: bridges.root,
  namespace: bridges.namespace, service: "mix", endpoints: [] } });

// A phone of its own whose web host answers the online service's requests with `service`
// (the directory answers with no further devices unless `service` does).
async function phone(t, service) {
  const context = await env.phoneContext(t);
  const requests = await routeOnline(context, async (request) => {
    const answer = service ? await service(request) : null;
    if (answer) return answer;
    if (request.path === "browser/directory") return directoryOf(env.bridges);
    return null;
  });
  return { context, requests };
}

// The page's browser key {id, public_key}.
function browserKey(page) {
  return page.evaluate(async () => {
    const { Storage } = await import("./storage.js");
    const key = await new Storage().identity();
    return { id: key.id, public_key: key.public_key };
  });
}

test("the password login: the automatic attempt, the member list and a grant for someone else", async (t) => {
  const bridges = env.bridges;
  const device = bridges.device("Bandlaptop");
  let wrongOnce = true;
  const { context, requests } = await phone(t, (request) => {
    if (request.path !== "web/login") return null;
    const body = JSON.parse(request.body);
    if (body.password === "") return { status: 401, body: { error: "Wachtwoord ontbreekt" } };
    if (body.password !== "geheim") return { status: 401, body: { error: "Wachtwoord onjuist" } };
    if (!body.member) return { status: 200, body: { choose_member: true, members: ["Velko", "Zeft"] } };
    const member = wrongOnce ? "Zeft" : body.member;
    wrongOnce = false;
    return { status: 200, body: { protocol: "veltra-web-password-1", grant: bridges.mint({ id: body.browser_id,
      public_key: body.public_key }, member), root: bridges.root, namespace: bridges.namespace, endpoints: [bridges.endpoint(device)],
    local_ticket: { payload: "{}", signature: "s", certificate: "c", intermediate: "i" }, member } };
  });
  // The browser reports the refused automatic attempt in its console.
  const page = await openOnline(t, context, { allow: ["status of 401 (Unauthorized)"] });
  await page.evaluate(() => {
    window.__login = Promise.all([import("./storage.js"), import("./password-access.js")])
      .then((modules) => modules[1].ensureWebAccess(new modules[0].Storage(), "mix"));
  });
  const status = page.locator(".web-login .web-login-status");
  await until(async () => (await status.textContent()) === "Vul het bandwachtwoord in.", "the password request", 30000);
  assert.equal(await status.getAttribute("class"), "web-login-status", "asked, not an error");
  const first = JSON.parse(requests.filter((r) => r.path === "web/login")[0].body);
  assert.equal(first.password, "");
  assert.equal(first.service, "mix");

  await page.fill("#webPassword", "geheim");
  await page.click(".web-login-submit");
  await until(async () => (await page.locator(".web-login-submit").textContent()) === "OPEN MIJN MIX", "the member list", 30000);
  assert.deepEqual(await page.locator("#webMember option").allTextContents(), ["Velko", "Zeft"]);
  assert.equal(await status.textContent(), "Ingelogd. Kies jouw naam voor je persoonlijke instellingen.");

  await page.selectOption("#webMember", "Velko");
  await page.click(".web-login-submit");
  await until(async () => (await status.textContent()) === "De toegang hoort bij een andere gebruiker.", "the refusal", 30000);
  const stored = () => page.evaluate(async () => {
    const { Storage } = await import("./storage.js");
    const storage = new Storage();
    return { bridge: await storage.get("bridge-mix"), password: await storage.get("web-password-mix") };
  });
  assert.deepEqual(await stored(), { bridge: undefined, password: undefined }, "nothing stored for the other member");

  await page.click(".web-login-submit");
  assert.equal(await page.evaluate(() => window.__login), true);
  assert.equal(await page.locator(".web-login").count(), 0);
  const after = await stored();
  assert.equal(JSON.parse(after.bridge.grant.payload).member, "Velko");
  assert.equal(after.password.member, "Velko");
  assert.equal(after.password.certificate, "/api/grupelo/v1/browser/profile/" + bridges.root + ".mobileconfig");
  assert.deepEqual(after.bridge.endpoints.map((e) => e.id), [device.id]);
});

test("a \"#koppelen=\" code pairs, the bridge confirms and the page reads the member's mix", async (t) => {
  const bridges = env.bridges;
  const device = bridges.device("Bandlaptop");
  const { context } = await phone(t, null);
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const problems = watchProblems(page);
  t.after(() => assert.deepEqual(problems, [], "page problems"));
  const code = bridges.pairingCode(device, "Velko");
  await page.goto(BASE + code);
  await until(async () => (await page.locator("#notice").textContent()) === "Je persoonlijke mix is beschikbaar.", "the paired notice",
    30000);
  assert.equal(new URL(page.url()).hash, "", "the code left the address bar");
  const frames = bridges.log.filter((e) => e.kind === "frame" && e.device === device.id).map((e) => e.frame.type || e.frame.path ||
    (e.frame.proof ? "proof" : "?"));
  assert.deepEqual(frames.slice(0, 2), ["pair", "proof"]);
  await until(() => bridges.requests("state").some((e) => e.device === device.id), "a state read", 30000);
  await until(async () => (await page.locator("#connection .connection-text").textContent()) !== "BRUG OFFLINE", "the live indicator",
    30000);
  const stored = await page.evaluate(async () => {
    const { Storage } = await import("./storage.js");
    return new Storage().get("bridge-mix");
  });
  assert.equal(JSON.parse(stored.grant.payload).member, "Velko");
  assert.deepEqual(stored.endpoints.map((e) => e.id), [device.id]);
});

test("the search probes 20 stored devices 8, 8 and 4 at a time and connects to the one that answers", async (t) => {
  const bridges = env.bridges;
  const devices = [];
  for (let i = 0; i < 20; i += 1) devices.push(bridges.device("Toestel " + (i + 1), { silent: i !== 17 }));
  const { context } = await phone(t, null);
  const page = await openOnline(t, context);
  const grant = bridges.mint(await browserKey(page), "Velko");
  const before = bridges.log.length;
  const ready = await page.evaluate(async (input) => {
    const { Storage } = await import("./storage.js");
    const { Bridge } = await import("./bridge.js");
    const storage = new Storage();
    await storage.update("bridge-mix", () => ({ grant: input.grant, root: input.root, namespace: input.namespace,
      endpoints: input.endpoints }));
    const bridge = new Bridge(storage, "mix");
    const connected = await bridge.reconnect();
    return { connected, target: bridge.target && bridge.target.id, member: bridge.member };
  }, { grant, root: bridges.root, namespace: bridges.namespace, endpoints: devices.map((d) => bridges.endpoint(d)) });
  assert.deepEqual(ready, { connected: true, target: devices[17].id, member: "Velko" });
  const log = bridges.log.slice(before);
  const mine = new Set(devices.map((d) => d.id));
  const groups = [];
  let open = 0;
  for (const entry of log) {
    if (!mine.has(entry.device)) continue;
    if (entry.kind === "socket" && !entry.admitted) {
      if (open === 0) groups.push([]);
      open += 1;
      groups[groups.length - 1].push(entry.device);
    } else if (entry.kind === "close" && !entry.socket.admitted) {
      open -= 1;
    }
  }
  const ids = devices.map((d) => d.id);
  assert.deepEqual(groups.map((g) => g.slice().sort()), [ids.slice(0, 8).sort(), ids.slice(8, 16).sort(), ids.slice(16).sort()],
    "batches of the stored order");
});

// A paired page (`window.__bridge`, ready) and a second page of the same phone.
async function pairedPages(t, device, service) {
  const bridges = env.bridges;
  const { context } = await phone(t, service || null);
  const page = await openOnline(t, context);
  assert.equal(await env.pair(page, device, "Velko"), true);
  return { page, other: await openOnline(t, context) };
}

test("a grant stored by another tab: unannounced, the next request ends the connection unsent; announced, at once", async (t) => {
  const bridges = env.bridges;
  for (const announced of [false, true]) {
    const device = bridges.device("Bandlaptop");
    const { page, other } = await pairedPages(t, device);
    const renewed = bridges.mint(await browserKey(other), "Velko");
    await other.evaluate(async (input) => {
      const { Storage } = await import("./storage.js");
      const { announceAccess } = await import("./password-access.js");
      await new Storage().update("bridge-mix", (stored) => Object.assign({}, stored, { grant: input.grant }));
      if (input.announced) announceAccess("mix");
    }, { grant: renewed, announced });
    const sentBefore = bridges.requests().filter((e) => e.device === device.id).length;
    if (announced) {
      await until(() => page.evaluate(() => !window.__bridge.ready), "the connection ended", 30000);
      assert.equal(await page.evaluate(() => window.__bridge.error),
        "De toegang is in een ander venster vernieuwd. De bandverbinding wordt opnieuw gemaakt.");
    } else {
      const answer = await page.evaluate(() => window.__bridge.request("state", {}).then(() => "sent", (error) => error.message));
      assert.equal(answer, "De vorige verbinding is vervallen; opdracht niet verstuurd.");
      assert.deepEqual(await page.evaluate(() => [window.__bridge.ready, window.__bridge.error]),
        [false, "De toegang is vernieuwd. Maak de bandverbinding opnieuw."]);
    }
    assert.equal(bridges.requests().filter((e) => e.device === device.id).length, sentBefore, "nothing sent");
  }
});

test("directory answers: a good one merges its devices; 65 devices or a host of another id change nothing", async (t) => {
  const bridges = env.bridges;
  const device = bridges.device("Bandlaptop");
  let answer = null;
  const { page } = await pairedPages(t, device, (request) => (request.path === "browser/directory" && answer ? answer() : null));
  const extra = (n) => Array.from({ length: n }, (unused, i) => bridges.endpoint(bridges.device("Extra " + i)));
  const directory = (endpoints) => () => ({ status: 200, body: { protocol: "veltra-browser-directory-1", root: bridges.root,
    namespace: bridges.namespace, service: "mix", endpoints } });
  const wrongHost = Object.assign(extra(1)[0], { host: "00000000-0000-4000-8000-000000000000.mix.veltra.local" });
  const cases = [
    ["65 devices", directory(extra(65)), 1],
    ["a host of another id", directory([wrongHost]), 1],
    ["two new devices", directory(extra(2)), 3],
  ];
  for (const [name, reply, count] of cases) {
    answer = reply;
    const stored = await page.evaluate(async () => {
      window.__bridge.lastDirectory = 0;
      await window.__bridge.discoverOnline();
      const { Storage } = await import("./storage.js");
      return (await new Storage().get("bridge-mix")).endpoints.length;
    });
    assert.equal(stored, count, name);
  }
});

test("pairing codes: the list form, and codes that are refused", async (t) => {
  const bridges = env.bridges;
  const { context } = await phone(t, null);
  const page = await openOnline(t, context);
  const device = bridges.device("Bandlaptop");
  const code = (list) => "#koppelen=" + Buffer.from(JSON.stringify(list)).toString("base64url");
  const good = [2, "mix", device.id, 17443, bridges.root, bridges.namespace, "a".repeat(64), 1900000000];
  const object = { version: 1, service: "mix", id: device.id, port: 17443, root: bridges.root, namespace: bridges.namespace,
    token: "a".repeat(64), expires: 1900000000, host: device.id + ".mix.veltra.local",
    profile: "/api/grupelo/v1/browser/profile/" + "b".repeat(64) + ".mobileconfig" };
  const cases = [
    ["the list", code(good), null],
    ["another root's profile path", code(object), "Koppelcode ongeldig."],
    ["a short token", code(good.slice(0, 6).concat(["abc", 1900000000])), "Koppelcode ongeldig."],
    ["a port below 1024", code(good.slice(0, 3).concat([80], good.slice(4))), "Koppelcode ongeldig."],
    ["not base64url", "#koppelen=%%%", "Koppelcode ongeldig."],
    ["over 6,000 characters", "#koppelen=" + "A".repeat(6000), "Koppelcode is te groot."],
  ];
  const answers = await page.evaluate(async (list) => {
    const { pairingFragment } = await import("./bridge.js");
    return list.map(([, fragment]) => {
      try {
        const value = pairingFragment(fragment, "mix");
        return { host: value.host, profile: value.profile, token: value.token.length };
      } catch (error) {
        return error.message;
      }
    });
  }, cases);
  assert.deepEqual(answers[0], { host: device.id + ".mix.veltra.local", token: 64,
    profile: "/api/grupelo/v1/browser/profile/" + bridges.root + ".mobileconfig" });
  cases.slice(1).forEach(([name, , expected], i) => assert.equal(answers[i + 1], expected, name));
});

test("renewal: not sent with 31 days left unless forced, sent with 29, signed by the browser key and stored", async (t) => {
  const bridges = env.bridges;
  const device = bridges.device("Bandlaptop");
  const renewals = [];
  const { context } = await phone(t, (request) => {
    if (request.path !== "web/renew") return null;
    const body = JSON.parse(request.body);
    const claims = JSON.parse(body.grant.payload);
    const message = ["VELTRA-WEB-RENEW-1", "mix", claims.browser, String(body.milliseconds), body.nonce,
      crypto.createHash("sha256").update(body.grant.payload).digest("hex")].join("\u0000");
    const good = crypto.verify("sha256", Buffer.from(message), { key: publicKeyOf(claims.public_key), dsaEncoding: "ieee-p1363" },
      Buffer.from(body.proof, "base64"));
    renewals.push({ good, nonce: body.nonce });
    if (!good) return { status: 401, body: { error: "Bewijs ongeldig" } };
    return { status: 200, body: { protocol: "veltra-web-password-1", grant: bridges.mint({ id: claims.browser,
      public_key: claims.public_key }, "Velko"), root: bridges.root, namespace: bridges.namespace, endpoints: [bridges.endpoint(device)],
    local_ticket: { payload: "{}", signature: "s", certificate: "c", intermediate: "i" }, member: "Velko" } };
  });
  const page = await openOnline(t, context);
  const key = await browserKey(page);
  const renew = (days, force) => page.evaluate(async (input) => {
    const { Storage } = await import("./storage.js");
    const { renewWebAccess } = await import("./password-access.js");
    const storage = new Storage();
    await storage.update("bridge-mix", () => ({ grant: input.grant, root: input.root, namespace: input.namespace, endpoints: [] }));
    await storage.update("web-password-mix", () => ({ member: "Velko", root: input.root, namespace: input.namespace, endpoints: [] }));
    const renewed = await renewWebAccess(storage, "mix", { force: input.force });
    return { renewed, payload: (await storage.get("bridge-mix")).grant.payload };
  }, { grant: bridges.mint(key, "Velko", days), root: bridges.root, namespace: bridges.namespace, force });
  const cases = [[31, false, false], [31, true, true], [29, false, true]];
  for (const [days, force, sent] of cases) {
    const before = renewals.length;
    const answer = await renew(days, force);
    const name = days + " days" + (force ? ", forced" : "");
    assert.equal(answer.renewed, sent, name);
    assert.equal(renewals.length - before, sent ? 1 : 0, name);
    if (sent) {
      assert.equal(renewals[renewals.length - 1].good, true, name + ": the proof");
      assert.ok(JSON.parse(answer.payload).expires - Date.now() / 1000 > 89 * 86400, name + ": the new grant stored");
    }
  }
});

test("at start the stored mix of the stored access shows at once, controls off; another member's is not shown", async (t) => {
  const bridges = env.bridges;
  const view = require("../harness/fixtures/webapp.json").view;
  for (const [owner, shown] of [["Velko", true], ["Zeft", false]]) {
    const { context } = await phone(t, null);
    // The test's web host serves no Tavendro library core, so the library view fails to load.
    const harness = await openOnline(t, context, { allow: ["status of 404 (Not Found)"] });
    const grant = bridges.mint(await browserKey(harness), "Velko");
    const state = Object.assign({}, view, { member: owner, device_owner: owner });
    delete state.browser_context;
    await harness.evaluate(async (input) => {
      const { Storage } = await import("./storage.js");
      const storage = new Storage();
      await storage.update("bridge-mix", () => ({ grant: input.grant, root: input.root, namespace: input.namespace, endpoints: [] }));
      await storage.update("mix-view", () => ({ state: input.state, scope: JSON.stringify([input.root, input.namespace, input.owner]) }));
    }, { grant, root: bridges.root, namespace: bridges.namespace, state, owner });
    const page = await context.newPage();
    const problems = watchProblems(page);
    t.after(() => assert.deepEqual(problems.filter((p) => !p.includes("status of 404 (Not Found)")), [], "page problems"));
    await page.goto(BASE);
    const expected = shown
      ? ["Nachtlicht", "Mixer offline. Je laatst bekende mix blijft zichtbaar; bediening is uitgeschakeld.", "Laatste bekende mix · bediening uit"]
      : ["Jouw monitormix", "Geen opgeslagen mix of huidig nummer gevonden. Je mixer is offline.",
        "Geen actuele mixerverbinding · bediening uit"];
    await until(async () => JSON.stringify(await page.evaluate(() => ["songTitle", "notice", "freshness"].map((id) =>
      document.getElementById(id).textContent))) === JSON.stringify(expected), owner + "'s view: " + expected.join(" / "), 30000);
    assert.equal(await page.locator(".web-login").count(), 0, "no login with a stored access");
    assert.equal(await page.locator("[data-control]:not([disabled])").count(), 0, "controls off");
  }
});

test("a socket driven past its cap with requests in flight loses none of them, and the page stays with its device", async (t) => {
  const bridges = env.bridges;
  const device = bridges.device("Bandlaptop");
  const { page } = await pairedPages(t, device);
  const from = bridges.log.length;
  // The page sees one connection throughout: no "status", and the epoch it was made with.
  const epoch = await page.evaluate(() => {
    window.__statuses = [];
    window.__bridge.addEventListener("status", () => window.__statuses.push([window.__bridge.ready, window.__bridge.error]));
    return window.__bridge.epoch;
  });
  const outcome = await page.evaluate(touches, { connection: "__bridge", count: 100100, inFlight: 64 });
  assert.deepEqual(outcome, { answered: 100100, refused: {} });
  assert.deepEqual(await page.evaluate(() => [window.__statuses, window.__bridge.epoch]), [[], epoch]);
  // Two sockets to the same device: the first took no request past its 100,000th.
  const log = bridges.log.slice(from);
  const bySocket = new Map();
  for (const entry of log) {
    if (entry.kind === "frame" && entry.frame.path !== undefined) {
      bySocket.set(entry.frame.epoch, (bySocket.get(entry.frame.epoch) || 0) + 1);
    }
  }
  assert.equal(bySocket.size, 2);
  const [first, second] = Array.from(bySocket.values());
  assert.ok(first <= 100000 && first + second === 100100, first + " and " + second);
  assert.deepEqual(log.filter((entry) => entry.kind === "socket").map((entry) => [entry.device, entry.admitted]),
    [[device.id, true]]);
  assert.deepEqual(await page.evaluate(() => [window.__bridge.ready, window.__bridge.error, window.__bridge.target.id]),
    [true, "", device.id]);
});
