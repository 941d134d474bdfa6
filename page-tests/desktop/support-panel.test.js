"use strict";
// The card "Diagnose en hulp": the report on request, its upload after a confirmation, the
// consent cards of band devices that ask for this Mac's diagnosis, and VeltraSupport's check of
// the assistant's questions.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell, visibilityInit } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const HOST = "www.ruvodezoru.com";
const EXPIRED = "Verzoek is verlopen of al beantwoord. Er is niets opnieuw verstuurd.";
// The report as the app answers it: already filtered on the native side.
const REPORT = {
  protocol: "veltra-diagnose-1",
  generated_at: 1773516600,
  member: "Vrosk",
  apps: [{ app: "korvala", version: "0.8.50", logs: ["Verbinding mislukt: [weggefilterd]", "<img src=x>"] }],
};

// A support_api handler per op; "pending" answers from `pending()`; every input is recorded.
function supportFake(handlers = {}) {
  const fake = new FakeShell();
  const inputs = [];
  fake.on("support_api", (args) => {
    inputs.push(args.input);
    const handler = handlers[args.input.op];
    if (!handler) throw fake.fixture.refusals.support_api;
    return handler(args.input);
  });
  return { fake, inputs, others: () => inputs.filter((input) => input.op !== "pending") };
}

async function openSettings(page) {
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
  await page.locator("#supportPanel summary").click();
}

const cards = (page) => page.$$eval(".support-consent", (list) => list.map((card) => ({
  id: card.dataset.requestId,
  heading: card.querySelector("h3").textContent,
  buttons: Array.from(card.querySelectorAll("button")).map((b) => [b.textContent, b.disabled]),
  outcome: card.querySelector("[role=status]").textContent,
})));

test("the card sits in its group before the update card; DIAGNOSE BEKIJKEN shows the app's report as text", async (t) => {
  let answer = () => REPORT;
  const { fake, others } = supportFake({ diagnose: () => answer() });
  const { page } = await openPage(t, env, { fake });
  await openSettings(page);
  const layout = await page.evaluate(() => {
    const card = document.getElementById("supportPanel");
    return {
      group: card.parentElement.querySelector("h3").textContent,
      next: card.nextElementSibling && card.nextElementSibling.id,
      classes: card.className,
      summary: card.querySelector("summary").textContent,
      texts: Array.from(card.querySelectorAll("p")).map((p) => [p.textContent, p.getAttribute("role")]),
      view: card.querySelector("pre").hidden,
      buttons: Array.from(card.querySelectorAll("button")).map((b) => [b.textContent, b.type]),
    };
  });
  assert.deepEqual(layout, {
    group: "Apparaat en gegevens",
    next: "appUpdatesPanel",
    classes: "vlt-app-updates settings-card",
    summary: "Diagnose en hulp",
    texts: [["Bekijk de verbindingen en versies. DIAGNOSE STUREN bewaart de diagnose op " + HOST +
      " voor hulp thuis; er worden geen mixerinstellingen gewijzigd.", null], ["", "status"]],
    view: true,
    buttons: [["DIAGNOSE BEKIJKEN", "button"], ["DIAGNOSE STUREN", "button"]],
  });

  const view = page.locator("#supportPanel pre");
  const status = page.locator("#supportPanel p[role=status]");
  await page.getByRole("button", { name: "DIAGNOSE BEKIJKEN" }).click();
  await until(() => view.isVisible(), "the report view");
  assert.equal(await view.textContent(), JSON.stringify(REPORT, null, 2));
  assert.equal(await page.locator("#supportPanel img").count(), 0);
  assert.deepEqual(others(), [{ op: "diagnose" }]);

  // A failure shows the app's text unchanged; the view keeps what it showed.
  answer = () => { throw "Kies je naam"; };
  await page.getByRole("button", { name: "DIAGNOSE BEKIJKEN" }).click();
  await until(async () => (await status.textContent()) === "Kies je naam", "the error text");
  assert.equal(await view.textContent(), JSON.stringify(REPORT, null, 2));
  // An answer that is no report is said so, and nothing of it is shown.
  for (const odd of ["<b>kapot</b>", null, [REPORT]]) {
    answer = () => odd;
    await page.evaluate(() => { document.querySelector("#supportPanel p[role=status]").textContent = ""; });
    await page.getByRole("button", { name: "DIAGNOSE BEKIJKEN" }).click();
    await until(async () => (await status.textContent()) !== "", "the text for " + JSON.stringify(odd));
    assert.equal(await status.textContent(), "Het antwoord op de diagnosevraag is niet herkend.");
    assert.equal(await view.textContent(), JSON.stringify(REPORT, null, 2));
  }
});

