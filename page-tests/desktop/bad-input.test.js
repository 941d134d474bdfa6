"use strict";
// Texts from the app, the mixer and the network enter the page as text, never as markup; the
// shell refuses command names outside the desktop commands before any handler.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const MARKUP = {
  song: '<img id="evil1" src="x">Song',
  storage: '<b id="evil2">Opslag</b> & "vol" \'nu\'',
  notice: '<img id="evil3" src="x" onerror="window.__pwned=1">',
  channel: '<img id="evil4" src="x" onerror="window.__pwned=1">Kick & <Snare>',
  live: '<script id="evil5">window.__pwned=1</script>',
  peer: '<a id="evil6" href="javascript:alert(1)">band</a>',
};

test("texts with markup from the view stay text", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => {
    const view = JSON.parse(JSON.stringify(fake.fixture.answers.state));
    view.song = MARKUP.song;
    view.storage_warning = MARKUP.storage;
    view.ruvo_notice = { id: "n1", member: view.device_owner, text: MARKUP.notice };
    view.live_error = MARKUP.live;
    view.scene.channels[0].name = MARKUP.channel;
    view.scene.channels[0].display_name = MARKUP.channel;
    view.member = MARKUP.channel;
    view.ruvodezoru = { enabled: true, can_start: true, error: MARKUP.peer, last_song: null };
    return view;
  });
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  assert.equal(await page.locator("#songTitle").textContent(), MARKUP.song);
  assert.equal(await page.locator("#basicSong").textContent(), MARKUP.song);
  assert.equal(await page.locator("#storageWarning").textContent(), MARKUP.storage);
  assert.equal(await page.locator("#notice").textContent(), MARKUP.notice);
  assert.equal(await page.locator("#connectionError").textContent(), MARKUP.live);
  assert.equal(await page.locator("#memberTitle").textContent(), MARKUP.channel);
  assert.equal(await page.locator("#ruvodezoruStatus").textContent(), MARKUP.peer);
  assert.equal(await page.locator("[id^=evil]").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("a start-up failure with markup shows as text in pairError", async (t) => {
  const fake = new FakeShell();
  fake.onApi("pair", () => { throw MARKUP.notice; });
  const { page } = await openPage(t, env, { fake });
  await until(() => fake.apiCalls("pair").length === 1, "pairing");
  await until(async () => (await page.locator("#pairError").textContent()) === MARKUP.notice, "the error text");
  assert.equal(await page.locator("[id^=evil]").count(), 0);
  assert.deepEqual(await screens(page), ["pairScreen"]);
});

test("a command outside the desktop commands is refused and reaches no handler", async (t) => {
  const fake = new FakeShell();
  let reached = 0;
  for (const name of ["plugin:window|set_title", "app_version", "App_api", "qa_run"]) fake.on(name, () => { reached += 1; return null; });
  const { page } = await openPage(t, env, { fake });
  const answers = await page.evaluate(async () => {
    const out = [];
    for (const name of ["plugin:window|set_title", "app_version", "App_api", "qa_run"]) {
      try {
        await window.__VELTRA_SHELL__.core.invoke(name, { title: "x" });
        out.push("resolved");
      } catch (error) {
        out.push(String(error));
      }
    }
    return out;
  });
  assert.deepEqual(answers, Array(4).fill(fake.fixture.texts.unknown_command));
  assert.equal(reached, 0);
  assert.deepEqual(fake.calls.filter((c) => !fake.commands.includes(c.command)), []);
});
