"use strict";
// The band library of the online web app: the library queue (`Library`, storage.js), the online
// sync (`Cloud`, cloud.js) against a double of the maker's library service answered inside the
// browser context, and the mix web app's read-only variant with its offline song view
// (mix-offline.js). The Tavendro library core is the Tavendro web app's; a small stand-in core
// keeps the store as JSON text.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { launch } = require("../harness/browser");
const { routeOnline, openOnline } = require("../harness/online-page");
const { phoneOptions } = require("../harness/webapp");

const env = { browser: null };
before(async () => { env.browser = await launch(); });
after(async () => { if (env.browser) await env.browser.close(); });

const OWN = "5f0c6a8e-3b1d-4c2a-9e7f-1a2b3c4d5e6f";
const OTHER = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const MAX = 6291456;

// The stand-in library core: its store is {songs, current, agenda} as JSON text.
function fakeCoreInit() {
  window.FakeCore = class {
    constructor(snapshot) { this.store = snapshot ? JSON.parse(snapshot) : { songs: [], current: null }; }
    request(path, body) {
      if (path === "state") return JSON.stringify(this.store);
      if (path === "agenda/cache_ics") {
        this.store.agenda = JSON.parse(body);
        return "{}";
      }
      if (path === "song/select") {
        this.store.current = JSON.parse(body).id;
        return "{}";
      }
      throw new Error("Onbekend pad " + path);
    }
    digest() { return "digest-" + JSON.stringify(this.store).length; }
    raw_store() { return JSON.stringify({ songs: this.store.songs, current: this.store.current }); }
    snapshot() { return JSON.stringify(this.store); }
    import_store(raw) {
      const store = JSON.parse(raw);
      this.store.songs = store.songs;
      this.store.current = store.current;
      return JSON.stringify({ imported: store.songs.length });
    }
    follow() { return false; }
    free() {}
    static check_store(raw) {
      if (!Array.isArray(JSON.parse(raw).songs)) throw new Error("onbruikbaar");
    }
    static check_leadership(text) { return text; }
  };
}

const store = (songs, current) => JSON.stringify({ songs, current });
const entry = (raw) => ({ hash: crypto.createHash("sha256").update(raw).digest("hex"), size: Buffer.byteLength(raw) });
const SONG = { id: "s1", title: "Zwarte\u0007Zee ", key: "E", ui_fields: JSON.stringify({ Kleur: ["paars"] }), source_fields: {} };
const OWN_STORE = store([SONG], "s1");

// A library service: the manifest `manifest`, the snapshots in `snapshots` (hash → text), an
// empty pairing and an agenda.
function libraryService(manifest, snapshots) {
  return async (request) => {
    if (request.path === "manifest") return { body: manifest };
    if (request.path.indexOf("snapshots/") === 0) {
      const hash = request.path.split("/")[2];
      return snapshots[hash] === undefined ? { status: 404, body: {} } : { body: snapshots[hash] };
    }
    if (request.path === "pairing") return { body: { pairing: {} } };
    if (request.path === "agenda") return { body: { protocol: "veltra-agenda-1", ics: "BEGIN:VCALENDAR", fetched_at: "nu" } };
    return { status: 405, body: { error: "Niet toegestaan" } };
  };
}

function device(id, name, current, previous) {
  return { id, name, current: current ? entry(current) : null, previous: previous ? entry(previous) : null };
}

async function onlinePage(t, service, allow) {
  const context = await env.browser.newContext(phoneOptions({ width: 390, height: 844 }));
  t.after(() => context.close().catch(() => {}));
  const requests = await routeOnline(context, service);
  const page = await openOnline(t, context, { init: fakeCoreInit, allow: allow || [] });
  // The page storage with a grant of this browser for `service`, stored under `key`.
  await page.evaluate(async () => {
    const { Storage, Library } = await import("./storage.js");
    const { Cloud } = await import("./cloud.js");
    const storage = new Storage();
    const key = await storage.identity();
    window.__library = { storage, key, Library, Cloud };
  });
  return { page, requests };
}

function storeGrant(page, key, service, writable) {
  return page.evaluate(async (input) => {
    const l = window.__library;
    const payload = JSON.stringify({ id: window.crypto.randomUUID(), browser: l.key.id, public_key: l.key.public_key,
      service: input.service, member: "Velko", namespace: "dirvo-kast-band", issuer: "i", issued: 1,
      expires: Math.floor(Date.now() / 1000) + 3600, writable: input.writable });
    await l.storage.update(input.key, () => ({ grant: { payload, signature: "s", certificate: "c", intermediate: "i" },
      root: "ab".repeat(32), namespace: "dirvo-kast-band", endpoints: [] }));
  }, { key, service, writable });
}

