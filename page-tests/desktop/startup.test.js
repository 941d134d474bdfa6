"use strict";
// Start-up: the first touch, bootstrap, adopt, bootstrap again, pairing and the first state
// read; the onboarding box when the device has no fixed member.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

// The start-up calls without those of the support, update and web bridge cards, which ask on
// their own.
const startCalls = (fake) => fake.calls.filter((c) => c.command !== "support_api" && c.command !== "app_update_info" &&
  !(c.command === "app_api" && c.args.path === "bridge/status"));
const storage = (page) => page.evaluate(() => [localStorage.getItem("korvala.token"), localStorage.getItem("korvala.role")]);

test("a device with a fixed role pairs under it and reads the view once", async (t) => {
  const fake = new FakeShell();
  fake.onApi("bootstrap", () => ({ ...fake.fixture.answers.bootstrap, device_role: "Vrosk", device_owner: "Vrosk" }));
  fake.on("onboarding_suite", () => ({ configured: true, member: "Vrosk" }));
  const { page } = await openPage(t, env, { fake, storage: { "korvala.token": "oud", "korvala.role": "Zeft" } });
  await until(() => fake.apiCalls("state").length === 1, "the first state read");
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  const prefix = startCalls(fake).slice(0, 6).map((c) => [c.command, c.args]);
  assert.deepEqual(prefix, [
    ["app_api", { path: "activity/touch" }],
    ["app_api", { path: "bootstrap", body: null, token: "oud", member: null }],
    ["onboarding_suite", { action: "adopt", body: {} }],
    ["app_api", { path: "bootstrap", body: null, token: "oud", member: null }],
    ["app_api", { path: "pair", body: { pin: "Vrosk" }, token: "oud", member: null }],
    ["app_api", { path: "state", body: null, token: fake.fixture.answers.pair.token, member: null }],
  ]);
  assert.deepEqual(await storage(page), [fake.fixture.answers.pair.token, "Vrosk"]);
  assert.equal(await page.locator("#pinInput").inputValue(), "Vrosk");
  assert.deepEqual(await screens(page), ["startupScreen"]);
});

test("a failing adopt shows its text in pairError and pairing still happens, which clears it", async (t) => {
  const fake = new FakeShell();  // the fixture's adopt refusal is the app's own text
  const pairing = fake.hold("app_api", "pair");
  const { page } = await openPage(t, env, { fake });
  const held = await pairing;
  assert.equal(await page.locator("#pairError").textContent(), fake.fixture.refusals.onboarding_suite);
  await held.release();
  await until(async () => (await storage(page))[0] !== null, "the stored token");
  await until(async () => (await page.locator("#pairError").textContent()) === "", "the cleared error line");
  assert.deepEqual(startCalls(fake).map((c) => (c.command === "app_api" ? c.args.path : c.command)).slice(0, 6), ["activity/touch", "bootstrap", "onboarding_suite", "bootstrap", "pair", "state"]);
});

