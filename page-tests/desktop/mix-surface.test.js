"use strict";
// The fader bank and its strips: the page's fader law, half-dB keys, the level texts, the bank
// pages, and a surface that stays off without a mixer while the settings stay usable.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell } = require("../harness");
const { liveView, openMix, layOutBank } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const strip = (ch) => '#channelGrid .channel-card[data-ch="' + ch + '"]';

test("the fader law maps dB to travel and back, reading snaps to half dB with ties up", async (t) => {
  const { page } = await openMix(t, env);
  const law = await page.evaluate(() => {
    const f = VeltraMixerPresentation.fader;
    const input = document.querySelector('#channelGrid .channel-card[data-ch="17"] input.level-range');
    input.value = "33";
    const read = f.read(input);
    return {
      positions: [-90, -70, -50, -40, -20, 0, 10, NaN, -200, 40, "x"].map((db) => Math.round(f.position(db) * 100) / 100),
      levels: [50, 0, 20, 100, -5, 120, NaN].map((p) => f.db(p)),
      read,
      snapped: Math.round(Number(input.value) * 1000) / 1000,
      text: input.getAttribute("aria-valuetext"),
      scale: Array.from(new DOMParser().parseFromString(f.scale(), "text/html").querySelectorAll(".fader-scale span"))
        .map((s) => s.textContent),
    };
  });
  assert.deepEqual(law, {
    positions: [0, 10, 20, 33.33, 60, 86.67, 100, 0, 0, 100, 0],
    levels: [-27.5, -90, -50, 10, -90, 10, -90],
    read: -40,
    snapped: 33.333,
    text: "-40.0 dB",
    scale: ["+10", "0", "−20", "−40", "−50", "−∞"],
  });
});

test("a dragged fader is laid out from its well's kept height, and measured again once the well changes size", async (t) => {
  const { page } = await openMix(t, env);
  await layOutBank(page);
  // Counts the reads of a fader well's height, each of which lays the page out after a move.
  await page.evaluate(() => {
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight");
    window.__wellReads = 0;
    Object.defineProperty(Element.prototype, "clientHeight", {
      configurable: true,
      get() {
        if (this.classList.contains("fader-well")) window.__wellReads += 1;
        return height.get.call(this);
      },
    });
  });
  const drag = (values) => page.evaluate((list) => {
    const input = document.querySelector('#channelGrid .channel-card[data-ch="17"] input.level-range');
    window.__wellReads = 0;
    const widths = list.map((value) => {
      input.value = String(value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      return input.style.getPropertyValue("width");
    });
    return { reads: window.__wellReads, widths: Array.from(new Set(widths)) };
  }, values);
  // The well of 235 px with 8 px of padding above and below: 219 px of travel. At most the
  // first move measures (the well's first size report may have dropped the kept height).
  const moved = await drag([30, 31, 32, 33, 34, 35, 36, 37, 38, 39]);
  assert.ok(moved.reads <= 2, "the well is read once at most, not at every move: " + moved.reads);
  assert.deepEqual(moved.widths, ["219px"]);
  await page.evaluate(() => {
    document.querySelector('#channelGrid .channel-card[data-ch="17"] .fader-well').style.height = "300px";
  });
  // The well reports its new size with the next frame the browser draws.
  await until(async () => (await drag([40])).widths[0] === "284px", "the fader laid out at the resized well", 20000);
  assert.deepEqual((await drag([41, 42, 43])).widths, ["284px"]);
});

test("half-dB keys: ArrowDown at −90 raises nothing, PageUp at +8 gives +10 and sends it", async (t) => {
  const fake = new FakeShell();
  let snare = 8;
  fake.onApi("state", () => liveView(fake, { 18: { level_db: snare, on: true } }));
  fake.onApi("mix/send", (args) => {
    snare = args.body.patch.level_db;
    return fake.fixture.answers["mix/send"];
  });
  const { page } = await openMix(t, env, { fake });
  await page.evaluate(() => {
    window.__inputs = [];
    document.addEventListener("input", (event) => window.__inputs.push(event.target.getAttribute("aria-label")));
  });
  const silent = page.locator(strip(17) + " input.level-range");
  await silent.focus();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Home");
  await page.clock.runFor(100);
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.__inputs), []);
  assert.equal(await silent.getAttribute("aria-valuetext"), "−∞ dB");

  const loud = page.locator(strip(18) + " input.level-range");
  const reads = fake.apiCalls("state").length;
  await loud.focus();
  await page.keyboard.press("PageUp");
  assert.deepEqual(await page.evaluate(() => window.__inputs), ["Snare niveau"]);
  assert.equal(await loud.getAttribute("aria-valuenow"), "10");
  assert.equal(await page.locator(strip(18) + " [data-value]").textContent(), "10.0 dB");
  assert.equal(fake.apiCalls("mix/send").length, 0, "paced: nothing before 40 ms");
  await page.clock.runFor(40);
  await until(() => fake.apiCalls("mix/send").length === 1, "the paced send");
  assert.deepEqual(fake.apiCalls("mix/send")[0].args.body, { member: "Vrosk", channel: 18, patch: { level_db: 10 } });
  // The view read after the send shows +10; End and ArrowUp there change nothing more.
  await until(() => fake.apiCalls("state").length === reads + 1, "the read after the send");
  await settle(page);
  await loud.focus();
  await page.keyboard.press("End");
  await page.keyboard.press("ArrowUp");
  assert.deepEqual(await page.evaluate(() => window.__inputs), ["Snare niveau"]);
});

