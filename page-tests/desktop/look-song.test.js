"use strict";
// The song bar: song colours by the member's palette, the member's information beside the title
// with the drop-pedal lamp, the colour and information choices in the appearance card, and
// damaged stored choices.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, settle, screens, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

// Opens the app with the fixture's view changed by `change(view)`; `show(change)` swaps the view
// and lets the page's 3 s poll read and draw it.
async function openWith(t, change, options = {}) {
  const fake = new FakeShell();
  let current = change;
  let reads = 0;
  fake.onApi("state", () => {
    reads += 1;
    const view = JSON.parse(JSON.stringify(fake.fixture.answers.state));
    current(view);
    return view;
  });
  const opened = await openPage(t, env, { fake, ...options });
  const { page } = opened;
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.evaluate(() => {
    window.__edits = [];
    window.addEventListener("veltra-preference-edit", (event) => window.__edits.push(event.detail));
  });
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  opened.show = async (next) => {
    current = next;
    const before = reads;
    await page.clock.runFor(3000);
    await until(() => reads > before, "the next state read");
    await settle(page, 10);
  };
  return opened;
}

function songBar(page) {
  return page.evaluate(() => {
    const title = document.getElementById("songTitle");
    const inline = title.querySelector(".song-inline-info");
    const lamp = title.querySelector(".song-drop-state");
    return {
      text: title.textContent,
      color: title.getAttribute("data-song-color"),
      hasInfo: title.classList.contains("has-song-info"),
      inlineTitle: inline ? inline.title : null,
      inlineColor: inline ? inline.getAttribute("data-song-color") : null,
      lamp: lamp ? {
        className: lamp.className,
        role: lamp.getAttribute("role"),
        label: lamp.getAttribute("aria-label"),
        parts: Array.from(lamp.children).map((c) => [c.className, c.textContent]),
      } : null,
      missing: title.querySelector(".song-drop-missing") ? title.querySelector(".song-drop-missing").textContent : null,
      plain: title.querySelector(".song-drop-value") ? title.querySelector(".song-drop-value").textContent : null,
      next: document.getElementById("nextSongTitle").textContent,
      nextColor: document.getElementById("nextSongTitle").getAttribute("data-song-color"),
      basicColor: document.getElementById("basicSong").getAttribute("data-song-color"),
    };
  });
}

const zeft = (display) => (view) => {
  view.device_owner = "Zeft";
  view.member = "Zeft";
  view.song = "Nachtlicht";
  view.song_display = display;
};
const dropOf = (pedal, label = "Capo 2") => ({ guitar_color: "green", guitar_players: { Zeft: { drop: { label, pedal } } } });

test("Zeft's drop setting: a missing pedal, a lamp, plain text, and the song colours", async (t) => {
  const cases = [
    { name: "no pedal", display: dropOf(""),
      want: { text: "Nachtlicht · Capo 2 · Drop-instelling nog niet ingevuld", hasInfo: true, lamp: null,
        missing: " · Drop-instelling nog niet ingevuld", plain: null, inlineTitle: "Capo 2" } },
    { name: "no label and no pedal", display: dropOf("", ""),
      want: { text: "Nachtlicht · Drop-instelling nog niet ingevuld", hasInfo: true, lamp: null,
        missing: "Drop-instelling nog niet ingevuld", plain: null, inlineTitle: "" } },
    { name: "minus three half tones", display: dropOf("−3 halve tonen"),
      want: { text: "Nachtlicht · Capo 2Drop-3AAN", hasInfo: true, missing: null, plain: null,
        inlineTitle: "Capo 2 · Drop-pedaal: −3 halve tonen",
        lamp: { className: "song-drop-state is-on", role: "img", label: "Drop-pedaal: −3 halve tonen · nummerinstelling",
          parts: [["song-drop-label", "Drop"], ["song-drop-lamp", "-3"], ["song-drop-cue", "AAN"]] } } },
    { name: "uit", display: dropOf(" UIT "),
      want: { text: "Nachtlicht · Capo 2Drop0UIT", hasInfo: true, missing: null, plain: null,
        inlineTitle: "Capo 2 · Drop-pedaal: UIT",
        lamp: { className: "song-drop-state is-off", role: "img", label: "Drop-pedaal: UIT · nummerinstelling",
          parts: [["song-drop-label", "Drop"], ["song-drop-lamp", "0"], ["song-drop-cue", "UIT"]] } } },
    { name: "minus thirteen half tones", display: dropOf("-13 halve tonen"),
      want: { text: "Nachtlicht · Capo 2 · Drop-pedaal: -13 halve tonen", hasInfo: true, lamp: null, missing: null,
        plain: " · Drop-pedaal: -13 halve tonen", inlineTitle: "Capo 2 · Drop-pedaal: -13 halve tonen" } },
  ];
  const { page, show } = await openWith(t, zeft(cases[0].display));
  for (const c of cases) {
    await show(zeft(c.display));
    await until(async () => (await songBar(page)).text === c.want.text, c.name + ": " + c.want.text);
    const bar = await songBar(page);
    assert.deepEqual({ text: bar.text, hasInfo: bar.hasInfo, lamp: bar.lamp, missing: bar.missing, plain: bar.plain,
      inlineTitle: bar.inlineTitle }, c.want, c.name);
    // A guitar member reads the guitar palette: the next song's colour falls back to white.
    assert.deepEqual([bar.color, bar.inlineColor, bar.basicColor, bar.next, bar.nextColor],
      ["green", "green", "green", "—", "white"], c.name);
  }
  // An unknown colour removes the attribute.
  await show(zeft({ guitar_color: "teal", next_guitar_color: "blue", next_title: "Daarna" }));
  await until(async () => (await songBar(page)).next === "Daarna", "the next title");
  const bar = await songBar(page);
  assert.deepEqual([bar.text, bar.hasInfo, bar.color, bar.basicColor, bar.nextColor],
    ["Nachtlicht · Drop-instelling nog niet ingevuld", true, null, null, "blue"]);
});

