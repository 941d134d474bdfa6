"use strict";
// The "Wie ben ik" card: the saved name fetched on opening, the unchanged name that needs no
// confirmation, a change with the band password, the long-wait text and a refusal shown verbatim.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const clone = (value) => JSON.parse(JSON.stringify(value));
const NO_NAME = "Meld dit toestel eerst aan bij de band.";
const LONG_WAIT = "De bevestiging duurt langer. Even wachten; druk niet opnieuw.";
const REFUSED = "Bandwachtwoord klopt niet";

// Band access as the app answers it: "status" from the fixture (with `member` in place of the
// saved name when given), the other actions refused as the fake shell does by default.
function bandAccess(fake, options = {}) {
  fake.on("onboarding_suite", (args) => {
    if (args.action === "status") {
      const answer = clone(fake.fixture.answers["onboarding_suite/status"]);
      if ("member" in options) answer.member = options.member;
      return answer;
    }
    if (args.action === "identity-change" && options.change) return options.change(args);
    throw fake.fixture.refusals.onboarding_suite;
  });
}

async function openCard(t, fake) {
  const opened = await openPage(t, env, { fake });
  const { page } = opened;
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
  await page.locator("#identityPanel > summary").click();
  return opened;
}
const statusCalls = (fake) => fake.calls.filter((c) => c.command === "onboarding_suite" && c.args.action === "status");
const changeCalls = (fake) => fake.calls.filter((c) => c.command === "onboarding_suite" && c.args.action === "identity-change");
const statusText = (page) => page.locator("#identityStatus").textContent();
const button = (page) => page.locator("#identityForm button[type=submit]");

test("a device without a saved name lists the names, asks to sign in first and keeps the button disabled", async (t) => {
  const fake = new FakeShell();
  bandAccess(fake, { member: null });
  const { page } = await openCard(t, fake);
  await until(async () => (await statusText(page)) === NO_NAME, "the sign-in hint");
  assert.deepEqual(await page.locator("#identityMember option").allTextContents(), fake.fixture.answers["onboarding_suite/status"].members);
  assert.equal(await button(page).isDisabled(), true);
  assert.equal(await button(page).textContent(), "BEVESTIG MIJN NAAM");
  assert.deepEqual(statusCalls(fake).map((c) => c.args.body), [{}]);
  // Submitting sends nothing.
  await page.locator("#identityForm").evaluate((form) => form.requestSubmit());
  await settle(page);
  assert.equal(changeCalls(fake).length, 0);
});

test("the saved name needs no confirmation; another name asks for the password and sends nothing without it", async (t) => {
  const fake = new FakeShell();
  bandAccess(fake);
  const { page } = await openCard(t, fake);
  const saved = fake.fixture.answers["onboarding_suite/status"].member;
  await until(async () => (await button(page).textContent()) === "NAAM AL INGESTELD", "the unchanged caption");
  assert.equal(await button(page).isDisabled(), true);
  assert.equal(await page.locator("#identityMember").inputValue(), saved);
  assert.equal(await page.locator("#identityPassword").isHidden(), true);
  assert.equal(await page.locator("[data-password-label]").isHidden(), true);
  assert.equal(await statusText(page), "Je staat al ingesteld als " + saved + ". Je hoeft niets opnieuw te bevestigen.");

  await page.locator("#identityMember").selectOption("Zeft");
  assert.equal(await button(page).textContent(), "BEVESTIG MIJN NAAM");
  assert.equal(await page.locator("#identityPassword").isVisible(), true);
  assert.equal(await statusText(page), "Voor een andere naam heb je het bandwachtwoord en internet nodig.");
  await button(page).click();
  await settle(page);
  assert.equal(changeCalls(fake).length, 0, "an empty password is not sent");
  // Every opening fetches again.
  await page.locator("#identityPanel > summary").click();
  await page.locator("#identityPanel > summary").click();
  await until(() => statusCalls(fake).length === 2, "the second fetch");
});

test("a change held past 10 s says to wait; a refusal is shown verbatim and the password is emptied", async (t) => {
  const fake = new FakeShell();
  bandAccess(fake, { change: () => { throw REFUSED; } });
  const { page } = await openCard(t, fake);
  const saved = fake.fixture.answers["onboarding_suite/status"].member;
  await until(async () => (await button(page).textContent()) === "NAAM AL INGESTELD", "the saved name");
  await page.locator("#identityMember").selectOption("Zeft");
  await page.locator("#identityPassword").fill("fout-wachtwoord");

  const held = fake.hold("onboarding_suite");
  await button(page).click();
  const call = await held;
  assert.deepEqual(call.args, {
    action: "identity-change",
    body: { confirm: true, expected_member: saved, member: "Zeft", password: "fout-wachtwoord" },
  });
  assert.equal(await button(page).textContent(), "BEVESTIGEN…");
  assert.equal(await statusText(page), "Naam bevestigen… De apps stemmen je naam op dit toestel af.");
  await page.clock.runFor(9999);
  assert.equal(await statusText(page), "Naam bevestigen… De apps stemmen je naam op dit toestel af.");
  await page.clock.runFor(1);
  await until(async () => (await statusText(page)) === LONG_WAIT, "the long-wait text");
  assert.equal(await button(page).textContent(), "BEVESTIGEN…");
  assert.equal(await button(page).isDisabled(), true);

  await call.release();
  await until(async () => (await statusText(page)) === REFUSED, "the refusal");
  assert.equal(await page.locator("#identityPassword").inputValue(), "");
  assert.equal(await page.locator("#identityMember").inputValue(), "Zeft");
  assert.equal(await button(page).textContent(), "BEVESTIG MIJN NAAM");
  // The saved name stays: choosing it again needs nothing.
  await page.locator("#identityMember").selectOption(saved);
  assert.equal(await button(page).textContent(), "NAAM AL INGESTELD");
});

test("a confirmed change reports it and reloads the page", async (t) => {
  const fake = new FakeShell();
  bandAccess(fake, { change: (args) => ({ changed: true, member: args.body.member }) });
  const { page } = await openCard(t, fake);
  await until(async () => (await button(page).textContent()) === "NAAM AL INGESTELD", "the saved name");
  await page.locator("#identityMember").selectOption("Velko");
  await page.locator("#identityPassword").fill("bandwachtwoord");
  const bootstraps = () => fake.calls.filter((c) => c.command === "app_api" && c.args.path === "bootstrap").length;
  const before = bootstraps();
  const reloaded = page.waitForEvent("framenavigated");
  await button(page).click();
  await reloaded;
  // The new page is up and asks the app again: closing a page in the middle of its reload can
  // leave the browser without an answer.
  await page.waitForLoadState("load");
  await until(async () => (await screens(page)).includes("startupScreen"), "the reloaded start-up screen");
  await until(() => bootstraps() > before, "the reloaded page's first read");
  assert.equal(changeCalls(fake).length, 1);
});