test("without a mixer every mix control is off after render and the settings stay usable", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => {
    const view = JSON.parse(JSON.stringify(fake.fixture.answers.state));
    view.mix.sends["17"].level_db = -90;
    view.mix.sends["18"].level_db = -89.5;
    view.mix.sends["18"].on = true;
    return view;
  });
  const { page } = await openMix(t, env, { fake });
  const surface = await page.evaluate(() => {
    const selectors = [".level-range", ".pan-range", ".step-button", ".mute-button", "[data-master]", "#saveA", "#saveB", "#loadA",
      "#loadB", "#loadActive", "#basicLoad", "#undoButton", "#drumsDown", "#drumsUp", "#masterButton", "#personalMasterRange",
      "#personalMasterUp", "#personalMasterDown"];
    const controls = selectors.flatMap((s) => Array.from(document.querySelectorAll("#app " + s)));
    return {
      count: controls.length,
      enabled: controls.filter((c) => !c.disabled).map((c) => c.id || c.getAttribute("aria-label")),
      strips: document.querySelectorAll("#channelGrid .channel-card").length,
      values: ["17", "18"].map((ch) => document.querySelector('#channelGrid [data-ch="' + ch + '"] [data-value]').firstChild.textContent),
      fader: document.querySelector('#channelGrid [data-ch="17"] .level-range').getAttribute("aria-valuetext"),
      settings: !document.getElementById("settingsButton").disabled,
    };
  });
  assert.ok(surface.count > 80, "the strips' controls are there");
  assert.deepEqual(surface.enabled, []);
  assert.equal(surface.strips, 16);
  assert.deepEqual(surface.values, ["−∞", "-89.5"]);
  assert.equal(surface.fader, "−∞ dB");
  assert.equal(surface.settings, true);
  await page.locator("#settingsButton").click();
  await until(() => page.locator("#settingsPanel").isVisible(), "the settings panel");
  await page.locator("#songLinkPanel summary").click();
  assert.equal(await page.locator("#closeSettings").isEnabled(), true);
});

test("sixteen strips page by five: the second bank reads 6–10 / 16", async (t) => {
  const { page } = await openMix(t, env);
  await layOutBank(page);
  const first = await page.evaluate(() => ({
    label: document.getElementById("bankLabel").textContent,
    prev: document.getElementById("bankPrev").disabled,
    next: document.getElementById("bankNext").disabled,
    hidden: document.getElementById("bankLabel").parentElement.classList.contains("hidden"),
    strips: document.getElementById("channelGrid").style.getPropertyValue("--strips"),
  }));
  assert.deepEqual(first, { label: "1–5 / 16", prev: true, next: false, hidden: false, strips: "5" });
  await page.evaluate(() => {
    const grid = document.getElementById("channelGrid");
    grid.scrollLeft = grid.clientWidth + 8;
  });
  await until(async () => (await page.locator("#bankLabel").textContent()) === "6–10 / 16", "the second bank");
  assert.equal(await page.locator("#bankPrev").isDisabled(), false);

  // A group of three fills the row and hides the bank bar.
  await page.locator('#channelGroups [data-group="vocals"]').click();
  await layOutBank(page, 3);
  const vocals = await page.evaluate(() => ({
    ids: Array.from(document.querySelectorAll("#channelGrid .channel-card")).map((c) => c.getAttribute("data-ch")),
    strips: document.getElementById("channelGrid").style.getPropertyValue("--strips"),
    hidden: document.getElementById("bankLabel").parentElement.classList.contains("hidden"),
    scroll: document.getElementById("channelGrid").scrollLeft,
    pressed: document.querySelector('#channelGroups [data-group="vocals"]').getAttribute("aria-pressed"),
  }));
  assert.deepEqual(vocals, { ids: ["29", "30", "32"], strips: "3", hidden: true, scroll: 0, pressed: "true" });
});

