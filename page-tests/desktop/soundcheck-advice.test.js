"use strict";
// The advice round's card: the targets and measuring steps (form, checks, save), the start of a
// round, the recording computer's input meters and the USB reference tone with the web view's
// own confirmation; who sees the card; and the app's refusals shown unchanged.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, settle, pastStartup, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const clone = (value) => JSON.parse(JSON.stringify(value));
const textOf = (page, id) => page.locator("#" + id).textContent();
const bodies = (fake, path) => fake.apiCalls(path).map((c) => c.args.body);
const PLAY_ASK = "Start de USB-referentietoon gedurende 24 seconden? De toon kan in je in-ears hoorbaar zijn via je bestaande " +
  "USB-niveau. Zet je ontvanger zelf zachter. Er worden geen mixerinstellingen veranderd.";

// The advice service's layout answer: two profiles, the limits, five steps (a stereo pair of CH 17
// and 18, a snare, a vocal and Aux 1).
function layout() {
  const types = (level) => ({
    continu: { level_db: level, peak_db: -6, tolerance_db: 1.5 }, lijn: { level_db: level, peak_db: -6, tolerance_db: 1.5 },
    slag: { level_db: level - 6, peak_db: -3, tolerance_db: 2 }, bekken: { level_db: level - 8, peak_db: -6, tolerance_db: 2 },
  });
  return {
    config: {
      settings: {
        version: 3,
        profiles: { rehearsal: { name: "Repetitie & opname", types: types(-18) }, live: { name: "Optreden", types: types(-20) } },
        channels: { 17: { kind: "lijn", offset_db: 0, peak_db: null }, 20: { kind: "continu", offset_db: 1.5, peak_db: -9 } },
        max_step_db: 6, max_steps: 2, iem_attenuation_db: -20, limiter_threshold_db: -6, limiter_release_ms: 200, more_me_db: 3,
      },
      steps: [
        { channels: [17], name: "Keys L", player: "Zeft", kind: "lijn", instruction: "Speel akkoorden", optional: false },
        { channels: [18], name: "Keys R", player: "Zeft", kind: "lijn", instruction: "Speel akkoorden", optional: false },
        { channels: [19], name: "Snare", player: "", kind: "slag", instruction: "Slagen", optional: false },
        { channels: [20], name: "Zang", player: "Vrosk", kind: "continu", instruction: "  Refrein  ", optional: false },
        { channels: [33], name: "Sampler", player: "", kind: "lijn", instruction: "Loop afspelen", optional: false },
      ],
    },
    members: ["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"],
    model: "X32RACK",
    model_name: "X32 Rack",
    release_gate: "Adviesmodus verandert geen mixerinstellingen.",
    unassigned_optional: [],
    calibration_verified: true,
  };
}

async function openAdmin(t, fake, options = {}) {
  const status = clone(fake.fixture.answers["soundcheck/status"]);
  fake.onApi("state", () => ({ ...clone(fake.fixture.answers.state), role: "admin", soundcheck: status, ...(options.state || {}) }));
  const opened = await openPage(t, env, { fake });
  opened.dialogs = [];
  opened.page.on("dialog", async (dialog) => {
    opened.dialogs.push(dialog.message());
    if (opened.decline) await dialog.dismiss();
    else await dialog.accept();
  });
  if (options.overlay) {
    // The soundcheck overlay lies above the start-up screen and the app: reach them underneath.
    await until(() => opened.page.evaluate(() => !!document.getElementById("startupCancel").offsetParent), "the start-up screen");
    await opened.page.evaluate(() => document.getElementById("startupCancel").click());
    await until(() => opened.page.evaluate(() => !document.getElementById("app").classList.contains("hidden")), "the app");
    await opened.page.evaluate(() => document.getElementById("settingsButton").click());
    return opened;
  }
  await pastStartup(opened.page);
  await opened.page.locator("#settingsButton").click();
  return opened;
}
async function openForm(page) {
  await page.locator("#soundcheckV2Panel > summary").click();
  await page.locator('#soundcheckV2Panel [data-v2="configure"]').click();
  await until(() => page.locator("#scV2Config").isVisible(), "the form");
}
const step = (page, index, name) => page.locator('#scV2Config fieldset[data-v2-step="' + index + '"] [data-step="' + name + '"]');

