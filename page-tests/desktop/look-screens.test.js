"use strict";
// Screenshots of the mix surface with the fixture's view, in the window's own size (440 x 900)
// and in the landscape performance view (900 x 500), dark and light, written to the build folder
// (beside the page policy program) or a temporary folder the test prints. The layout checks: no
// region runs out of the window sideways, the landscape view fits the window's height, and the
// song title and the next song never overlap.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { suite, openPage, until, screens, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

function outputFolder() {
  const policy = process.env.KORVALA_PAGE_POLICY;
  const folder = policy ? path.join(path.dirname(policy), "page-screens") : fs.mkdtempSync(path.join(os.tmpdir(), "korvala-screens-"));
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

function layout(page) {
  return page.evaluate(() => {
    const rect = (selector) => {
      const el = document.querySelector(selector);
      return el && el.getClientRects().length > 0 ? el.getBoundingClientRect() : null;
    };
    const title = rect(".song-title-wrap");
    const next = rect(".next-song");
    const overlap = !!title && !!next && title.right > next.left && next.right > title.left &&
      title.bottom > next.top && next.bottom > title.top;
    const wide = Array.from(document.querySelectorAll("#app *")).filter((el) => {
      if (el.getClientRects().length === 0 || el.closest("#channelGrid, .hidden, [hidden]")) return false;
      const box = el.getBoundingClientRect();
      return box.right > window.innerWidth + 0.5 && getComputedStyle(el).position !== "fixed";
    }).map((el) => el.id || el.className || el.tagName);
    return {
      sideways: document.documentElement.scrollWidth > window.innerWidth,
      tall: document.documentElement.scrollHeight > window.innerHeight,
      overlap,
      wide,
    };
  });
}

test("the mix surface at 440 x 900 and 900 x 500, dark and light", async (t) => {
  const folder = outputFolder();
  const fake = new FakeShell();
  fake.onApi("state", () => {
    const view = JSON.parse(JSON.stringify(fake.fixture.answers.state));
    view.song = "Ademloos door de nacht";
    view.song_display = { color: "blue", next_title: "Zilveren regen over Tavendro", next_color: "orange" };
    return view;
  });
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  const shots = [];
  for (const theme of ["dark", "light"]) {
    await page.evaluate((choice) => window.VeltraMixerTheme.applyProfile({ choice }), theme);
    for (const [width, height, name] of [[440, 900, "portrait"], [900, 500, "landscape"]]) {
      await page.setViewportSize({ width, height });
      const file = path.join(folder, "mix-" + name + "-" + theme + ".png");
      await page.screenshot({ path: file });
      shots.push(file);
      const found = await layout(page);
      assert.deepEqual({ sideways: found.sideways, overlap: found.overlap, wide: found.wide },
        { sideways: false, overlap: false, wide: [] }, name + " " + theme);
      if (name === "landscape") assert.equal(found.tall, false, "the landscape view fits the window");
    }
    await page.setViewportSize({ width: 440, height: 900 });
    await page.locator("#settingsButton").click();
    await page.evaluate(() => { document.getElementById("appearancePanel").open = true; });
    const file = path.join(folder, "settings-" + theme + ".png");
    await page.screenshot({ path: file });
    shots.push(file);
    assert.equal((await layout(page)).sideways, false, "settings " + theme);
    // A small note inside a card shows, also where the landscape view hides the mix view's notes.
    await page.setViewportSize({ width: 900, height: 500 });
    assert.equal(await page.locator("#appearancePanel .small-note").isVisible(), true);
    assert.equal(await page.locator("#mixView > .small-note").isVisible(), false);
    await page.setViewportSize({ width: 440, height: 900 });
    await page.locator("#closeSettings").click();
  }
  t.diagnostic("screenshots: " + shots.join(" "));
});
