"use strict";
// The start-mix card: reading the own start mixes, a load through preview, confirmation and the
// preview's ticket, the release gate, undo, and Beheer's settings, generation and group load.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const clone = (value) => JSON.parse(JSON.stringify(value));
const DESTINATION = "Bus 9/10 is geen bevestigde IEM-bestemming";
const UNDO_ASK = "Laatste startmixwijziging ongedaan maken? Standen die buiten Korvala zijn gewijzigd, blijven behouden.";

// The start-mix state of the fixture, changed by `patch`.
function startmix(fake, patch = {}) {
  return { ...clone(fake.fixture.answers["startmix/state"]), ...patch };
}
function preview(fake, patch = {}) {
  return { ...clone(fake.fixture.answers["startmix/prepare"]), ...patch };
}

async function openApp(t, fake, options = {}) {
  const opened = await openPage(t, env, { fake });
  const { page } = opened;
  opened.dialogs = [];
  page.on("dialog", async (dialog) => {
    opened.dialogs.push(dialog.message());
    if (options.decline) await dialog.dismiss();
    else await dialog.accept();
  });
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  return opened;
}
async function openCard(page) {
  await page.locator("#settingsButton").click();
  await page.locator("#startmixPanel > summary").click();
}
const textOf = (page, id) => page.locator("#" + id).textContent();
const loadButton = (page, slot) => page.locator('#startmixPanel [data-sm="load"][data-slot="' + slot + '"]');
const bodies = (fake, path) => fake.apiCalls(path).map((c) => c.args.body);

test("opening the card reads the own start mixes; A loads after the confirmation with the preview's ticket", async (t) => {
  const fake = new FakeShell();
  const state = startmix(fake, { can_apply: true });
  state.plans[1].destination_error = DESTINATION;
  fake.onApi("startmix/state", () => state);
  fake.onApi("startmix/prepare", () => preview(fake, { can_apply: true }));
  fake.onApi("startmix/load", () => ({ loaded: true }));
  const opened = await openApp(t, fake);
  const { page } = opened;
  await openCard(page);
  await until(() => fake.apiCalls("startmix/state").length === 1, "the state read");
  assert.deepEqual(bodies(fake, "startmix/state"), [{ member: "Vrosk" }]);
  await until(async () => (await textOf(page, "smIdentity")) === "Vrosk · model X32RACK", "the identity line");
  // B's destination error is the status, and only A can load.
  assert.equal(await textOf(page, "smStatus"), DESTINATION);
  assert.equal(await loadButton(page, "A").isEnabled(), true);
  assert.equal(await loadButton(page, "B").isDisabled(), true);
  assert.equal(await page.locator('#startmixPanel [data-sm="undo"]').isDisabled(), true);
  assert.equal(await page.locator("#smAdmin").isHidden(), true, "no Beheer part on a member device");

  const reads = fake.apiCalls("state").length;
  await loadButton(page, "A").click();
  await until(async () => (await textOf(page, "notice")) === "Startmix geladen; nummerprofielen behouden.", "the notice");
  assert.deepEqual(opened.dialogs, ["Laad deze startmix in je eigen IEM-mix. Nummerprofielen en andere mixen blijven behouden."]);
  assert.deepEqual(bodies(fake, "startmix/prepare"), [{ member: "Vrosk", slot: "A" }]);
  assert.deepEqual(bodies(fake, "startmix/load"), [{ confirm: true, ticket: fake.fixture.answers["startmix/prepare"].ticket }]);
  assert.ok(fake.apiCalls("state").length > reads, "the page state is read again");
  assert.deepEqual(bodies(fake, "startmix/state"), [{ member: "Vrosk" }, { member: "Vrosk" }]);
});

test("declining the confirmation sends no load and keeps the state", async (t) => {
  const fake = new FakeShell();
  fake.onApi("startmix/state", () => startmix(fake, { can_apply: true }));
  fake.onApi("startmix/prepare", () => preview(fake, { can_apply: true }));
  const opened = await openApp(t, fake, { decline: true });
  const { page } = opened;
  await openCard(page);
  await until(async () => (await loadButton(page, "B").isEnabled()), "the load buttons");
  await loadButton(page, "B").click();
  await until(() => opened.dialogs.length === 1, "the confirmation");
  await settle(page, 20);
  assert.equal(fake.apiCalls("startmix/load").length, 0);
  assert.equal(fake.apiCalls("startmix/state").length, 1);
  assert.equal(await textOf(page, "smStatus"), "Kies een opgeslagen startmix. Je andere profielen blijven behouden.");
  assert.equal(await loadButton(page, "B").isEnabled(), true);
});

