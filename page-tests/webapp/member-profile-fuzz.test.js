"use strict";
// The member profile replica under hostile answers: the profile controller with the native
// transport and the LAN transport on request functions that answer mutated envelopes, 409s,
// LAN frames and junk, and records already in the page storage, all in the page with the page
// clock paused. After every round: no uncaught error, every refusal one of the system's texts,
// the stored record untouched by a refusal, and no pending edit lost.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

// Runs in the page. Answers the invariants that failed (at most a few) and how often each kind
// of answer was refused or taken.
async function fuzzProfile(rounds) {
  // A fixed seed: the same answers on every run.
  let seed = 4242;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
  const chance = (p) => random() < p;
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  const ui = await import("/member-profile-ui.js");
  const { Storage } = await import("/storage.js");
  const storage = new Storage();
  const PROTOCOL = "veltra-member-profile-1";
  const LAN = "veltra-member-profile-lan-1";
  const SERVICE_DOWN = "Profielservice tijdelijk niet bereikbaar.";
  const LINK_DOWN = "Verbinding met het bandtoestel verbroken.";
  const KNOWN = [
    "Profielwaarde is ongeldig of te groot.", "Profieldata is te diep genest.", "Profieldata bevat een niet-toegestane sleutel.",
    "Profieldata moet een object zijn.", "Niet-toegestane profielsectie.", "Ongeldig profielpad.",
    "Ongeldig persoonlijk profielantwoord.", "Ongeldig LAN-profieljournal.",
    "LAN-profieljournal hoort niet bij dit lid of is ongeldig.", "Bevestigde LAN-profielbasis is ongeldig.",
    "LAN-profielpatch is ongeldig.", "LAN-profieljournal is te groot.", "Er zijn te veel niet-gesynchroniseerde profielwijzigingen.",
    "Serverprofiel heeft geen nieuwe revisie bevestigd.", "Profielsynchronisatie mislukt.", "Je online profiel is nu niet bereikbaar.",
    "Dit online profiel hoort bij een andere gebruiker.", "LAN-profiel hoort bij een andere gebruiker.", "Herstelkopie ontbreekt.",
    "Gebruiker veranderd; herstel gestopt.", SERVICE_DOWN, LINK_DOWN,
  ];
  // Recovery records that hold another device's patches rather than this device's edits.
  const FOREIGN = ["lan-confirmed-revision-collision", "lan-operation-id-collision", "lan-base-mismatch", "lan-conflict", "lan-dirty-limit"];
  const known = (message) => KNOWN.indexOf(message) >= 0 || /^Ongeldige profielsectie: (preferences|mix_profiles)$/.test(message);

  const problems = [];
  window.addEventListener("unhandledrejection", (event) => {
    problems.push("unhandled rejection: " + (event.reason && event.reason.message ? event.reason.message : String(event.reason)));
  });
  window.addEventListener("error", (event) => problems.push("error: " + event.message));
  const failures = [];
  const fail = (round, what) => { if (failures.length < 12) failures.push("round " + round + ": " + what); };
  const stats = {};
  const count = (what) => { stats[what] = (stats[what] || 0) + 1; };

  const deep = (levels) => {
    let value = 1;
    for (let i = 0; i < levels; i += 1) value = { a: value };
    return value;
  };
  const cyclic = () => {
    const value = { a: 1 };
    value.self = value;
    return value;
  };
  const HUGE = "x".repeat(8388609);
  const LAN_BIG = "y".repeat(2097152);
  const protoKey = () => JSON.parse('{"__proto__":{"polluted":true}}');

  // The online service per identity: a revision and its document; a PUT that names the
  // current revision in If-Match makes the next one.
  const servers = new Map();
  let who = null;
  const serverOf = () => {
    const id = JSON.stringify([who.namespace, who.member]);
    if (!servers.has(id)) servers.set(id, { revision: 0, data: {} });
    return servers.get(id);
  };
  const envelopeOf = (revision, data) => ({ protocol: PROTOCOL, namespace: who.namespace, member: who.member, revision,
    updated_at: "2026-03-14T19:30:00Z", data: clone(data) });
  const keyOf = () => "member-profile:" + encodeURIComponent(who.namespace) + ":" + encodeURIComponent(who.member);

  // Answers that the replica must refuse, made from the answer the service would have given.
  const refusedEnvelopes = [
    (e) => Object.assign(e, { protocol: "veltra-member-profile-2" }),
    (e) => Object.assign(e, { protocol: LAN }),
    (e) => Object.assign(e, { namespace: "andere-band" }),
    (e) => Object.assign(e, { member: "Mira" }),
    (e) => Object.assign(e, { revision: -1 }),
    (e) => Object.assign(e, { revision: e.revision + 0.5 }),
    (e) => Object.assign(e, { revision: 9007199254740992 }),
    (e) => Object.assign(e, { revision: String(e.revision) }),
    (e) => Object.assign(e, { revision: null }),
    (e) => { delete e.revision; return e; },
    (e) => Object.assign(e, { data: null }),
    (e) => Object.assign(e, { data: [] }),
    (e) => Object.assign(e, { data: "{}" }),
    (e) => Object.assign(e, { data: { preferences: "dark" } }),
    (e) => Object.assign(e, { data: { mix_profiles: [1] } }),
    (e) => Object.assign(e, { data: { preferences: { mix: deep(30) } } }),
    (e) => Object.assign(e, { data: { preferences: { mix: protoKey() } } }),
    (e) => Object.assign(e, { data: { mix_profiles: { Nachtlicht: { constructor: 1 } } } }),
    (e) => (chance(0.3) ? Object.assign(e, { data: { mix_profiles: { Nachtlicht: { A: HUGE } } } }) : null),
    () => null,
    () => "{not json",
    () => [],
    () => 7,
  ];
  const refusedAnswer = (e) => {
    const roll = random();
    if (roll < 0.55) return { status: 200, value: pick(refusedEnvelopes)(e) };
    return pick([
      () => ({ status: 409, value: pick(refusedEnvelopes)(e) }),
      () => ({ status: 503, value: { error: SERVICE_DOWN }, cached: pick(refusedEnvelopes)(e) }),
      () => ({ status: 500, value: { error: 7 } }),
      () => ({ status: "200", value: e }),
      () => ({ status: 200 }),
      () => null,
      () => "{not json",
      () => [200, e],
      () => { throw new Error(LINK_DOWN); },
    ])();
  };
  // Answers that may be taken: the service's own answer with members the replica ignores.
  const harmless = [
    (e) => Object.assign(e, { extra: { a: 1 } }),
    (e) => Object.assign(e, { updated_at: pick([null, 1773516600000, {}, [], NaN, Infinity, -5, ""]) }),
    (e) => { e.data.other_section = { a: 1 }; return e; },
    (e) => { e.data.preferences = Object.assign({}, e.data.preferences, { tavendro: { zoom: 2 } }); return e; },
    (e) => { e.data.preferences = { mix: pick(["song", 3, null, [1]]) }; e.data.mix_profiles = { Nachtlicht: pick(["A", [], null]) }; return e; },
  ];

  // The plan of the next sync: what the GET and the PUT answer.
  let plan = { get: "good", put: "good" };
  const given = [];
  // For a GET planned "late": what happens before its answer arrives; `during` runs before
  // every answer of a sync (an edit or a LAN delivery while a request is under way).
  let meanwhile = async () => {};
  let during = async () => {};
  async function cloudRequest(body) {
    await during(body.method);
    const server = serverOf();
    const kind = body.method === "GET" ? plan.get : plan.put;
    given.push(body.method + " " + kind);
    if (body.method === "GET") {
      const e = envelopeOf(server.revision, server.data);
      if (kind === "junk") return refusedAnswer(e);
      if (kind === "harmless") return { status: 200, value: pick(harmless)(e) };
      if (kind === "cached") return { status: 503, value: { error: SERVICE_DOWN }, cached: e };
      if (kind === "late") {
        const newer = envelopeOf(server.revision + 1, { preferences: { mix: { theme: { choice: "light" } } }, mix_profiles: {} });
        await meanwhile();
        return { status: 200, value: newer };
      }
      return { status: 200, value: e };
    }
    const matching = body.if_match === "\"" + server.revision + "\"";
    if (!matching) given[given.length - 1] = "PUT 409";
    if (kind === "newer" || !matching) {
      // Another device stored first: the service answers its current document.
      if (kind === "newer") {
        server.revision += 1;
        const mix = server.data.preferences && server.data.preferences.mix;
        server.data = Object.assign(clone(server.data), { preferences: { mix: Object.assign(
          mix && typeof mix === "object" && !Array.isArray(mix) ? clone(mix) : {}, { [pick(["theme", "colorMode", "other"])]: pick(["dark", 3]) }) } });
      }
      return { status: 409, value: envelopeOf(server.revision, server.data) };
    }
    if (kind === "junk") return refusedAnswer(envelopeOf(pick([server.revision + 1, server.revision, 0]), body.body.data));
    if (kind === "stale") return { status: 200, value: envelopeOf(pick([server.revision, 0]), body.body.data) };
    server.revision += 1;
    server.data = clone(body.body.data);
    const e = envelopeOf(server.revision, server.data);
    return { status: 200, value: kind === "harmless" ? pick(harmless)(e) : e };
  }

  // The controller's own LAN shares (after an edit, every 5 s) meet a band device with nothing
  // to add; the rounds exchange their frames themselves.
  window.__profileLanAnswer = (snapshot) => ({ protocol: LAN, namespace: snapshot ? snapshot.namespace : who.namespace,
    member: snapshot ? snapshot.member : who.member, confirmed: null, patches: [] });
  const controller = ui.createProfileController({
    storage: { get: (key) => storage.get(key), update: (key, change) => storage.update(key, change) },
    transport: ui.nativeProfileTransport(cloudRequest),
    lan: ui.profileLanTransport(async (body) => window.__profileLanAnswer(body.snapshot)),
    app: "mix",
    identity: async () => who,
  });
  window.__profileFuzz = { controller, problems, plan: (next) => { plan = next; } };
  await controller.ready();

  // ---- LAN frames ---------------------------------------------------------------------------
  let lanAnswer = null;
  const lan = ui.profileLanTransport(async () => lanAnswer);
  const fields = ["theme", "colorMode", "channelOrder", "showKey", "showBpm"];
  const songs = ["Nachtlicht", "Drop C", "Oost"];
  const someValue = () => pick([{ choice: pick(["dark", "light", "custom"]) }, "song", "member", [3, 1, 2], true, 0, -2.5, null, ""]);
  let lanCounter = 0;
  function lanPatch(snapshot) {
    lanCounter += 1;
    const preference = chance(0.7);
    const patch = { id: "tavendro-" + lanCounter, at: 1773516600000 + lanCounter,
      section: preference ? "preferences" : "mix_profiles",
      path: preference ? [pick(["mix", "tavendro"]), pick(fields)] : [pick(songs), pick(["A", "B"])],
      base_revision: chance(0.85) ? snapshot.revision : pick([0, 1, 99]) };
    // Now and then a whole part, or a member inside a value (also inside a list).
    if (chance(0.1)) patch.path = patch.path.slice(0, 1);
    else if (chance(0.1)) patch.path.push(pick(["choice", "0", "17"]));
    if (chance(0.15)) patch.remove = true;
    else patch.value = preference ? someValue() : { 17: { level_db: pick([-10, -3.5, 0]) } };
    return patch;
  }
  // Mutations the replica must refuse.
  const refusedFrames = [
    (f) => { f.protocol = PROTOCOL; },
    (f) => { f.protocol = "veltra-member-profile-lan-2"; },
    (f) => { f.namespace = "andere-band"; },
    (f) => { f.member = "Mira"; },
    (f) => { f.extra = 1; },
    (f) => { delete f.confirmed; },
    (f) => { f.patches = {}; },
    (f) => { f.patches = null; },
    (f) => { while (f.patches.length <= 1000) f.patches.push(Object.assign({}, f.patches[0] || {}, { id: "bulk-" + f.patches.length })); },
    (f) => { f.patches.push({ id: "big", at: 1, section: "preferences", path: ["mix", "big"], value: LAN_BIG, base_revision: null }); },
    (f) => { f.confirmed = { revision: -1, data: {} }; },
    (f) => { f.confirmed = { revision: 2.5, data: {} }; },
    (f) => { f.confirmed = { revision: "4", data: {} }; },
    (f) => { f.confirmed = { revision: 4, data: [] }; },
    (f) => { f.confirmed = { revision: 4, data: { preferences: {}, settings: {} } }; },
    (f) => { f.confirmed = { revision: 4, data: { preferences: "dark" } }; },
    (f) => { f.confirmed = { revision: 4, data: { preferences: { mix: deep(30) } } }; },
    (f) => { f.confirmed = { revision: 4, data: {}, at: 1 }; },
    (f) => { f.confirmed = "null"; },
    (f, s) => {
      if (!f.patches.length) f.patches.push(lanPatch(s));
      f.patches.push(Object.assign(clone(f.patches[0]), { at: f.patches[0].at + 1 }));
    },
  ];
  // Mutations of one patch that make the frame refused.
  const refusedPatches = [
    (p) => { p.id = ""; },
    (p) => { p.id = 7; },
    (p) => { p.id = "x".repeat(201); },
    (p) => { p.id = "line\nbreak"; },
    (p) => { p.at = "nu"; },
    (p) => { p.at = Infinity; },
    (p) => { delete p.at; },
    (p) => { p.remove = "true"; },
    (p) => { delete p.value; delete p.remove; },
    (p) => { p.remove = false; delete p.value; },
    (p) => { delete p.base_revision; },
    (p) => { p.base_revision = -1; },
    (p) => { p.base_revision = 1.5; },
    (p) => { p.base_revision = "0"; },
    (p) => { p.section = "settings"; },
    (p) => { p.section = "__proto__"; },
    (p) => { p.path = []; },
    (p) => { p.path = "mix/theme"; },
    (p) => { p.path = ["mix", "__proto__"]; },
    (p) => { p.path = ["mix", ""]; },
    (p) => { p.path = ["mix", 3]; },
    (p) => { p.path = ["mix", "x".repeat(161)]; },
    (p) => { p.path = Array.from({ length: 25 }, () => "a"); },
    (p) => { p.value = deep(30); delete p.remove; },
    (p) => { p.value = protoKey(); delete p.remove; },
    (p) => { p.value = { prototype: 1 }; delete p.remove; },
    (p) => { p.extra = 1; },
  ];
  function lanFrame(snapshot) {
    const frame = { protocol: LAN, namespace: who.namespace, member: who.member, confirmed: null, patches: [] };
    const roll = random();
    const base = snapshot.confirmed;
    if (roll < 0.2 && base && base.data) frame.confirmed = clone(base);
    else if (roll < 0.35) {
      const data = clone(base && base.data ? base.data : { preferences: { mix: {}, tavendro: {} }, mix_profiles: {} });
      const mix = data.preferences && data.preferences.mix;
      data.preferences = { mix: Object.assign(mix && typeof mix === "object" && !Array.isArray(mix) ? mix : {}, { [pick(fields)]: someValue() }) };
      frame.confirmed = { revision: base && chance(0.7) ? base.revision + 1 : base ? base.revision : 0, data };
    }
    const patches = chance(0.1) ? 8 + Math.floor(random() * 12) : Math.floor(random() * 4);
    for (let i = 0; i < patches; i += 1) frame.patches.push(lanPatch(snapshot));
    // An echo of this device's own pending patches, or one of them changed under its id.
    if (snapshot.dirty.length && chance(0.3)) {
      const own = clone(pick(snapshot.dirty));
      own.base_revision = snapshot.revision;
      if (chance(0.4)) own.value = "anders";
      frame.patches.push(own);
    }
    // A removal that also carries a value.
    if (frame.patches.length && chance(0.1)) frame.patches[0].value = "rest";
    return frame;
  }

  // ---- the invariants -----------------------------------------------------------------------
  const stored = async (key) => {
    const value = await storage.get(key || keyOf());
    return value === undefined ? "(none)" : JSON.stringify(value);
  };
  const view = (s) => JSON.stringify([s.revision, s.data, s.confirmed, s.dirty, s.recovery]);
  const holds = (data, patch) => {
    let at = data ? data[patch.section] : undefined;
    for (const part of patch.path) {
      if (!at || typeof at !== "object" || !has(at, part)) return patch.remove === true;
      at = at[part];
    }
    return patch.remove !== true && JSON.stringify(at) === JSON.stringify(patch.value);
  };
  // Every patch pending before a round is still pending, confirmed or kept as a recovery record.
  function lostEdits(beforeDirty, s) {
    return beforeDirty.filter((patch) => !(s.dirty.some((p) => p.id === patch.id) || (s.confirmed && holds(s.confirmed.data, patch)) ||
      s.recovery.some((entry) => (Array.isArray(entry.patches) && entry.patches.some((p) => !!p && p.id === patch.id)) ||
        (entry.data && holds(entry.data, patch)))));
  }
  async function refusedRound(round, what, message, storedBefore, viewBefore) {
    count(what + " refused");
    if (typeof message !== "string" || !known(message)) fail(round, what + " refused with " + JSON.stringify(message));
    if ((await stored()) !== storedBefore) fail(round, what + ": the stored record changed on a refusal (" + message + ")");
    if (view(controller.current()) !== viewBefore) fail(round, what + ": the replica changed on a refusal (" + message + ")");
  }

  const namespaces = ["dirvo-kast-band", "band oost/zuid"];
  const members = ["Velko", "Zeft", "Jan de Vries"];
  const plantedRecords = [
    () => "{not json", () => 42, () => [1, 2], () => null, () => ({ protocol: "veltra-member-profile-2" }),
    () => ({ protocol: PROTOCOL, namespace: "andere-band", member: who.member, baseRevision: 3 }),
    () => ({ protocol: PROTOCOL, namespace: who.namespace, member: who.member, baseRevision: pick([-1, 1.5, "3", 9e300]),
      baseData: "x", data: pick([null, [], deep(30), { preferences: "dark" }]), dirty: pick([null, "x", [null, 1, { section: "x" },
        { id: {}, section: "preferences", path: ["mix", "theme"], value: deep(30) },
        { id: "ok", section: "preferences", path: ["mix", "theme"], value: { choice: "light" }, at: "nu" }]]),
      recovery: pick(["x", [null, deep(30), { kind: "remote-changed", data: protoKey() }]]), seedData: pick([[], 5, { mix_profiles: 3 }]),
      updatedAt: pick([NaN, "nu", -1]) }),
    () => ({ protocol: PROTOCOL, namespace: who.namespace, member: who.member, baseRevision: 1, baseData: {}, data: {}, dirty: [],
      recovery: [
        { kind: "remote-changed", baseRevision: 1, patches: [null, 1, {}, { section: "x", path: "y" }, { section: "preferences", path: ["mix"] },
          { id: "r", at: 1, section: "preferences", path: ["mix", "theme"], value: { choice: "light" }, remove: false }] },
        { kind: "lan-conflict", patches: pick(["x", [null]]), data: { preferences: "x", mix_profiles: { Oost: "A", Nachtlicht: { A: 1, C: 2 } } } },
        { kind: "remote-changed", patches: [null, { section: "preferences", path: ["mix", "theme"] }] },
        { kind: "seed-not-applied", data: { preferences: { mix: { theme: { choice: "dark" }, ["x".repeat(161)]: [1] } } } }] }),
  ];

  async function switchIdentity(round) {
    const next = { namespace: pick(namespaces), member: pick(members) };
    const previous = who;
    who = null;
    await controller.observe();
    who = next;
    if (chance(0.4)) {
      // A record some earlier version or a broken write left under this key.
      const raw = pick(plantedRecords)();
      const db = await storage.open();
      await new Promise((resolve, reject) => {
        const tx = db.transaction("records", "readwrite");
        tx.objectStore("records").put(raw, keyOf());
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      count("planted record");
    }
    const before = await stored();
    try {
      await controller.observe();
    } catch (error) {
      fail(round, "loading a stored record failed: " + error.message);
    }
    if ((await stored()) !== before) fail(round, "loading the record of " + who.member + " rewrote it");
    if (controller.current().member !== who.member) fail(round, "the identity did not move from " + (previous && previous.member));
  }

  async function edit(round) {
    if (chance(0.7)) {
      if (chance(0.8)) await controller.edit(pick(fields), chance(0.1) ? undefined : someValue());
      else await controller.saveSlot(pick(songs), pick(["A", "B"]), { 17: { level_db: pick([-10, -6, 0]) } });
      count("edit");
      return;
    }
    const storedBefore = await stored();
    const viewBefore = view(controller.current());
    const junk = pick([
      () => ["", 1], () => ["__proto__", 1], () => ["constructor", 1], () => [42, 1], () => ["x".repeat(161), 1], () => [null, 1],
      () => ["theme", deep(30)], () => ["theme", cyclic()], () => ["theme", BigInt(1)], () => ["theme", () => 1],
      () => ["theme", protoKey()], () => ["theme", HUGE], () => ["theme", Symbol("x")],
    ])();
    let message = null;
    try {
      await controller.edit(junk[0], junk[1]);
      fail(round, "the edit " + String(junk[0]).slice(0, 20) + " was taken");
    } catch (error) {
      message = error && error.message;
    }
    await refusedRound(round, "edit", message, storedBefore, viewBefore);
  }

  async function sync(round) {
    const getRoll = random();
    const next = { get: getRoll < 0.45 ? "good" : getRoll < 0.8 ? "junk" : getRoll < 0.9 ? "harmless" : "cached" };
    const putRoll = random();
    next.put = putRoll < 0.35 ? "good" : putRoll < 0.7 ? "junk" : putRoll < 0.8 ? "stale" : putRoll < 0.92 ? "newer" : "harmless";
    plan = next;
    given.length = 0;
    const before = controller.current();
    // Now and then the member edits, or a LAN frame arrives, while a request is under way.
    let disturbed = false;
    const madeDuring = [];
    if (chance(0.2)) {
      const method = pick(["GET", "PUT"]);
      const byLan = chance(0.4);
      during = async (asked) => {
        if (asked !== method || disturbed) return;
        disturbed = true;
        try {
          if (byLan) await controller.replica.ingestLan(lanFrame(controller.current()));
          else {
            const field = pick(fields);
            const s = await controller.edit(field, someValue());
            madeDuring.push(s.dirty.filter((patch) => patch.section === "preferences" &&
              JSON.stringify(patch.path) === JSON.stringify(["mix", field])).pop());
          }
        } catch (error) {
          fail(round, "a change during a request failed: " + (error && error.message));
        }
      };
    }
    const storedBefore = await stored();
    const viewBefore = view(before);
    const server = serverOf();
    const baseAsServer = before.revision === server.revision;
    let s;
    try {
      s = await controller.sync();
    } catch (error) {
      fail(round, "sync threw " + (error && error.message));
      return;
    }
    if (!s) {
      fail(round, "sync did not run");
      return;
    }
    during = async () => {};
    // An edit during the request supersedes the pending patch of its field.
    const superseded = (patch) => madeDuring.some((made) => made && made.id !== patch.id &&
      JSON.stringify([made.section, made.path]) === JSON.stringify([patch.section, patch.path]));
    const lost = lostEdits(before.dirty.filter((patch) => !superseded(patch)).concat(madeDuring), s);
    if (lost.length) fail(round, "sync " + given.join(", ") + " lost " + JSON.stringify(lost.map((p) => p.path)));
    if (disturbed) {
      count("changed during " + given.join(", ") + " -> " + s.status);
      if (s.status === "offline" && !known(s.error)) fail(round, "offline with " + JSON.stringify(s.error));
      return;
    }
    const refusedAtGet = given[0] === "GET junk";
    const refusedAtPut = given.length === 2 && given[0] === "GET good" && baseAsServer && (given[1] === "PUT junk" ||
      given[1] === "PUT stale");
    if (refusedAtGet || refusedAtPut) {
      if (s.status !== "offline") fail(round, given.join(", ") + " ended " + s.status);
      else await refusedRound(round, given[given.length - 1], s.error, storedBefore, viewBefore);
    } else {
      count(given.join(", ") + " -> " + s.status);
      if (s.status === "offline" && !known(s.error)) fail(round, "offline with " + JSON.stringify(s.error));
    }
  }

  // The member changes while the GET is under way: its answer touches neither record.
  async function lateAnswer(round) {
    const oldKey = keyOf();
    const oldStored = await stored();
    const next = { namespace: pick(namespaces), member: pick(members.filter((member) => member !== who.member)) };
    let nextStored = null;
    meanwhile = async () => {
      who = next;
      await controller.observe();
      nextStored = await stored();
    };
    plan = { get: "late", put: "good" };
    given.length = 0;
    try {
      await controller.sync();
    } catch (error) {
      fail(round, "a late answer threw " + (error && error.message));
    }
    meanwhile = async () => {};
    count("late answer");
    if ((await stored(oldKey)) !== oldStored) fail(round, "a late answer changed the record of the member before");
    if ((await stored()) !== nextStored) fail(round, "a late answer changed the record of " + who.member);
    if (controller.current().member !== next.member) fail(round, "a late answer moved the identity back");
  }

  // "GEBRUIK DEZE WIJZIGING" on a recovery record, also one that a stored record brought in.
  async function restore(round) {
    const before = controller.current();
    let s = null;
    try {
      s = await controller.restoreRecovery(pick([0, 0, 1, 2, 3, before.recovery.length - 1, -1, 99]));
      count("restore taken");
    } catch (error) {
      count("restore refused");
      const message = error && error.message;
      if (typeof message !== "string" || !known(message)) fail(round, "a restore refused with " + JSON.stringify(message));
      s = controller.current();
    }
    const samePath = (a, b) => JSON.stringify([a.section, a.path]) === JSON.stringify([b.section, b.path]);
    const lost = lostEdits(before.dirty.filter((patch) => !s.dirty.some((other) => samePath(other, patch))), s);
    if (lost.length) fail(round, "a restore lost " + JSON.stringify(lost.map((p) => p.path)));
  }

  async function exchange(round) {
    const before = controller.current();
    const frame = lanFrame(before);
    const refused = chance(0.5);
    if (refused) {
      if (frame.patches.length === 0 || chance(0.4)) pick(refusedFrames)(frame, before);
      else pick(refusedPatches)(pick(frame.patches));
    }
    const storedBefore = await stored();
    const viewBefore = view(before);
    lanAnswer = frame;
    let message = null;
    let taken = false;
    try {
      const answer = await lan.exchange(chance(0.5) ? controller.replica.exportLan() : null, { namespace: who.namespace, member: who.member });
      await controller.replica.ingestLan(answer);
      taken = true;
    } catch (error) {
      message = error && error.message;
    }
    const s = controller.current();
    if (taken) {
      count("LAN taken");
      if (refused) fail(round, "a LAN frame to be refused was taken: " + JSON.stringify(frame).slice(0, 300));
      const lost = lostEdits(before.dirty, s);
      if (lost.length) fail(round, "a LAN frame lost " + JSON.stringify(lost.map((p) => p.path)));
      // Another device's patches set aside never push out this device's own recovery records.
      const mine = (list) => list.filter((entry) => FOREIGN.indexOf(entry.kind) < 0).map((entry) => JSON.stringify(entry));
      const kept = mine(s.recovery);
      const gone = mine(before.recovery).filter((entry) => kept.indexOf(entry) < 0);
      if (gone.length && kept.length < 12) fail(round, "a LAN frame pushed out " + gone.join(", ").slice(0, 300));
    } else {
      await refusedRound(round, "LAN", message, storedBefore, viewBefore);
    }
  }

  who = { namespace: namespaces[0], member: members[0] };
  await controller.observe();
  for (let round = 0; round < rounds; round += 1) {
    const roll = random();
    if (roll < 0.08) await switchIdentity(round);
    else if (roll < 0.27) await edit(round);
    else if (roll < 0.3) await restore(round);
    else if (roll < 0.62) await sync(round);
    else if (roll < 0.65) await lateAnswer(round);
    else await exchange(round);
  }
  return { failures, stats, problems: problems.slice() };
}

test("hostile profile answers, LAN frames and stored records end in a text and leave the record as it was", async (t) => {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), "", { path: "/manifest.webmanifest", allow: ["status of 404"] });
  const outcome = await page.evaluate(fuzzProfile, 1200);
  assert.deepEqual(outcome.failures, []);
  assert.deepEqual(outcome.problems, []);
  const seen = Object.keys(outcome.stats);
  const reached = ["GET junk refused", "PUT junk refused", "LAN refused", "LAN taken", "edit refused", "planted record", "late answer",
    "restore taken", "restore refused"];
  for (const kind of reached) {
    assert.ok(seen.includes(kind), kind + " in " + JSON.stringify(outcome.stats));
  }
  assert.ok(seen.some((kind) => kind.includes("PUT newer")), JSON.stringify(outcome.stats));

  // The controller's own timers (the sync after an edit, the 5 s LAN share, the 15 s sync) meet
  // only refusals now: the page stays free of errors and the profile waits offline.
  await page.evaluate(() => {
    const fuzz = window.__profileFuzz;
    fuzz.plan({ get: "junk", put: "junk" });
    window.__profileLanAnswer = () => ({ protocol: "veltra-member-profile-lan-1", namespace: "andere-band", member: "Mira" });
    return fuzz.controller.edit("theme", { choice: "light" });
  });
  await h.runClock(page, 31000, 500);
  const late = await page.evaluate(() => ({ problems: window.__profileFuzz.problems,
    status: window.__profileFuzz.controller.current().status }));
  assert.deepEqual(late, { problems: [], status: "offline" });
});

