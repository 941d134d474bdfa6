"use strict";
// Online onboarding of the band web app (onboarding.js `Enrollment`): the signed requests to the
// maker's onboarding service (a test double answered inside the browser context), the QR of a
// device request, the approved delivery stored in one transaction, and every refusal that must
// leave the stored band data as it was.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { launch } = require("../harness/browser");
const { routeOnline, openOnline, TEST_WEB_ORIGIN } = require("../harness/online-page");
const { phoneOptions } = require("../harness/webapp");

const ROOT_HASH = crypto.createHash("sha256").update("band").digest("hex");
const NAMESPACE = "dirvo-kast-band";
const REQUEST = "ab".repeat(32);
const env = { browser: null };

before(async () => { env.browser = await launch(); });
after(async () => { if (env.browser) await env.browser.close(); });

// The public key of a request body (base64 raw P-256 point) as a key object.
function publicKey(base64) {
  const raw = Buffer.from(base64, "base64");
  return crypto.createPublicKey({ key: { kty: "EC", crv: "P-256", x: raw.subarray(1, 33).toString("base64url"),
    y: raw.subarray(33, 65).toString("base64url") }, format: "jwk" });
}

// Whether a request body's proof is the browser key's signature over the onboarding text.
function proofHolds(action, body) {
  const digest = crypto.createHash("sha256").update(JSON.stringify(body.payload)).digest("hex");
  const text = ["VELTRA-ONBOARD-1", action, body.browser_id, String(body.milliseconds), body.nonce, digest].join("\u0000");
  return crypto.verify("sha256", Buffer.from(text), { key: publicKey(body.public_key), dsaEncoding: "ieee-p1363" },
    Buffer.from(body.proof, "base64"));
}

function grantFor(browser, publicKeyText, member) {
  const payload = JSON.stringify({ id: crypto.randomUUID(), browser, public_key: publicKeyText, service: "mix", member,
    namespace: NAMESPACE, issuer: crypto.randomUUID(), issued: 1, expires: 4102444800, writable: true });
  return { payload, signature: "c2ln", certificate: "cert", intermediate: "inter" };
}

function endpoint() {
  const id = crypto.randomUUID();
  return { id, host: id + ".mix.veltra.local", port: 17443, root: ROOT_HASH, namespace: NAMESPACE, service: "mix" };
}

// An onboarding service: "request" and "claim" answer a pending request, "poll" answers the
// states in `polls` in turn (a function of the request body for the approved delivery),
// "complete" confirms. Every request is checked for its proof.
function onboardingService(polls, overrides) {
  let poll = 0;
  return async (request) => {
    const action = request.path.replace("onboarding/", "");
    const body = JSON.parse(request.body);
    assert.ok(proofHolds(action, body), "the proof of " + action);
    if (overrides && overrides[action]) return overrides[action](body);
    if (action === "request" || action === "claim") {
      return { body: Object.assign({ id: "req-1", state: "pending", expires_at: 4102444800 }, action === "request" ? { request: REQUEST } : {}) };
    }
    if (action === "poll") {
      const next = polls[Math.min(poll, polls.length - 1)];
      poll += 1;
      return { body: typeof next === "function" ? next(body) : next };
    }
    if (action === "complete") return { body: { ok: true } };
    return { status: 404, body: { error: "Onbekend" } };
  };
}

const approved = (member, other) => (body) => ({ state: "approved", delivery: {
  grant: grantFor(other ? crypto.randomUUID() : body.browser_id, body.public_key, member), root: ROOT_HASH, namespace: NAMESPACE,
  endpoints: [endpoint()], member } });

async function onlinePage(t, service, allow) {
  const context = await env.browser.newContext(phoneOptions({ width: 390, height: 844 }));
  t.after(() => context.close().catch(() => {}));
  const requests = await routeOnline(context, service);
  const page = await openOnline(t, context, { allow: allow || [] });
  // The page's enrollment, its storage and a connection double that records what it is asked.
  await page.evaluate(async () => {
    const { Storage } = await import("./storage.js");
    const { Enrollment } = await import("./onboarding.js");
    const storage = new Storage();
    await storage.identity();
    const calls = [];
    const connection = { ready: false, error: "", closed: false, token: "pair", reachable: true,
      disconnect() { calls.push("disconnect"); this.closed = true; this.ready = false; },
      async reconnect() { calls.push("reconnect"); this.ready = this.reachable && !this.closed; } };
    const ready = (what) => { calls.push(what === undefined ? "ready?" : what); return what === undefined ? true : undefined; };
    const enrollment = new Enrollment(storage, connection, "mix", ready);
    await enrollment.parts;
    window.__onboarding = { storage, connection, calls, enrollment };
  });
  return { page, requests };
}

