"use strict";
// The guided soundcheck: Beheer's card (a meter test, a new basis's steps, stored bases), the
// overlay on every device (phase, player, whose turn it is, countdown, meters only for the
// controlling device, the run buttons and their paths) and the fence on the mix controls.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, settle, pastStartup, FakeShell } = require("../harness");
const { liveView } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const clone = (value) => JSON.parse(JSON.stringify(value));
const textOf = (page, id) => page.locator("#" + id).textContent();
const bodies = (fake, path) => fake.apiCalls(path).map((c) => c.args.body);
const captions = (page) => page.locator("#scActions button").allTextContents();

// A run as the app answers it (the meter test's start), changed by `patch`.
function run(fake, patch = {}) {
  return { ...clone(fake.fixture.answers["soundcheck/meter/start"]), ...patch };
}
// A check in its measuring phase: step `index` of four; Vrosk plays the third step.
function measuring(fake, patch = {}) {
  return run(fake, {
    mode: "check", phase: "measuring", controller: false, remaining_ms: 7000, phase_ms: 10000, rev: 7,
    current: { channels: [17], name: "Kick", player: "Zeft", instruction: "Speel het vaste kickpatroon.", others: "Iedereen anders stil." },
    next: { channels: [18], name: "Snare", player: "Velko" },
    step: { index: 1, total: 4 },
    order: [[[17], "Kick", "Zeft"], [[18], "Snare", "Velko"], [[19], "Tom", "Vrosk"], [[20], "Zang", "Tolvane"]],
    ...patch,
  });
}

// Opens the page past the start-up screen with a connected view (role, soundcheck from `view()`);
// "soundcheck/status" answers the same view.
async function openWith(t, fake, view, extra = {}) {
  fake.onApi("state", () => liveView(fake, {}, { soundcheck: view(), ...(typeof extra === "function" ? extra() : extra) }));
  fake.onApi("soundcheck/status", () => view());
  const opened = await openPage(t, env, { fake });
  opened.dialogs = [];
  opened.page.on("dialog", async (dialog) => {
    opened.dialogs.push(dialog.message());
    await dialog.accept();
  });
  await pastStartup(opened.page);
  await until(() => opened.page.evaluate(() => document.querySelectorAll("#channelGrid .channel-card").length > 0), "the strips");
  return opened;
}
async function openCard(page) {
  await page.locator("#settingsButton").click();
  await page.locator("#soundcheckPanel > summary").click();
}
const overlayShown = (page) => page.evaluate(() => !document.getElementById("soundcheckOverlay").classList.contains("hidden"));
const fenced = (page) => page.evaluate(() => ({
  body: document.body.classList.contains("soundcheck-fenced"),
  strips: Array.from(document.querySelectorAll("#channelGrid input")).every((input) => input.disabled),
  member: document.getElementById("memberSelect").disabled,
}));

