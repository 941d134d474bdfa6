"use strict";
// The assistant panel: questions through `ruvo_api` and one streamed `ruvo_turn`, the endings of
// a turn, proposal cards that run once after UITVOEREN, and cards that a user change, a view
// switch or the card's age makes void. The fake shell answers the commands as the app does and
// sends the turn's events on the page's channel, "end" last.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, pastStartup, FakeShell, visibilityInit } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const CONVERSATION = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
const OLD_CONVERSATION = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const TICKET = "3f9a1c2e-7b4d-4e8f-9a1b-2c3d4e5f6a7b";
const QUESTION = "Kan mijn gitaar iets harder?";
const IDENTITY = JSON.stringify(["Vrosk", "Vrosk"]);
// This app's answers to "propose_my_mix_change" through `ruvo_tool` target "korvala" (the real
// window's run checks the card and the outcome against the app's own answers).
const KORVALA = require("../harness/fixtures/ruvo-korvala.json");
const CHANGE = KORVALA.change;
const MIX_CALL = { id: "toolu_01", name: "propose_my_mix_change", input: CHANGE, kind: "confirm", executor: "client",
  invalid: null };
const KORVALA_CARD = { ticket: TICKET, ...KORVALA.card };
const KORVALA_DONE = KORVALA.done;

// The assistant service behind `ruvo_api` and `ruvo_turn`, and this app's tools behind
// `ruvo_tool` "korvala". Each turn sends the next script's events, then "end" as the app does.
function assistant(fake, { role = "member" } = {}) {
  const service = { page: null, turns: [], scripts: [], tools: [], routes: new Map() };
  service.route = (method, path, answer) => service.routes.set(method + " " + path, answer);
  service.route("GET", "", () => ({ ready: true, role, protocol: "veltra-ruvo-1" }));
  service.route("POST", "/conversations", () => ({ id: CONVERSATION }));
  service.route("POST", "/evening", () => ({ ask: false }));
  fake.on("ruvo_api", (args) => {
    const answer = service.routes.get(args.method + " " + args.path);
    if (!answer) {
      fake.unhandled.push("ruvo_api:" + args.method + " " + args.path);
      throw "Geen antwoord in de test";
    }
    return answer(args);
  });
  fake.on("ruvo_turn", async (args) => {
    service.turns.push(args);
    const script = service.scripts.shift();
    if (!script) fake.unhandled.push("ruvo_turn:" + JSON.stringify(args.body));
    for (const step of script || []) {
      if (typeof step === "function") await step();
      else await fake.deliver(service.page, args.onEvent, step);
    }
    await fake.deliver(service.page, args.onEvent, { event: "end" });
    return null;
  });
  fake.on("ruvo_tool", (args) => {
    // The song bar reads Tavendro's set list; Tavendro has no tools link in these tests.
    if (args.target === "tavendro") throw fake.fixture.refusals.ruvo_tool;
    service.tools.push(args.body);
    if (args.body.op === "prepare") return KORVALA_CARD;
    if (args.body.op === "execute") return KORVALA_DONE;
    throw "Onbekende Ruvo-functie";
  });
  service.executes = () => service.tools.filter((body) => body.op === "execute");
  return service;
}

// Opens the page past the start-up screen and the assistant's dialog.
async function openRuvo(t, fake, service, options = {}) {
  const opened = await openPage(t, env, { fake, ...options });
  const { page } = opened;
  service.page = page;
  await pastStartup(page);
  await until(() => page.locator("#ruvoOpen").isVisible(), "the open button");
  await page.locator("#ruvoOpen").click();
  await until(async () => /^Klaar/.test(await page.locator("#ruvoState").textContent()), "the state line Klaar");
  return page;
}

const notes = (page) => page.$$eval("#ruvoLog .ruvo-line", (list) => list.map((n) => [n.className, n.textContent]));
const stateLine = (page) => page.locator("#ruvoState").textContent();
const waitState = (page, text) => until(async () => (await stateLine(page)) === text, "the state line " + text);

async function ask(page, text = QUESTION) {
  await page.locator("#ruvoInput").fill(text);
  await page.locator("#ruvoInput").press("Enter");
}

