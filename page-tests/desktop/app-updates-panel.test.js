"use strict";
// The card "Appversie en updates" and the update notice: the passive check and its spacing,
// the confirmed download, LATER, the folder, and what the card does with odd or unsafe answers.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell, visibilityInit } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const HOST = "www.ruvodezoru.com";
const HOUR = 3600 * 1000;
const PATH = "/home/band/Downloads/VELTRA Updates/korvala/VELTRA_korvala_0.9.1.zip";

function release(fake, changes = {}) {
  return { ...fake.fixture.answers.app_update_check.release, ...changes };
}
function available(fake, changes = {}) {
  return { ...fake.fixture.answers.app_update_check, release: release(fake, changes) };
}

// A fake whose app_update_check answers `answer()` and records each force.
function updateFake() {
  const fake = new FakeShell();
  const checks = [];
  const control = { fake, checks, answer: () => available(fake) };
  fake.on("app_update_check", (args) => {
    checks.push(args);
    return control.answer();
  });
  return control;
}

async function view(page) {
  return page.evaluate(() => {
    const panel = document.getElementById("appUpdatesPanel");
    const notice = document.querySelector(".vlt-app-update-notice");
    const buttons = Array.from(panel.querySelectorAll("button"));
    const describe = (b) => [b.textContent, b.hidden ? "hidden" : b.disabled ? "disabled" : "on"];
    return {
      detail: panel.querySelector("p[role=status]").textContent,
      buttons: buttons.map(describe),
      notice: notice.hidden ? null : [notice.querySelector("span").textContent, ...Array.from(notice.querySelectorAll("button")).map(describe)],
    };
  });
}

async function openSettings(page) {
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
  await page.locator("#appUpdatesPanel summary").click();
}

// The notice stands behind the settings dialog: these close and open it again.
async function closeSettings(page) {
  await page.keyboard.press("Escape");
  await until(() => page.locator("#settingsPanel").isHidden(), "the closed settings");
}
async function reopenSettings(page) {
  await page.locator("#settingsButton").click();
  await until(() => page.locator("#settingsPanel").isVisible(), "the settings");
}

const IDLE_BUTTONS = [["UPDATE OPHALEN", "hidden"], ["CONTROLEER OP UPDATES", "on"], ["DOWNLOADMAP OPENEN", "on"]];
const OFFERED = "Nieuwe versie 0.9.1 beschikbaar. 50.0 MB.";

test("the card shows the version at start; 8 s later the passive check offers 0.9.1 with its size", async (t) => {
  const control = updateFake();
  const { page, fake } = await openPage(t, env, { fake: control.fake });
  await until(() => fake.calls.some((c) => c.command === "app_update_info"), "the version");
  assert.deepEqual(fake.calls.find((c) => c.command === "app_update_info").args, {});
  await settle(page);
  const layout = await page.evaluate(() => {
    const panel = document.getElementById("appUpdatesPanel");
    const notice = document.querySelector(".vlt-app-update-notice");
    return {
      group: panel.parentElement.querySelector("h3").textContent,
      before: panel.previousElementSibling.id,
      classes: panel.className,
      summary: panel.querySelector("summary").textContent,
      hint: panel.querySelectorAll("p")[1].textContent,
      types: Array.from(document.querySelectorAll("#appUpdatesPanel button, .vlt-app-update-notice button")).map((b) => b.type),
      notice: [notice.parentElement === document.body, notice === document.body.firstElementChild, notice.tagName,
        notice.getAttribute("role"), notice.getAttribute("aria-label")],
    };
  });
  assert.deepEqual(layout, {
    group: "Apparaat en gegevens",
    before: "supportPanel",
    classes: "vlt-app-updates settings-card",
    summary: "Appversie en updates",
    hint: "Voor Windows haal je een EXE-bestand op, voor Mac een ZIP-bestand. Na je bevestiging bewaart de app het " +
      "bestand in de map VELTRA Updates. Open die map en start de app zelf; pak op Mac eerst het ZIP-bestand uit. " +
      "De vorige download blijft 30 dagen beschikbaar. Herstel fouten met een nieuwere update.",
    types: ["button", "button", "button", "button", "button"],
    notice: [true, true, "ASIDE", "status", "App-update"],
  });
  assert.deepEqual(await view(page), { detail: "Versie 0.8.50", buttons: IDLE_BUTTONS, notice: null });

  await page.clock.runFor(7999);
  await settle(page);
  assert.deepEqual(control.checks, []);
  await page.clock.runFor(1);
  await until(() => control.checks.length === 1, "the first check");
  assert.deepEqual(control.checks, [{ force: false }]);
  await until(async () => (await view(page)).notice !== null, "the notice");
  assert.deepEqual(await view(page), {
    detail: "Versie 0.8.50 · " + OFFERED,
    buttons: [["UPDATE OPHALEN", "on"], ["CONTROLEER OP UPDATES", "on"], ["DOWNLOADMAP OPENEN", "on"]],
    notice: [OFFERED, ["UPDATE OPHALEN", "on"], ["LATER", "on"]],
  });

  // Every 30 minutes a timer asks, but an answer holds for 6 hours.
  await page.clock.fastForward(5 * HOUR);
  await settle(page);
  assert.equal(control.checks.length, 1);
  await page.clock.fastForward(HOUR);
  await until(() => control.checks.length === 2, "the check after six hours");
  assert.deepEqual(control.checks[1], { force: false });
});

