"use strict";
// A view that arrives while a fader is held: the pill and the banner follow it at once, the
// strips and the master faders stay exactly as the hand left them, and the read after the
// release brings the whole view.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, until, settle, FakeShell } = require("../harness");
const { liveView, openMix, layOutBank } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const strip = (ch) => '#channelGrid .channel-card[data-ch="' + ch + '"]';

test("a view answered mid-drag repaints the pill and leaves every strip and master fader untouched", async (t) => {
  const fake = new FakeShell();
  let view = liveView(fake, { 17: { level_db: -50, on: true }, 18: { level_db: -30, on: true } });
  fake.onApi("state", () => view);
  fake.onApi("mix/send", () => fake.fixture.answers["mix/send"]);
  const { page } = await openMix(t, env, { fake });
  await layOutBank(page);
  const pill = page.locator("#connectionPill span");
  assert.equal(await pill.textContent(), "X32 LIVE");
  const other = page.locator(strip(18) + " [data-value]");
  assert.equal(await other.textContent(), "-30.0 dB");

  const fader = page.locator(strip(17) + " input.level-range");
  const box = await fader.boundingBox();
  const x = box.x + box.width / 2;
  let y = box.y + box.height - 15 - (box.height - 30) * 0.2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let step = 0; step < 10; step += 1) {
    y -= 3;
    await page.mouse.move(x, y);
    await page.clock.runFor(10);
    await settle(page, 3);
  }
  // The last edit is sent and answered; the finger still holds the fader.
  await page.clock.runFor(100);
  await settle(page);
  await until(() => fake.apiCalls("mix/send").length > 0, "the drag's sends");
  const heldValue = await fader.inputValue();
  const heldText = await page.locator(strip(17) + " [data-value]").textContent();
  const sends = fake.apiCalls("mix/send").length;
  // The finger rests on the fader: the next periodic read goes out and is answered later.
  const late = fake.hold("app_api", "state");
  await page.clock.runFor(3000);
  const heldRead = await late;

  await page.evaluate(() => {
    window.__surfaceChanges = [];
    const record = window.__recordSurface = (list) => {
      for (const r of list) window.__surfaceChanges.push(r.type + " " + (r.target.className || r.target.nodeName) + " " + (r.attributeName || ""));
    };
    const watcher = new MutationObserver(record);
    for (const id of ["channelGrid", "masterFaders", "personalMasterRange"]) {
      watcher.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
    }
    window.__surfaceWatcher = watcher;
  });
  // The mixer went away meanwhile, and two sends changed in the app.
  heldRead.answer(liveView(fake, { 17: { level_db: -80, on: true }, 18: { level_db: -20, on: false } }, { connected: false }));
  await until(async () => (await pill.textContent()) === "NIET VERBONDEN", "the pill of the late view");
  assert.equal(await page.locator("#offlineBanner").isHidden(), false, "the banner shows the lost mixer");
  await settle(page);
  const changes = await page.evaluate(() => {
    window.__recordSurface(window.__surfaceWatcher.takeRecords());
    window.__surfaceWatcher.disconnect();
    return window.__surfaceChanges;
  });
  assert.deepEqual(changes, [], "nothing of the mix surface changed under the hand");
  assert.equal(await fader.inputValue(), heldValue);
  assert.equal(await page.locator(strip(17) + " [data-value]").textContent(), heldText);
  assert.equal(await fader.isEnabled(), true, "the held fader stays usable");
  assert.equal(await other.textContent(), "-30.0 dB");
  assert.equal(fake.apiCalls("mix/send").length, sends, "no send without a move");

  // After the release the read repaints the whole surface from the app's view.
  view = liveView(fake, { 17: { level_db: -41, on: true }, 18: { level_db: -20, on: false } });
  const reads = fake.apiCalls("state").length;
  await page.mouse.up();
  for (let i = 0; i < 5; i += 1) {
    await page.clock.runFor(40);
    await settle(page);
  }
  await until(() => fake.apiCalls("state").length === reads + 1, "the read after the drag");
  await until(async () => (await other.textContent()) === "-20.0 dB", "the confirmed view");
  assert.equal(await page.locator(strip(18)).getAttribute("class"), "channel-card is-muted");
  assert.equal(await pill.textContent(), "X32 LIVE");
  assert.equal(await page.locator(strip(17) + " [data-value]").textContent(), "-41.0 dB");
});