test("DIAGNOSE STUREN asks first; declined sends nothing, accepted reports the outcome or the app's text", async (t) => {
  const { fake, others } = supportFake({ send: () => ({ sent: true }) });
  const { page } = await openPage(t, env, { fake });
  await openSettings(page);
  const messages = [];
  let accept = false;
  page.on("dialog", (dialog) => {
    messages.push([dialog.type(), dialog.message()]);
    return accept ? dialog.accept() : dialog.dismiss();
  });
  const send = page.getByRole("button", { name: "DIAGNOSE STUREN" });
  const status = page.locator("#supportPanel p[role=status]");
  await send.click();
  await settle(page);
  assert.deepEqual(messages, [["confirm", "Diagnose naar " + HOST + " sturen? Alleen versies, verbindingsstatus en " +
    "gefilterde fouten. Geen songteksten of toegangscodes. Dit gebruikt zo nodig de mobiele Stavlo. Tavendro kan " +
    "hiervoor op de achtergrond starten."]]);
  assert.deepEqual(others(), []);
  assert.equal(await status.textContent(), "");

  accept = true;
  const held = fake.hold("support_api");
  await send.click();
  const call = await held;
  assert.deepEqual(call.args, { input: { op: "send" } });
  assert.equal(await status.textContent(), "Diagnose versturen…");
  assert.equal(await send.isDisabled(), true);
  await call.release();
  await until(async () => (await status.textContent()) === "Diagnose opgeslagen voor hulp thuis.", "the outcome");
  assert.equal(await send.isDisabled(), false);

  fake.on("support_api", (args) => {
    if (args.input.op === "pending") throw fake.fixture.refusals.support_api;
    throw "Tavendro: de achtergrondfunctie is niet gereed. Open of update de app en controleer de koppeling";
  });
  await send.click();
  await until(async () => (await status.textContent()).startsWith("Tavendro:"), "the failure");
  assert.equal(await status.textContent(),
    "Tavendro: de achtergrondfunctie is niet gereed. Open of update de app en controleer de koppeling");
});

test("consent cards follow the pending list: one card per request, gone when no longer listed", async (t) => {
  let pending = () => [{ request_id: "r1", member: "Zeft" }];
  const { fake, inputs, others } = supportFake({ pending: () => pending(), answer: () => ({ answered: true }) });
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await cards(page)).length === 1, "the first card");
  assert.deepEqual(inputs[0], { op: "pending" });
  const shape = await page.evaluate(() => {
    const card = document.querySelector(".support-consent");
    return [card.parentElement === document.body, card.className, card.getAttribute("role"),
      card.getAttribute("aria-label"), card.querySelector("p").textContent];
  });
  assert.deepEqual(shape, [true, "ruvo-card support-consent", "alertdialog", "Diagnoseverzoek",
    "Versies, verbindingen en recente fouten. Geen songteksten, adressen of toegangscodes. Alleen na STUREN gaat " +
    "dit naar het vragende bandtoestel."]);
  assert.deepEqual(await cards(page), [{ id: "r1", heading: "Zeft vraagt de diagnose van dit toestel",
    buttons: [["STUREN", false], ["NIET NU", false]], outcome: "" }]);

  // The same request in the next poll: still one card. Every 3 s one poll.
  const polls = () => inputs.filter((input) => input.op === "pending").length;
  await page.clock.runFor(3000);
  await until(() => polls() === 2, "the second poll");
  await settle(page);
  assert.equal((await cards(page)).length, 1);

  // The object form; entries without an id are skipped, a missing member reads "Beheer",
  // markup in a name stays text; r1 is no longer listed and goes.
  pending = () => ({ requests: [{ id: "r2", requester_member: "<b>Velko</b>" }, { member: "Tolvane" },
    { request_id: "r3" }, { request_id: 7, member: "Zeft" }] });
  await page.clock.runFor(3000);
  await until(async () => (await cards(page)).map((c) => c.id).join() === "r2,r3", "the object form's cards");
  assert.deepEqual((await cards(page)).map((c) => c.heading),
    ["<b>Velko</b> vraagt de diagnose van dit toestel", "Beheer vraagt de diagnose van dit toestel"]);
  assert.equal(await page.locator(".support-consent b").count(), 0);

  // A failed poll and an answer that is no list change no card; {} is an empty list.
  for (const odd of [() => { throw "Tavendro is nog niet actief"; }, () => "r2", () => ({ requests: "r2" }), () => null]) {
    pending = odd;
    await page.clock.runFor(3000);
    await settle(page);
    assert.deepEqual((await cards(page)).map((c) => c.id), ["r2", "r3"]);
  }
  pending = () => ({});
  await page.clock.runFor(3000);
  await until(async () => (await cards(page)).length === 0, "no cards");
  assert.deepEqual(others(), []);
});