test("a stored recovery record restores what it can use and is not offered when it holds nothing usable", async (t) => {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), "", { path: "/manifest.webmanifest", allow: ["status of 404"] });
  const usable = { id: "r1", at: 1, section: "preferences", path: ["mix", "theme"], value: { choice: "light" }, remove: false };
  const cases = [
    { name: "unusable patches beside a usable one", entry: { kind: "remote-changed", baseRevision: 1,
      patches: [null, 7, {}, { section: "settings", path: ["x"], value: 1 }, { section: "preferences", path: ["mix", "theme"] }, usable] },
    want: { offered: [["remote-changed", [usable]]], outcome: "restored", dirty: [["mix/theme", { choice: "light" }]] } },
    { name: "patches that are no list beside data", entry: { kind: "lan-conflict", patches: "x",
      data: { preferences: { mix: { colorMode: "song" } } } },
    want: { offered: [["lan-conflict", null]], outcome: "restored", dirty: [["mix/colorMode", "song"]] } },
    { name: "only unusable patches", entry: { kind: "remote-changed", baseRevision: 1, patches: [null, { section: "preferences" }] },
      want: { offered: [], outcome: "Herstelkopie ontbreekt.", dirty: [] } },
  ];
  const got = await page.evaluate(async (cases) => {
    const ui = await import("/member-profile-ui.js");
    const { Storage } = await import("/storage.js");
    const storage = new Storage();
    const db = await storage.open();
    const results = [];
    for (let i = 0; i < cases.length; i += 1) {
      const member = "Velko" + i;
      const record = { protocol: "veltra-member-profile-1", namespace: "band", member, baseRevision: 1, baseData: {}, data: {}, dirty: [],
        recovery: [cases[i].entry] };
      await new Promise((resolve, reject) => {
        const tx = db.transaction("records", "readwrite");
        tx.objectStore("records").put(record, "member-profile:band:" + member);
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      const offline = () => Promise.resolve({ status: 503, value: { error: "Profielservice tijdelijk niet bereikbaar." } });
      const controller = ui.createProfileController({ storage, transport: ui.nativeProfileTransport(offline), app: "mix",
        identity: async () => ({ namespace: "band", member }) });
      await controller.ready();
      const offered = controller.recovery().map((entry) => [entry.kind, entry.patches || null]);
      const outcome = await controller.restoreRecovery(0).then(() => "restored", (error) => error.message);
      const dirty = controller.current().dirty.map((patch) => [patch.path.join("/"), patch.value]);
      controller.close();
      results.push({ offered, outcome, dirty });
    }
    return results;
  }, cases);
  cases.forEach((c, i) => assert.deepEqual(got[i], c.want, c.name));
});