// Runs `action` on the page's enrollment: {value} or {error}.
function call(page, action, body) {
  return page.evaluate(async (input) => {
    try {
      return { value: await window.__onboarding.enrollment.call(input.action, input.body) };
    } catch (error) {
      return { error: error.message };
    }
  }, { action, body });
}

function records(page, keys) {
  return page.evaluate(async (names) => {
    const out = {};
    for (const name of names) out[name] = (await window.__onboarding.storage.get(name)) || null;
    return out;
  }, keys);
}

function put(page, key, value) {
  return page.evaluate((input) => window.__onboarding.storage.update(input.key, () => input.value), { key, value });
}

test("a device request shows its QR, an approved delivery is stored and the onboarding completes", async (t) => {
  const { page, requests } = await onlinePage(t, onboardingService([{ state: "pending" }, approved("Velko")]));
  await put(page, "mix-view", { state: { member: "Velko" }, scope: "[]" });
  const started = await call(page, "start", {});
  assert.equal(started.error, undefined);
  assert.deepEqual(Object.keys(started.value).sort(), ["expires_at", "id", "qr", "state"]);
  // The QR reads back as the maker's short link with the device request.
  const decoded = await page.evaluate(async (svg) => {
    await window.VeltraOnboardingScan.load();
    const image = new Image();
    image.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width * 4;
    canvas.height = image.height * 4;
    const context = canvas.getContext("2d");
    context.imageSmoothingEnabled = false;
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    const data = context.getImageData(0, 0, canvas.width, canvas.height);
    const found = window.jsQR(data.data, data.width, data.height);
    return found ? found.data : null;
  }, started.value.qr).catch((error) => "scan failed: " + error.message);
  assert.equal(decoded, TEST_WEB_ORIGIN + "/k#toestel=" + REQUEST);
  const first = JSON.parse(requests[0].body);
  assert.equal(requests[0].path, "onboarding/request");
  assert.deepEqual(first.payload, { service: "mix", version: "0.0.1", name: "VELTRA Korvala", platform: "Web" });
  assert.equal(requests[0].headers["content-type"], "application/json");
  assert.equal(requests[0].headers.cookie, undefined);

  assert.deepEqual((await call(page, "poll")).value, { state: "pending", member: undefined });
  const done = await call(page, "poll");
  assert.deepEqual(done.value, { state: "complete", member: "Velko", welcome: true });
  const stored = await records(page, ["bridge-mix", "mix-view", "onboarding-mix"]);
  assert.equal(stored["mix-view"], null);
  assert.equal(stored["bridge-mix"].root, ROOT_HASH);
  assert.equal(JSON.parse(stored["bridge-mix"].grant.payload).member, "Velko");
  assert.equal(stored["onboarding-mix"].complete, true);
  assert.equal(stored["onboarding-mix"].applied, true);
  const calls = await page.evaluate(() => window.__onboarding.calls);
  assert.deepEqual(calls, ["pause", "disconnect", "activate", "reconnect", "ready?", "resume"]);
  const complete = requests.find((r) => r.path === "onboarding/complete");
  assert.deepEqual(JSON.parse(complete.body).payload, { id: "req-1", cleaned: true,
    revision: crypto.createHash("sha256").update("null").digest("hex") });
  // Finished: a further poll answers from the record without asking the service.
  const count = requests.length;
  assert.deepEqual((await call(page, "poll")).value, { state: "complete", member: "Velko" });
  assert.equal(requests.length, count);
});

