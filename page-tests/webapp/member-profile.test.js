"use strict";
// The member profile in the band web app: the shared replica's sync rules in the browser, and
// the phone's profile through the fake band device's profile routes: the first upload, a
// conflict that merges or is kept as "Bewaarde offline wijziging", the A/B mixes, and an edit
// that waits on the phone while the band device has no internet, also over a reload, and that
// the logout question names.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

const EMPTY = { preferences: { mix: {}, tavendro: {} }, mix_profiles: {} };
const OFFLINE_TEXT = "Wijziging op dit toestel bewaard · wordt online bijgewerkt zodra er internet is";
const ENTRY_LINE = "Nieuwste online profiel actief · je eerdere offline wijziging staat bij Bewaarde offline wijziging";

// Runs in the page: one replica per case on a memory storage, against a transport that answers
// the case's GETs and PUTs in turn and records what it was sent.
async function replicaCase(c) {
  const { MemberProfileReplica } = await import("/member-profile.js");
  const stored = new Map();
  const storage = {
    get: (key) => (stored.has(key) ? JSON.parse(stored.get(key)) : null),
    update: async (key, change) => {
      const next = await change(stored.has(key) ? JSON.parse(stored.get(key)) : null);
      stored.set(key, JSON.stringify(next));
      return next;
    },
  };
  const sent = [];
  const gets = c.gets.slice();
  const puts = c.puts.slice();
  const envelope = (revision, data) => ({ protocol: "veltra-member-profile-1", namespace: "band", member: "Velko", revision,
    updated_at: null, data });
  const transport = {
    get: async () => { sent.push("GET"); const [revision, data] = gets.shift(); return envelope(revision, data); },
    put: async (namespace, member, sentEnvelope, options) => {
      sent.push(["PUT", options.ifMatch, sentEnvelope.data]);
      const [revision, data] = puts.shift();
      return envelope(revision, data === "sent" ? sentEnvelope.data : data);
    },
  };
  const replica = new MemberProfileReplica({ storage, transport });
  await replica.setIdentity("band", "Velko");
  for (const step of c.steps) {
    if (step[0] === "edit") await replica.edit("preferences", ["mix", step[1]], step[2]);
    else await replica.sync();
  }
  const snapshot = replica.snapshot();
  return { sent, state: snapshot.status, error: snapshot.error, revision: snapshot.revision, data: snapshot.data,
    dirty: snapshot.dirty.map((p) => p.path.join("/")), recovery: snapshot.recovery.map((r) => [r.kind, r.baseRevision,
      r.remoteRevision, (r.patches || []).map((p) => p.path.join("/"))]) };
}

const prefs = (mix) => ({ preferences: { mix, tavendro: {} }, mix_profiles: {} });

test("the replica: a first upload, an online revision that holds or lacks the edits, a PUT that confirms nothing", async (t) => {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), "", { path: "/manifest.webmanifest", clock: false,
    allow: ["status of 404"] });
  const cases = [
    { name: "empty revision 0", gets: [[0, {}]], puts: [[1, "sent"]], steps: [["sync"]],
      want: { sent: ["GET", ["PUT", "\"0\"", EMPTY]], state: "ready", error: "", revision: 1, dirty: [], recovery: [] } },
    { name: "base 3, online 4 holding both edits", gets: [[3, prefs({ a: 1 })], [4, prefs({ a: 2, b: 3 })]], puts: [],
      steps: [["sync"], ["edit", "a", 2], ["edit", "b", 3], ["sync"]],
      want: { sent: ["GET", "GET"], state: "ready", error: "", revision: 4, data: prefs({ a: 2, b: 3 }), dirty: [], recovery: [] } },
    { name: "base 3, online 4 lacking one edit", gets: [[3, prefs({ a: 1 })], [4, prefs({ a: 2, c: 9 })]], puts: [],
      steps: [["sync"], ["edit", "a", 2], ["edit", "b", 3], ["sync"]],
      want: { sent: ["GET", "GET"], state: "recovery",
        error: "Je eerdere instellingen zijn apart bewaard bij Bewaarde offline wijziging en zijn niet online toegepast.",
        revision: 4, data: prefs({ a: 2, c: 9 }), dirty: [], recovery: [["remote-changed", 3, 4, ["mix/a", "mix/b"]]] } },
    { name: "the same revision back", gets: [[3, prefs({ a: 1 })], [3, prefs({ a: 1 })]], puts: [[3, "sent"]],
      steps: [["sync"], ["edit", "a", 2], ["sync"]],
      want: { sent: ["GET", "GET", ["PUT", "\"3\"", prefs({ a: 2 })]], state: "offline",
        error: "Serverprofiel heeft geen nieuwe revisie bevestigd.", revision: 3, data: prefs({ a: 2 }), dirty: ["mix/a"],
        recovery: [] } },
  ];
  for (const c of cases) {
    const got = await page.evaluate(replicaCase, c);
    for (const key of Object.keys(c.want)) assert.deepEqual(got[key], c.want[key], c.name + ": " + key);
  }
});