test("another device's patches set aside from a LAN frame never push out this device's kept edit", async (t) => {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), "", { path: "/manifest.webmanifest", allow: ["status of 404"] });
  const got = await page.evaluate(async () => {
    const ui = await import("/member-profile-ui.js");
    const { Storage } = await import("/storage.js");
    let revision = 1;
    const online = async () => ({ status: 200, value: { protocol: "veltra-member-profile-1", namespace: "band", member: "Velko", revision,
      updated_at: null, data: { preferences: { mix: { theme: { choice: "dark" } } } } } });
    // The band device answers patches of another app made on an older revision.
    const patches = [];
    for (let i = 0; i < 14; i += 1) {
      patches.push({ id: "tavendro-" + i, at: i, section: "preferences", path: ["tavendro", "zoom" + i], value: i, base_revision: 0 });
    }
    const frame = { protocol: "veltra-member-profile-lan-1", namespace: "band", member: "Velko", confirmed: null, patches };
    const controller = ui.createProfileController({ storage: new Storage(), transport: ui.nativeProfileTransport(online),
      lan: ui.profileLanTransport(async () => frame), app: "mix", identity: async () => ({ namespace: "band", member: "Velko" }) });
    await controller.ready();
    await controller.sync();
    await controller.edit("colorMode", "song");
    revision = 2;
    await controller.sync();
    await controller.shareLan();
    const kinds = controller.recovery().map((entry) => entry.kind);
    const kept = controller.recovery().filter((entry) => entry.kind === "remote-changed")
      .map((entry) => entry.patches.map((patch) => [patch.path.join("/"), patch.value]));
    controller.close();
    return { count: kinds.length, foreign: kinds.filter((kind) => kind === "lan-base-mismatch").length, kept };
  });
  assert.deepEqual(got, { count: 12, foreign: 11, kept: [[["mix/colorMode", "song"]]] });
});