test("a meter test from the card: the overlay shows live meters, fences the mix and ends with STOP", async (t) => {
  const fake = new FakeShell();
  let current = clone(fake.fixture.answers["soundcheck/status"]);
  const { page } = await openWith(t, fake, () => current, { role: "admin" });
  fake.onApi("soundcheck/meter/start", () => {
    current = run(fake);
    return current;
  });
  fake.onApi("soundcheck/stop", () => {
    current = clone(fake.fixture.answers["soundcheck/stop"]);
    return current;
  });
  await openCard(page);
  assert.equal(await page.locator("#soundcheckPanel").isVisible(), true);
  assert.equal(await overlayShown(page), false);
  await page.locator('#soundcheckPanel [data-sc="meter/start"]').click();
  await until(() => overlayShown(page), "the overlay");
  assert.deepEqual(bodies(fake, "soundcheck/meter/start"), [{ confirm: true, foh: false, iem_db: 0, name: "Basis sE-mics" }]);
  assert.equal(await textOf(page, "scPhase"), "VOORBEREIDEN");
  assert.equal(await textOf(page, "scCurrent"), "Alle kanalen 17–32");
  assert.equal(await textOf(page, "scMessage"), "Alleen lezen: meterbank en schaal zijn nog aannames tot de repetitieproef.");
  assert.equal(await page.locator("#scProgress").isVisible(), true);
  assert.deepEqual(await captions(page), ["PAUZE", "STOP SOUNDCHECK"]);
  assert.equal(await page.locator("#scMeters .sc-meter").count(), 16);
  assert.equal(await page.locator("#scMeters > p").textContent(), "Nog geen metergegevens.");

  // The run reads the meters: the next poll (250 ms on the controlling device) reports the
  // foreground and shows them.
  const levels = Array.from({ length: 16 }, (_, i) => -60 + 3 * i);
  levels[15] = 2.5;
  current = run(fake, { phase: "meters", phase_ms: 60000, remaining_ms: 59000, meters: levels, meter_age_ms: 40,
    model_name: "X32", snapshot: { firmware: "4.06", model: "X32", routing: "", channels: {} } });
  await page.clock.runFor(260);
  await until(async () => (await textOf(page, "scPhase")) === "METERS TESTEN", "the meter phase");
  assert.deepEqual(bodies(fake, "soundcheck/foreground").at(-1), { visible: true });
  const cells = await page.locator("#scMeters .sc-meter").evaluateAll((nodes) => nodes.map((n) => {
    const meter = n.querySelector("meter");
    return [n.querySelector("span").textContent, meter ? meter.value : null, n.querySelector("small").textContent];
  }));
  assert.equal(cells.length, 16);
  assert.deepEqual(cells[0], ["CH 17", -60, "-60.0 dBFS"]);
  assert.deepEqual(cells[15], ["CH 32", 0, "2.5 dBFS"], "clamped to 0 in the meter, the value in the text");
  assert.equal(await page.locator("#scMeters > p").count(), 0);
  assert.equal(await textOf(page, "scSignal"), "", "no \"no meter data\" above live meters");
  assert.equal(await textOf(page, "scMixer"), "X32 · firmware 4.06");
  assert.deepEqual(await captions(page), ["STOP SOUNDCHECK"], "a meter test has no pause");
  assert.equal(await page.locator("#scProgress").isVisible(), false);
  assert.deepEqual(await fenced(page), { body: true, strips: true, member: true });

  // Old meter data shows as empty cells.
  current = { ...current, meter_age_ms: 2001 };
  await page.clock.runFor(260);
  await until(async () => (await page.locator("#scMeters > p").count()) === 1, "the stale meters");
  assert.equal(await page.locator("#scMeters meter").count(), 0);
  assert.equal(await textOf(page, "scSignal"), "Nog geen metergegevens");

  await page.locator('#scActions [data-sc="stop"]').click();
  await until(async () => !(await overlayShown(page)), "the overlay gone");
  assert.deepEqual(bodies(fake, "soundcheck/stop"), [{ confirm: true }]);
  assert.equal(await page.evaluate(() => document.body.classList.contains("soundcheck-fenced")), false);
});

