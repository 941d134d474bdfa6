"use strict";
// Editing the mix: a fader drag sends paced edits while it moves and one view read after the
// queue and the pacer are empty; a save sends an unsent edit first; the drum group tools; the
// step and mute buttons.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, until, settle, FakeShell } = require("../harness");
const { liveView, openMix, layOutBank } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const strip = (ch) => '#channelGrid .channel-card[data-ch="' + ch + '"]';
const onGrid = (db) => Number.isInteger(db * 2) && db >= -90 && db <= 10;
const pageNow = (page) => page.evaluate(() => performance.now());

test("dragging Vrosk's channel 17 sends paced level edits during the drag and one read after it", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake, { 17: { level_db: -50, on: true } }));
  const sent = [];
  let now = 0;
  fake.onApi("mix/send", (args) => {
    sent.push({ at: now, body: args.body });
    return fake.fixture.answers["mix/send"];
  });
  const { page } = await openMix(t, env, { fake });
  await layOutBank(page);
  const fader = page.locator(strip(17) + " input.level-range");
  const box = await fader.boundingBox();
  assert.ok(box.height > 150, "the fader stands upright: " + JSON.stringify(box));
  // The knob of −50 dB sits at 20 % of the travel above the bottom.
  const x = box.x + box.width / 2;
  const travel = box.height - 30;
  let y = box.y + box.height - 15 - travel * 0.2;

  // A periodic read under way when the drag starts answers mid-drag with another level.
  const late = fake.hold("app_api", "state");
  await page.clock.runFor(3000);
  const heldRead = await late;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const start = await pageNow(page);
  const positions = [];
  for (let step = 0; step < 50; step += 1) {
    y -= 2;
    await page.mouse.move(x, y);
    await page.clock.runFor(10);
    await settle(page, 3);
    now = (await pageNow(page)) - start;
    positions.push(await fader.inputValue());
    if (step === 25) heldRead.answer(liveView(fake, { 17: { level_db: -80, on: true } }));
  }
  await settle(page);
  const during = sent.length;
  const heldValue = await fader.inputValue();
  assert.ok(during >= 8, "sends while the fader moves, not at release: " + during);
  for (let i = 1; i < sent.length; i += 1) {
    assert.ok(sent[i].at - sent[i - 1].at >= 40 - 10, "at most one send per 40 ms: " + JSON.stringify(sent.map((s) => s.at)));
  }
  for (const s of sent) {
    assert.deepEqual(Object.keys(s.body), ["member", "channel", "patch"]);
    assert.equal(s.body.member, "Vrosk");
    assert.equal(s.body.channel, 17);
    assert.deepEqual(Object.keys(s.body.patch), ["level_db"]);
    assert.ok(onGrid(s.body.patch.level_db), "half dB: " + s.body.patch.level_db);
  }
  assert.ok(sent[sent.length - 1].body.patch.level_db > sent[0].body.patch.level_db, "the level rises with the drag");
  // The late read did not move the fader under the pointer.
  assert.equal(positions[positions.length - 1], heldValue);
  assert.notEqual(heldValue, await page.evaluate(() => String(VeltraMixerPresentation.fader.position(-80))));

  const readsBefore = fake.apiCalls("state").length;
  await page.mouse.up();
  for (let i = 0; i < 5; i += 1) {
    await page.clock.runFor(40);
    await settle(page);
  }
  await until(() => fake.apiCalls("state").length === readsBefore + 1, "the read after the drag");
  await page.clock.runFor(500);
  await settle(page);
  assert.equal(fake.apiCalls("state").length, readsBefore + 1, "exactly one read after the queue and the pacer are empty");
  const names = fake.names().filter((n) => n === "mix/send" || n === "state");
  assert.equal(names[names.length - 1], "state");
  // The value sent last is the fader's level at release.
  const level = await page.evaluate((value) => VeltraMixerPresentation.fader.db(Number(value)), heldValue);
  assert.equal(sent[sent.length - 1].body.patch.level_db, Math.round(level * 2) / 2);
});

test("a periodic read that answers while a key step waits in the pacer leaves the step on the strip", async (t) => {
  const fake = new FakeShell();
  // The mixer holds what the last send wrote, so the read the page makes after a command's
  // answer shows that level, as the app's would.
  let mixerDb = -50;
  fake.onApi("state", () => liveView(fake, { 17: { level_db: mixerDb, on: true } }));
  fake.onApi("mix/send", (args) => {
    mixerDb = args.body.patch.level_db;
    return fake.fixture.answers["mix/send"];
  });
  const { page } = await openMix(t, env, { fake });
  const fader = page.locator(strip(17) + " input.level-range");
  const shown = () => page.locator(strip(17) + " [data-value]").textContent();

  // The read goes out before the step and answers the mixer's level from before it.
  const late = fake.hold("app_api", "state");
  await page.clock.runFor(3000);
  const heldRead = await late;
  await fader.focus();
  await page.keyboard.press("PageUp");
  heldRead.answer(liveView(fake, { 17: { level_db: -50, on: true } }));
  await settle(page, 20);
  assert.equal(await shown(), "-45.0 dB");
  assert.equal(fake.apiCalls("mix/send").length, 0, "the step still waits in the pacer");

  // A second step goes on from the first one's level.
  await page.keyboard.press("PageUp");
  await page.clock.runFor(40);
  await until(() => fake.apiCalls("mix/send").length === 1, "the paced send");
  assert.deepEqual(fake.apiCalls("mix/send")[0].args.body, { member: "Vrosk", channel: 17, patch: { level_db: -40 } });
  assert.equal(await shown(), "-40.0 dB");
});