test("without a device role the onboarding box lists the members after \"Kies je naam\"", async (t) => {
  const fake = new FakeShell();
  fake.onApi("bootstrap", () => ({ device_role: null, device_owner: null, beheer_device: false }));
  let logins = 0;
  fake.on("onboarding_suite", (args) => {
    if (args.action === "login") {
      logins += 1;
      assert.deepEqual(args.body, { member: "Zeft", password: "geheim" });
      throw "Koppelen heeft internet nodig. Bestaande gegevens blijven behouden.";
    }
    throw fake.fixture.refusals.onboarding_suite;
  });
  const { page } = await openPage(t, env, { fake, storage: { "korvala.token": "oud", "korvala.role": "Zeft" } });
  await until(() => page.locator(".vlt-onboarding").count(), "the onboarding box");
  assert.equal(await page.evaluate(() => document.body.classList.contains("needs-band-onboarding")), true);
  const names = await page.$$eval(".vlt-onboarding select option", (list) => list.map((o) => [o.value, o.textContent]));
  assert.deepEqual(names, [["", "Kies je naam"], ["Vrosk", "Vrosk"], ["Zeft", "Zeft"], ["Velko", "Velko"],
    ["Dirvo-Kast", "Dirvo-Kast"], ["Tolvane", "Tolvane"]]);
  assert.deepEqual(await storage(page), [null, null]);
  assert.equal(fake.apiCalls("pair").length, 0);
  // The box sits right after the pair form.
  assert.equal(await page.evaluate(() => document.getElementById("pairForm").nextElementSibling.className), "vlt-onboarding");

  const status = page.locator(".vlt-onboarding [role=status]");
  await page.locator(".vlt-onboarding button[type=submit]").click();
  // The browser's own check asks for the password first; with one, the name is asked.
  await page.locator(".vlt-onboarding input[type=password]").fill("geheim");
  await page.locator(".vlt-onboarding button[type=submit]").click();
  assert.equal(await status.textContent(), "Kies je naam.");
  await page.locator(".vlt-onboarding select").selectOption("Zeft");
  await page.locator(".vlt-onboarding button[type=submit]").click();
  await until(async () => (await status.textContent()).startsWith("Koppelen"), "the login failure");
  assert.equal(logins, 1);
  assert.equal(await page.locator(".vlt-onboarding input[type=password]").inputValue(), "");
  assert.equal(await page.locator(".vlt-onboarding button[type=submit]").isEnabled(), true);
});

test("a login that succeeds pairs and removes the onboarding box", async (t) => {
  const fake = new FakeShell();
  let member = null;
  fake.onApi("bootstrap", () => ({ device_role: member, device_owner: member, beheer_device: false }));
  // The view the start-up screen reads once paired is that member's, as the app answers it.
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, role: member, member, device_owner: member, members: [member] }));
  fake.on("onboarding_suite", (args) => {
    if (args.action !== "login") throw fake.fixture.refusals.onboarding_suite;
    member = args.body.member;
    return { member };
  });
  const { page } = await openPage(t, env, { fake });
  await until(() => page.locator(".vlt-onboarding").count(), "the onboarding box");
  await page.locator(".vlt-onboarding select").selectOption("Velko");
  await page.locator(".vlt-onboarding input[type=password]").fill("geheim");
  await page.locator(".vlt-onboarding button[type=submit]").click();
  await until(async () => (await page.locator(".vlt-onboarding").count()) === 0, "the box to go");
  assert.deepEqual(fake.apiCalls("pair").map((c) => c.args.body), [{ pin: "Velko" }]);
  assert.deepEqual(await storage(page), [fake.fixture.answers.pair.token, "Velko"]);
  assert.equal(await page.evaluate(() => document.body.classList.contains("needs-band-onboarding")), false);
  assert.deepEqual(await screens(page), ["startupScreen"]);
});

test("ANNULEREN opens the app offline; VERBIND MIXER opens the start-up screen again", async (t) => {
  const { page, fake } = await openPage(t, env);
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await until(() => fake.apiCalls("network/rescan").length === 1, "the search");
  assert.equal(await page.locator("#startupStatus").textContent(), "Zoekt op dit netwerk…");
  assert.equal(await page.locator("#startupConnect").isDisabled(), true);
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  assert.deepEqual(await screens(page), ["app"]);
  assert.equal(await page.locator("#offlineBanner").isVisible(), true);
  assert.equal(await page.locator("#offlineBanner span").textContent(),
    "OFFLINE · Geen mixer verbonden. Faders staan onderaan; bediening is uitgeschakeld.");
  await page.locator("#offlineReconnect").click();
  assert.deepEqual(await screens(page), ["startupScreen"]);
  // While the start-up screen is open the view is not read.
  const reads = fake.apiCalls("state").length;
  await page.clock.runFor(6000);
  assert.equal(fake.apiCalls("state").length, reads);
});