test("UPDATE OPHALEN checks again, asks with version and size, and downloads the release it showed", async (t) => {
  const control = updateFake();
  const { page, fake } = await openPage(t, env, { fake: control.fake });
  await openSettings(page);
  const opened = [];
  fake.on("app_update_open", (args) => { opened.push(args); return null; });
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).notice !== null, "the notice");
  assert.deepEqual(control.checks, [{ force: true }]);

  const messages = [];
  let accept = false;
  page.on("dialog", (dialog) => {
    messages.push([dialog.type(), dialog.message()]);
    return accept ? dialog.accept() : dialog.dismiss();
  });
  const question = "Update 0.9.1 (50.0 MB) ophalen? De download gebruikt ongeveer evenveel internetdata. Het bestand " +
    "wordt rechtstreeks van " + HOST + " via HTTPS opgehaald. De app controleert vóór gebruik of het bestand compleet " +
    "en ongewijzigd is. Downloaden en bijwerken kan de app sluiten. Doorgaan?";
  // Declined: the forced check ran, nothing else.
  await closeSettings(page);
  await page.locator(".vlt-app-update-notice button", { hasText: "UPDATE OPHALEN" }).click();
  await until(() => messages.length === 1, "the question");
  await settle(page);
  assert.deepEqual(messages, [["confirm", question]]);
  assert.deepEqual(control.checks, [{ force: true }, { force: true }]);
  assert.equal(fake.calls.filter((c) => c.command === "app_update_download").length, 0);
  assert.equal((await view(page)).detail, "Versie 0.8.50 · " + OFFERED);

  accept = true;
  const held = fake.hold("app_update_download");
  await reopenSettings(page);
  await page.locator("#appUpdatesPanel button", { hasText: "UPDATE OPHALEN" }).click();
  const call = await held;
  assert.deepEqual(call.args, { confirmedRelease: release(fake), confirmed: true });
  assert.deepEqual(await view(page), {
    detail: "Versie 0.8.50 · Update downloaden…",
    buttons: [["UPDATE OPHALEN", "disabled"], ["CONTROLEER OP UPDATES", "disabled"], ["DOWNLOADMAP OPENEN", "disabled"]],
    notice: ["Update downloaden…", ["UPDATE OPHALEN", "disabled"], ["LATER", "hidden"]],
  });
  // A second press while busy is dropped.
  await page.evaluate(() => document.querySelector(".vlt-app-update-notice button").click());
  await settle(page);
  assert.equal(control.checks.length, 3);
  call.answer(fake.fixture.answers.app_update_download);
  const done = "Versie 0.9.1 is gedownload naar " + PATH + ". Kies MAP OPENEN om de map te bekijken; start het bestand zelf.";
  await until(async () => (await view(page)).detail.includes("gedownload"), "the download's outcome");
  assert.deepEqual(await view(page), {
    detail: "Versie 0.8.50 · " + done,
    buttons: [["MAP OPENEN", "on"], ["CONTROLEER OP UPDATES", "on"], ["DOWNLOADMAP OPENEN", "on"]],
    notice: null,
  });
  await page.getByRole("button", { name: "MAP OPENEN", exact: true }).click();
  await page.getByRole("button", { name: "DOWNLOADMAP OPENEN" }).click();
  await until(() => opened.length === 2, "the folder twice");
  assert.deepEqual(opened, [{}, {}]);
  assert.equal(messages.length, 2);

  // After the download a check that still offers that version keeps MAP OPENEN; another
  // version forgets the download.
  control.answer = () => ({ ...available(fake), status: "current" });
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).detail === "Versie 0.8.50 · Je hebt de nieuwste versie.", "current");
  assert.deepEqual((await view(page)).buttons[0], ["MAP OPENEN", "on"]);
  control.answer = () => ({ ...available(fake, { version: "0.9.2", url: "https://" + HOST + "/downloads/VELTRA_korvala_0.9.2.zip" }), status: "current" });
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).buttons[0][1] === "hidden", "the forgotten download");
  assert.deepEqual((await view(page)).buttons[0], ["UPDATE OPHALEN", "hidden"]);
});

