"use strict";
// The user section of the settings (fixed user, view switch, Beheer rights) and the mixer
// connection panel (found mixers, the address field, connect and disconnect).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, chosenLine, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const SCENE_FIRST = "Bevestig eerst dat de juiste scène op de X32 geladen is.";
const view = (fake, extra = {}) => ({ ...fake.fixture.answers.state, ...extra });
const mixer = (host) => ({ host, port: 10023, name: "", model: "X32", model_name: "X32", label: "", firmware: "4.06" });
const found = (mixers, extra = {}) => ({ started: true, searching: false, completed: true, mixers, managers: [],
  error: "", ...extra });

// Opens the page offline and opens one section of the settings.
async function openSection(t, fake, section) {
  const opened = await openPage(t, env, { fake });
  const { page } = opened;
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
  await page.locator("#" + section + " > summary").click();
  return opened;
}

test("the view switch sends user/switch and names the new view and the fixed user", async (t) => {
  const fake = new FakeShell();
  let role = "Vrosk";
  fake.onApi("state", () => view(fake, { role, temporary_view: role !== "Vrosk" }));
  fake.onApi("user/switch", (args) => {
    role = args.body.role;
    return { token: "7d1c9f0e-2b4a-4c6d-8e1f-3a5b7c9d0e2f", role, state: view(fake, { role, temporary_view: true }) };
  });
  const { page } = await openSection(t, fake, "userSettings");
  assert.equal(await page.locator("#currentUser").textContent(), "Vaste gebruiker: Vrosk · Weergave: Vrosk");
  assert.deepEqual(await page.$$eval("#switchUserSelect option", (list) => list.map((o) => [o.value, o.textContent])), [
    ["Tolvane", "Tolvane"], ["Dirvo-Kast", "Dirvo-Kast"], ["Velko", "Velko"], ["Vrosk", "Vrosk"], ["Zeft", "Zeft"],
    ["admin", "Beheer · alle monitoren"]]);
  // The current role leaves the switch button off.
  assert.equal(await page.locator("#switchUserSelect").inputValue(), "Vrosk");
  assert.equal(await page.locator("#switchUserButton").isDisabled(), true);
  assert.equal(await page.locator("#ownMixButton").isHidden(), true);
  await page.locator("#switchUserSelect").selectOption("Zeft");
  assert.equal(await page.locator("#switchUserButton").isEnabled(), true);
  assert.equal(fake.apiCalls("user/switch").length, 0, "picking alone switches nothing");
  await page.locator("#switchUserButton").click();
  await until(() => page.locator("#notice").isVisible(), "the notice");
  assert.deepEqual(fake.apiCalls("user/switch").map((c) => c.args.body), [{ role: "Zeft" }]);
  assert.equal(await page.locator("#notice").textContent(), "Mixweergave: Zeft. Vaste gebruiker blijft Vrosk.");
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem("korvala.token"), localStorage.getItem("korvala.role")]),
    ["7d1c9f0e-2b4a-4c6d-8e1f-3a5b7c9d0e2f", "Zeft"]);
  // The settings close on a switch; the next call carries the new token.
  assert.equal(await page.locator("#settingsPanel").isHidden(), true);
  await page.clock.runFor(3000);
  await until(() => fake.apiCalls("state").some((c) => c.args.token === "7d1c9f0e-2b4a-4c6d-8e1f-3a5b7c9d0e2f"), "a read");
  await page.locator("#settingsButton").click();
  assert.equal(await page.locator("#currentUser").textContent(), "Vaste gebruiker: Vrosk · Weergave: Zeft");
  assert.equal(await page.locator("#ownMixButton").isVisible(), true);
  await page.locator("#ownMixButton").click();
  await until(() => fake.apiCalls("user/switch").length === 2, "the way back");
  assert.deepEqual(fake.apiCalls("user/switch")[1].args.body, { role: "Vrosk" });
});

test("a refused view switch shows the app's text and keeps the view", async (t) => {
  const fake = new FakeShell();
  fake.onApi("user/switch", () => { throw "Beëindig of herstel eerst de luisterstand voordat je van mix wisselt"; });
  const { page } = await openSection(t, fake, "userSettings");
  await page.locator("#switchUserSelect").selectOption("Velko");
  await page.locator("#switchUserButton").click();
  await until(() => page.locator("#notice.error").isVisible(), "the error notice");
  assert.equal(await page.locator("#notice").textContent(),
    "Beëindig of herstel eerst de luisterstand voordat je van mix wisselt");
  assert.equal(await page.evaluate(() => localStorage.getItem("korvala.role")), "Vrosk");
  assert.equal(await page.locator("#currentUser").textContent(), "Vaste gebruiker: Vrosk · Weergave: Vrosk");
});