test("Enter twice sends one question with its context and the streamed answer is rendered at done", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  let streamed;
  const shown = new Promise((resolve) => { streamed = resolve; });
  service.scripts.push([
    { event: "ping", data: {} },
    { event: "text", data: { delta: "Kanaal 17 staat " } },
    { event: "text", data: { delta: "op **-20 dB**." } },
    async () => { await shown; },
    { event: "done", data: { text: "Kanaal 17 staat op **-20 dB**.", state: "idle" } },
  ]);
  const page = await openRuvo(t, fake, service);
  const started = fake.hold("ruvo_api", "/conversations");
  await page.locator("#ruvoInput").fill(QUESTION);
  await page.locator("#ruvoInput").focus();
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  const start = await started;
  // The question is locked and shown before the conversation exists.
  assert.equal(await page.locator("#ruvoInput").inputValue(), "");
  assert.equal(await stateLine(page), "Ruvo maakt het gesprek klaar…");
  assert.deepEqual(await page.$$eval("#ruvoLog .ruvo-msg", (list) => list.map((n) => [n.className, n.textContent])),
    [["ruvo-msg ruvo-user", "Jij" + QUESTION]]);
  await page.keyboard.press("Enter");
  await start.release();

  await until(async () => (await page.locator(".ruvo-assistant .ruvo-body").count()) === 1, "the streamed bubble");
  await until(async () => (await page.locator(".ruvo-assistant .ruvo-body").textContent()) === "Kanaal 17 staat op **-20 dB**.",
    "the streamed text");
  assert.equal(await page.locator(".ruvo-assistant strong").count(), 0, "streamed text stays plain");
  streamed();
  await waitState(page, "Klaar");
  assert.equal(await page.locator(".ruvo-assistant strong").textContent(), "-20 dB");

  assert.equal(service.turns.length, 1);
  assert.equal(fake.calls.filter((c) => c.command === "ruvo_api" && c.args.path === "/conversations").length, 1);
  const [turn] = service.turns;
  assert.equal(turn.conversation, CONVERSATION);
  assert.equal(turn.token, await page.evaluate(() => localStorage.getItem("korvala.token")));
  assert.deepEqual(Object.keys(turn.body), ["message", "context"]);
  assert.equal(turn.body.message, QUESTION);
  const { local_time: localTime, ...context } = turn.body.context;
  assert.deepEqual(context, { app: "Korvala", version: "0.8.50", screen: "persoonlijke mix" });
  // The page's clock stands on Saturday 14 March 2026; the hour follows the machine's zone.
  assert.match(localTime, /^za 14 mrt, \d{2}:\d{2}$/);
  assert.equal(await page.evaluate(() => localStorage.getItem("ruvo.mix.conversation.v1")), CONVERSATION);
});

test("a turn that ends with only end is interrupted and offers OPNIEUW and STORINGSKAART", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  service.scripts.push([{ event: "text", data: { delta: "Even kijken" } }]);
  const page = await openRuvo(t, fake, service);
  await ask(page);
  await waitState(page, "Onderbroken");
  assert.equal(await page.locator(".ruvo-assistant").count(), 0, "the unfinished bubble is removed");
  assert.deepEqual(await notes(page), [["ruvo-line ruvo-warn", "De verbinding met Ruvo werd onderbroken.OPNIEUWSTORINGSKAART"]]);
  assert.equal(await page.locator("#ruvoOpen").isHidden(), true, "the assistant is hidden until the next check");

  await page.locator("#ruvoLog .ruvo-warn button", { hasText: "STORINGSKAART" }).click();
  assert.equal(await page.locator("#ruvoHelpView").isVisible(), true);
  assert.equal(await page.locator("#ruvoLog").isHidden(), true);
  assert.equal(await page.locator("#ruvoHelpView h3").first().textContent(), "Storingskaart");
  assert.equal(await page.locator("#ruvoHelpView > .ruvo-footnote").textContent(),
    "Storingskaart versie 2026-10-24.1. Werkt zonder internet.");
  await page.locator("#ruvoHelpView button", { hasText: "TERUG NAAR RUVO" }).click();
  assert.equal(await page.locator("#ruvoLog").isVisible(), true);
  assert.equal(service.turns.length, 1, "nothing was retried");
});