test("Vrosk reads the bass palette and, by default, no information", async (t) => {
  const { page } = await openWith(t, (view) => {
    view.song = "Nachtlicht";
    view.song_display = { color: "pink", next_color: "teal", guitar_color: "blue", next_title: "Daarna",
      bass_setup: "Drop D", guitar_setup: "Vrosk · Capo 2" };
  });
  const bar = await songBar(page);
  assert.deepEqual([bar.text, bar.hasInfo, bar.color, bar.next, bar.nextColor], ["Nachtlicht", false, "pink", "Daarna", null]);
});

test("guitar setup text: the owner's part and its single drop-pedal part", async (t) => {
  const cases = [
    { setup: "Velko · Akoestisch · Drop-pedaal: aan", text: "Nachtlicht · AkoestischDropAANAAN", lamp: "song-drop-state is-on" },
    { setup: "Velko · Akoestisch · Drop-pedaal: aan · Drop-pedaal: uit", text: "Nachtlicht · Akoestisch", lamp: null },
    { setup: "Zeft · Akoestisch", text: "Nachtlicht", lamp: null },
    { setup: "Intro-opname · geen live gitaarpartij", text: "Nachtlicht · Intro-opname · geen live gitaarpartij", lamp: null },
  ];
  const velko = (setup) => (view) => {
    view.device_owner = "Velko";
    view.song = "Nachtlicht";
    view.song_display = { guitar_setup: setup };
  };
  const { page, show } = await openWith(t, velko(cases[0].setup));
  for (const c of cases) {
    await show(velko(c.setup));
    await until(async () => (await songBar(page)).text === c.text, c.text);
    const bar = await songBar(page);
    assert.equal(bar.lamp ? bar.lamp.className : null, c.lamp, c.setup);
  }
});