test("the transports refuse an answer that belongs to another member", async (t) => {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), "", { path: "/manifest.webmanifest", clock: false,
    allow: ["status of 404"] });
  const got = await page.evaluate(async () => {
    const ui = await import("/member-profile-ui.js");
    const identity = { namespace: "band", member: "Velko" };
    const frame = (member) => ({ protocol: "veltra-member-profile-lan-1", namespace: "band", member, confirmed: null, patches: [] });
    const envelope = (member) => ({ protocol: "veltra-member-profile-1", namespace: "band", member, revision: 1, data: {} });
    const outcome = (promise) => promise.then((value) => ["ok", value.member], (error) => ["error", error.message, error.status || null]);
    const lan = (answer) => ui.profileLanTransport(async () => answer).exchange(null, identity);
    const native = (answer) => ui.nativeProfileTransport(async () => answer).get("band", "Velko");
    return [
      await outcome(lan(frame("Velko"))),
      await outcome(lan(frame("Zeft"))),
      await outcome(native({ status: 200, value: envelope("Velko") })),
      await outcome(native({ status: 200, value: envelope("Zeft") })),
      await outcome(native({ status: 409, value: envelope("Velko") })),
      await outcome(native({ status: 503, value: { error: "Offline; opgeslagen rechten blijven behouden" }, cached: envelope("Velko") })),
    ];
  });
  assert.deepEqual(got, [
    ["ok", "Velko"],
    ["error", "LAN-profiel hoort bij een andere gebruiker.", null],
    ["ok", "Velko"],
    ["error", "Dit online profiel hoort bij een andere gebruiker.", null],
    ["error", "Je online profiel is nu niet bereikbaar.", 409],
    ["error", "Offline; opgeslagen rechten blijven behouden", null],
  ]);
});

test("a member change during a saved slot writes nothing into either member's profile", async (t) => {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), "", { path: "/manifest.webmanifest", clock: false,
    allow: ["status of 404", "status of 401"] });
  const got = await page.evaluate(async () => {
    const ui = await import("/member-profile-ui.js");
    const stored = new Map();
    const storage = {
      get: async (key) => (stored.has(key) ? JSON.parse(stored.get(key)) : null),
      update: async (key, change) => {
        const next = await change(stored.has(key) ? JSON.parse(stored.get(key)) : null);
        stored.set(key, JSON.stringify(next));
        return next;
      },
    };
    const connection = { ready: true, member: "Velko", epoch: "e1", target: { namespace: "band" }, addEventListener() {} };
    const controller = ui.initMixMemberProfile(storage, connection, "local", () => {}, () => {});
    await controller.ready();
    const before = controller.current().member;
    // The connection changed hands while the page's "profile/save" was under way.
    connection.member = "Zeft";
    const saving = controller.saveSlot("Nachtlicht", "A", { 17: { level_db: -10 } });
    const outcome = await saving.then(() => "saved", (error) => error.message);
    const after = controller.current();
    controller.close();
    const mixes = Array.from(stored.values()).map((text) => JSON.parse(text).data.mix_profiles);
    return { before, outcome, member: after.member, mixes, unknownSlot: await controller.saveSlot("x", "C", {}).catch((e) => e.message) };
  });
  assert.deepEqual(got, { before: "Velko", outcome: "De gebruiker is veranderd. Het mixprofiel is niet opgeslagen.", member: "Zeft",
    mixes: got.mixes.map(() => ({})), unknownSlot: "Onbekende mixpositie." });
});