// Which devices may choose Beheer: beheer_device or the bridge role "admin".
for (const [rights, manages] of [
  [{ beheer_device: false, bridge_role: "Vrosk" }, false],
  [{ beheer_device: false, bridge_role: "Zeft" }, false],
  [{ beheer_device: true, bridge_role: "Vrosk" }, true],
  [{ beheer_device: false, bridge_role: "admin" }, true],
]) {
  test("Beheer offered: " + manages + " for " + JSON.stringify(rights), async (t) => {
    const fake = new FakeShell();
    fake.onApi("state", () => view(fake, rights));
    const { page } = await openSection(t, fake, "userSettings");
    const admin = page.locator("#switchUserSelect option[value=admin]");
    assert.deepEqual(await admin.evaluate((o) => [o.hidden, o.disabled]), [!manages, !manages]);
    assert.equal(await page.locator("#deviceAccessMode option[value=admin]").isDisabled(), !manages);
    assert.equal(await page.locator("#deviceAccessMode").inputValue(), "member");
    assert.equal(await page.locator("#deviceRightsStatus").textContent(),
      "Online controle niet gelukt. De opgeslagen rechten blijven gelden; probeer later opnieuw.");
    assert.match(await page.locator("#switchUserStatus").textContent(), manages
      ? /^Dit toestel heeft Beheerrechten\. Deze keuze/ : /^Dit toestel heeft lidtoegang\. Er zijn hier geen Beheerrechten/);
    if (!manages) {
      // Even a forced choice of the hidden entry switches nothing.
      await page.locator("#deviceAccessMode").evaluate((select) => {
        select.value = "admin";
        select.dispatchEvent(new Event("change"));
      });
      await settle(page);
      await page.locator("#switchUserSelect").evaluate((select) => {
        select.value = "admin";
        select.dispatchEvent(new Event("change"));
      });
      await settle(page);
      assert.notEqual(await page.locator("#switchUserSelect").inputValue(), "admin");
    }
  });
}

test("the online rights check: checked without Beheer, and not reachable", async (t) => {
  const fake = new FakeShell();
  let answer = { checked: true, beheer: false };
  fake.on("onboarding_suite", (args) => {
    if (args.action !== "refresh-rights") throw fake.fixture.refusals.onboarding_suite;
    return answer;
  });
  const { page } = await openSection(t, fake, "userSettings");
  await until(async () => (await page.locator("#deviceRightsStatus").textContent()) ===
    "Dit toestel heeft online Gebruiker-toegang.", "the first check after pairing");
  await page.locator("#switchUserSelect").selectOption("Zeft");
  answer = { checked: false };
  await page.locator("#refreshDeviceRights").click();
  await until(async () => (await page.locator("#deviceRightsStatus").textContent()) ===
    "Online controle niet beschikbaar; de opgeslagen rechten blijven gelden.", "the second check");
  assert.equal(await page.locator("#switchUserSelect").inputValue(), "Zeft");
  answer = { checked: true, beheer: false };
  await page.locator("#refreshDeviceRights").click();
  await until(async () => (await page.locator("#deviceRightsStatus").textContent()) ===
    "Dit toestel heeft online Gebruiker-toegang.", "the third check");
  // Checked without Beheer forgets an unapplied choice.
  assert.equal(await page.locator("#switchUserSelect").inputValue(), "Vrosk");
  const checks = fake.calls.filter((c) => c.command === "onboarding_suite" && c.args.action === "refresh-rights");
  assert.equal(checks.length, 3);
  assert.deepEqual(checks[0].args, { action: "refresh-rights", body: {} });
});

test("a manager picks the member shown; the read carries the member", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", (args) => view(fake, { can_manage: true, members: ["Vrosk", "Zeft", "<i>Velko</i>"],
    member: args.member || "Vrosk" }));
  const { page } = await openSection(t, fake, "userSettings");
  await page.locator("#closeSettings").click();
  assert.deepEqual(await page.$$eval("#memberSelect option", (list) => list.map((o) => o.textContent)),
    ["Vrosk", "Zeft", "<i>Velko</i>"]);
  await page.locator("#memberSelect").selectOption("Zeft");
  await until(() => fake.apiCalls("state").some((c) => c.args.member === "Zeft"), "the member's read");
  await until(async () => (await page.locator("#memberSelect").isEnabled()), "the change to end");
  assert.equal(await page.locator("#memberSelect").inputValue(), "Zeft");
});