// One sync of the shared `Cloud` with the Tavendro bridge grant: its status and the stored
// library snapshot afterwards.
function syncOnce(page) {
  return page.evaluate(async () => {
    const l = window.__library;
    const library = new l.Library(l.storage, window.FakeCore);
    const cloud = new l.Cloud(l.storage, library, window.FakeCore);
    const done = await cloud.sync();
    const record = await l.storage.get("tavendro");
    return { done, status: cloud.status(), snapshot: record ? JSON.parse(record.snapshot) : null,
      seen: ((await l.storage.get("cloud")) || {}).seen || null };
  });
}

test("a manifest whose max_bytes is not exactly 6,291,456 fails the sync and stores nothing", async (t) => {
  let manifest = null;
  const { page, requests } = await onlinePage(t, async (request) => (request.path === "manifest" ? { body: manifest }
    : libraryService({}, { [entry(OWN_STORE).hash]: OWN_STORE })(request)));
  await storeGrant(page, "bridge-tavendro", "tavendro", false);
  const good = { protocol: "veltra-cloud-1", max_bytes: MAX, device_id: OWN, devices: [device(OWN, "Mijn telefoon", OWN_STORE)] };
  for (const bytes of [MAX - 1, MAX + 1, String(MAX), 6 * 1000 * 1000]) {
    manifest = Object.assign({}, good, { max_bytes: bytes });
    const result = await syncOnce(page);
    assert.deepEqual([result.done, result.status.error, result.snapshot], [false, "Online apparatenlijst ongeldig.", null], String(bytes));
  }
  assert.equal(requests.filter((r) => r.path.indexOf("snapshots/") === 0).length, 0);
  manifest = good;
  const result = await syncOnce(page);
  assert.equal(result.status.error, "");
  assert.deepEqual(result.snapshot.songs, [SONG]);
  assert.equal(requests.filter((r) => r.method !== "GET").length, 0);
});

test("a device whose current snapshot is damaged: its previous one is imported and the warning is set", async (t) => {
  const previous = store([{ id: "p1", title: "Vorige" }], "p1");
  const rejected = JSON.stringify({ songs: "geen lijst" });
  const wrong = entry(previous).hash.replace(/^./, (c) => (c === "0" ? "1" : "0"));
  const cases = [
    ["a hash that does not match", { hash: wrong, size: Buffer.byteLength(previous) }, { [wrong]: previous }],
    ["a store the core rejects", entry(rejected), { [entry(rejected).hash]: rejected }],
  ];
  for (const [name, current, extra] of cases) {
    await t.test(name, async (t2) => {
      const manifest = { protocol: "veltra-cloud-1", max_bytes: MAX, device_id: OWN,
        devices: [{ id: OTHER, name: "Bandlaptop", current, previous: entry(previous) }, device(OWN, "Mijn telefoon", null)] };
      const { page } = await onlinePage(t2, libraryService(manifest, Object.assign({ [entry(previous).hash]: previous }, extra)));
      await storeGrant(page, "bridge-tavendro", "tavendro", false);
      const result = await syncOnce(page);
      assert.equal(result.status.error, "");
      assert.equal(result.status.warning,
        "Een online pakket is onbruikbaar; de vorige goede kopie en je eigen gegevens blijven bewaard.");
      assert.deepEqual(result.snapshot.songs, [{ id: "p1", title: "Vorige" }]);
      assert.deepEqual(result.seen, { [OTHER]: entry(previous).hash });
    });
  }
});