test("every member sees whose turn it is; only the controlling device gets meters and buttons", async (t) => {
  const cases = [
    { name: "two steps before Vrosk", owner: "Vrosk", turn: "Jij bent over 2 stappen aan de beurt.", player: "SPEELT NU · Zeft",
      instruction: "Iedereen stil. Zeft speelt het referentiestuk." },
    { name: "directly before Velko", owner: "Velko", turn: "Jij bent over 1 stap aan de beurt.", player: "SPEELT NU · Zeft",
      instruction: "Iedereen stil. Zeft speelt het referentiestuk." },
    { name: "Zeft's own step", owner: "Zeft", turn: "Jij bent nu aan de beurt.", player: "JIJ BENT AAN DE BEURT · Zeft",
      instruction: "Speel het vaste kickpatroon." },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const fake = new FakeShell();
      const view = measuring(fake, { message: "BEGIN NU: speel 10 seconden je referentiestuk op normaal podiumvolume." });
      const { page } = await openWith(t, fake, () => view, { device_owner: item.owner, member: item.owner });
      await until(() => overlayShown(page), "the overlay");
      assert.equal(await textOf(page, "scPhase"), "BEGIN NU · SPEEL");
      assert.equal(await textOf(page, "scPosition"), "Stap 1 / 4");
      assert.equal(await textOf(page, "scCurrent"), "Kick");
      assert.equal(await textOf(page, "scPlayer"), item.player);
      assert.equal(await textOf(page, "scInstruction"), item.instruction);
      assert.equal(await textOf(page, "scTurn"), item.turn);
      assert.equal(await textOf(page, "scNext"), "Hierna: Snare · Velko");
      assert.equal(await textOf(page, "scCountdown"), "7 s spelen");
      assert.equal(await textOf(page, "scMessage"), "BEGIN NU: speel 10 seconden je referentiestuk op normaal podiumvolume.");
      assert.equal(await page.evaluate(() => document.getElementById("soundcheckOverlay").classList.contains("sc-measuring")), true);
      // Not the controlling device: no card, no meters, no buttons; the mix stays fenced.
      assert.equal(await page.locator("#scMeters").isHidden(), true);
      assert.equal(await page.locator("#scActions button").count(), 0);
      assert.equal(await page.evaluate(() => document.getElementById("soundcheckPanel").classList.contains("hidden")), true);
      assert.deepEqual(await fenced(page), { body: true, strips: true, member: true });
      // Polls every 400 ms here.
      const polls = fake.apiCalls("soundcheck/status").length;
      await page.clock.runFor(410);
      await until(() => fake.apiCalls("soundcheck/status").length > polls, "a poll");
      assert.equal(fake.apiCalls("soundcheck/foreground").length, 0, "only the controlling device reports");
    });
  }
});

test("the countdown, the get-ready phase without BEGIN NU, a stale view, the end notice once", async (t) => {
  const fake = new FakeShell();
  let view = measuring(fake, { phase: "get_ready", remaining_ms: 2500, phase_ms: 3000,
    message: "Nog niet spelen. Wacht op BEGIN NU na de aftelling 3, 2, 1." });
  const status = [];
  fake.onApi("soundcheck/status", () => view);
  const { page } = await openWith(t, fake, () => view);
  fake.onApi("soundcheck/status", async () => { status.push(view.phase); return view; });
  await until(() => overlayShown(page), "the overlay");
  assert.equal(await textOf(page, "scPhase"), "MAAK JE KLAAR");
  assert.equal(await textOf(page, "scPlayer"), "MAAKT ZICH KLAAR · Zeft");
  assert.equal(await textOf(page, "scInstruction"), "Iedereen stil; Zeft maakt zich klaar.");
  assert.equal(await textOf(page, "scCountdown"), "3");
  assert.equal(await textOf(page, "scMessage"), "", "BEGIN NU is left out before the measuring phase");
  assert.equal(await textOf(page, "scTurn"), "");

  // A poll that fails keeps the overlay with the last view and shows the app's text.
  fake.onApi("soundcheck/status", () => { throw "Soundcheckstatus niet beschikbaar"; });
  await page.clock.runFor(410);
  await until(async () => (await textOf(page, "scMessage")) === "Soundcheckstatus niet beschikbaar", "the poll's error");
  assert.equal(await overlayShown(page), true);
  assert.equal(await textOf(page, "scSignal"), "Nog geen metergegevens");

  // The band view grew old.
  view = measuring(fake, { stale: true, fence: true });
  fake.onApi("soundcheck/status", () => view);
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await until(async () => (await textOf(page, "scPhase")) === "GEEN CONTACT MET BEHEER", "the stale view");
  assert.equal(await textOf(page, "scInstruction"), "Geen contact met beheer. Wacht op beheer.");
  assert.equal(await textOf(page, "scSignal"), "Geen contact met beheer");
  assert.equal(await textOf(page, "scMessage"), "Geen contact met beheer. Wacht tot de verbinding is hersteld.");
  assert.equal(await textOf(page, "scCountdown"), "");

  // Collapsed, then the run ends: one notice for that run.
  await page.locator("#scHide").click();
  assert.equal(await textOf(page, "scHide"), "TONEN");
  assert.equal(await page.evaluate(() => document.getElementById("soundcheckOverlay").classList.contains("sc-collapsed")), true);
  view = measuring(fake, { phase: "done", active: false, fence: false, message: "Check afgerond; alles binnen de marge." });
  await page.clock.runFor(410);
  await until(async () => !(await overlayShown(page)), "the overlay gone");
  assert.equal(await textOf(page, "notice"), "Check afgerond; alles binnen de marge.");
  await page.evaluate(() => { document.getElementById("notice").textContent = ""; });
  await page.clock.runFor(3100);
  await settle(page, 20);
  assert.equal(await textOf(page, "notice"), "", "no second notice for the same run");
});

