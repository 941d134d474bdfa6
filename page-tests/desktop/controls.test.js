"use strict";
// The page controls and the compatibility layer: settings layout, one open section per level,
// and the functions supplied to a web view that lacks them.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

test("the settings panel is laid out in its three groups once the page has loaded", async (t) => {
  const { page } = await openPage(t, env);
  await page.waitForLoadState("load");
  // The personal profile card comes with its module, after the first layout: it asks for its place.
  await page.locator("#settingsPanel details.personal-profile-panel").waitFor({ state: "attached" });
  const layout = await page.evaluate(() => {
    const panel = document.getElementById("settingsPanel");
    const groups = Array.from(panel.querySelectorAll(".settings-content > .settings-group")).map((g) => [
      g.querySelector("h3").id, g.querySelector("h3").textContent,
      Array.from(g.children).filter((c) => c.tagName === "DETAILS")
        .map((c) => c.id || (c.classList.contains("personal-profile-panel") ? ".personal-profile-panel" : "?"))]);
    return {
      prepared: panel.dataset.settingsLayout,
      dialog: panel.classList.contains("settings-dialog"),
      header: panel.querySelector(".section-heading").classList.contains("settings-header"),
      groups,
      cards: Array.from(panel.querySelectorAll("details.settings-card")).length,
      bodies: panel.querySelectorAll("#songLinkPanel > .settings-body").length,
      actions: Array.from(panel.querySelectorAll("#songLinkPanel .settings-actions")).map((a) => a.children.length),
      toggles: panel.querySelectorAll("label.settings-toggle").length,
    };
  });
  assert.deepEqual(layout.groups, [
    ["settings-group-mix", "Mix en meeluisteren", ["userSettings", ".personal-profile-panel", "iemPanel"]],
    ["settings-group-connections", "Verbindingen", ["adminConnection", "songLinkPanel", "nativeWebBridge"]],
    ["settings-group-device", "Apparaat en gegevens", ["appearancePanel", "recorderPanel", "soundcheckPanel", "sceneBackups",
      "recoveryPanel", "ruvoAdminLog", "supportPanel", "appUpdatesPanel"]],
  ]);
  assert.equal(layout.prepared, "1");
  assert.ok(layout.dialog && layout.header);
  assert.equal(layout.bodies, 1);
  assert.deepEqual(layout.actions, [2]);
  assert.equal(layout.toggles, 3, "more with the soundcheck card's FOH box and the web bridge card's switch");

  // A card mounted later lands at its place; a second refresh wraps nothing twice.
  const later = await page.evaluate(() => {
    const panel = document.getElementById("settingsPanel");
    document.getElementById("sceneBackups").remove();
    const card = document.createElement("details");
    card.id = "sceneBackups";
    card.innerHTML = "<summary>X32-scèneback-ups</summary><p>Lijst</p><button>A</button><button>B</button>";
    panel.appendChild(card);
    VeltraMixerSettings.refresh(panel);
    VeltraMixerSettings.refresh(panel);
    const device = document.getElementById("settings-group-device").parentElement;
    return {
      order: Array.from(device.children).filter((c) => c.tagName === "DETAILS").map((c) => c.id),
      bodies: card.querySelectorAll(".settings-body").length,
      actions: card.querySelectorAll(".settings-actions").length,
    };
  });
  assert.deepEqual(later, {
    order: ["appearancePanel", "recorderPanel", "soundcheckPanel", "sceneBackups", "recoveryPanel", "ruvoAdminLog",
      "supportPanel", "appUpdatesPanel"],
    bodies: 1, actions: 1,
  });

  // Before init, refresh changes nothing.
  const untouched = await page.evaluate(() => {
    const panel = document.createElement("section");
    panel.innerHTML = '<div class="section-heading"></div><details id="x"><summary>S</summary><p>T</p></details>';
    const before = panel.innerHTML;
    VeltraMixerSettings.refresh(panel);
    return panel.innerHTML === before;
  });
  assert.equal(untouched, true);
});