// A phone of `member`, connected, whose first sync has reached the band device.
async function profilePhone(t, member, options) {
  const device = env.device;
  const before = device.profileRequests.length;
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), device.fragment(device.mint(member)), options);
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 30000);
  await h.until(() => device.profileRequests.length >= before + 2, "the first sync", 30000);
  return page;
}

const profileLine = (page) => page.locator(".personal-profile-panel [role=status]").textContent();
async function lineIs(page, expected, clock) {
  let shown = "";
  try {
    await h.until(async () => {
      if (clock) await h.runClock(page, 400, 400);
      shown = await profileLine(page);
      return shown === expected;
    }, "the profile line " + JSON.stringify(expected), 30000);
  } catch (error) {
    throw new Error(error.message + "; it shows " + JSON.stringify(shown));
  }
}
async function chooseTheme(page, choice) {
  if (!(await page.locator("#settingsDialog").evaluate((d) => d.open))) await page.locator("#settings").click();
  if (!(await page.locator("#appearancePanel").evaluate((d) => d.open))) await page.locator("#appearancePanel > summary").click();
  await page.locator("#themeChoice").selectOption(choice);
}
const puts = (member) => env.device.profileRequests.filter((r) => r.member === member && r.method === "PUT");

test("a first profile goes up once on revision 0; a conflict merges or keeps the edit as a Bewaarde offline wijziging", async (t) => {
  const device = env.device;
  const page = await profilePhone(t, "Velko", { allow: ["status of 409 (Conflict)"] });
  const first = device.profileRequests.filter((r) => r.member === "Velko");
  assert.deepEqual(first.map((r) => [r.method, r.ifMatch]), [["GET", null], ["PUT", "\"0\""]]);
  // The browser sends no Origin on its own GET; the PUT carries the page's.
  assert.deepEqual(first.map((r) => r.origin), [null, device.origin]);
  assert.equal(first[1].body.protocol, "veltra-member-profile-1");
  assert.equal(first[1].body.data.preferences.mix.theme.choice, "dark");
  await page.locator("#settings").click();
  assert.equal(await page.locator(".personal-profile-panel > summary").textContent(), "Mijn instellingen");
  await lineIs(page, "Velko · Profiel bijgewerkt", true);

  // The service already holds the edit under a newer revision: merged, no entry, no second PUT.
  const merged = JSON.parse(JSON.stringify(device.envelope("Velko").data));
  merged.preferences.mix.theme = { choice: "light", custom: (await page.evaluate(() => window.VeltraMixerTheme.profile())).custom };
  let conflicts = 0;
  device.profileAnswer = (method) => {
    if (method !== "PUT" || conflicts > 0) return null;
    conflicts += 1;
    device.profiles.set("Velko", { revision: 5, data: merged, updated_at: null });
    return { status: 409, body: device.envelope("Velko") };
  };
  t.after(() => { device.profileAnswer = null; });
  await chooseTheme(page, "light");
  await h.until(async () => {
    await h.runClock(page, 400, 400);
    return conflicts === 1 && (await profileLine(page)) === "Velko · Profiel bijgewerkt";
  }, "the merged conflict", 30000);
  assert.deepEqual(puts("Velko").map((r) => r.ifMatch), ["\"0\"", "\"1\""]);
  assert.equal(await page.locator(".profile-recovery-entry").count(), 0);

  // A newer revision that lacks the edit: the edit is kept apart, then used again.
  conflicts = 0;
  const other = JSON.parse(JSON.stringify(merged));
  other.preferences.mix.theme = { choice: "dark" };
  device.profileAnswer = (method) => {
    if (method !== "PUT" || conflicts > 0) return null;
    conflicts += 1;
    device.profiles.set("Velko", { revision: 6, data: other, updated_at: null });
    return { status: 409, body: device.envelope("Velko") };
  };
  await chooseTheme(page, "custom");
  await lineIs(page, "Velko · " + ENTRY_LINE, true);
  assert.deepEqual(await page.locator(".profile-recovery-entry > summary").allTextContents(), ["Bewaarde offline wijziging · 14-3-2026"]);
  assert.equal(await page.locator(".profile-recovery-entry p").textContent(),
    "De nieuwere online versie bleef actief. Deze eerdere wijziging is apart bewaard.");
  const questions = [];
  page.on("dialog", (dialog) => {
    questions.push(dialog.message());
    dialog.accept();
  });
  if (!(await page.locator(".personal-profile-panel").evaluate((d) => d.open))) {
    await page.locator(".personal-profile-panel > summary").click();
  }
  await page.locator(".profile-recovery-entry > summary").click();
  await page.locator(".profile-recovery-entry button").click();
  await h.until(async () => {
    await h.runClock(page, 400, 400);
    const stored = device.profiles.get("Velko");
    return stored.revision === 7;
  }, "the restored edit online", 30000);
  assert.deepEqual(questions, ["Deze bewaarde instellingen opnieuw gebruiken en synchroniseren? De huidige mixerstand blijft gelijk."]);
  assert.equal(puts("Velko").pop().ifMatch, "\"6\"");
  assert.equal(device.profiles.get("Velko").data.preferences.mix.theme.choice, "custom");
});