test("the run buttons by phase, a refused measure shown unchanged, and the advice round's paths", async (t) => {
  const fake = new FakeShell();
  const refused = fake.fixture.api_refusals["soundcheck/measure"];
  let view = measuring(fake, {
    phase: "result", controller: true, can_next: false, remaining_ms: null, phase_ms: null, step: { index: 4, total: 4 },
    current: { channels: [20], name: "Zang", player: "Tolvane", instruction: "Zing het refrein." },
    followers: [
      { member: "Vrosk", local: true, online: true, protocol: 1, seen: null },
      { member: "Zeft", local: false, online: true, protocol: 1, seen: { run: "other", rev: 9 } },
      { member: "Velko", local: false, online: true, protocol: 1, seen: null },
      { member: "Tolvane", local: false, online: false, protocol: 1, seen: null },
      { member: "Dirvo-Kast", local: false, online: true, protocol: 0, seen: null },
    ],
    results: { 20: { text: "Te weinig signaal", state: "insufficient_signal", diagnostics: { channel: 20, kind: "continu",
      level_db: -52.25, peak_db: -40, noise_db: -70, threshold_db: -58, active_ms: 1200, observed_ms: 9800, window_ms: 10000,
      frames: 190, active_frames: 22, required_frames: 120, hits: 0, required_hits: 0, missing_ms: 0 } } },
  });
  view.followers[1].seen = { run: view.run, rev: 7 };
  view.followers[2].seen = { run: "an older run", rev: 7 };
  const resultView = view;
  const { page } = await openWith(t, fake, () => view, { role: "admin" });
  fake.onApi("soundcheck/measure", () => { throw refused.text; });
  await until(() => overlayShown(page), "the overlay");
  assert.deepEqual(await captions(page), ["NAAR OVERZICHT", "OPNIEUW METEN", "TOCH METEN · INSTRUCTIE HARDOP", "OVERSLAAN",
    "PAUZE", "STOP SOUNDCHECK"]);
  assert.equal(await page.locator('#scActions [data-sc="next"]').isDisabled(), true);
  assert.equal(await textOf(page, "scMessage"),
    "Alleen lezen: meterbank en schaal zijn nog aannames tot de repetitieproef. Meet deze ingang opnieuw of kies bewust OVERSLAAN.");
  assert.deepEqual(await page.locator("#scFollowers > *").allTextContents(), ["Aanwijzingen op de toestellen",
    "Vrosk · dit toestel", "Zeft · aanwijzing ontvangen", "Velko · verbonden · wacht op ontvangst",
    "Tolvane · geen aanwijzingenverbinding", "Dirvo-Kast · oude app · aanwijzing hardop geven"]);
  assert.deepEqual(await page.locator("#scResults .sc-diagnostic > *").allTextContents(), [
    "CH 20 · continu · Onvoldoende bruikbaar signaal",
    "Gem. meterniveau -52.3 dBFS · piek -40.0 dBFS · drempel -58.0 dBFS · ruisvloer -70.0 dBFS",
    "Ca. actief boven drempel 1.2 s van 9.8 s bruikbare data (beoordeling 10.0 s).",
    "Meetframes 22 / 120",
  ]);

  // The settings comparison: every channel of the reading, and the basis where it differs.
  view = run(fake, { mode: "check", phase: "settings", controller: true, model_name: "X32 Rack", reference_model_name: "X32",
    message: "Instellingen verschillen van de basis.",
    snapshot: { firmware: "4.06", channels: {
      17: { source: 17, headamp: 16, gain_db: 22.5, trim_db: 0, phantom: true },
      18: { source: 49, headamp: null, trim_db: -1.25, phantom: false } } },
    reference_snapshot: { channels: {
      17: { source: 17, headamp: 16, gain_db: 20, trim_db: 0, phantom: true },
      18: { source: 49, headamp: null, trim_db: -1.25, phantom: false } } },
    results: { 19: { text: "Geen bruikbare slagen", state: "meter_traffic", diagnostics: { kind: "slag", level_db: -30, peak_db: -12,
      noise_db: -70, threshold_db: -40, active_ms: 300, observed_ms: 4000, window_ms: 10000, frames: 80, active_frames: 6,
      hits: 3, missing_ms: 2500 } } } });
  await page.clock.runFor(260);
  await until(async () => (await textOf(page, "scPhase")) === "INSTELLINGEN VERGELIJKEN", "the settings phase");
  assert.deepEqual(await page.locator("#scSnapshot > div").allTextContents(), [
    "CH 17 · bron 17 · headamp 16 · gain 22.5 dB · trim 0.0 dB · 48V aan",
    "Basis: bron 17 · gain 20 dB · trim 0 dB · 48V aan",
    "CH 18 · bron 49 · digitale bron · trim -1.3 dB · 48V uit",
  ]);
  assert.equal(await textOf(page, "scMixer"), "X32 Rack · firmware 4.06 · basis van X32");
  assert.deepEqual(await captions(page), ["GEZIEN · GA VERDER METEN", "PAUZE", "STOP SOUNDCHECK"]);
  assert.deepEqual(await page.locator("#scResults .sc-diagnostic > *").allTextContents(), [
    "CH 19 · slag · Onvoldoende meterverkeer",
    "Gem. meterniveau -30.0 dBFS · piek -12.0 dBFS · basisdrempel -40.0 dBFS · ruisvloer -70.0 dBFS",
    "Ca. actief boven drempel 0.3 s van 4.0 s bruikbare data (beoordeling 10.0 s).",
    "Actieve frames 6",
    "Slagdrempel -32.0 dBFS (drempel +8 dB) · slagen 3 / 8",
    "Ontvangen frames 80 · gaten tussen frames 2.5 s",
  ]);

  // Back in the result: in this version measuring is not there yet: the app's refusal is shown, nothing pretends.
  view = resultView;
  await page.clock.runFor(260);
  await until(async () => (await textOf(page, "scPhase")) === "UITKOMST", "the result again");
  await page.locator('#scActions [data-sc="measure-offline"]').click();
  await until(async () => (await textOf(page, "scMessage")) === refused.text, "the refusal in the overlay");
  assert.deepEqual(bodies(fake, "soundcheck/measure"), [{ confirm: true, allow_offline: true }]);
  assert.equal(await textOf(page, "notice"), refused.text);
  assert.equal(await textOf(page, "scPhase"), "UITKOMST");

  // An advice round: its buttons go under "soundcheck/v2/", and its meters have 24 cells.
  view = run(fake, { mode: "automatic_advice", v: 2, phase: "measuring", controller: true, meters: null,
    automatic: { profile: "rehearsal", applied_steps: 0 }, advice_allowed: false });
  fake.onApi("soundcheck/v2/pause", () => ({ ...view, phase: "paused" }));
  await page.clock.runFor(260);
  await until(async () => (await captions(page)).join() === "PAUZE,STOP SOUNDCHECK", "the advice round's buttons");
  const labels = await page.locator("#scMeters .sc-meter span").allTextContents();
  assert.equal(labels.length, 24);
  assert.deepEqual([labels[0], labels[15], labels[16], labels[23]], ["CH 17", "CH 32", "Aux 1", "Aux 8"]);
  // The advice card reads the round from the page's next state read.
  await page.clock.runFor(3000);
  await until(async () => (await textOf(page, "scV2RunInfo")) ===
    "Adviesronde · rehearsal · 0 / 3 meetvensters · alleen meten en tonen · niets toegepast.", "the round's line");
  await page.locator('#scActions [data-sc="pause"]').click();
  await until(() => fake.apiCalls("soundcheck/v2/pause").length === 1, "the advice round's pause");
  assert.deepEqual(bodies(fake, "soundcheck/v2/pause"), [{ confirm: true }]);
  assert.equal(fake.apiCalls("soundcheck/pause").length, 0);
});