test("strips: the drum group, icons, colours, pan texts, and names from the view kept as text", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => {
    const view = liveView(fake, { 25: { level_db: -12, pan: -40, on: true }, 26: { pan: 0.5 }, 27: { pan: -0.5 } });
    view.scene.channels[8].display_name = "<img src=x onerror=alert(1)> & 'Zeft'";
    view.scene.channels[12].display_name = "";
    view.scene.channels[12].name = "Vocal <b>QV</b>";
    view.members = ["Vrosk", "<i>Zeft</i> & \"co\""];
    return view;
  });
  const { page } = await openMix(t, env, { fake });
  await page.locator('#channelGroups [data-group="instruments"]').click();
  const band = await page.evaluate(() => Array.from(document.querySelectorAll("#channelGrid .channel-card")).map((c) => ({
    ch: c.getAttribute("data-ch"),
    color: c.getAttribute("data-xcolor"),
    index: c.querySelector(".channel-index").textContent,
    name: c.querySelector(".channel-label").textContent,
    pan: c.querySelector("[data-pan]") ? c.querySelector("[data-pan]").textContent : null,
    disabled: c.querySelector(".level-range").disabled,
    hint: c.querySelector(".group-hint") ? c.querySelector(".group-hint").textContent : null,
  })));
  assert.deepEqual(band.map((s) => s.ch), ["25", "26", "27", "28", "31", "drums"]);
  assert.deepEqual(band[0], { ch: "25", color: "green", index: "25", name: "<img src=x onerror=alert(1)> & 'Zeft'", pan: "L 40",
    disabled: false, hint: null });
  assert.deepEqual([band[1].pan, band[2].pan], ["R 1", "Midden"]);
  // Every drum send at −90: the group strip is off.
  assert.deepEqual(band[5], { ch: "drums", color: "white", index: "GROEP", name: "Drums", pan: null, disabled: true, hint: "Balans behouden" });
  assert.equal(await page.locator("#channelGrid img").count(), 0);
  await page.locator('#channelGroups [data-group="vocals"]').click();
  assert.equal(await page.locator(strip(29) + " .channel-label").textContent(), "Vocal <b>QV</b>");
  assert.equal(await page.locator("#channelGrid b").count(), 0);
  const masters = await page.evaluate(() => Array.from(document.querySelectorAll("#masterFaders .master-card")).map((c) => ({
    name: c.querySelector("strong").textContent,
    input: c.querySelector("input").getAttribute("data-master"),
    label: c.querySelector("input").getAttribute("aria-label"),
  })));
  assert.deepEqual(masters, [
    { name: "Vrosk", input: "Vrosk", label: "Vrosk monitor master" },
    { name: '<i>Zeft</i> & "co"', input: '<i>Zeft</i> & "co"', label: '<i>Zeft</i> & "co" monitor master' },
  ]);
  assert.equal(await page.locator("#masterFaders i").count(), 0);
  const icons = await page.evaluate(() => {
    const P = VeltraMixerPresentation;
    const path = (ch) => P.icon(ch);
    return {
      overhead: path({ channel: 23, kind: "mic" }) === path({ channel: 24, kind: "strings" }),
      mic: path({ channel: 29, kind: "mic" }) === path({ channel: 30, kind: "mic" }) && path({ channel: 29, kind: "mic" }) !== path({ channel: 31 }),
      colors: [0, 1, 7, 8, 9, 15, 16, -1, 2.5, "3"].map((n) => P.xcolor(n)),
    };
  });
  assert.deepEqual(icons, { overhead: true, mic: true,
    colors: ["off", "red", "white", "off", "red", "white", "off", "off", "off", "off"] });
});