for (const flag of ["expired", "outdated"]) {
  test("an error event with " + flag + " forgets the stored conversation and puts the question back", async (t) => {
    const fake = new FakeShell();
    const service = assistant(fake);
    service.route("GET", "/conversations/" + OLD_CONVERSATION, () => ({
      conversation: { id: OLD_CONVERSATION, state: "idle", pending: [], brake: false },
      messages: [{ role: "user", blocks: [{ type: "text", text: "Wat speelt er nu?" }] },
        { role: "assistant", blocks: [{ type: "text", text: "Het nummer **Opener**." }] }],
    }));
    service.scripts.push([{ event: "error", data: { error: "Dit gesprek is verlopen.", [flag]: true } }]);
    service.scripts.push([{ event: "done", data: { text: "Nieuw gesprek gestart.", state: "idle" } }]);
    const page = await openRuvo(t, fake, service, {
      storage: { "ruvo.mix.conversation.v1": OLD_CONVERSATION, "ruvo.mix.identity.v1": IDENTITY },
    });
    // Opening on an empty log reloads the stored conversation.
    await until(async () => (await page.locator("#ruvoLog .ruvo-msg").count()) === 2, "the reloaded conversation");
    await ask(page);
    await until(async () => (await notes(page)).length === 1, "the note");
    assert.deepEqual(await notes(page), [["ruvo-line ruvo-warn",
      "Dit gesprek is verlopen. Typ je vraag opnieuw; er start een nieuw gesprek."]]);
    assert.equal(await stateLine(page), "Klaar");
    assert.equal(await page.locator("#ruvoInput").inputValue(), QUESTION);
    assert.equal(await page.evaluate(() => localStorage.getItem("ruvo.mix.conversation.v1")), null);
    assert.equal(service.turns[0].conversation, OLD_CONVERSATION);

    // The next send starts a new conversation.
    await page.locator("#ruvoInput").press("Enter");
    await until(() => service.turns.length === 2, "the second turn");
    await waitState(page, "Klaar");
    assert.equal(service.turns[1].conversation, CONVERSATION);
    assert.equal(await page.evaluate(() => localStorage.getItem("ruvo.mix.conversation.v1")), CONVERSATION);
  });
}

// A turn whose "done" proposes the mix change; resolves once its card shows.
async function withCard(t, { fake = new FakeShell(), role = "member", call = MIX_CALL, storage } = {}) {
  const service = assistant(fake, { role });
  service.scripts.push([
    { event: "text", data: { delta: "Ik stel voor kanaal 17 naar -14 dB te zetten." } },
    { event: "done", data: { text: "Ik stel voor kanaal 17 naar **-14 dB** te zetten.", state: "tools", tool_calls: [call] } },
  ]);
  const page = await openRuvo(t, fake, service, storage ? { storage } : {});
  await ask(page);
  await until(() => page.locator("#ruvoCards .ruvo-card").isVisible(), "the proposal card");
  await waitState(page, "Ruvo wacht op jouw keuze.");
  return { page, service, fake };
}

test("UITVOEREN pressed twice carries the card out once and sends its result back", async (t) => {
  const { page, service } = await withCard(t);
  service.scripts.push([{ event: "done", data: { text: "Gedaan.", state: "idle" } }]);
  const card = page.locator("#ruvoCards .ruvo-card");
  assert.equal(await card.getAttribute("aria-label"), "Voorstel van Ruvo");
  assert.deepEqual(await card.locator("h3, p").allTextContents(), [
    "Ruvo stelt voor: Persoonlijke mix wijzigen", ...KORVALA_CARD.lines, "Waarom: " + CHANGE.reason,
    ...KORVALA_CARD.warnings]);
  assert.deepEqual(await card.locator(".ruvo-warn").allTextContents(), KORVALA_CARD.warnings);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "UITVOEREN");
  assert.deepEqual(service.tools, [{ op: "prepare", tool: "propose_my_mix_change", input: CHANGE }]);

  await card.locator("button", { hasText: "UITVOEREN" }).dblclick();
  await until(() => service.turns.length === 2, "the turn with the tool result");
  await waitState(page, "Klaar");
  assert.deepEqual(service.executes(), [{ op: "execute", ticket: TICKET }]);
  assert.deepEqual(service.turns[1].body, {
    tool_results: [{ tool_use_id: "toolu_01", content: KORVALA_DONE.content }], continue: false });
  assert.equal(await page.locator("#ruvoCards .ruvo-card").count(), 0);
  assert.deepEqual((await notes(page)).filter(([kind]) => kind === "ruvo-line ruvo-done"),
    [["ruvo-line ruvo-done", "Uitgevoerd: " + KORVALA_DONE.content]]);
  const journal = await page.locator("#ruvoJournalList li").allTextContents();
  assert.equal(journal.length, 1);
  assert.match(journal[0], / · propose_my_mix_change · uitgevoerd$/);
});