test("the release gate: the status names it, and a preview that may not apply loads nothing", async (t) => {
  const fake = new FakeShell();
  const gate = fake.fixture.answers["startmix/prepare"].release_gate;
  let canApply = false;
  fake.onApi("startmix/state", () => startmix(fake, { can_apply: canApply }));
  fake.onApi("startmix/prepare", () => preview(fake));
  const opened = await openApp(t, fake);
  const { page } = opened;
  await openCard(page);
  await until(async () => (await textOf(page, "smStatus")) === gate, "the gate in the status");
  assert.equal(await loadButton(page, "A").isDisabled(), true);
  assert.equal(await loadButton(page, "B").isDisabled(), true);

  canApply = true;
  await page.locator('#startmixPanel [data-sm="state"]').click();
  await until(async () => (await loadButton(page, "A").isEnabled()), "A enabled");
  await loadButton(page, "A").click();
  await until(async () => (await textOf(page, "smError")) === gate, "the gate as the error");
  assert.equal(await page.locator("#notice details p").textContent(), gate, "the long text sits under Details");
  assert.deepEqual(opened.dialogs, []);
  assert.equal(fake.apiCalls("startmix/load").length, 0);
  // After the failed load the state is read again.
  await until(() => fake.apiCalls("startmix/state").length === 3, "the state read after the failure");
});

test("undo asks first and shows the service's message", async (t) => {
  const fake = new FakeShell();
  fake.onApi("startmix/state", () => startmix(fake, { can_apply: true, can_undo: true }));
  fake.onApi("startmix/undo", () => ({ message: "Startmix teruggezet; 3 standen waren buiten Korvala gewijzigd" }));
  const opened = await openApp(t, fake);
  const { page } = opened;
  await openCard(page);
  const undo = page.locator('#startmixPanel [data-sm="undo"]');
  await until(async () => (await undo.isEnabled()), "undo enabled");
  await undo.click();
  await until(async () => (await textOf(page, "notice")) === "Startmix teruggezet; 3 standen waren buiten Korvala gewijzigd",
    "the undo message");
  assert.deepEqual(opened.dialogs, [UNDO_ASK]);
  assert.deepEqual(bodies(fake, "startmix/undo"), [{ confirm: true }]);
});

test("who sees the card, and the soundcheck fence", async (t) => {
  const cases = [
    { name: "no owner and no Beheer", patch: { device_owner: null, member: null }, card: false },
    { name: "Beheer of a leading app's follower", patch: { role: "admin", device_owner: null, member: null, peer: { mode: "follow" } }, card: false },
    { name: "Beheer", patch: { role: "admin" }, card: true, admin: true, load: true },
    { name: "a member while the soundcheck fences", patch: { soundcheck: { fence: true } }, card: true, admin: false, load: false },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const fake = new FakeShell();
      fake.onApi("state", () => ({ ...fake.fixture.answers.state, ...item.patch }));
      fake.onApi("startmix/state", () => startmix(fake, { can_apply: true, can_undo: true }));
      const { page } = await openApp(t, fake);
      await page.locator("#settingsButton").click();
      await settle(page, 10);
      assert.equal(await page.locator("#startmixPanel").isVisible(), item.card);
      if (!item.card) return;
      await page.locator("#startmixPanel > summary").click();
      await until(() => fake.apiCalls("startmix/state").length === 1, "the state read");
      await settle(page, 10);
      assert.equal(await page.locator("#smAdmin").isVisible(), item.admin);
      assert.equal(await loadButton(page, "A").isEnabled(), item.load);
      assert.equal(await page.locator('#startmixPanel [data-sm="undo"]').isEnabled(), item.load);
    });
  }
});

test("Beheer without a fixed member gets the page's own text and nothing is sent", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, role: "admin", device_owner: null, member: null }));
  const { page } = await openApp(t, fake);
  await openCard(page);
  await page.locator('#startmixPanel [data-sm="state"]').click();
  await until(async () => (await textOf(page, "smError")) === "Kies eerst je vaste bandlidnaam.", "the error");
  assert.equal(fake.apiCalls("startmix/state").length, 0);
});

// Beheer's settings form, answered with the app's defaults.
async function openSettings(t, fake) {
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, role: "admin" }));
  fake.onApi("startmix/state", () => startmix(fake));
  fake.onApi("startmix/config", () => fake.fixture.answers["startmix/config"]);
  fake.onApi("startmix/config/save", () => fake.fixture.answers["startmix/config/save"]);
  fake.onApi("startmix/generate", () => fake.fixture.answers["startmix/generate"]);
  const opened = await openApp(t, fake);
  const { page } = opened;
  await openCard(page);
  await until(() => fake.apiCalls("startmix/state").length === 1, "the state read");
  await page.locator('#startmixPanel [data-sm="configure"]').click();
  await until(async () => (await page.locator("#smConfig").isVisible()), "the settings form");
  return opened;
}
const level = (page, key, variant) => page.locator('#smConfig [data-level="' + key + '"][data-variant="' + variant + '"]');