test("a new basis: the default steps, the drummer, a stereo pair, and the app's refusal shown unchanged", async (t) => {
  const fake = new FakeShell();
  const defaults = clone(fake.fixture.answers["soundcheck/defaults"]);
  defaults.steps[0].name = "Kick";
  defaults.steps[14].name = "Keys links met een heel lange naam van de toetsen";
  defaults.steps[15].name = "Keys rechts";
  const refused = fake.fixture.api_refusals["soundcheck/basis/start"];
  fake.onApi("soundcheck/defaults", () => defaults);
  fake.onApi("soundcheck/basis/start", () => { throw refused.text; });
  fake.onApi("soundcheck/check/start", () => { throw fake.fixture.api_refusals["soundcheck/check/start"].text; });
  const { page } = await openWith(t, fake, () => clone(fake.fixture.answers["soundcheck/status"]), { role: "admin" });
  await openCard(page);
  await page.locator('#soundcheckPanel [data-sc="configure"]').click();
  await until(() => page.locator("#scSetup").isVisible(), "the step form");
  assert.equal(await page.locator("#scSetup fieldset").count(), 16);
  assert.equal(await page.locator("#scSetup fieldset legend").first().textContent(), "CH 17 · Kick");
  assert.equal(await page.locator('#scSetup [data-sc="basis/start"]').textContent(), "NIEUWE BASIS VOOR X32 Rack");
  assert.equal(await page.locator('#scSetup fieldset[data-channel="18"] [data-field="pair"]').count(), 0);
  await page.locator("#scDrummer").selectOption("Zeft");
  const players = await page.locator('#scSetup [data-field="player"]').evaluateAll((nodes) => nodes.map((n) => n.value));
  assert.deepEqual(players, [...Array(8).fill("Zeft"), ...Array(8).fill("")], "the drum kinds follow the drummer");

  // CH 31 with CH 32 as one step; CH 18 to 30 left out.
  for (let channel = 18; channel <= 30; channel += 1) {
    await page.locator('#scSetup fieldset[data-channel="' + channel + '"] [data-field="enabled"]').uncheck();
  }
  await page.locator('#scSetup fieldset[data-channel="31"] [data-field="pair"]').check();
  await page.locator('#scSetup fieldset[data-channel="31"] [data-field="player"]').selectOption("Tolvane");
  await page.locator('#scSetup fieldset[data-channel="31"] [data-field="tolerance"]').fill("2.5");
  await page.locator("#scStagebox").check();
  await page.locator("#scFoh").check();
  assert.equal(await page.locator("#scFohBefore").isVisible(), true);
  await page.locator("#scName").fill("Basis  Zondag");
  await page.locator('#scSetup [data-sc="basis/start"]').click();
  await until(async () => (await textOf(page, "scError")) === refused.text, "the refusal");
  assert.equal(await textOf(page, "notice"), refused.text);
  assert.equal(await overlayShown(page), false);
  const [sent] = bodies(fake, "soundcheck/basis/start");
  assert.deepEqual(Object.keys(sent).sort(), ["confirm", "foh", "iem_db", "name", "new_basis_model", "stagebox_preamps", "steps"]);
  assert.deepEqual([sent.confirm, sent.foh, sent.iem_db, sent.name, sent.new_basis_model, sent.stagebox_preamps],
    [true, true, 0, "Basis  Zondag", "X32RACK", true]);
  assert.equal(sent.steps.length, 2);
  assert.deepEqual(sent.steps[0], { ...defaults.steps[0], player: "Zeft" });
  assert.deepEqual(sent.steps[1], { ...defaults.steps[14], channels: [31, 32], player: "Tolvane", tolerance_db: 2.5,
    name: "Keys links met een heel lange naam van de toetsen / Keys rechts".slice(0, 48) });
  assert.equal(await page.locator('#soundcheckPanel [data-sc="meter/start"]').isEnabled(), true, "buttons back after the action");

  // A pair whose second channel is left out is refused before anything is sent.
  await page.locator('#scSetup fieldset[data-channel="32"] [data-field="enabled"]').uncheck();
  await page.locator('#scSetup [data-sc="basis/start"]').click();
  await until(async () => (await textOf(page, "scError")) === "Zet beide kanalen van het stereopaar aan.", "the pair error");
  assert.equal(fake.apiCalls("soundcheck/basis/start").length, 1);

  // A check: in this version the app refuses, and the card says so.
  await page.locator('#soundcheckPanel [data-sc="check/start"]').click();
  await until(async () => (await textOf(page, "scError")) === fake.fixture.api_refusals["soundcheck/check/start"].text, "the check refusal");
  assert.deepEqual(bodies(fake, "soundcheck/check/start"), [{ confirm: true, foh: true, iem_db: 0, name: "Basis  Zondag" }]);
});