// The page's own ways for the user to change while a card is open: the state read names
// another fixed user, or the page controller takes over another view.
const CHANGES = [
  { name: "the fixed user changes", identity: ["Zeft", "Vrosk"], change: async (page, fake) => {
    fake.onApi("state", () => ({ ...fake.fixture.answers.state, device_owner: "Zeft" }));
    await page.clock.runFor(3000);
  } },
  { name: "the view switches", identity: ["Vrosk", "Zeft"], change: async (page, fake) => {
    const view = { ...fake.fixture.answers.state, role: "Zeft", temporary_view: true };
    await page.evaluate((detail) => window.dispatchEvent(new CustomEvent("korvala-ruvo-switch", { detail })),
      { token: "7d1c9f0e-2b4a-4c6d-8e1f-3a5b7c9d0e2f", role: "Zeft", state: view });
  } },
];

for (const { name, identity, change } of CHANGES) {
  test("a card is removed and nothing runs when " + name, async (t) => {
    const { page, service, fake } = await withCard(t);
    await change(page, fake);
    await until(async () => (await page.locator("#ruvoCards .ruvo-card").count()) === 0, "the card to go");
    assert.deepEqual(await notes(page), [["ruvo-line ruvo-muted", "Gebruiker gewijzigd. Start een nieuw gesprek."]]);
    assert.equal(await page.locator("#ruvoLog .ruvo-msg").count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("ruvo.mix.conversation.v1")), null);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("ruvo.mix.identity.v1"))), identity);
    assert.deepEqual(service.executes(), []);
    assert.equal(service.turns.length, 1, "the abandoned round sends no results");
  });
}

// The Beheer tool set's own card comes from "ruvo/native"; the router's from `ruvo_tool`.
const BEHEER_CALL = { id: "toolu_02", name: "propose_mix_change", kind: "confirm", executor: "client", invalid: null,
  input: { bus: 9, channel: 17, level_db: -12, reason: "Meer gitaar voor Vrosk." } };
const BEHEER_CARD = { ticket: "9c8b7a6f-5e4d-4c3b-8a29-1f0e9d8c7b6a", title: "Mix van de band wijzigen",
  lines: ["Bus 9 · kanaal 17: -20.0 → -12.0"], warnings: [], reason: "Meer gitaar voor Vrosk." };
const AGES = [
  { route: "Beheer", age: 45000, refused: "Mislukt: Kaart verlopen of gebruiker gewijzigd; niets uitgevoerd.. Niets herhaald." },
  { route: "Beheer", age: 44999 },
  { route: "router", age: 45001, refused: "Voorstel verlopen of verbinding/gebruiker gewijzigd. Niets uitgevoerd." },
  { route: "router", age: 45000 },
];