test("the appearance card: Velko's locked palette, Vrosk's choices stored and announced", async (t) => {
  await t.test("Velko", async (t2) => {
    const { page } = await openWith(t2, (view) => { view.device_owner = "Velko"; });
    const select = await page.evaluate(() => {
      const el = document.getElementById("songColorView");
      return [el.value, el.disabled, el.selectedOptions[0].textContent, document.getElementById("songColorViewHint").textContent,
        document.getElementById("songColorViewHint").hidden];
    });
    assert.deepEqual(select, ["guitar", true, "Gitaar",
      "Gitaarweergave voor Velko. De baskleuren blijven apart bewaard.", false]);
    await page.evaluate(() => window.VeltraSongColors.setInstrument("bass"));
    assert.equal(await page.evaluate(() => localStorage.getItem("veltra.songColorInstrument.v1")), null);
    assert.deepEqual(await page.evaluate(() => window.__edits), []);
  });
  await t.test("Vrosk", async (t2) => {
    const { page } = await openWith(t2, (view) => {
      view.song = "Nachtlicht";
      view.song_display = { color: "pink", guitar_color: "blue", bass_setup: "Drop D",
        guitar_players: { Vrosk: { switch: { label: "Capo 2", pedal: "" } } } };
    });
    await page.locator("#settingsButton").click();
    await page.locator("#appearancePanel > summary").click();
    assert.equal(await page.locator("#songInfoViewGuitarModeLabel").isVisible(), false);
    await page.locator("#songInfoView").selectOption("bass");
    assert.equal((await songBar(page)).text, "Nachtlicht · Drop D");
    await page.locator("#songInfoView").selectOption("guitar");
    assert.equal(await page.locator("#songInfoViewGuitarModeLabel").isVisible(), true);
    assert.equal((await songBar(page)).text, "Nachtlicht · Capo 2");
    await page.locator("#songColorView").selectOption("guitar");
    const bar = await songBar(page);
    assert.deepEqual([bar.color, bar.inlineColor], ["blue", "blue"]);
    await page.locator("#songInfoViewGuitarMode").selectOption("drop");
    assert.equal((await songBar(page)).missing, "Drop-instelling nog niet ingevuld");
    assert.deepEqual(await page.evaluate(() => window.__edits), [
      { app: "mix", field: "songInfo", value: "bass", owner: "Vrosk" },
      { app: "mix", field: "songInfo", value: "guitar", owner: "Vrosk" },
      { field: "colorMode", value: "guitar", owner: "Vrosk" },
      { app: "mix", field: "guitarMode", value: "drop", owner: "Vrosk" },
    ]);
    assert.deepEqual(await page.evaluate(() => [
      localStorage.getItem("korvala.songInfo.v1"), localStorage.getItem("korvala.guitarMode.v1"),
      localStorage.getItem("veltra.songColorInstrument.v1"), JSON.stringify(window.VeltraSongInfo.profile())]), [
      '{"Vrosk":"guitar"}', '{"Vrosk":"drop"}', '{"Vrosk":"guitar"}', '{"songInfo":"guitar","guitarMode":"drop"}']);
  });
});

test("damaged stored choices fall back to the defaults; titles with markup stay text", async (t) => {
  const damaged = [
    { "korvala.songInfo.v1": "{", "korvala.guitarMode.v1": "[]", "veltra.songColorInstrument.v1": "null" },
    { "korvala.songInfo.v1": JSON.stringify(Array(50000).fill("guitar")), "veltra.songColorInstrument.v1": '{"Zeft":"bass"}' },
    { "korvala.songInfo.v1": '{"Zeft":7,"_unassigned":"guitar"}', "korvala.guitarMode.v1": '{"Zeft":{"x":1}}',
      "veltra.songColorInstrument.v1": '"guitar"' },
  ];
  for (const [index, storage] of damaged.entries()) {
    await t.test("storage " + index, async (t2) => {
      const { page } = await openWith(t2, zeft({ ...dropOf(""), color: "red" }), { storage });
      const bar = await songBar(page);
      assert.equal(bar.missing, " · Drop-instelling nog niet ingevuld");
      assert.equal(bar.color, "green");
      assert.deepEqual(await page.evaluate(() => [window.VeltraSongInfo.mode(), window.VeltraSongInfo.guitarMode(),
        window.VeltraSongColors.instrument()]), ["guitar", "drop", "guitar"]);
    });
  }
  await t.test("markup, then a song that is not a text", async (t2) => {
    const markup = '<img id="evilSong" src="x">Lied';
    const { page, show } = await openWith(t2, (view) => {
      view.device_owner = "Zeft";
      view.song = markup;
      view.song_display = { next_title: markup, guitar_players: { Zeft: { drop: { label: "<b id=\"evilLabel\">x</b>",
        pedal: "<i id=\"evilPedal\">p</i>" } } } };
    });
    const bar = await songBar(page);
    assert.equal(bar.text, markup + ' · <b id="evilLabel">x</b> · Drop-pedaal: <i id="evilPedal">p</i>');
    assert.equal(bar.next, markup);
    assert.equal(await page.locator("[id^=evil]").count(), 0);
    await show((view) => { view.song = 17; view.song_display = "kapot"; });
    await until(async () => (await songBar(page)).next === "—", "the empty next title");
    assert.deepEqual(Object.values(await songBar(page)).slice(0, 3), ["", null, false]);
  });
});
