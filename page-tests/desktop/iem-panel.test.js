"use strict";
// The listen-along card and banner: starting through a fresh ticket, the way back from a
// listening session and from a temporary view, and what locks the controls.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, pastStartup, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const clone = (value) => JSON.parse(JSON.stringify(value));
const NOT_SWITCHED = "IEM-aansluiting of mixer intussen veranderd; niets omgeschakeld";
const KEPT = "Eigen IEM-mix nog niet bevestigd; herstelpunt blijft bewaard";

// The fixture's view with a mixer connected, changed by `patch` (its "iem" merged in).
function view(fake, patch = {}) {
  const state = clone(fake.fixture.answers.state);
  const { iem, ...rest } = patch;
  return { ...state, connected: true, mode: "live", ...rest, iem: { ...state.iem, ...(iem || {}) } };
}
// The listen-along status while this device (Vrosk) listens to Velko: the start's answer.
function listening(fake) {
  const { view_role: ignored, ...status } = clone(fake.fixture.answers["iem/start"]);
  return status;
}

async function openApp(t, fake) {
  const opened = await openPage(t, env, { fake });
  const { page } = opened;
  await pastStartup(page);
  return opened;
}
async function openCard(page) {
  await page.locator("#settingsButton").click();
  await page.locator("#iemPanel summary").click();
}
const textOf = (page, id) => page.locator("#" + id).textContent();

test("LUISTER MEE prepares, starts with the ticket and shows the listening banner", async (t) => {
  const fake = new FakeShell();
  let current = view(fake);
  fake.onApi("state", () => current);
  fake.onApi("iem/prepare", () => fake.fixture.answers["iem/prepare"]);
  fake.onApi("iem/start", () => {
    current = view(fake, { iem: listening(fake), iem_mix_editable: true, role: "Velko", member: "Velko", temporary_view: true });
    return fake.fixture.answers["iem/start"];
  });
  const { page } = await openApp(t, fake);
  await openCard(page);

  assert.deepEqual(await page.locator("#iemTarget option").evaluateAll((list) => list.map((o) => [o.value, o.textContent])),
    [["Tolvane", "Tolvane"], ["Dirvo-Kast", "Dirvo-Kast"], ["Velko", "Velko"], ["Zeft", "Zeft"]]);
  assert.equal(await textOf(page, "iemWiring"), "Jouw vaste IEM-aansluiting: Aux 1/2");
  assert.equal(await page.locator("#iemBanner").isHidden(), true);
  await page.locator("#iemTarget").selectOption("Velko");
  await page.locator("#iemStart").click();

  await until(async () => (await textOf(page, "notice")) === "Je hoort en bedient Velko via je eigen IEM.", "the start notice");
  const switching = fake.calls.filter((c) => c.command === "app_api" && c.args.path.startsWith("iem/"));
  assert.deepEqual(switching.map((c) => [c.args.path, c.args.body]), [
    ["iem/prepare", { target: "Velko" }],
    ["iem/start", { target: "Velko", ticket: fake.fixture.answers["iem/prepare"].ticket, confirm: true }],
  ]);
  // The settings close, so the banner shows what is heard and controlled, and the way back.
  await until(async () => (await page.locator("#iemBanner").isVisible()), "the banner");
  assert.equal(await page.locator("#settingsPanel").isHidden(), true);
  assert.equal(await textOf(page, "iemDescription"), "Je hoort Velko · je bedient Velko · jouw IEM: Aux 1/2");
  assert.equal(await page.locator("#iemReturn").isEnabled(), true);
  assert.equal(await textOf(page, "iemMessage"), "Meeluisteren actief. Keer terug met Terug naar mijn mix.");
  // The banner stands directly before the channel groups.
  assert.equal(await page.evaluate(() => document.getElementById("iemBanner").nextElementSibling.id), "channelGroups");
});