test("targets and steps: the form, a stereo pair, Aux without a player, the channel targets, the save", async (t) => {
  const fake = new FakeShell();
  fake.onApi("soundcheck/v2/config", () => layout());
  fake.onApi("soundcheck/v2/config/save", (args) => ({ ok: true, config: args.body.config }));
  const { page } = await openAdmin(t, fake);
  assert.equal(await page.locator("#soundcheckV2Panel").isVisible(), true);
  await openForm(page);
  assert.deepEqual(bodies(fake, "soundcheck/v2/config"), [{}]);
  assert.equal(await page.locator("#scV2Profile").inputValue(), "rehearsal");
  assert.deepEqual(await page.locator("#scV2Config fieldset > legend").allTextContents(), ["Repetitie & opname", "Optreden",
    "Grenzen voor Beheer", "Keys L · CH 17", "Keys R · CH 18", "Snare · CH 19", "Zang · CH 20", "Sampler · Aux 1"]);
  assert.equal(await page.locator('[data-v2-field="rehearsal.slag.level_db"]').inputValue(), "-24");
  assert.deepEqual(await page.locator('[data-v2-field="max_steps"]').evaluate((n) => [n.min, n.max, n.step]), ["1", "3", "1"]);
  assert.equal(await step(page, 3, "peak").inputValue(), "-9");
  assert.equal(await step(page, 0, "peak").inputValue(), "", "a null ceiling is an empty field");
  assert.equal(await step(page, 1, "pair").count(), 0, "only an odd single channel pairs");

  // The drummer plays every step measured as "slag" or "bekken".
  await page.locator("#scV2Drummer").selectOption("Velko");
  assert.equal(await step(page, 2, "player").inputValue(), "Velko");
  assert.equal(await step(page, 0, "player").inputValue(), "Zeft");

  // A target cell above its maximum fails the save with its key; nothing is sent.
  await page.locator('[data-v2-field="live.continu.level_db"]').fill("-5");
  await page.locator('#scV2Config [data-v2="save"]').click();
  await until(async () => (await textOf(page, "scV2Error")) === "Controleer live.continu.level_db", "the range error");
  assert.equal(fake.apiCalls("soundcheck/v2/config/save").length, 0);
  await page.locator('[data-v2-field="live.continu.level_db"]').fill("-6");

  // A pair with another player is refused; the same player and kind make one step.
  await step(page, 0, "pair").check();
  await step(page, 1, "player").selectOption("Velko");
  await page.locator('#scV2Config [data-v2="save"]').click();
  await until(async () => (await textOf(page, "scV2Error")) === "Kies voor beide stereokanalen dezelfde speler en hetzelfde meettype.", "the pair error");
  await step(page, 1, "player").selectOption("Zeft");
  // CH 20 without a player only as an optional step; an offset of 12.5 is refused.
  await step(page, 3, "player").selectOption("");
  await page.locator('#scV2Config [data-v2="save"]').click();
  await until(async () => (await textOf(page, "scV2Error")) === "Kies een speler en aanwijzing voor Zang", "the player error");
  await step(page, 3, "optional").check();
  await page.locator('#scV2Config fieldset[data-v2-step="3"] [data-v2-field="offset"]').fill("12.5");
  await page.locator('#scV2Config [data-v2="save"]').click();
  await until(async () => (await textOf(page, "scV2Error")) === "Controleer kanaalcorrectie", "the offset error");
  await page.locator('#scV2Config fieldset[data-v2-step="3"] [data-v2-field="offset"]').fill("-2");
  await step(page, 3, "peak").fill("");
  await page.locator('[data-v2-field="max_step_db"]').fill("4.5");
  await page.locator('#scV2Config [data-v2="save"]').click();
  await until(async () => (await textOf(page, "notice")) === "V2-doelen en meetstappen bewaard.", "the save");
  assert.equal(fake.apiCalls("soundcheck/v2/config/save").length, 1);
  const [{ confirm, config }] = bodies(fake, "soundcheck/v2/config/save");
  assert.equal(confirm, true);
  const expected = layout().config;
  expected.settings.max_step_db = 4.5;
  expected.settings.profiles.live.types.continu.level_db = -6;
  expected.settings.channels = {
    17: { offset_db: 0, kind: "lijn", peak_db: null }, 18: { offset_db: 0, kind: "lijn", peak_db: null },
    19: { offset_db: 0, kind: "slag", peak_db: null }, 20: { offset_db: -2, kind: "continu", peak_db: null },
    33: { offset_db: 0, kind: "lijn", peak_db: null },
  };
  expected.steps = [
    { ...expected.steps[0], channels: [17, 18], name: "Keys L / Keys R" },
    { ...expected.steps[2], player: "Velko" },
    { ...expected.steps[3], player: "", optional: true, instruction: "Refrein" },
    expected.steps[4],
  ];
  assert.deepEqual(config, expected);
});