test("errors show the app's text; with a release seen before the notice stays and can try again", async (t) => {
  const control = updateFake();
  control.answer = () => { throw "Geen verbinding met de updateserver. Probeer het later opnieuw."; };
  const { page, fake } = await openPage(t, env, { fake: control.fake });
  await openSettings(page);
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).detail.includes("·"), "the error");
  assert.deepEqual(await view(page), {
    detail: "Versie 0.8.50 · Geen verbinding met de updateserver. Probeer het later opnieuw.",
    buttons: IDLE_BUTTONS,
    notice: null,
  });

  control.answer = () => available(fake);
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).notice !== null, "the notice");
  // While the next check runs, the notice says so and its action waits.
  const held = fake.hold("app_update_check");
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  const call = await held;
  assert.deepEqual((await view(page)).notice, ["Controleren op updates…", ["UPDATE OPHALEN", "disabled"], ["LATER", "on"]]);
  call.fail("Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
  await until(async () => (await view(page)).detail.includes("tijdelijk"), "the second error");
  assert.deepEqual(await view(page), {
    detail: "Versie 0.8.50 · Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.",
    buttons: [["UPDATE OPHALEN", "on"], ["CONTROLEER OP UPDATES", "on"], ["DOWNLOADMAP OPENEN", "on"]],
    notice: ["Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.", ["UPDATE OPHALEN", "on"], ["LATER", "on"]],
  });

  // A failed download and a failed folder: their texts; an empty text becomes the fixed one.
  page.on("dialog", (dialog) => dialog.accept());
  fake.on("app_update_download", () => { throw "Bestandscontrole mislukt; update niet bewaard"; });
  await closeSettings(page);
  await page.locator(".vlt-app-update-notice button", { hasText: "UPDATE OPHALEN" }).click();
  await until(async () => (await view(page)).detail.includes("Bestandscontrole"), "the download error");
  assert.equal((await view(page)).detail, "Versie 0.8.50 · Bestandscontrole mislukt; update niet bewaard");
  fake.on("app_update_download", () => ({ path: 7 }));
  await page.locator(".vlt-app-update-notice button", { hasText: "UPDATE OPHALEN" }).click();
  await until(async () => (await view(page)).detail.includes("herkend"), "the odd download answer");
  assert.equal((await view(page)).detail, "Versie 0.8.50 · Het antwoord van de download is niet herkend.");
  await reopenSettings(page);
  fake.on("app_update_open", () => { throw ""; });
  await page.getByRole("button", { name: "DOWNLOADMAP OPENEN" }).click();
  await until(async () => (await view(page)).detail.endsWith("Update niet beschikbaar"), "the fixed text");
  assert.deepEqual((await view(page)).notice, ["Update niet beschikbaar", ["UPDATE OPHALEN", "on"], ["LATER", "on"]]);
});

test("after an error the passive check may come again after 10 minutes; a hidden page waits for being shown", async (t) => {
  const control = updateFake();
  control.answer = () => { throw "Updateoverzicht niet volledig ontvangen"; };
  const { page } = await openPage(t, env, { fake: control.fake, init: visibilityInit });
  await page.clock.runFor(8000);
  await until(() => control.checks.length === 1, "the first check");
  await settle(page);
  await page.clock.runFor(9 * 60 * 1000);
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await settle(page);
  assert.equal(control.checks.length, 1);
  // 30 minutes after start the timer asks again: more than 10 minutes after the failed check.
  control.answer = () => available(control.fake);
  await page.clock.runFor(30 * 60 * 1000 - 9 * 60 * 1000);
  await until(() => control.checks.length === 2, "the check after the error");

  // Hidden: neither timers, nor visibility, nor the online event check.
  await page.evaluate(() => window.__setHidden(true));
  await page.clock.fastForward(7 * HOUR);
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await settle(page);
  assert.equal(control.checks.length, 2);
  await page.evaluate(() => window.__setHidden(false));
  await until(() => control.checks.length === 3, "the check on showing");
  assert.deepEqual(control.checks, [{ force: false }, { force: false }, { force: false }]);
});