test("Beheer's form: the level table, the own B levels following A plus the extra, and a save", async (t) => {
  const fake = new FakeShell();
  const { page } = await openSettings(t, fake);
  const config = fake.fixture.answers["startmix/config"].config;
  assert.deepEqual(bodies(fake, "startmix/config"), [{}]);
  const rows = await page.locator("#smConfig .sc-v2-table tbody th").allTextContents();
  assert.deepEqual(rows, Object.keys(config.levels).map((key) => ({
    own_vocal: "Eigen zang", own_instrument: "Eigen instrument", vocal: "Andere zang", kick: "Kick", snare: "Snare",
    tom: "Toms", cymbal: "Hihat / overheads", bass: "Bas", guitar: "Gitaren", sample: "Samples / lijnbronnen", fx: "Effectretour",
  })[key]));
  assert.equal(await page.locator("#smModel").inputValue(), "X32RACK");
  assert.equal(await page.locator("#smMember").inputValue(), "Vrosk");
  // With the extra at 4 and own vocal A at −2, the disabled B reads 2.
  assert.equal(await page.locator("#smMore").inputValue(), "4");
  assert.equal(await level(page, "own_vocal", 0).inputValue(), "-2");
  assert.equal(await level(page, "own_vocal", 1).inputValue(), "2");
  assert.equal(await level(page, "own_vocal", 1).isDisabled(), true);
  assert.equal(await level(page, "kick", 1).isDisabled(), false);
  await page.locator("#smMore").fill("3");
  assert.equal(await level(page, "own_vocal", 1).inputValue(), "1");
  assert.equal(await level(page, "own_instrument", 1).inputValue(), "-1");
  await level(page, "own_vocal", 0).fill("-1");
  assert.equal(await level(page, "own_vocal", 1).inputValue(), "2");
  // The sources: CH 25 unused, the two aux inputs 1 and 2 unused, FX returns named as such.
  assert.equal(await page.locator('#smConfig fieldset[data-source="8"] legend').textContent(), "CH 25");
  assert.equal(await page.locator('#smConfig fieldset[data-source="8"] [data-enabled]').isChecked(), false);
  assert.equal(await page.locator('#smConfig fieldset[data-source="16"] legend').textContent(), "Aux 1");
  assert.equal(await page.locator('#smConfig fieldset[data-source="24"] legend').textContent(), "FX-retour 1");
  await page.locator("#smConfig details > summary").click();
  await page.locator('#smConfig fieldset[data-source="12"] [data-owner]').selectOption("Zeft");
  await page.locator('#smConfig fieldset[data-source="12"] [data-pan]').fill("-30");
  await page.locator('#smConfig fieldset[data-role="Velko"] [data-bassist]').check();

  await page.locator('#smConfig [data-sm="save"]').click();
  await until(async () => (await textOf(page, "notice")) === "Startmixinstellingen bewaard.", "the save notice");
  const expected = clone(config);
  expected.more_me_db = 3;
  expected.levels.own_vocal = [-1, 2];
  expected.levels.own_instrument = [-4, -1];
  expected.sources[12].owner = "Zeft";
  expected.sources[12].pan = -30;
  expected.roles = Object.fromEntries(["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"].map((name) =>
    [name, { drummer: false, bassist: name === "Velko" }]));
  assert.deepEqual(bodies(fake, "startmix/config/save"), [{ confirm: true, config: expected }]);
});

test("a value out of range fails the save and generation before anything is sent", async (t) => {
  const cases = [
    ["an A level of 7 dB", (page) => level(page, "kick", 0).fill("7")],
    ["a B level of 7 dB", (page) => level(page, "tom", 1).fill("7")],
    ["a bus master of −9 dB", (page) => page.locator("#smMaster").fill("-9")],
    ["an extra of 6.5 dB", (page) => page.locator("#smMore").fill("6.5")],
    ["an empty level", (page) => level(page, "fx", 0).fill("")],
    ["a pan of 101", async (page) => {
      await page.locator("#smConfig details > summary").click();
      await page.locator('#smConfig fieldset[data-source="0"] [data-pan]').fill("101");
    }],
  ];
  for (const [name, change] of cases) {
    await t.test(name, async (t) => {
      const fake = new FakeShell();
      const { page } = await openSettings(t, fake);
      await change(page);
      for (const action of ["save", "generate"]) {
        await page.locator('#smConfig [data-sm="' + action + '"]').click();
        await until(async () => (await textOf(page, "smError")) === "Controleer de startmixwaarden.", "the error");
        await page.evaluate(() => { document.getElementById("smError").textContent = ""; });
      }
      assert.equal(fake.apiCalls("startmix/config/save").length, 0);
      assert.equal(fake.apiCalls("startmix/generate").length, 0);
    });
  }
});