test("a refused start shows its text, switches nothing and leaves the banner hidden", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => view(fake));
  fake.onApi("iem/prepare", () => fake.fixture.answers["iem/prepare"]);
  fake.onApi("iem/start", () => { throw NOT_SWITCHED; });
  const { page } = await openApp(t, fake);
  await openCard(page);
  await page.locator("#iemStart").click();
  await until(async () => (await textOf(page, "iemMessage")) === NOT_SWITCHED, "the refusal");
  assert.equal(await page.locator("#iemMessage").getAttribute("class"), "error");
  assert.equal(await page.locator("#settingsPanel").isVisible(), true);
  assert.equal(await page.locator("#iemBanner").isHidden(), true);
  assert.equal(await page.locator("#iemStart").isEnabled(), true);
});

test("a preparation without a ticket is not started", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => view(fake));
  fake.onApi("iem/prepare", () => ({ ...fake.fixture.answers["iem/prepare"], ticket: 42 }));
  const { page } = await openApp(t, fake);
  await openCard(page);
  await page.locator("#iemStart").click();
  await until(async () => (await textOf(page, "iemMessage")) === "Geen geldige IEM-controle ontvangen; er is niets omgeschakeld.",
    "the message");
  assert.equal(fake.apiCalls("iem/start").length, 0);
});

test("TERUG NAAR MIJN MIX while listening stops the session; a failed stop keeps the banner with its text", async (t) => {
  const fake = new FakeShell();
  let current = view(fake, { iem: listening(fake), iem_mix_editable: true });
  let refuse = true;
  fake.onApi("state", () => current);
  fake.onApi("iem/stop", () => {
    if (refuse) throw KEPT;
    current = view(fake, { iem: { ...fake.fixture.answers["iem/stop"], view_role: undefined } });
    return fake.fixture.answers["iem/stop"];
  });
  const { page } = await openApp(t, fake);
  await until(async () => (await page.locator("#iemBanner").isVisible()), "the banner");
  // Starting is off while a session blocks.
  assert.equal(await page.locator("#iemStart").isDisabled(), true);
  await page.locator("#iemReturn").click();
  await until(async () => (await textOf(page, "iemDescription")) === KEPT, "the failure in the banner");
  assert.equal(await page.locator("#iemReturn").isEnabled(), true, "the return is offered again");

  refuse = false;
  await page.locator("#iemReturn").click();
  await until(async () => (await textOf(page, "notice")) === "Je eigen mix is terug.", "the return notice");
  assert.deepEqual(fake.apiCalls("iem/stop").map((c) => c.args.body), [{ confirm: true }, { confirm: true }]);
  await until(async () => (await page.locator("#iemBanner").isHidden()), "the banner to go");
  await openCard(page);
  assert.equal(await textOf(page, "iemMessage"), "Je hoort weer je eigen mix.");
});

test("a temporary view's way back is a view switch and no listen-along stop", async (t) => {
  const fake = new FakeShell();
  const own = view(fake);
  fake.onApi("state", () => view(fake, { temporary_view: true, member: "Velko", role: "Velko" }));
  fake.onApi("user/switch", () => ({ ...fake.fixture.answers["user/switch"], role: "Vrosk", state: own }));
  const { page } = await openApp(t, fake);
  await until(async () => (await page.locator("#iemBanner").isVisible()), "the banner");
  assert.equal(await textOf(page, "iemDescription"), "Je bedient Velko · je hoort je eigen IEM-mix (Vrosk)");
  // The shown member is pre-selected as whom to hear.
  assert.equal(await page.locator("#iemTarget").inputValue(), "Velko");
  // Opening the settings hides the banner; closing shows it again.
  await page.locator("#settingsButton").click();
  assert.equal(await page.locator("#iemBanner").isHidden(), true);
  await page.locator("#closeSettings").click();
  assert.equal(await page.locator("#iemBanner").isVisible(), true);

  await page.locator("#iemReturn").click();
  await until(() => fake.apiCalls("user/switch").length === 1, "the view switch");
  assert.deepEqual(fake.apiCalls("user/switch")[0].args.body, { role: "Vrosk" });
  await settle(page, 20);
  assert.equal(fake.apiCalls("iem/stop").length, 0);
  assert.equal(fake.apiCalls("iem/prepare").length, 0);
});