test("a delivery for another browser key is refused and nothing is wiped", async (t) => {
  const { page } = await onlinePage(t, onboardingService([approved("Velko", true)]));
  const old = { grant: { payload: "{\"member\":\"Zeft\"}", signature: "s", certificate: "c", intermediate: "i" }, root: ROOT_HASH,
    namespace: NAMESPACE, endpoints: [] };
  await put(page, "bridge-mix", old);
  await put(page, "mix-view", { state: { member: "Zeft" }, scope: "[\"x\"]" });
  // The stored access was revoked, so a new onboarding may start.
  await page.evaluate(() => { window.__onboarding.connection.error = "Webtoegang ingetrokken"; });
  assert.equal((await call(page, "start", {})).error, undefined);
  assert.equal((await call(page, "poll")).error, "Deze webkoppeling hoort bij een ander toestel. Niets gewist.");
  const stored = await records(page, ["bridge-mix", "mix-view", "onboarding-mix"]);
  assert.equal(stored["bridge-mix"].grant.payload, old.grant.payload);
  assert.deepEqual(stored["mix-view"].state, { member: "Zeft" });
  assert.equal(stored["onboarding-mix"].applied, undefined);
  assert.deepEqual(await page.evaluate(() => window.__onboarding.calls), []);
});

test("a second start while a healthy grant is stored is refused without a request", async (t) => {
  const { page, requests } = await onlinePage(t, onboardingService([{ state: "pending" }]));
  await put(page, "bridge-mix", { grant: { payload: "{}", signature: "s", certificate: "c", intermediate: "i" }, root: ROOT_HASH,
    namespace: NAMESPACE, endpoints: [] });
  for (const error of ["", "Lokale brug niet bereikbaar."]) {
    await page.evaluate((text) => { window.__onboarding.connection.error = text; }, error);
    assert.equal((await call(page, "start", {})).error, "Deze webapp is al gekoppeld. Opnieuw scannen is niet nodig.");
  }
  assert.equal(requests.length, 0);
  await page.evaluate(() => { window.__onboarding.connection.error = "Toegang verlopen"; });
  assert.equal((await call(page, "start", {})).error, undefined);
  assert.deepEqual((await call(page, "local-status")).value, { configured: false, pending: "req-1", complete: false, host: false });
});

test("a stored IEM recovery entry stops the store; the page takes up its old data again", async (t) => {
  const { page } = await onlinePage(t, onboardingService([approved("Velko")]));
  await put(page, "mix-iem-recovery", { entries: { scope: { member: "Velko" } } });
  await put(page, "mix-view", { state: { member: "Velko" }, scope: "[]" });
  await call(page, "start", {});
  assert.equal((await call(page, "poll")).error, "Herstel eerst de IEM-uitgang. Niets gewist.");
  const stored = await records(page, ["bridge-mix", "mix-view"]);
  assert.equal(stored["bridge-mix"], null);
  assert.deepEqual(stored["mix-view"].state, { member: "Velko" });
  const state = await page.evaluate(() => ({ calls: window.__onboarding.calls, closed: window.__onboarding.connection.closed,
    token: window.__onboarding.connection.token }));
  assert.deepEqual(state, { calls: ["pause", "disconnect", "activate", "resume"], closed: false, token: null });
});

test("an approved delivery whose bridge is not reachable yet asks to keep both apps open, then completes", async (t) => {
  const { page } = await onlinePage(t, onboardingService([approved("Velko")]));
  await page.evaluate(() => { window.__onboarding.connection.reachable = false; });
  await call(page, "start", {});
  const waiting = await call(page, "poll");
  assert.deepEqual(waiting.value, { state: "certificate",
    message: "Koppeling goedgekeurd, maar de lokale webbrug is nog niet bereikbaar. Houd beide apps op het beheertoestel open en gebruik dezelfde wifi. Controleer op Apple ook of het VELTRA-certificaat wordt vertrouwd.",
    certificate: TEST_WEB_ORIGIN + "/api/grupelo/v1/browser/profile/" + ROOT_HASH + ".mobileconfig" });
  await page.evaluate(() => { window.__onboarding.connection.reachable = true; });
  assert.deepEqual((await call(page, "poll")).value, { state: "complete", member: "Velko", welcome: true });
  // The delivery was stored once.
  const calls = await page.evaluate(() => window.__onboarding.calls);
  assert.equal(calls.filter((c) => c === "disconnect").length, 1);
});