test("LATER puts this version aside; another version or CONTROLEER OP UPDATES shows the notice again", async (t) => {
  const control = updateFake();
  const { page, fake } = await openPage(t, env, { fake: control.fake });
  await openSettings(page);
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).notice !== null, "the notice");
  await closeSettings(page);
  await page.getByRole("button", { name: "LATER" }).click();
  assert.equal((await view(page)).notice, null);
  // The card keeps offering it.
  assert.deepEqual((await view(page)).buttons[0], ["UPDATE OPHALEN", "on"]);
  // The 6-hour check with the same version keeps it aside, a newer one shows it.
  await page.clock.fastForward(6 * HOUR + 30 * 60 * 1000);
  await until(() => control.checks.length === 2, "the passive check");
  await settle(page);
  assert.equal((await view(page)).notice, null);
  control.answer = () => available(fake, { version: "0.9.2", size: 1048576, url: "https://" + HOST + "/downloads/VELTRA_korvala_0.9.2.zip" });
  await page.clock.fastForward(6 * HOUR + 30 * 60 * 1000);
  await until(async () => (await view(page)).notice !== null, "the newer version's notice");
  assert.equal((await view(page)).notice[0], "Nieuwe versie 0.9.2 beschikbaar. 1.0 MB.");
  await page.getByRole("button", { name: "LATER" }).click();
  assert.equal((await view(page)).notice, null);
  await reopenSettings(page);
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).notice !== null, "the notice after CONTROLEER");
});

test("a release outside the maker's download folder, or an answer that is no update state, is never offered", async (t) => {
  const control = updateFake();
  const { page, fake } = await openPage(t, env, { fake: control.fake });
  await openSettings(page);
  page.on("dialog", (dialog) => dialog.accept());
  const base = "https://" + HOST + "/downloads/";
  const unsafe = [base + "VELTRA_korvala_0.9.1.dmg", base + "VELTRA_korvala_0..9.1.zip", base + "sub/VELTRA_korvala_0.9.1.zip",
    base + "-VELTRA.zip", base + ".zip", "http://" + HOST + "/downloads/VELTRA_korvala_0.9.1.zip",
    "https://" + HOST + ".example/downloads/VELTRA_korvala_0.9.1.zip", base + "VELTRA korvala.zip",
    "https://elders.example/downloads/VELTRA_korvala_0.9.1.zip", base + "VELTRA_korvala_0.9.1.zip?x=1"];
  for (const url of unsafe) {
    control.answer = () => available(fake, { url });
    await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
    await until(async () => !(await view(page)).detail.includes("Controleren"), "the check of " + url);
    assert.deepEqual(await view(page), { detail: "Versie 0.8.50", buttons: IDLE_BUTTONS, notice: null }, url);
  }
  // Offered when safe; then an answer without a release leaves nothing to offer.
  control.answer = () => available(fake);
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).notice !== null, "the safe release");
  control.answer = () => ({ current: "0.8.50", fallback: "https://" + HOST + "/apps/downloads/",
    message: "Download voor dit apparaat bekijken", status: "unsupported" });
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).detail.includes("bekijken"), "unsupported");
  assert.deepEqual(await view(page), { detail: "Versie 0.8.50 · Download voor dit apparaat bekijken", buttons: IDLE_BUTTONS, notice: null });

  // Answers that are no update state, and markup that stays text.
  for (const odd of ["<b>kapot</b>", null, [available(fake)]]) {
    control.answer = () => odd;
    await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
    await until(async () => (await view(page)).detail.includes("herkend"), "the text for " + JSON.stringify(odd));
    assert.equal((await view(page)).detail, "Versie 0.8.50 · Het antwoord van de updatecontrole is niet herkend.");
  }
  control.answer = () => ({ ...available(fake), message: "<img src=x> even geduld", current: "<b>0.8.50</b>" });
  await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
  await until(async () => (await view(page)).detail.includes("geduld"), "the message");
  assert.equal((await view(page)).detail, "Versie <b>0.8.50</b> · <img src=x> even geduld 50.0 MB.");
  assert.equal(await page.locator("#appUpdatesPanel img, #appUpdatesPanel b, .vlt-app-update-notice img").count(), 0);
  assert.equal(fake.calls.filter((c) => c.command === "app_update_download").length, 0);
});