test("the mix web app syncs read-only with the mix grant and shows the library's current song", async (t) => {
  // The own online copy is already seen and differs from the store the other device brings:
  // a writable sync would upload the new store.
  const ownOld = store([], null);
  const manifest = { protocol: "veltra-cloud-1", max_bytes: MAX, device_id: OWN,
    devices: [device(OWN, "Mijn telefoon", ownOld), device(OTHER, "Bandlaptop", OWN_STORE)] };
  const { page, requests } = await onlinePage(t, libraryService(manifest, { [entry(OWN_STORE).hash]: OWN_STORE }));
  await storeGrant(page, "bridge-mix", "mix", true);
  await page.evaluate((seen) => window.__library.storage.update("cloud", () => ({ seen })), { [OWN]: entry(ownOld).hash });
  const result = await page.evaluate(async () => {
    const l = window.__library;
    const { createMixOffline } = await import("./mix-offline.js");
    const changes = [];
    const offline = createMixOffline(l.storage, null, "online", (answer) => changes.push(answer), async () => {
      const loaded = { Core: window.FakeCore, Library: l.Library, Cloud: l.Cloud };
      return loaded;
    });
    const answer = await offline.refresh();
    return { answer, changes: changes.length };
  });
  assert.equal(result.answer.error, "");
  assert.equal(result.answer.source, "library");
  assert.deepEqual(result.answer.identity, { root: "ab".repeat(32), namespace: "dirvo-kast-band", member: "Velko" });
  assert.deepEqual(result.answer.view, { song: "Zwarte Zee", device_owner: "Velko",
    song_display: { color: "pink", guitar_color: "white", guitar_setup: "", bass_setup: "E · Drop C" } });
  assert.equal(result.changes, 1);
  assert.deepEqual(requests.map((r) => r.method + " " + r.path.replace(/\/[0-9a-f]{64}$/, "/…")),
    ["GET manifest", "GET snapshots/" + OTHER + "/…", "GET pairing", "GET agenda"]);
  // Each request is signed with the member's mix grant.
  const header = JSON.parse(Buffer.from(requests[0].headers["x-veltra-browser"], "base64").toString("utf8"));
  assert.deepEqual(Object.keys(header).sort(), ["grant", "milliseconds", "nonce", "proof"]);
  assert.equal(JSON.parse(header.grant.payload).service, "mix");
  assert.equal(requests[0].headers.authorization, undefined);
});

test("the offline song view: colours, tunings and guitar parts", async (t) => {
  const { page } = await onlinePage(t, null);
  const guitar = JSON.stringify({ players: { Velko: { instrument: "Tele", tuning: "Drop D", notes: "capo 2", pedal: "Whammy",
    drop: { instrument: "Les Paul", base_tuning: "E", target_tuning: "D", pedal: "-1", notes: "" } }, Zeft: { instrument: "SG" } } });
  const cases = [
    [{ ui_fields: JSON.stringify({ Kleur: ["paars"] }) }, { color: "pink", bass: "E · Drop C" }],
    [{ ui_fields: JSON.stringify({ Kleur: ["donkerblauw"] }) }, { color: "blue", bass: "E · Originele stemming" }],
    [{ source_fields: { "veltra.presentation.v1": JSON.stringify({ tuning: "half", titleColor: "none" }) } }, { color: "", bass: "E · ½ toon lager" }],
    [{ source_fields: { "veltra.presentation.v1": JSON.stringify({ tuning: "dropc", titleColor: "purple", guitarTitleColor: "red" }) } },
      { color: "purple", guitarColor: "red", bass: "E · Drop C" }],
    [{ source_fields: { "veltra.presentation.v1": JSON.stringify({ tuning: "eigen", tuningLabel: "Open G" }) } }, { color: "", bass: "E · Open G" }],
    [{ source_fields: { "veltra.guitar.v1": JSON.stringify({ intro: true }) } }, { color: "", bass: "E", guitar: "Intro-opname · geen live gitaarpartij" }],
    [{ source_fields: { "veltra.guitar.v1": guitar } }, { color: "", bass: "E", guitar: "Velko · Tele · Drop D · Drop-pedaal: Whammy · capo 2",
      players: { Velko: { switch: { label: "Tele · Drop D · capo 2", pedal: "Whammy" }, drop: { label: "Les Paul · E · D", pedal: "-1" } },
        Zeft: { switch: { label: "SG", pedal: "" }, drop: { label: "", pedal: "" } } } }],
  ];
  for (const [fields, expected] of cases) {
    const view = await page.evaluate(async (song) => {
      const { librarySongView } = await import("./mix-offline.js");
      return librarySongView({ songs: [song], current: "s1" }, "Velko");
    }, Object.assign({ id: "s1", title: "Nummer", key: "E" }, fields));
    const display = { color: expected.color, guitar_color: expected.guitarColor || "white", guitar_setup: expected.guitar || "",
      bass_setup: expected.bass };
    if (expected.players) display.guitar_players = expected.players;
    assert.deepEqual(view, { song: "Nummer", device_owner: "Velko", song_display: display }, JSON.stringify(fields));
  }
  const missing = await page.evaluate(async () => {
    const { librarySongView } = await import("./mix-offline.js");
    return [librarySongView({ songs: [{ id: "s1", title: "A" }], current: "s2" }, "Velko"),
      librarySongView({ songs: [{ id: "s1", title: 3 }], current: "s1" }, "Velko"), librarySongView({ songs: [], current: "s1" }, "")];
  });
  assert.deepEqual(missing, [null, null, null]);
});