test("what the card and banner show for other members, a missing member and a lost link", async (t) => {
  const cases = [
    {
      name: "another member listens",
      patch: { iem: { blocked: true, listener: "Zeft", target: "Velko", can_return: false } },
      banner: "IEM-meeluisteren is actief voor Zeft.",
      start: false,
      back: false,
    },
    {
      name: "unreadable recovery data",
      patch: { iem: { blocked: true, error: "IEM-herstelbestand te groot; origineel behouden", can_return: true } },
      banner: "IEM-herstelgegevens kunnen niet worden gelezen. Controleer dit eerst.",
      start: false,
      back: false,
    },
    {
      name: "a recovery point of this member",
      patch: { iem: { blocked: true, recovery: true, target: "Velko", can_return: true, listener: "Vrosk" } },
      banner: "IEM-herstelpunt bewaard · Velko. Verbind met dezelfde mixer en keer terug naar je mix.",
      start: false,
      back: true,
    },
    {
      name: "a recovery point without a mixer",
      patch: { connected: false, iem: { blocked: true, recovery: true, can_return: true, listener: "Vrosk" } },
      banner: "IEM-herstelpunt bewaard. Verbind met dezelfde mixer en keer terug naar je mix.",
      start: false,
      back: false,
    },
    { name: "no mixer", patch: { connected: false }, banner: null, start: false, back: false },
    { name: "a mixer-link error", patch: { live_error: "Mixer antwoordt niet" }, banner: null, start: false, back: false },
    {
      name: "no fixed member",
      patch: { iem: { personal: false, wiring: null } },
      banner: null,
      start: false,
      back: false,
      message: "Kies eerst eenmalig het vaste bandlid van dit apparaat onder Andere mix / Beheer.",
    },
    { name: "free to start", patch: {}, banner: null, start: true, back: false, message: "" },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const fake = new FakeShell();
      fake.onApi("state", () => view(fake, item.patch));
      const { page } = await openApp(t, fake);
      await until(async () => (await page.locator("#iemReturn").count()) === 1, "the banner element");
      await settle(page, 10);
      if (item.banner === null) {
        assert.equal(await page.locator("#iemBanner").isHidden(), true);
      } else {
        await until(async () => (await page.locator("#iemBanner").isVisible()), "the banner");
        assert.equal(await textOf(page, "iemDescription"), item.banner);
      }
      assert.equal(await page.locator("#iemReturn").isEnabled(), item.back, "return enabled");
      await openCard(page);
      assert.equal(await page.locator("#iemStart").isEnabled(), item.start, "start enabled");
      if (item.message !== undefined) assert.equal(await textOf(page, "iemMessage"), item.message);
    });
  }
});

test("a blocking session that does not allow editing locks every mix control", async (t) => {
  const fake = new FakeShell();
  let editable = false;
  fake.onApi("state", () => view(fake, { iem: listening(fake), iem_mix_editable: editable }));
  const { page } = await openApp(t, fake);
  // A control of the mix surface that the page itself enables on every repaint.
  await page.evaluate(() => {
    const control = document.createElement("button");
    control.id = "probeControl";
    control.setAttribute("data-control", "level");
    document.querySelector("#app main").appendChild(control);
  });
  await page.clock.runFor(3000);
  await until(async () => (await page.locator("#iemBanner").isVisible()), "the banner");
  await settle(page, 10);
  assert.equal(await page.locator("#probeControl").isDisabled(), true);
  assert.equal(await page.locator("#iemReturn").isEnabled(), true, "the way back stays open");
  editable = true;
  await page.clock.runFor(3000);
  await until(async () => (await page.locator("#probeControl").isEnabled()), "the control to come back");
});