test("connect refuses without the scene tick and sends nothing; with it, asks and sends the typed address", async (t) => {
  const fake = new FakeShell();
  fake.onApi("live/connect", () => ({ connected: true, info: {} }));
  const { page } = await openSection(t, fake, "adminConnection");
  assert.equal(await page.locator("#connectionLabel").textContent(), "Geen mixer verbonden");
  await page.locator("#connectButton").click();
  await until(() => page.locator("#notice.error").isVisible(), "the notice");
  assert.equal(await page.locator("#notice").textContent(), SCENE_FIRST);
  await page.clock.runFor(1000);
  await settle(page);
  assert.equal(fake.apiCalls("live/connect").length, 0);
  assert.equal(await page.locator(".action-confirm").count(), 0);

  await page.getByText("Adres zelf invullen").click();
  await page.locator("#x32Ip").fill("192.168.50.77");
  await page.locator("#confirmScene").check();
  await page.locator("#connectButton").click();
  await until(() => page.locator(".action-confirm").isVisible(), "the question");
  assert.equal(await page.locator(".action-confirm p").textContent(),
    "Verbind live met de X32? Korvala controleert model en stereokoppelingen en leest de actuele namen, kleuren en mixstanden uit.");
  await page.locator(".confirm-accept").click();
  await until(() => fake.apiCalls("live/connect").length === 1, "the connect");
  assert.deepEqual(fake.apiCalls("live/connect")[0].args.body, { host: "192.168.50.77", confirm: true });
  await until(async () => (await page.locator("#notice").textContent()) === "X32 gecontroleerd en live verbonden.", "success");
  await page.locator("#disconnectButton").click();
  await until(() => fake.apiCalls("live/disconnect").length === 2, "the disconnect");
  assert.deepEqual(fake.apiCalls("live/disconnect")[1].args.body, {});
});

test("the connection label follows the view", async (t) => {
  const fake = new FakeShell();
  let extra = { connected: true, live_info: { label: "<b>Zaal-X32</b>", model_name: "X32" } };
  fake.onApi("state", () => view(fake, extra));
  const opened = await openPage(t, env, { fake });
  const { page } = opened;
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
  await page.locator("#adminConnection > summary").click();
  const label = page.locator("#connectionLabel");
  for (const [next, text] of [
    [{ connected: true, live_info: { label: "<b>Zaal-X32</b>", model_name: "X32" } }, "<b>Zaal-X32</b>"],
    [{ connected: true, live_info: { label: "", model_name: "X32 Compact" } }, "X32 Compact"],
    [{ connected: true, live_info: null }, "X32 verbonden"],
    [{ connected: true, emulator: true }, "Lokale emulator verbonden"],
    [{ connected: true, live_error: "Stereokoppeling 29-30 ontbreekt" }, "Verbinding geblokkeerd. Bediening staat uit."],
  ]) {
    extra = next;
    await page.locator("#closeSettings").click();
    await page.clock.runFor(3000);
    await until(async () => (await label.textContent()) === text, text);
    await page.locator("#settingsButton").click();
    assert.equal(await page.locator("#connectionDetails").isHidden(), !next.live_error);
  }
  assert.equal(await page.locator("#connectionError").textContent(), "Stereokoppeling 29-30 ontbreekt");
});

test("a typed address survives later status reads; choosing a mixer replaces it", async (t) => {
  const fake = new FakeShell();
  let answer = found([mixer("192.168.50.2")]);
  fake.onApi("network/status", () => answer);
  const { page } = await openSection(t, fake, "adminConnection");
  const address = page.locator("#x32Ip");
  const line = page.locator("#networkDiscoveryStatus");
  // Offline the panel has not searched yet; ZOEK OPNIEUW starts it and reads the status.
  assert.equal(fake.apiCalls("network/start").length, 1);
  await page.locator("#networkSearchAgain").click();
  await until(() => fake.apiCalls("network/start").length === 2, "the panel's search");
  await until(async () => (await line.textContent()) === "1 mixer gevonden", "one mixer");
  assert.equal(await address.inputValue(), "192.168.50.2", "one mixer fills the empty field");
  assert.equal(await page.locator("#foundMixers").inputValue(), "192.168.50.2");

  await page.getByText("Adres zelf invullen").click();
  await address.fill("192.168.50.99");
  assert.equal(await page.locator("#foundMixers").inputValue(), "");
  answer = found([mixer("192.168.50.3"), mixer("192.168.50.4")]);
  await address.blur();
  const reads = fake.apiCalls("network/status").length;
  await page.clock.runFor(1500);
  await until(() => fake.apiCalls("network/status").length > reads, "a tick");
  await until(async () => (await line.textContent()) === "2 mixers gevonden", "two mixers");
  answer = found([mixer("192.168.50.5")]);
  await page.clock.runFor(1500);
  await until(async () => (await line.textContent()) === "1 mixer gevonden", "one other mixer");
  assert.equal(await address.inputValue(), "192.168.50.99");
  await page.locator("#foundMixers").selectOption("192.168.50.5");
  assert.equal(await address.inputValue(), "192.168.50.5");
  // The Enter key only leaves the field.
  await address.focus();
  await address.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "");
});