test("stored bases: the list, GEBRUIKEN, EXPORTEREN as a file, an import of more than 2 MiB refused unread", async (t) => {
  const fake = new FakeShell();
  const list = { bases: [
    { id: "b1", name: "Basis sE-mics", model: "X32RACK", model_name: "X32 Rack", active: true, active_for_model: true },
    { id: "b2", name: "Oude set", model: "X32", model_name: "X32", active: false, active_for_model: true },
  ] };
  let calls = 0;
  fake.onApi("soundcheck/basis/list", () => (calls++ === 0 ? clone(fake.fixture.answers["soundcheck/basis/list"]) : list));
  fake.onApi("soundcheck/basis/activate", () => clone(fake.fixture.answers["soundcheck/status"]));
  fake.onApi("soundcheck/basis/export", () => ({ format: "veltra-soundcheck-basis-1", id: "b2", name: "Oude set" }));
  const { page } = await openWith(t, fake, () => clone(fake.fixture.answers["soundcheck/status"]), { role: "admin" });
  await openCard(page);
  await page.locator('#soundcheckPanel [data-sc="list"]').click();
  await until(async () => (await textOf(page, "scBases")) === "Nog geen basis opgeslagen.", "the empty list");
  await page.locator('#soundcheckPanel [data-sc="list"]').click();
  await until(async () => (await page.locator("#scBases .sc-basis").count()) === 2, "the list");
  assert.deepEqual(await page.locator("#scBases .sc-basis strong").allTextContents(),
    ["Basis sE-mics · X32 Rack · gekozen", "Oude set · X32 · actief voor dit model"]);
  await page.locator('#scBases [data-sc="activate"][data-basis="b2"]').click();
  await until(() => fake.apiCalls("soundcheck/basis/list").length === 3, "the list read again");
  assert.deepEqual(bodies(fake, "soundcheck/basis/activate"), [{ id: "b2" }]);

  const download = page.waitForEvent("download");
  await page.locator('#scBases [data-sc="export"][data-basis="b2"]').click();
  const file = await download;
  assert.equal(file.suggestedFilename(), "VELTRA-soundcheck-b2.json");
  const fs = require("node:fs");
  assert.equal(fs.readFileSync(await file.path(), "utf8"),
    JSON.stringify({ format: "veltra-soundcheck-basis-1", id: "b2", name: "Oude set" }, null, 2));

  await page.locator("#scImport").setInputFiles({ name: "groot.json", mimeType: "application/json",
    buffer: Buffer.alloc(2 * 1024 * 1024 + 1, 0x20) });
  await until(async () => (await textOf(page, "notice")) === "Bestand te groot.", "the size refusal");
  assert.equal(fake.apiCalls("soundcheck/basis/import").length, 0);
  assert.equal(await page.locator("#scImport").inputValue(), "");
});
