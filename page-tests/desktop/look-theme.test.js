"use strict";
// The mixer theme: the fixed palettes and their derived colours, the own palette, the stored
// choice (with the older "daylight" setting), damaged storage, and the landscape performance view.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const DARK = { bg: "#101317", panel: "#171c21", text: "#eff2f4", accent: "#ffad21" };

async function openApp(t, options) {
  const opened = await openPage(t, env, options);
  const { page } = opened;
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.evaluate(() => {
    window.__edits = [];
    window.addEventListener("veltra-preference-edit", (event) => window.__edits.push(event.detail));
  });
  return opened;
}

function themeOf(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const prop = (name) => root.style.getPropertyValue(name);
    let stored = null;
    try { stored = JSON.parse(localStorage.getItem("korvala.theme.v2")); } catch (error) { stored = "unreadable"; }
    return {
      choice: root.dataset.theme,
      scheme: root.style.colorScheme,
      classes: ["stage", "daylight", "custom-theme"].filter((c) => document.body.classList.contains(c)),
      bg: prop("--bg"),
      panel: prop("--panel"),
      text: prop("--text"),
      accent: prop("--accent"),
      panel2: prop("--panel2"),
      line: prop("--line"),
      muted: prop("--muted"),
      onAccent: prop("--on-accent"),
      stored,
    };
  });
}

async function openAppearance(page) {
  await page.locator("#settingsButton").click();
  await page.locator("#appearancePanel > summary").click();
}

test("the dark and light palettes give their derived colours; the choice is stored and announced", async (t) => {
  const { page } = await openApp(t);
  const dark = await themeOf(page);
  assert.deepEqual(dark, {
    choice: "dark", scheme: "dark", classes: ["stage"],
    bg: "#101317", panel: "#171c21", text: "#eff2f4", accent: "#ffad21",
    panel2: "#24292e", line: "#46494c", muted: "#b7babd", onAccent: "#15191b",
    stored: { choice: "dark", custom: DARK },
  });
  await openAppearance(page);
  assert.deepEqual(await page.$$eval("#themeChoice option", (list) => list.map((o) => [o.value, o.textContent])),
    [["dark", "Donker · vast"], ["light", "Licht · vast"], ["custom", "Eigen thema"]]);
  assert.equal(await page.locator("#customTheme").isVisible(), false);

  await page.locator("#themeChoice").selectOption("light");
  const light = await themeOf(page);
  assert.deepEqual(light, {
    choice: "light", scheme: "light", classes: ["daylight"],
    bg: "#f4f5f7", panel: "#ffffff", text: "#1c2730", accent: "#ae5900",
    panel2: "#f1f2f3", line: "#c0c4c7", muted: "#525b62", onAccent: "#ffffff",
    stored: { choice: "light", custom: DARK },
  });
  // Inside the body the light sheet's own tokens win over the root's.
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).getPropertyValue("--panel2").trim()), "#e9edf0");
  assert.deepEqual(await page.evaluate(() => window.__edits),
    [{ app: "mix", field: "theme", value: { choice: "light", custom: DARK } }]);

  // Choosing the own theme the first time shows the dark palette in the four inputs.
  await page.locator("#themeChoice").selectOption("custom");
  assert.equal(await page.locator("#customTheme").isVisible(), true);
  assert.deepEqual(await page.$$eval("#customTheme input", (list) => list.map((i) => [i.dataset.color, i.value, i.disabled])),
    [["bg", "#101317", false], ["panel", "#171c21", false], ["text", "#eff2f4", false], ["accent", "#ffad21", false]]);
  assert.deepEqual((await themeOf(page)).classes, ["custom-theme"]);
  await page.locator("#customTheme input[data-color=accent]").fill("#0044aa");
  const custom = await themeOf(page);
  assert.equal(custom.accent, "#0044aa");
  assert.equal(custom.onAccent, "#ffffff");
  assert.deepEqual(custom.stored, { choice: "custom", custom: { ...DARK, accent: "#0044aa" } });
  assert.equal((await page.evaluate(() => window.__edits)).length, 3);
});