test("a round starts on the saved layout with its options; a new basis needs the mixer's model", async (t) => {
  const fake = new FakeShell();
  const answer = layout();
  answer.model = null;
  answer.model_name = null;
  let config = answer;
  fake.onApi("soundcheck/v2/config", () => config);
  fake.onApi("soundcheck/v2/config/save", (args) => ({ ok: true, config: args.body.config }));
  fake.onApi("soundcheck/v2/start", () => clone(fake.fixture.answers["soundcheck/meter/start"]));
  const { page } = await openAdmin(t, fake);
  await openForm(page);
  assert.equal(await page.locator('label:has(#scV2NewBasis)').textContent(), " Nieuwe basis voorbereiden voor de verbonden mixer");
  await page.locator("#scV2NewBasis").check();
  await page.locator("#scV2Drummer").selectOption("Velko");
  await page.locator('#scV2Config [data-v2="start"]').click();
  await until(async () => (await textOf(page, "scV2Error")) === "Verbind eerst de mixer en lees de configuratie opnieuw.", "the model error");
  assert.equal(fake.apiCalls("soundcheck/v2/config/save").length, 1, "saved first");
  assert.equal(fake.apiCalls("soundcheck/v2/start").length, 0);

  config = layout();
  await page.locator('#soundcheckV2Panel [data-v2="configure"]').click();
  await until(async () => (await page.locator('label:has(#scV2NewBasis)').textContent()) === " Nieuwe basis voorbereiden voor X32 Rack", "the model");
  await page.locator("#scV2Profile").selectOption("live");
  await page.locator("#scV2Mode").selectOption("virtual_trim");
  await page.locator("#scV2Foh").check();
  await page.locator("#scV2NewBasis").check();
  await page.locator("#scV2Drummer").selectOption("Velko");
  const reads = fake.apiCalls("state").length;
  await page.locator('#scV2Config [data-v2="start"]').click();
  await until(() => fake.apiCalls("soundcheck/v2/start").length === 1, "the start");
  assert.deepEqual(bodies(fake, "soundcheck/v2/start"),
    [{ confirm: true, profile: "live", mode: "virtual_trim", foh: true, stagebox_preamps: false, new_basis_model: "X32RACK" }]);
  assert.equal(fake.apiCalls("soundcheck/v2/config/save").length, 2);
  await until(() => fake.apiCalls("state").length > reads, "the page state read again");
});