test("BEWAAR A sends the unsent fader edit first; the drum group keeps its balance", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake, { 17: { level_db: -20, on: true } }));
  fake.onApi("mix/send", () => fake.fixture.answers["mix/send"]);
  fake.onApi("profile/save", (args) => ({ ...fake.fixture.answers["profile/save"], slot: args.body.slot, song: args.body.song }));
  fake.onApi("mix/group", () => fake.fixture.answers["mix/group"]);
  const { page } = await openMix(t, env, { fake });
  await page.locator("#mixExtras summary").click();
  await page.locator(strip(17) + " input.level-range").focus();
  await page.keyboard.press("ArrowUp");
  assert.equal(fake.apiCalls("mix/send").length, 0);
  await page.locator("#saveA").focus();
  await page.keyboard.press("Enter");
  await until(() => fake.apiCalls("profile/save").length === 1, "the save");
  const order = fake.names().filter((n) => n === "mix/send" || n === "profile/save");
  assert.deepEqual(order, ["mix/send", "profile/save"]);
  assert.deepEqual(fake.apiCalls("mix/send")[0].args.body, { member: "Vrosk", channel: 17, patch: { level_db: -19.5 } });
  assert.deepEqual(fake.apiCalls("profile/save")[0].args.body, { member: "Vrosk", slot: "A", song: "Soundcheck" });
  await until(async () => (await page.locator("#notice").textContent()) === "Mix A bewaard voor Soundcheck.", "the save notice");

  await page.locator("#drumsUp").click();
  await until(() => fake.apiCalls("mix/group").length === 1, "the drum step");
  assert.deepEqual(fake.apiCalls("mix/group")[0].args.body, { member: "Vrosk", group: "Drums", delta_db: 1 });
  await until(async () => (await page.locator("#notice").textContent()) === "Drums +1.0 dB. Balans behouden.", "the drum notice");
  fake.onApi("mix/group", () => ({ ...fake.fixture.answers["mix/group"], changed: false, delta_db: 0 }));
  await page.locator("#drumsDown").click();
  await until(async () => (await page.locator("#notice").textContent()) === "Drums niet gewijzigd: stil of fadergrens bereikt.",
    "the unchanged notice");
  assert.deepEqual(fake.apiCalls("mix/group")[1].args.body, { member: "Vrosk", group: "Drums", delta_db: -1 });
});

test("step and mute buttons: the page shows the step, clamps at +10, the app decides; drum mute sends nothing", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => {
    const view = liveView(fake, { 17: { level_db: 10, on: true }, 18: { level_db: -6, on: true }, 25: { level_db: -3, on: true } });
    return view;
  });
  fake.onApi("mix/send", () => fake.fixture.answers["mix/send"]);
  const { page } = await openMix(t, env, { fake });
  // Answers are held so the page's own preview stays visible.
  const first = fake.hold("app_api", "mix/send");
  await page.locator(strip(17) + ' [data-action="up"]').click();
  const held = await first;
  assert.deepEqual(held.args.body, { member: "Vrosk", channel: 17, patch: { delta_db: 1 } });
  assert.equal(await page.locator(strip(17) + " [data-value]").textContent(), "10.0 dB");
  await page.locator(strip(18) + ' [data-action="down"]').click();
  await page.locator(strip(18) + ' [data-action="mute"]').click();
  assert.equal(await page.locator(strip(18) + " [data-value]").textContent(), "-7.0 dB");
  held.release();
  await until(() => fake.apiCalls("mix/send").length === 3, "the queued steps in order");
  assert.deepEqual(fake.apiCalls("mix/send").map((c) => c.args.body.patch), [{ delta_db: 1 }, { delta_db: -1 }, { on: false }]);
  await page.locator('#channelGroups [data-group="instruments"]').click();
  await settle(page);
  const before = fake.calls.length;
  await page.evaluate(() => {
    const button = document.querySelector('#channelGrid [data-ch="drums"] [data-action="down"]');
    button.disabled = false;
  });
  assert.equal(await page.locator(strip("drums") + " .mute-button").count(), 0);
  fake.onApi("mix/group", () => fake.fixture.answers["mix/group"]);
  await page.locator(strip("drums") + ' [data-action="down"]').click();
  await until(() => fake.apiCalls("mix/group").length === 1, "the drum step");
  assert.deepEqual(fake.apiCalls("mix/group")[0].args.body, { member: "Vrosk", group: "Drums", delta_db: -1 });
  assert.ok(fake.calls.length > before);
});

test("a step below -60 dB shows the next position of the mixer's send grid, from −∞ the first one above it", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake, { 17: { level_db: -90, on: true }, 18: { level_db: -75, on: true },
    19: { level_db: -75, on: true } }));
  fake.onApi("mix/send", () => fake.fixture.answers["mix/send"]);
  const { page } = await openMix(t, env, { fake });
  assert.equal(await page.locator(strip(17) + " [data-value]").textContent(), "−∞ dB");
  const first = fake.hold("app_api", "mix/send");
  await page.locator(strip(17) + ' [data-action="up"]').click();
  const held = await first;
  assert.deepEqual(held.args.body, { member: "Vrosk", channel: 17, patch: { delta_db: 1 } });
  assert.equal(await page.locator(strip(17) + " [data-value]").textContent(), "-87.0 dB");
  await page.locator(strip(18) + ' [data-action="up"]').click();
  assert.equal(await page.locator(strip(18) + " [data-value]").textContent(), "-72.0 dB");
  await page.locator(strip(19) + ' [data-action="down"]').click();
  assert.equal(await page.locator(strip(19) + " [data-value]").textContent(), "-78.0 dB");
  held.release();
  await until(() => fake.apiCalls("mix/send").length === 3, "the queued steps in order");
  assert.deepEqual(fake.apiCalls("mix/send").map((c) => c.args.body.patch), [{ delta_db: 1 }, { delta_db: 1 }, { delta_db: -1 }]);
});