test("an onboarding switch refuses new library changes and drops the ones queued before it", async (t) => {
  const { page } = await onlinePage(t, null);
  const result = await page.evaluate(async () => {
    const l = window.__library;
    const library = new l.Library(l.storage, window.FakeCore);
    await library.import(JSON.stringify({ songs: [{ id: "a", title: "A" }, { id: "b", title: "B" }], current: "a" }));
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    let begun;
    const running = new Promise((resolve) => { begun = resolve; });
    const held = library.mutate(async (core) => {
      begun();
      await gate;
      core.request("song/select", JSON.stringify({ id: "b" }));
    });
    await running;
    const queued = library.request("song/select", { id: "b" });
    library.enrollmentPause(true);
    const refused = await library.request("song/select", { id: "a" }).catch((error) => error.message);
    release();
    await held;
    const dropped = await queued.catch((error) => error.message);
    return { refused, dropped, state: await library.state() };
  });
  assert.equal(result.refused, "De nieuwe koppeling wordt voorbereid. Wacht op de bibliotheek.");
  assert.equal(result.dropped, "Deze wijziging hoort bij de vorige koppeling en is niet uitgevoerd.");
  assert.equal(result.state.current, "b");
});

test("a device code: read from '#online=', stored by 'cloud/connect', sent as the bearer; a 401 keeps the library", async (t) => {
  const { TEST_WEB_ORIGIN } = require("../harness/online-page");
  const code = "veltra_device_" + "0a".repeat(32);
  let status = 200;
  const manifest = { protocol: "veltra-cloud-1", max_bytes: MAX, device_id: OWN, devices: [device(OWN, "Mijn telefoon", OWN_STORE)] };
  const service = libraryService(manifest, { [entry(OWN_STORE).hash]: OWN_STORE });
  const { page, requests } = await onlinePage(t, async (request) => (status === 200 ? service(request) : { status, body: {} }),
    ["status of 401"]);
  const full = "veltra-cloud-1|" + TEST_WEB_ORIGIN + "|" + code;
  const result = await page.evaluate(async (input) => {
    const l = window.__library;
    const { onlineFragment } = await import("./cloud.js");
    const read = (fragment) => { try { return onlineFragment(fragment); } catch (error) { return error.message; } };
    const fragments = ["#koppelen=x", "#online=" + encodeURIComponent(input.full), "#online=" + encodeURIComponent(input.full) + "x",
      "#online=" + "a".repeat(600), "#online=%E0%A4%A"].map(read);
    const library = new l.Library(l.storage, window.FakeCore);
    const cloud = new l.Cloud(l.storage, library, window.FakeCore);
    const refusals = [];
    for (const [path, body] of [["cloud/connect", { code: "veltra-cloud-1|https://evil.test|" + input.code }],
      ["cloud/connect", { code: input.code }], ["cloud/wis", {}]]) {
      refusals.push(await cloud.configure(path, body).then(() => "", (error) => error.message));
    }
    const connected = await cloud.configure("cloud/connect", { code: input.full });
    return { fragments, refusals, connected, record: await l.storage.get("cloud") };
  }, { full, code });
  const codeText = "Plak de volledige apparaatcode van de VELTRA-onlinedienst (veltra-cloud-1|adres|code).";
  assert.deepEqual(result.fragments, [null, full, "Ongeldige online koppelcode.", "Ongeldige online koppelcode.", "Ongeldige online koppelcode."]);
  assert.deepEqual(result.refusals, [codeText, codeText, "Onbekende online functie."]);
  assert.equal(result.connected, true);
  assert.equal(result.record.token, code);
  assert.equal(requests[0].headers.authorization, "Bearer " + code);
  assert.equal(requests[0].headers["x-veltra-browser"], undefined);
  status = 401;
  const expired = await page.evaluate(async () => {
    const l = window.__library;
    const library = new l.Library(l.storage, window.FakeCore);
    const cloud = new l.Cloud(l.storage, library, window.FakeCore);
    await cloud.sync();
    return { error: cloud.status().error, songs: (await library.state()).songs.length };
  });
  assert.deepEqual(expired, { error: "Toegang verlopen of ingetrokken. Meld je opnieuw aan met het bandwachtwoord. Je bibliotheek blijft bewaard.",
    songs: 1 });
});