for (const { route, age, refused } of AGES) {
  test("a " + route + " card pressed " + age + " ms after it was prepared " + (refused ? "runs nothing" : "runs once"),
    async (t) => {
      const fake = new FakeShell();
      const native = [];
      const beheer = route === "Beheer";
      if (beheer) {
        fake.onApi("state", () => ({ ...fake.fixture.answers.state, beheer_device: true }));
        fake.onApi("ruvo/native", (args) => {
          native.push(args.body);
          if (args.body.op === "prepare") return BEHEER_CARD;
          if (args.body.op === "execute") return { content: "Kanaal 17 op bus 9 staat op -12.0 dB.", summary: "Bus 9 · kanaal 17" };
          throw "Onbekende technische opdracht";
        });
      }
      const { page, service } = await withCard(t, { fake, role: beheer ? "beheer" : "member",
        call: beheer ? BEHEER_CALL : MIX_CALL });
      service.scripts.push([{ event: "done", data: { text: "Oké.", state: "idle" } }]);
      await page.clock.runFor(age);
      await page.locator("#ruvoCards button", { hasText: "UITVOEREN" }).click();
      await until(() => service.turns.length === 2, "the turn with the tool result");
      const executes = beheer ? native.filter((body) => body.op === "execute") : service.executes();
      const [result] = service.turns[1].body.tool_results;
      if (refused) {
        assert.deepEqual(executes, []);
        assert.deepEqual(result, { tool_use_id: beheer ? "toolu_02" : "toolu_01", content: refused, is_error: true });
        assert.equal((await notes(page)).some(([, text]) => text === "Niet gelukt: " + refused), true);
      } else {
        assert.equal(executes.length, 1);
        assert.equal(result.is_error, undefined);
      }
    });
}

// Calls of one round that need no card, each with the result sent back and the note shown.
const REFUSED = "Ruvo leest alleen; gebruik voor wijzigingen de mixerbediening.";
const DIRECT = [
  { call: { id: "toolu_11", name: "set_display_setting", input: { setting: "theme", value: "licht" }, kind: "small",
    executor: "client", invalid: null },
  result: { content: REFUSED, is_error: true }, note: "Niet uitgevoerd (set_display_setting): " + REFUSED },
  { call: { id: "toolu_12", name: "set_display_setting", input: { setting: "theme", value: "blauw" }, kind: "small",
    executor: "client", invalid: null },
  result: { content: JSON.stringify({ INVALID_INPUT: "Kies uit: donker, licht, eigen" }), is_error: true },
  note: "Ongeldig voorstel van Ruvo genegeerd (set_display_setting)." },
  { call: { id: "toolu_13", name: "switch_user", input: { role: "Zeft" }, kind: "small", executor: "client", invalid: null },
    result: { content: "Mislukt: Alleen in Korvala-native op een Beheer-toestel.. Niets herhaald.", is_error: true },
    note: "Niet uitgevoerd (switch_user): Mislukt: Alleen in Korvala-native op een Beheer-toestel.. Niets herhaald." },
  { call: { id: "toolu_14", name: "read_my_availability", input: { days: 7 }, kind: "read", executor: "server", invalid: null },
    result: { content: "(server)" }, note: "Ruvo las de bandagenda." },
  { call: { id: "toolu_15", name: "create_help_request", input: {}, kind: "confirm", executor: "server",
    invalid: "Onderwerp ontbreekt" },
  result: { content: JSON.stringify({ INVALID_INPUT: "Onderwerp ontbreekt" }), is_error: true } },
];

test("calls that need no card are answered in order and nothing reaches the mixer", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  service.scripts.push([{ event: "status", data: { phase: "tool" } }, { event: "notice", data: { text: "Ruvo kijkt mee." } },
    { event: "done", data: { text: "Even nakijken.", state: "tools", tool_calls: DIRECT.map((c) => c.call) } }]);
  service.scripts.push([{ event: "done", data: { text: "Klaar met nakijken.", state: "idle" } }]);
  const page = await openRuvo(t, fake, service);
  await ask(page);
  await until(() => service.turns.length === 2, "the turn with the results");
  await waitState(page, "Klaar");
  assert.deepEqual(service.turns[1].body, {
    tool_results: DIRECT.map(({ call, result }) => ({ tool_use_id: call.id, ...result })), continue: false });
  assert.deepEqual((await notes(page)).map(([, text]) => text),
    ["Ruvo kijkt mee.", ...DIRECT.filter((c) => c.note).map((c) => c.note)]);
  assert.deepEqual(service.tools, []);
  assert.deepEqual(fake.apiCalls("ruvo/native"), []);
});