test("opening a section closes its open siblings of the same level only", async (t) => {
  const { page } = await openPage(t, env);
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
  await page.locator("#songLinkPanel summary").click();
  await page.locator("#userSettings summary").click();
  await until(async () => (await page.locator("#songLinkPanel").getAttribute("open")) === null, "the first to close");
  assert.notEqual(await page.locator("#userSettings").getAttribute("open"), null);
  // Inside the connection card, a nested section closes only its own siblings.
  await page.locator("#adminConnection > summary").click();
  await page.locator("#adminConnection .connect-controls details summary").click();
  await until(async () => (await page.locator("#userSettings").getAttribute("open")) === null, "the level above to close");
  assert.notEqual(await page.locator("#adminConnection").getAttribute("open"), null);
  // A script that opens two at once keeps the one opened last.
  const open = await page.evaluate(async () => {
    document.getElementById("userSettings").open = true;
    document.getElementById("songLinkPanel").open = true;
    // The watcher runs as a microtask after this script's changes.
    for (let i = 0; i < 3; i += 1) await new Promise((resolve) => queueMicrotask(resolve));
    return ["userSettings", "songLinkPanel", "adminConnection"].filter((id) => document.getElementById(id).open);
  });
  assert.deepEqual(open, ["songLinkPanel"]);
});

test("a web view without the newer functions gets them supplied, and dialogs their modal behaviour", async (t) => {
  const { page } = await openPage(t, env, {
    init: () => {
      delete Object.hasOwn;
      delete window.structuredClone;
      delete Crypto.prototype.randomUUID;
      delete Element.prototype.replaceChildren;
      delete HTMLDialogElement.prototype.showModal;
      delete HTMLDialogElement.prototype.close;
    },
  });
  const supplied = await page.evaluate(() => {
    const when = new Date(Date.UTC(2026, 0, 2));
    const list = document.createElement("div");
    list.replaceChildren(document.createElement("b"), "tekst", 7);
    const uuids = Array.from({ length: 50 }, () => crypto.randomUUID());
    return {
      classes: ["native-legacy-webview", "native-rotate-faders"].filter((c) => document.body.classList.contains(c)),
      hasOwn: Object.hasOwn({ a: 1 }, "a") && !Object.hasOwn({}, "toString"),
      cloned: structuredClone({ when, list: [1, "a"] }),
      undef: structuredClone(undefined) === undefined,
      children: list.innerHTML,
      uuids: uuids.every((u) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u)),
    };
  });
  assert.deepEqual(supplied, {
    classes: ["native-legacy-webview", "native-rotate-faders"],
    hasOwn: true,
    cloned: { when: "2026-01-02T00:00:00.000Z", list: [1, "a"] },
    undef: true,
    children: "<b></b>tekst7",
    uuids: true,
  });

  // Dialogs added later get the supplied behaviour; a second closes the first; Escape closes.
  await page.evaluate(() => {
    for (const id of ["d1", "d2"]) {
      const dialog = document.createElement("dialog");
      dialog.id = id;
      dialog.innerHTML = "<p>Vraag</p><button>OK</button>";
      dialog.addEventListener("close", () => { (window.__closed = window.__closed || []).push(id); });
      document.body.appendChild(dialog);
    }
  });
  await until(() => page.evaluate(() => document.getElementById("d2").classList.contains("native-compat-dialog")), "the scan");
  const flow = await page.evaluate(() => {
    const button = document.createElement("button");
    button.id = "opener";
    document.body.appendChild(button);
    button.focus();
    document.getElementById("d1").showModal();
    const first = { open: document.getElementById("d1").open, modal: document.body.classList.contains("native-compat-modal"),
      focus: document.activeElement.textContent, backdrops: document.querySelectorAll(".native-compat-backdrop").length };
    document.getElementById("d2").showModal();
    return { first, closed: window.__closed.slice(), d1: document.getElementById("d1").open, d2: document.getElementById("d2").open,
      backdrops: document.querySelectorAll(".native-compat-backdrop").length };
  });
  assert.deepEqual(flow, { first: { open: true, modal: true, focus: "OK", backdrops: 1 }, closed: ["d1"], d1: false, d2: true, backdrops: 1 });
  await page.keyboard.press("Escape");
  const after = await page.evaluate(() => ({ closed: window.__closed, focus: document.activeElement.id,
    modal: document.body.classList.contains("native-compat-modal"), role: document.getElementById("d2").getAttribute("role") }));
  assert.deepEqual(after, { closed: ["d1", "d2"], focus: "opener", modal: false, role: "dialog" });
});