test("STUREN and NIET NU answer once; a failed answer keeps a disabled card until a poll drops it", async (t) => {
  let pending = () => [{ request_id: "a", member: "Zeft" }, { request_id: "b", member: "Velko" }, { request_id: "c" }];
  let answer = () => ({ ok: true });
  const { fake, inputs, others } = supportFake({ pending: () => pending(), answer: (input) => answer(input) });
  const polls = () => inputs.filter((input) => input.op === "pending").length;
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await cards(page)).length === 3, "three cards");

  // The cards stand on top of each other, the newest in front.
  await page.locator(".support-consent[data-request-id=c]").getByRole("button", { name: "STUREN" }).click();
  await until(async () => (await cards(page)).length === 2, "card c gone");
  await page.locator(".support-consent[data-request-id=b]").getByRole("button", { name: "NIET NU" }).click();
  await until(async () => (await cards(page)).length === 1, "card b gone");
  assert.deepEqual(others(), [{ op: "answer", request_id: "c", send: true }, { op: "answer", request_id: "b", send: false }]);

  // While an answer is on its way a poll that still lists the request builds no second card.
  pending = () => [{ request_id: "a", member: "Zeft" }];
  const held = fake.hold("support_api");
  await page.locator(".support-consent[data-request-id=a]").getByRole("button", { name: "NIET NU" }).click();
  const call = await held;
  assert.deepEqual(call.args.input, { op: "answer", request_id: "a", send: false });
  assert.deepEqual((await cards(page))[0].buttons, [["STUREN", true], ["NIET NU", true]]);
  const before = polls();
  await page.clock.runFor(3000);
  await until(() => polls() === before + 1, "a poll in between");
  await settle(page);
  assert.equal((await cards(page)).length, 1);
  call.fail("Verzoek onbekend");
  await until(async () => (await cards(page))[0].outcome === EXPIRED, "the fixed outcome text");
  assert.deepEqual((await cards(page))[0].buttons, [["STUREN", true], ["NIET NU", true]]);
  // Listed again: the card stays as it is; no longer listed: it goes without any action.
  await page.clock.runFor(3000);
  await settle(page);
  assert.equal((await cards(page))[0].outcome, EXPIRED);
  pending = () => [];
  await page.clock.runFor(3000);
  await until(async () => (await cards(page)).length === 0, "the expired card dropped");
  assert.equal(fake.calls.filter((c) => c.command === "support_api" && c.args.input.op === "answer").length, 3);
});

test("one poll at a time; a hidden page does not poll and polls at once when shown again", async (t) => {
  const { fake, inputs } = supportFake({ pending: () => [] });
  const first = fake.hold("support_api");
  const { page } = await openPage(t, env, { fake, init: visibilityInit });
  const running = await first;
  // Ticks during a running poll are dropped.
  await page.clock.runFor(9000);
  await settle(page);
  assert.equal(fake.calls.filter((c) => c.command === "support_api").length, 1);
  await running.release();
  await settle(page);
  await page.clock.runFor(3000);
  await until(() => inputs.length === 2, "the next tick's poll");

  await page.evaluate(() => window.__setHidden(true));
  await page.clock.runFor(30000);
  await settle(page);
  assert.equal(inputs.length, 2);
  await page.evaluate(() => window.__setHidden(false));
  await until(() => inputs.length === 3, "the poll on showing");
  assert.deepEqual(inputs, [{ op: "pending" }, { op: "pending" }, { op: "pending" }]);
});

test("VeltraSupport asks only valid diagnosis questions; status questions and odd ones never reach the app", async (t) => {
  const { fake, others } = supportFake({ diagnose: () => REPORT, remote: (input) => ({ from: input.device }) });
  const { page } = await openPage(t, env, { fake });
  const checked = await page.evaluate(async () => {
    const ask = async (question) => {
      try { return { value: await window.VeltraSupport.request(question) }; } catch (error) { return { error }; }
    };
    const long = "x".repeat(100);
    const questions = [
      { detail: "diagnose", device: "" },
      { detail: "diagnose", device: long },
      { detail: "diagnose", device: "x" + long },
      { detail: "diagnose", device: "Mac\nvan Zeft" },
      { detail: "diagnose", device: "Mac\u007f" },
      { detail: "diagnose", device: "Mac", extra: 1 },
      { detail: "diagnose" },
      { detail: "status", device: "" },
      { detail: "alles", device: "" },
      { detail: "diagnose", device: 5 },
      [["detail", "diagnose"], ["device", ""]],
      null,
      "diagnose",
    ];
    const answers = [];
    for (const q of questions) answers.push(await ask(q));
    return { valid: questions.map((q) => window.VeltraSupport.validate(q)), answers };
  });
  assert.deepEqual(checked.valid, [true, true, false, false, false, false, false, true, false, false, false, false, false]);
  const invalid = { error: "Ongeldige diagnosevraag." };
  assert.deepEqual(checked.answers, [{ value: REPORT }, { value: { from: "x".repeat(100) } },
    invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid]);
  assert.deepEqual(others(), [{ op: "diagnose" }, { op: "remote", device: "x".repeat(100) }]);
});