test("a brake asks DOORGAAN or STOPPEN and STOPPEN ends the question without running anything", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  service.scripts.push([{ event: "done", data: { text: "Nog een stap.", state: "tools", brake: true, rounds: 20,
    tool_calls: [MIX_CALL] } }]);
  service.scripts.push([{ event: "result", data: { stopped: true } }]);
  const page = await openRuvo(t, fake, service);
  await ask(page);
  const card = page.locator("#ruvoCards .ruvo-card");
  await until(() => card.isVisible(), "the brake card");
  assert.equal(await card.locator("h3").textContent(), "Ruvo is al 20 stappen bezig met deze vraag. Doorgaan?");
  await card.locator("button", { hasText: "STOPPEN" }).click();
  await until(() => service.turns.length === 2, "the stop turn");
  await waitState(page, "Klaar");
  assert.deepEqual(service.turns[1].body, { stop: true });
  assert.deepEqual((await notes(page)).map(([, text]) => text), ["Gestopt. Ruvo doet niets meer voor deze vraag."]);
  assert.deepEqual(service.tools, []);
});

test("a conversation that cannot start puts the question back and hides the assistant", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  service.route("POST", "/conversations", () => { throw "Koppel de online bibliotheek in Tavendro"; });
  const page = await openRuvo(t, fake, service);
  await ask(page);
  await until(async () => (await page.locator("#ruvoInput").inputValue()) === QUESTION, "the question back");
  assert.equal(await page.locator("#ruvoLog .ruvo-msg").count(), 0);
  assert.deepEqual(await notes(page), [["ruvo-line ruvo-warn", "Koppel de online bibliotheek in Tavendro"]]);
  assert.equal(await page.locator("#ruvoOpen").isHidden(), true);
  assert.deepEqual(service.turns, []);
  assert.equal(await page.evaluate(() => localStorage.getItem("ruvo.mix.conversation.v1")), null);
});

test("a turn left behind by hiding the page does not block the next question", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  service.scripts.push([{ event: "text", data: { delta: "Even kijken" } }, async () => { await gate; },
    { event: "done", data: { text: "Te laat.", state: "idle" } }]);
  service.scripts.push([{ event: "done", data: { text: "Weer hier.", state: "idle" } }]);
  const page = await openRuvo(t, fake, service, { init: visibilityInit });
  await ask(page);
  await until(() => page.locator(".ruvo-assistant").isVisible(), "the streamed bubble");
  await page.evaluate(() => window.__setHidden(true));
  release();
  await page.evaluate(() => window.__setHidden(false));
  await until(() => page.locator("#ruvoInput").isEnabled(), "the input again");
  await ask(page, "Ben je er weer?");
  await until(() => service.turns.length === 2, "the second turn");
  await until(async () => (await page.locator(".ruvo-assistant .ruvo-body").allTextContents()).includes("Weer hier."),
    "the second answer");
  assert.equal((await page.locator(".ruvo-assistant .ruvo-body").allTextContents()).includes("Te laat."), false,
    "the late answer of the left turn is dropped");
});

// The Beheer journal card in the settings: hidden and folded without Beheer rights; on a
// Beheer device one read of the last 50 actions, each a line, never anything carried out.
const JOURNAL_ENTRY = { at: 1773516600, before: { level_db: -20 }, binding: {}, device: "6a1d3f9b-2c84-4e57-b0a9-7e5c3d1f8b26",
  id: "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a", input: { bus: 9, channel: 17, level_db: -12 }, state: "done",
  tool: "propose_mix_change", who: "Vrosk via Ruvo", result: { level_db: -12 } };

test("the Beheer journal card reads the last 50 actions once and shows each as a line", async (t) => {
  const fake = new FakeShell();
  const reads = [];
  fake.onApi("ruvo/native", (args) => {
    reads.push(args.body);
    return { entries: reads.length === 1 ? [] : [JOURNAL_ENTRY] };
  });
  let beheer = false;
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, beheer_device: beheer }));
  const { page } = await openPage(t, env, { fake });
  await pastStartup(page);
  const card = page.locator("#ruvoAdminLog");
  assert.equal(await card.isHidden(), true);
  assert.equal(await card.locator("pre").textContent(), "Journaal alleen voor Beheer.");
  assert.equal(await card.evaluate((node) => node.open), false);

  beheer = true;
  await page.clock.runFor(3000);
  await page.locator("#settingsButton").click();
  await until(() => card.isVisible(), "the journal card for Beheer");
  await card.locator("summary").click();
  const read = card.locator("button", { hasText: "LEES LAATSTE 50 ACTIES" });
  await read.click();
  await until(async () => (await card.locator("pre").textContent()) === "Nog geen technische Ruvo-acties op dit toestel.",
    "the empty journal");
  await read.click();
  await until(async () => (await card.locator("pre").textContent()).includes("propose_mix_change"), "the journal line");
  const line = await card.locator("pre").textContent();
  assert.match(line, /^2026-03-14 \d{2}:30:00 · Vrosk via Ruvo · propose_mix_change · done · /);
  assert.ok(line.endsWith(" · " + JSON.stringify({ voor: { level_db: -20 }, resultaat: { level_db: -12 } })));
  assert.deepEqual(reads, Array(2).fill({ op: "read", tool: "read_log", input: { app: "korvala", lines: 50 } }));
});