test("ZET STARTMIX A EN B KLAAR saves, generates for the chosen model and reads the state for it", async (t) => {
  const fake = new FakeShell();
  const { page } = await openSettings(t, fake);
  await page.locator("#smModel").selectOption("X32P");
  await page.locator('#smConfig [data-sm="generate"]').click();
  await until(() => fake.apiCalls("startmix/state").length === 2, "the state read for the model");
  assert.deepEqual(fake.names().filter((name) => name.startsWith("startmix/")),
    ["startmix/state", "startmix/config", "startmix/config/save", "startmix/generate", "startmix/state"]);
  // The answered settings as they were, with a role entry for every member.
  const config = clone(fake.fixture.answers["startmix/config"].config);
  config.roles = Object.fromEntries(["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"].map((name) =>
    [name, { drummer: false, bassist: false }]));
  assert.deepEqual(bodies(fake, "startmix/config/save"), [{ confirm: true, config }]);
  assert.deepEqual(bodies(fake, "startmix/generate"), [{ confirm: true, model: "X32P" }]);
  assert.deepEqual(bodies(fake, "startmix/state")[1], { member: "Vrosk", model: "X32P" });
  await until(async () => (await textOf(page, "notice")) === "Startmix A en B klaargezet; nummerprofielen behouden.", "the notice");
  // Another member chosen reads that member's start mixes.
  await page.locator("#smMember").selectOption("Dirvo-Kast");
  await until(() => fake.apiCalls("startmix/state").length === 3, "the read for Dirvo-Kast");
  assert.deepEqual(bodies(fake, "startmix/state")[2], { member: "Dirvo-Kast", model: "X32P" });
});

test("the group load leaves the blocked ButtKicker destination out", async (t) => {
  const fake = new FakeShell();
  fake.onApi("startmix/all/prepare", () => preview(fake, { can_apply: true, room_unity: true, members: 4,
    confirmation: "Laad deze IEM-startmixen en zet zaalkanalen 1–16 op de podium-X32 op 0 dB. Nummerprofielen blijven behouden." }));
  fake.onApi("startmix/load", () => ({ loaded: true }));
  const opened = await openSettings(t, fake);
  const { page } = opened;
  const boxes = page.locator("#smConfig input[data-member]");
  assert.deepEqual(await boxes.evaluateAll((list) => list.map((box) => [box.value, box.checked, box.disabled])), [
    ["Tolvane", false, true], ["Dirvo-Kast", true, false], ["Velko", true, false], ["Vrosk", true, false], ["Zeft", true, false],
  ]);
  assert.equal(await boxes.first().evaluate((box) => box.parentElement.textContent),
    " Tolvane · bus 1/2 · bus 1 is ButtKicker; IEM-bestemming eerst bevestigen");
  assert.equal(await boxes.nth(1).evaluate((box) => box.parentElement.textContent), " Dirvo-Kast · bus 3/4");
  await page.locator("#smAllSlot").selectOption("B");
  await page.locator('#smConfig [data-sm="all"]').click();
  await until(async () => (await textOf(page, "notice")) === "Startmix geladen; nummerprofielen behouden.", "the notice");
  assert.deepEqual(bodies(fake, "startmix/all/prepare"),
    [{ members: ["Dirvo-Kast", "Velko", "Vrosk", "Zeft"], slot: "B", room_unity: true }]);
  assert.deepEqual(opened.dialogs,
    ["Laad deze IEM-startmixen en zet zaalkanalen 1–16 op de podium-X32 op 0 dB. Nummerprofielen blijven behouden."]);
  assert.equal(fake.apiCalls("startmix/load").length, 1);
});

test("a malformed settings answer builds no form and says so", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, role: "admin" }));
  fake.onApi("startmix/state", () => startmix(fake));
  fake.onApi("startmix/config", () => ({ ...fake.fixture.answers["startmix/config"], config: { levels: { kick: "-8" }, sources: [] } }));
  const { page } = await openApp(t, fake);
  await openCard(page);
  await page.locator('#startmixPanel [data-sm="configure"]').click();
  await until(async () => (await textOf(page, "smError")) === "Onverwacht antwoord van de startmixfunctie; er is niets gewijzigd.",
    "the error");
  assert.equal(await page.locator("#smConfig").isHidden(), true);
  await page.locator('#startmixPanel [data-sm="state"]').click();
  await settle(page, 10);
  // Saving needs the settings read first.
  assert.equal(fake.apiCalls("startmix/config/save").length, 0);
});