test("the REAPER meters, the reference tone behind the web view's confirmation, and the background reads", async (t) => {
  const fake = new FakeShell();
  const reference = clone(fake.fixture.answers["soundcheck/v2/reference/status"]);
  let status = reference;
  fake.onApi("soundcheck/v2/reaper", () => ({
    available: true, reason: "Benaderende Reaper-ingangsmeters; gemiddelde van meteractiviteit over 1 seconde.",
    tracks: [
      { input: 1, group: "raw", track: "Kick", available: true, complete: true, peak_dbfs_estimate: -6.04, average_dbfs_estimate: -18.25, coverage_ms: 1000 },
      { input: 17, group: "samples", track: "Click", available: true, complete: false, peak_dbfs_estimate: -12, average_dbfs_estimate: null, coverage_ms: 400 },
      { input: 25, group: "wet", track: "Zaal", available: false, complete: false, peak_dbfs_estimate: null, average_dbfs_estimate: null, coverage_ms: 0 },
    ],
  }));
  fake.onApi("soundcheck/v2/reference/status", () => status);
  fake.onApi("soundcheck/v2/reference/play", () => ({ ...status, pending: true, can_play: false }));
  const opened = await openAdmin(t, fake);
  const { page } = opened;
  await page.locator("#soundcheckV2Panel > summary").click();
  await page.locator('#soundcheckV2Panel [data-v2="meters"]').click();
  await until(async () => (await page.locator("#scV2Reaper tbody tr").count()) === 3, "the meter table");
  assert.deepEqual(await page.locator("#scV2Reaper tbody tr").evaluateAll((rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent))),
    [["1 · raw / Kick", "-6.0", "-18.3"], ["17 · samples / Click", "-12.0", "meten…"], ["25 · wet / Zaal", "—", "meten…"]]);

  await page.locator('#soundcheckV2Panel [data-v2="reference-status"]').click();
  await until(async () => (await textOf(page, "scV2Reference")) === "Quenmar niet verbonden", "the reference line");
  assert.equal(await page.locator('[data-v2="reference-play"]').isDisabled(), true);

  // Both wanted: read again 1000 ms after the last read ended, meters first.
  status = { ...reference, connected: true, can_play: true };
  const before = fake.names().length;
  await page.clock.runFor(1000);
  await until(async () => (await textOf(page, "scV2Reference")) === "USB klaar voor de referentietoon", "the background read");
  assert.deepEqual(fake.names().slice(before).filter((name) => name.startsWith("soundcheck/v2/")),
    ["soundcheck/v2/reaper", "soundcheck/v2/reference/status"]);
  assert.equal(await page.locator('[data-v2="reference-play"]').isEnabled(), true);

  // Declined: nothing is sent and the buttons stay.
  opened.decline = true;
  await page.locator('[data-v2="reference-play"]').click();
  await until(() => opened.dialogs.length === 1, "the question");
  await settle(page, 10);
  assert.equal(fake.apiCalls("soundcheck/v2/reference/play").length, 0);
  assert.equal(await page.locator('[data-v2="reference-play"]').isEnabled(), true);

  opened.decline = false;
  await page.locator('[data-v2="reference-play"]').click();
  await until(async () => (await textOf(page, "scV2Reference")) === "Quenmar verwerkt de opdracht voor de referentietoon…", "the pending line");
  assert.deepEqual(opened.dialogs, [PLAY_ASK, PLAY_ASK]);
  assert.deepEqual(bodies(fake, "soundcheck/v2/reference/play"), [{ confirm: true }]);
  assert.equal(await page.locator('[data-v2="reference-play"]').isDisabled(), true);
  assert.equal(await page.locator('[data-v2="reference-stop"]').isDisabled(), true);

  // A failing background read only writes its text.
  fake.onApi("soundcheck/v2/reaper", () => { throw "Ingangsmeters niet beschikbaar"; });
  status = { ...reference, connected: true, playing: true, reference_playing: true };
  await page.clock.runFor(1000);
  await until(async () => (await textOf(page, "scV2Reference")) === "Referentietoon speelt · geen mixerinstellingen gewijzigd", "the playing line");
  assert.equal(await textOf(page, "scV2Error"), "Ingangsmeters niet beschikbaar");
  assert.equal(await page.locator('[data-v2="reference-stop"]').isEnabled(), true);

  // Closed, the card reads nothing more.
  await page.locator("#soundcheckV2Panel > summary").click();
  const closed = fake.names().length;
  await page.clock.runFor(3000);
  await settle(page, 10);
  assert.deepEqual(fake.names().slice(closed).filter((name) => name.startsWith("soundcheck/v2/")), []);
});

test("a refused save: the card shows the app's text, nothing pretends", async (t) => {
  const fake = new FakeShell();
  const refused = fake.fixture.api_refusals["soundcheck/v2/config/save"];
  fake.onApi("soundcheck/v2/config", () => layout());
  fake.onApi("soundcheck/v2/config/save", () => { throw refused.text; });
  const { page } = await openAdmin(t, fake);
  await openForm(page);
  await page.locator("#scV2Drummer").selectOption("Velko");
  await page.locator('#scV2Config [data-v2="save"]').click();
  await until(async () => (await textOf(page, "scV2Error")) === refused.text, "the refusal");
  assert.equal(await textOf(page, "notice"), refused.text);
  assert.notEqual(await textOf(page, "notice"), "V2-doelen en meetstappen bewaard.");
  assert.equal(fake.apiCalls("soundcheck/v2/config/save").length, 1);
});

test("who sees the card", async (t) => {
  const cases = [
    { name: "a member", state: { role: "Vrosk" }, card: false },
    { name: "Beheer of a following app", state: { peer: { connected: true, mode: "follow" } }, card: false },
    { name: "Beheer watching another device's run", state: { soundcheck: { active: true, controller: false, fence: true, run: "r1", phase: "silence" } }, card: false },
    { name: "Beheer", state: {}, card: true },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const fake = new FakeShell();
      if (item.state.soundcheck) fake.onApi("soundcheck/status", () => item.state.soundcheck);
      const { page } = await openAdmin(t, fake, { state: item.state, overlay: !!item.state.soundcheck });
      await settle(page, 10);
      assert.equal(await page.locator("#soundcheckV2Panel").isVisible(), item.card);
      assert.equal(await page.locator("#soundcheckPanel").isVisible(), item.card);
    });
  }
});