test("OPNIEUW reloads the conversation and offers its open action again as a new card", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  service.scripts.push([]);
  const { id, name, input, kind, executor } = MIX_CALL;
  service.route("GET", "/conversations/" + CONVERSATION, () => ({
    conversation: { id: CONVERSATION, state: "tools", pending: ["toolu_01"], brake: false },
    messages: [{ role: "user", blocks: [{ type: "text", text: QUESTION }] },
      { role: "assistant", blocks: [{ type: "text", text: "Ik stel een wijziging voor." },
        { type: "tool_use", id, name, input, kind, executor }] }],
  }));
  const page = await openRuvo(t, fake, service);
  await ask(page);
  await waitState(page, "Onderbroken");
  await page.locator("#ruvoLog button", { hasText: "OPNIEUW" }).click();
  await until(() => page.locator("#ruvoCards .ruvo-card").isVisible(), "the card offered again");
  assert.deepEqual(await page.$$eval("#ruvoLog > div", (list) => list.map((n) => n.className)),
    ["ruvo-msg ruvo-user", "ruvo-msg ruvo-assistant", "ruvo-line ruvo-muted"]);
  assert.equal(await page.locator("#ruvoLog .ruvo-muted").textContent(), "Ruvo wachtte nog op acties uit de vorige beurt.");
  assert.equal(await stateLine(page), "Ruvo wacht op jouw keuze.");
  assert.deepEqual(service.tools, [{ op: "prepare", tool: "propose_my_mix_change", input: CHANGE }]);
  assert.equal(service.turns.length, 1, "nothing is sent before the card is answered");
});

test("the evening question comes once after 180 s with the dialog closed and JA sends the answer as a question", async (t) => {
  const fake = new FakeShell();
  const service = assistant(fake);
  const evening = { ask: true, question: "Ben je zaterdagavond bij de repetitie?", date: "2026-03-21", period: "avond" };
  service.route("POST", "/evening", () => evening);
  service.scripts.push([{ event: "done", data: { text: "Ik stel het voor in de bandagenda.", state: "idle" } }]);
  const { page } = await openPage(t, env, { fake });
  service.page = page;
  await pastStartup(page);
  await until(() => page.locator("#ruvoOpen").isVisible(), "the open button");
  const box = page.locator("aside.ruvo-evening");
  await page.clock.runFor(179000);
  assert.equal(await box.isHidden(), true);
  await page.clock.runFor(1000);
  await until(() => box.isVisible(), "the evening question");
  assert.deepEqual(await box.locator("strong, p, small, button").allTextContents(), ["Ruvo vraagt", evening.question,
    "Je antwoord wordt pas na bevestiging opgeslagen.", "JA", "NEE", "LATER"]);
  await box.locator("button", { hasText: "JA" }).click();
  await until(() => service.turns.length === 1, "the turn");
  assert.equal(await page.locator("#ruvoDialog").evaluate((dialog) => dialog.open), true);
  assert.equal(service.turns[0].body.message,
    "Ik ben op 2026-03-21 (avond) wel aanwezig. Lees mijn beschikbaarheid en stel dit voor in de bandagenda.");
  await waitState(page, "Klaar");
  await page.locator("#ruvoClose").click();
  await page.clock.runFor(180000);
  assert.equal(fake.calls.filter((c) => c.command === "ruvo_api" && c.args.path === "/evening").length, 1);
});