test("the service's answers: missing, too large, not JSON, refused", async (t) => {
  const cases = [
    [{ status: 404, body: "" }, "Koppelen is op dit moment niet beschikbaar op de server. Je bestaande koppelingen blijven werken."],
    [{ body: "{\"pad\":\"" + "x".repeat(262144) + "\"}" }, "Koppelantwoord te groot."],
    [{ body: "<html>" }, "Koppelen is op dit moment niet beschikbaar op de server. Je bestaande koppeling blijft werken."],
    [{ status: 410, body: { error: "Uitnodiging verlopen." } }, "Uitnodiging verlopen."],
    [{ status: 500, body: {} }, "Koppelen is tijdelijk niet beschikbaar."],
  ];
  let answer = null;
  const { page } = await onlinePage(t, onboardingService([], { request: () => answer }), ["Failed to load resource"]);
  for (const [reply, text] of cases) {
    answer = reply;
    assert.equal((await call(page, "start", {})).error, text, JSON.stringify(reply).slice(0, 60));
  }
  assert.equal((await call(page, "poll")).error, "Scan eerst jouw persoonlijke QR.");
  assert.equal((await call(page, "forget")).error, "Onbekende koppelactie.");
});

test("links: only a personal invitation of the maker's short link is claimed", async (t) => {
  const { page, requests } = await onlinePage(t, onboardingService([{ state: "pending" }]));
  const secret = "cd".repeat(32);
  const cases = [
    ["https://evil.test/k#uitnodiging=" + secret, "Dit VELTRA-adres is niet geldig."],
    [TEST_WEB_ORIGIN + "/x#uitnodiging=" + secret, "Dit VELTRA-adres is niet geldig."],
    [TEST_WEB_ORIGIN + "/k?a=1#uitnodiging=" + secret, "Dit VELTRA-adres is niet geldig."],
    ["geen adres", "Dit VELTRA-adres is niet geldig."],
    [TEST_WEB_ORIGIN + "/k#uitnodiging=" + secret.toUpperCase(), "Dit VELTRA-adres is verlopen of ongeldig."],
    [TEST_WEB_ORIGIN + "/k#uitnodiging=" + secret.slice(2), "Dit VELTRA-adres is verlopen of ongeldig."],
    [TEST_WEB_ORIGIN + "/k#toestel=" + secret, "Scan de persoonlijke QR op het beheertoestel."],
  ];
  for (const [url, text] of cases) assert.equal((await call(page, "start", { url })).error, text, url);
  assert.equal(requests.length, 0);
  const claimed = await call(page, "start", { url: TEST_WEB_ORIGIN + "/k#uitnodiging=" + secret });
  assert.deepEqual(claimed.value, { id: "req-1", state: "pending", expires_at: 4102444800 });
  assert.equal(requests[0].path, "onboarding/claim");
  assert.equal(JSON.parse(requests[0].body).payload.invitation, secret);
});

test("the onboarding box shows the QR, waits for the approval and reports the member", async (t) => {
  const { page } = await onlinePage(t, onboardingService([{ state: "pending" }, approved("Velko")]));
  const seen = await page.evaluate(async () => {
    const o = window.__onboarding;
    const timers = [];
    const done = [];
    const box = window.VeltraOnboarding.init({ container: document.body, call: (action, body) => o.enrollment.call(action, body),
      setTimeout: (work) => { timers.push(work); return timers.length; }, clearTimeout: () => {}, onComplete: (answer) => done.push(answer) });
    const status = () => box.element.querySelector(".vlt-onboarding-status").textContent;
    const until = async (test) => { for (let i = 0; i < 2000 && !test(); i += 1) await new Promise((resolve) => window.setTimeout(resolve, 25)); };
    const out = [];
    box.element.querySelectorAll("button")[0].click();
    await until(() => timers.length === 1);
    out.push([status(), !!box.element.querySelector("img[alt='Koppel-QR voor het beheertoestel']")]);
    timers.shift()();
    await until(() => timers.length === 1);
    out.push([status()]);
    timers.shift()();
    await until(() => done.length === 1);
    out.push([status(), !!box.element.querySelector("img"), done[0].member, timers.length]);
    return out;
  });
  assert.deepEqual(seen, [["Wacht op goedkeuring op het beheertoestel…", true], ["Wacht op goedkeuring op het beheertoestel…"],
    ["Gekoppeld. Welkom, Velko.", false, "Velko", 0]]);
});