test("ZOEK OPNIEUW rescans a running search and starts one the app reports stopped", async (t) => {
  const fake = new FakeShell();
  let answer = found([]);
  fake.onApi("network/status", () => answer);
  const { page } = await openSection(t, fake, "adminConnection");
  await page.locator("#networkSearchAgain").click();
  await until(() => fake.apiCalls("network/start").length === 2, "the panel's search");
  await until(async () => (await page.locator("#networkDiscoveryStatus").textContent()) === "0 mixers gevonden", "none");
  assert.equal(await page.locator("#foundMixers option").textContent(), "Nog geen mixer gevonden");
  await page.locator("#networkSearchAgain").click();
  await until(() => fake.apiCalls("network/rescan").length === 2, "the rescan");
  // Stopped on the app side (a cancel on the start-up screen): the next press starts anew.
  answer = fake.fixture.answers["network/stop"];
  await page.clock.runFor(1500);
  await until(async () => (await page.locator("#networkDiscoveryStatus").textContent()) ===
    "Zoekt automatisch op dit netwerk…", "the stopped search");
  await page.locator("#networkSearchAgain").click();
  await until(() => fake.apiCalls("network/start").length === 3, "a new search");
  assert.equal(fake.apiCalls("network/rescan").length, 2);
});

test("an action queued during a member change does not leave the change running", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", (args) => view(fake, { can_manage: true, members: ["Vrosk", "Zeft"], member: args.member || "Vrosk" }));
  const { page } = await openSection(t, fake, "adminConnection");
  await page.locator("#closeSettings").click();
  const held = fake.hold("app_api", "state");
  await page.locator("#memberSelect").selectOption("Zeft");
  const read = await held;
  assert.equal(read.args.member, "Zeft");
  assert.equal(await page.locator("#memberSelect").isDisabled(), true);
  // An action moves the read epoch on while the member's read is under way.
  await page.locator("#settingsButton").click();
  await page.locator("#disconnectButton").click();
  await until(() => fake.apiCalls("live/disconnect").length === 2, "the disconnect");
  await read.release();
  await until(async () => (await page.locator("#memberSelect").isEnabled()), "the change to end");
  // The periodic read runs again.
  const reads = fake.apiCalls("state").length;
  await page.locator("#closeSettings").click();
  await page.clock.runFor(3000);
  await until(() => fake.apiCalls("state").length > reads, "the next periodic read");
});

test("a view switch answer without token, role or view is refused and nothing is stored", async (t) => {
  const fake = new FakeShell();
  fake.onApi("user/switch", () => ({ token: 7, role: "<b>Zeft</b>" }));
  const { page } = await openSection(t, fake, "userSettings");
  await page.locator("#switchUserSelect").selectOption("Zeft");
  await page.locator("#switchUserButton").click();
  await until(() => page.locator("#notice.error").isVisible(), "the error notice");
  assert.equal(await page.locator("#notice").textContent(), "De mixweergave gaf geen geldig antwoord");
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem("korvala.token"), localStorage.getItem("korvala.role")]),
    [fake.fixture.answers.pair.token, "Vrosk"]);
});

test("Mixerverbinding: a mixer's whole line shows in the select, and the scene tick follows the live connection", async (t) => {
  const fake = new FakeShell();
  fake.onApi("network/status", () => found([{ ...mixer("192.168.50.2"), name: "X32-Stage",
    label: "X32 · X32-Stage · 192.168.50.2 · firmware 4.06" }]));
  let extra = { connected: false };
  fake.onApi("state", () => view(fake, extra));
  const { page } = await openSection(t, fake, "adminConnection");
  await page.locator("#networkSearchAgain").click();
  await until(async () => (await page.locator("#foundMixers").inputValue()) === "192.168.50.2", "the choice");
  const line = await chosenLine(page, "#foundMixers");
  assert.ok(line.lines >= 2, "the line is longer than the select is wide: " + JSON.stringify(line));
  assert.ok(line.has >= line.needs - 0.5, JSON.stringify(line));

  // A tick of the user's own stays while the app is not connected.
  const tick = page.locator("#confirmScene");
  await tick.check();
  await page.clock.runFor(3000);
  await settle(page);
  assert.equal(await tick.isChecked(), true);
  await tick.uncheck();
  // Connected elsewhere (the start-up screen): the live mix shows the scene as checked.
  extra = { connected: true };
  await page.clock.runFor(3000);
  await until(() => tick.isChecked(), "the tick of the live connection");
  // The connection ends: the next connect asks for the scene again.
  extra = { connected: false };
  await page.clock.runFor(3000);
  await until(async () => !(await tick.isChecked()), "the tick cleared");
});