test("the stored theme: the older daylight setting, the own palette's colours and damaged values", async (t) => {
  const cases = [
    { name: "daylight without the v2 key", storage: { "korvala.theme": "daylight" },
      choice: "light", palette: { bg: "#f4f5f7", panel: "#ffffff", text: "#1c2730", accent: "#ae5900" } },
    { name: "daylight under a valid v2 choice", storage: { "korvala.theme": "daylight", "korvala.theme.v2": '{"choice":"dark"}' },
      choice: "dark", palette: DARK },
    { name: "five hex digits, a colour name and mixed case",
      storage: { "korvala.theme.v2": JSON.stringify({ choice: "custom",
        custom: { bg: "#12345", panel: "#ABCDEF", text: "red", accent: "#FfAa00" } }) },
      choice: "custom", palette: { bg: "#101317", panel: "#ABCDEF", text: "#eff2f4", accent: "#FfAa00" } },
    { name: "not JSON", storage: { "korvala.theme.v2": "{choice:" }, choice: "dark", palette: DARK },
    { name: "a huge list", storage: { "korvala.theme.v2": JSON.stringify(Array(50000).fill("light")) }, choice: "dark", palette: DARK },
    { name: "wrong types", storage: { "korvala.theme.v2": '{"choice":5,"custom":["#ffffff"]}', "korvala.theme": "7" }, choice: "dark", palette: DARK },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const { page } = await openPage(t2, env, { storage: c.storage });
      await page.waitForLoadState("load");
      const theme = await themeOf(page);
      assert.equal(theme.choice, c.choice);
      assert.deepEqual({ bg: theme.bg, panel: theme.panel, text: theme.text, accent: theme.accent }, c.palette);
      // The start writes the normalised profile under the v2 key.
      assert.equal(theme.stored.choice, c.choice);
      assert.deepEqual(Object.keys(theme.stored.custom), ["bg", "panel", "text", "accent"]);
      if (c.choice === "custom") {
        assert.deepEqual(theme.stored.custom, c.palette);
        // The page turns its controls off while it starts; the own palette's inputs follow the choice.
        assert.deepEqual(await page.$$eval("#customTheme input", (list) => list.map((i) => i.disabled)), [false, false, false, false]);
      }
    });
  }
});

test("per member: an owner's stored entry is applied and written to the members object only", async (t) => {
  const members = { Vrosk: { choice: "light" }, Zeft: ["light"], Velko: { choice: "custom", custom: { bg: "#000000" } } };
  const { page } = await openPage(t, env, {
    storage: { "korvala.theme.v2": '{"choice":"dark"}', "korvala.theme.v2.members": JSON.stringify(members) },
  });
  await page.waitForLoadState("load");
  const result = await page.evaluate(() => {
    const theme = window.VeltraMixerTheme;
    const out = {
      zeft: theme.profileForOwner("Zeft"),
      velko: theme.profileForOwner("Velko").custom.bg,
      nobody: theme.profileForOwner("Niemand").choice,
    };
    theme.setOwner("Vrosk");
    out.afterOwner = [document.documentElement.dataset.theme, document.body.classList.contains("daylight")];
    document.getElementById("themeChoice").value = "custom";
    document.getElementById("themeChoice").dispatchEvent(new Event("change"));
    out.v2 = localStorage.getItem("korvala.theme.v2");
    out.members = JSON.parse(localStorage.getItem("korvala.theme.v2.members"));
    theme.applyProfile("rommel");
    out.applied = theme.profile().choice;
    return out;
  });
  assert.deepEqual(result.zeft, { choice: "dark", custom: DARK });
  assert.equal(result.velko, "#000000");
  assert.equal(result.nobody, "dark");
  assert.deepEqual(result.afterOwner, ["light", true]);
  assert.equal(result.v2, JSON.stringify({ choice: "dark", custom: DARK }));
  assert.deepEqual(result.members.Vrosk, { choice: "custom", custom: DARK });
  assert.deepEqual(result.members.Zeft, ["light"]);
  assert.equal(result.applied, "dark");
});

test("a landscape window of 900 x 500 shows the performance view; 900 x 700 does not", async (t) => {
  const { page } = await openApp(t);
  const look = () => page.evaluate(() => {
    const shown = (selector) => {
      const el = document.querySelector(selector);
      return !!el && el.getClientRects().length > 0;
    };
    return {
      topbar: shown(".topbar"),
      heading: shown(".mix-heading"),
      groups: shown("#channelGroups"),
      bankNav: shown(".bank-nav"),
      options: shown("#mixExtras"),
      songbar: shown(".songbar"),
      grid: shown("#channelGrid"),
      help: shown(".songbar .vlthelp-landscape"),
      shellHeight: Math.round(document.getElementById("app").getBoundingClientRect().height),
    };
  });
  await page.setViewportSize({ width: 900, height: 500 });
  assert.deepEqual(await look(), {
    topbar: false, heading: false, groups: false, bankNav: false, options: false,
    songbar: true, grid: true, help: true, shellHeight: 500,
  });
  await page.setViewportSize({ width: 900, height: 700 });
  const tall = await look();
  assert.deepEqual({ ...tall, shellHeight: undefined }, {
    topbar: true, heading: true, groups: true, bankNav: true, options: true,
    songbar: true, grid: true, help: false, shellHeight: undefined,
  });
  // Back at the window's own size the compact layout shows again.
  await page.setViewportSize({ width: 440, height: 900 });
  assert.equal((await look()).topbar, true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".bus-badge")).display), "none");
});
