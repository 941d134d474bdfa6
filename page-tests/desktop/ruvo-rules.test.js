"use strict";
// The assistant's checks as the page registers them: the first-line input check and the
// service card check of `VeltraRuvoCore`, the router's own input check of `VeltraRuvoShared`,
// and the markdown reader the panel renders answers with.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

async function loaded(t) {
  const { page } = await openPage(t, env);
  await until(() => page.evaluate(() => !!window.VeltraRuvoCore && !!window.VeltraRuvoShared), "the assistant scripts");
  return page;
}

const TEN_EMOJI = "🎸".repeat(10);
const CORE_CASES = [
  ["set_display_setting", { setting: "lyrics_font_px", value: "7" }, "Kies 8 t/m 48 px."],
  ["set_display_setting", { setting: "lyrics_font_px", value: "008" }, "Kies 8 t/m 48 px."],
  ["set_display_setting", { setting: "lyrics_font_px", value: "48" }, null],
  ["set_display_setting", { setting: "theme", value: "blauw" }, "Kies uit: donker, licht, eigen"],
  ["set_display_setting", { setting: "theme", value: "licht", extra: 1 }, "Onbekend veld: extra"],
  ["set_display_setting", { setting: "theme", value: "" }, "Ongeldige tekst: value"],
  ["set_display_setting", { setting: "kleur", value: "licht" }, "Ongeldige keuze voor setting"],
  ["reconnect", { target: "band", via: "wifi" }, "Onbekend veld: via"],
  ["reconnect", {}, "Veld ontbreekt: target"],
  ["reconnect", { target: "wifi" }, "Ongeldige keuze voor target"],
  ["open_panel", { panel: "storingskaart" }, null],
  ["open_panel", [], "Ongeldige invoer."],
  ["export_config", {}, null],
  ["delete_everything", {}, "Onbekende tool."],
];

test("the first-line input check answers each case with its exact text", async (t) => {
  const page = await loaded(t);
  const answers = await page.evaluate((cases) => cases.map(([name, input]) => window.VeltraRuvoCore.validate(name, input)),
    CORE_CASES);
  assert.deepEqual(answers, CORE_CASES.map((c) => c[2]));
  // Ten emoji are ten characters for a ten-character limit.
  assert.equal(await page.evaluate((value) => window.VeltraRuvoCore.validate("set_display_setting",
    { setting: "show_chords", value }), TEN_EMOJI), "Kies uit: aan, uit");
});

const REASON = "Je vroeg erom.";
const ROUTER_CASES = [
  ["read_mixer", { section: "channel", channel: 33 }, "Ongeldige mixerleesvraag."],
  ["read_mixer", { section: "fx", channel: 1 }, "Ongeldige mixerleesvraag."],
  ["read_mixer", { section: "channel", channel: 32 }, null],
  ["propose_my_mix_change", { kind: "pan", channel: 17, value: 15, reason: REASON }, "Ongeldige persoonlijke mixwijziging."],
  ["propose_my_mix_change", { kind: "pan", channel: 17, value: 16, reason: REASON }, null],
  ["propose_my_mix_change", { kind: "send_level", channel: 16, value: -10, reason: REASON },
    "Ongeldige persoonlijke mixwijziging."],
  ["propose_my_mix_change", { kind: "my_volume", channel: 0, value: 10.0, reason: REASON }, null],
  ["propose_my_mix_change", { kind: "my_volume", channel: 0, value: 10.5, reason: REASON },
    "Ongeldige persoonlijke mixwijziging."],
  ["propose_my_mix_change", { kind: "channel_on", channel: 20, value: 1, reason: "  " }, "Ongeldige persoonlijke mixwijziging."],
  ["setlist_navigation", { action: "next", id: "s2", reason: REASON }, "Ongeldige nummerkeuze."],
  ["setlist_navigation", { action: "song", id: "s2", reason: REASON }, null],
  ["app_status", { detail: "status", device: "Zeft" }, "Ongeldige status- of diagnosevraag."],
  ["app_status", { detail: "diagnose", device: "Zeft" }, null],
  ["read_agenda", { days: 121 }, "Kies 1 t/m 120 dagen."],
  ["sync_now", { now: true }, "Geen velden verwacht."],
  ["read_setlist", "alle", "Object verwacht."],
  ["reconnect", { target: "wifi" }, "Ongeldige keuze voor target"],
];

test("the router's input check answers each case with its exact text", async (t) => {
  const page = await loaded(t);
  const answers = await page.evaluate((cases) => cases.map(([name, input]) => window.VeltraRuvoShared.validate(name, input)),
    ROUTER_CASES);
  assert.deepEqual(answers, ROUTER_CASES.map((c) => c[2]));
});

const HEX_TICKET = "3f9a1c2e-7b4d-4e8f-9a1b-2c3d4e5f6a7b";
const CARD_CASES = [
  [{ ticket: HEX_TICKET.toUpperCase(), title: "Bandagenda", lines: [], warnings: [] }, "refused"],
  [{ ticket: HEX_TICKET, title: "Bandagenda", lines: Array(31).fill("regel"), warnings: [] }, "refused"],
  [{ ticket: HEX_TICKET, title: "Bandagenda", lines: [], warnings: ["w".repeat(301)] }, "refused"],
  [{ ticket: HEX_TICKET, title: "Bandagenda", lines: Array(30).fill("r".repeat(300)), warnings: [] }, "accepted"],
  [{ already_done: true, content: "Staat al in de agenda." }, "accepted"],
];

test("the service card check refuses bad cards with its one text", async (t) => {
  const page = await loaded(t);
  const outcomes = await page.evaluate((cases) => cases.map(([card]) => {
    try {
      return { card: window.VeltraRuvoCore.serverCard(card) };
    } catch (error) {
      return { error };
    }
  }), CARD_CASES);
  outcomes.forEach((outcome, index) => {
    if (CARD_CASES[index][1] === "refused") assert.deepEqual(outcome, { error: "Ongeldige bevestigingskaart; niets uitgevoerd." });
    else assert.equal(outcome.error, undefined);
  });
  assert.deepEqual(outcomes[4].card, { already_done: true, content: "Staat al in de agenda.", summary: "Bandagenda: al uitgevoerd" });
});

test("the markdown reader finds tables, escaped bars, code spans and an unclosed code block", async (t) => {
  const page = await loaded(t);
  const text = ["| Kanaal | Stand |", "| --- | :---: |", "| 17 \\| gitaar | `a|b` |", "een | twee | drie", "", "```",
    "nog open"].join("\n");
  assert.deepEqual(await page.evaluate((value) => window.VeltraRuvoCore.blocks(value), text), [
    { type: "table", headers: ["Kanaal", "Stand"], rows: [["17 | gitaar", "`a|b`"]] },
    { type: "p", text: "een | twee | drie" },
    { type: "pre", text: "nog open" },
  ]);
});