test("a saved slot goes into the profile and A loads it from there", async (t) => {
  const device = env.device;
  const page = await profilePhone(t, "Vrosk");
  await page.locator("#mixExtras > summary").click();
  await h.until(() => page.locator("#saveA").isEnabled(), "BEWAAR A");
  await page.locator("#saveA").click();
  await h.noticeIs(page, "Mix A bewaard in je persoonlijke profiel.");
  await h.until(async () => {
    await h.runClock(page, 400, 400);
    const stored = device.profiles.get("Vrosk");
    return !!stored && stored.data.mix_profiles.Nachtlicht !== undefined;
  }, "the slot online", 30000);
  assert.deepEqual(device.profiles.get("Vrosk").data.mix_profiles, { Nachtlicht: { A: { 17: { level_db: -10 } } } });
  page.on("dialog", (dialog) => dialog.accept());
  const loads = device.frames("profile/load").length;
  await page.locator("#loadA").click();
  await h.until(() => device.frames("profile/load").length > loads, "the load of A");
  assert.deepEqual(device.frames("profile/load").pop().body,
    { slot: "A", snapshot: { 17: { level_db: -10 } }, member: "Vrosk", song: "Nachtlicht" });
});

test("without internet on the band device the edit waits on the phone, also over a reload", async (t) => {
  const device = env.device;
  // Nothing travels over the band Wi-Fi either: Tavendro is not open on the band device.
  device.lanAnswer = () => ({ error: "Open de andere VELTRA-app op dit toestel" });
  t.after(() => { device.lanAnswer = null; });
  const page = await profilePhone(t, "Zeft", { clock: false, allow: ["status of 502 (Bad Gateway)", "status of 503 (Service Unavailable)"] });
  await page.locator("#settings").click();
  await lineIs(page, "Zeft · Profiel bijgewerkt");
  device.profileOffline = true;
  t.after(() => { device.profileOffline = false; });
  await chooseTheme(page, "light");
  await lineIs(page, "Zeft · " + OFFLINE_TEXT);
  assert.deepEqual(puts("Zeft").map((r) => r.ifMatch), ["\"0\""]);

  await page.reload();
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection again", 30000);
  await page.locator("#settings").click();
  await lineIs(page, "Zeft · " + OFFLINE_TEXT);

  // A logout would lose the waiting edit: its question says so, and cancelling keeps it.
  const questions = [];
  const dismiss = (dialog) => {
    questions.push(dialog.message());
    dialog.dismiss();
  };
  page.on("dialog", dismiss);
  const card = page.locator("#webConnection");
  if ((await card.getAttribute("open")) === null) await card.locator("summary").click();
  await page.locator("#webLogout").click();
  await h.until(() => questions.length === 1, "the logout question");
  page.off("dialog", dismiss);
  assert.ok(questions[0].includes("\n\nEr staan lokale profielwijzigingen of herstelgegevens op dit toestel.\n\n"), questions[0]);
  await page.locator(".personal-profile-panel > summary").click();
  await lineIs(page, "Zeft · " + OFFLINE_TEXT);

  device.profileOffline = false;
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await lineIs(page, "Zeft · Profiel bijgewerkt");
  assert.deepEqual(puts("Zeft").map((r) => r.ifMatch), ["\"0\"", "\"1\""]);
  assert.equal(device.profiles.get("Zeft").data.preferences.mix.theme.choice, "light");
});
