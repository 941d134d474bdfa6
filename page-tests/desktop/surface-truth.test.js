"use strict";
// The surface shows what is true: a fader that keeps the focus after a drag does not stop the
// periodic reads from painting; an app that fails or stops answering takes the pill off live,
// shows the banner and switches the mix controls off until a read succeeds; the pair screen's
// error line goes once pairing succeeds; a queued action holds the member choice.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, settle, screens, FakeShell } = require("../harness");
const { liveView, openMix, layOutBank, pressAndDrag } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const strip = (ch) => '#channelGrid .channel-card[data-ch="' + ch + '"]';
const POISONED = "De bediening moet opnieuw worden gestart";
const UNREACHABLE = "OFFLINE · Korvala antwoordt niet. Bediening is uitgeschakeld tot de app weer antwoordt.";

// Pill text, online class, banner shown, banner text, and whether the mix controls are off.
async function surface(page) {
  return page.evaluate(() => {
    const pill = document.getElementById("connectionPill");
    const banner = document.getElementById("offlineBanner");
    const controls = ['#channelGrid .channel-card[data-ch="17"] input.level-range',
      '#channelGrid .channel-card[data-ch="17"] .step-button', '#channelGrid .channel-card[data-ch="17"] .mute-button',
      "#masterButton", "#personalMasterRange", "#saveA", "#drumsUp", "#masterFaders input"];
    return {
      pill: pill.querySelector("span").textContent,
      online: pill.classList.contains("online"),
      banner: !banner.classList.contains("hidden"),
      text: banner.querySelector("span").textContent,
      off: controls.map((selector) => document.querySelector(selector)).every((el) => !!el && el.disabled),
      on: ['#channelGrid .channel-card[data-ch="17"] input.level-range', "#masterButton", "#saveA"]
        .map((selector) => document.querySelector(selector)).every((el) => !!el && !el.disabled),
    };
  });
}

async function tick(page, fake) {
  const reads = fake.apiCalls("state").length;
  await page.clock.runFor(3000);
  await until(() => fake.apiCalls("state").length === reads + 1, "the periodic read");
  await settle(page, 10);
}

test("after a mouse drag and release the next periodic read paints a changed view", async (t) => {
  const fake = new FakeShell();
  let view = liveView(fake, { 17: { level_db: -50, on: true }, 18: { level_db: -30, on: true } }, { song: "Eerste nummer" });
  fake.onApi("state", () => view);
  fake.onApi("mix/send", () => fake.fixture.answers["mix/send"]);
  const { page } = await openMix(t, env, { fake });
  await layOutBank(page);
  await pressAndDrag(page, page.locator(strip(17) + " input.level-range"), 0.2, 6, 4, 20);
  await page.mouse.up();
  for (let i = 0; i < 5; i += 1) {
    await page.clock.runFor(40);
    await settle(page);
  }
  await until(() => fake.apiCalls("mix/send").length > 0, "the drag's sends");
  // The range keeps the focus after the drag, as a mouse leaves it.
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.className), "level-range");

  // Another member or Beheer changes the mix and the song meanwhile.
  view = liveView(fake, { 17: { level_db: -41, on: true }, 18: { level_db: -20, on: false } }, { song: "Tweede nummer" });
  await tick(page, fake);
  assert.equal(await page.locator("#songTitle").textContent(), "Tweede nummer");
  assert.equal(await page.locator(strip(18) + " [data-value]").textContent(), "-20.0 dB");
  assert.equal(await page.locator(strip(18)).getAttribute("class"), "channel-card is-muted");
  assert.equal(await page.locator(strip(17) + " [data-value]").textContent(), "-41.0 dB");
});

test("a text field being typed in still holds the surface; a focused select does not", async (t) => {
  const fake = new FakeShell();
  let view = liveView(fake, {}, { song: "Eerste nummer" });
  fake.onApi("state", () => view);
  const { page } = await openMix(t, env, { fake });
  await page.locator("#settingsButton").click();
  await page.locator("#adminConnection > summary").click();
  await page.locator("#adminConnection .connect-controls details summary").click();
  await page.locator("#x32Ip").focus();
  assert.equal(await page.evaluate(() => document.activeElement.id), "x32Ip");
  view = liveView(fake, {}, { song: "Tweede nummer", connected: false });
  await tick(page, fake);
  assert.equal(await page.locator("#songTitle").textContent(), "Eerste nummer", "typing keeps the surface");
  assert.equal(await page.locator("#connectionPill span").textContent(), "NIET VERBONDEN", "the pill still follows");
  await page.locator("#userSettings > summary").click();
  await page.locator("#switchUserSelect").focus();
  assert.equal(await page.evaluate(() => document.activeElement.id), "switchUserSelect");
  await tick(page, fake);
  assert.equal(await page.locator("#songTitle").textContent(), "Tweede nummer");
});

test("reads that fail show the banner, take the pill off live and switch the mix off until one succeeds", async (t) => {
  const fake = new FakeShell();
  let failing = false;
  fake.onApi("state", () => {
    if (failing) throw POISONED;
    return liveView(fake);
  });
  const { page } = await openMix(t, env, { fake });
  assert.deepEqual(await surface(page), { pill: "X32 LIVE", online: true, banner: false, text: await page.locator("#offlineBanner span").textContent(), off: false, on: true });
  failing = true;
  await tick(page, fake);
  assert.deepEqual(await surface(page), { pill: "NIET VERBONDEN", online: false, banner: true, text: UNREACHABLE, off: true, on: false });
  assert.equal(await page.locator("#notice").textContent(), POISONED);
  assert.equal(await page.locator("#notice").getAttribute("class"), "notice error");
  // A render of another cause (a channel group) keeps the controls off.
  await page.locator('#channelGroups [data-group="vocals"]').click();
  await page.locator('#channelGroups [data-group="all"]').click();
  assert.equal((await surface(page)).off, true);
  // The settings stay usable.
  assert.equal(await page.locator("#settingsButton").isEnabled(), true);
  await tick(page, fake);
  assert.equal((await surface(page)).banner, true);

  failing = false;
  await tick(page, fake);
  const back = await surface(page);
  assert.deepEqual([back.pill, back.online, back.banner, back.on], ["X32 LIVE", true, false, true]);
});

test("a read left unanswered for two poll periods counts as an app that does not answer", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake));
  const { page } = await openMix(t, env, { fake });
  const late = fake.hold("app_api", "state");
  await page.clock.runFor(3000);
  const held = await late;
  await page.clock.runFor(3000);
  await settle(page, 10);
  assert.equal((await surface(page)).pill, "X32 LIVE", "one period is no stall");
  await page.clock.runFor(3000);
  await until(async () => (await surface(page)).banner, "the banner of a stalled app");
  assert.deepEqual(await surface(page), { pill: "NIET VERBONDEN", online: false, banner: true, text: UNREACHABLE, off: true, on: false });
  const reads = fake.apiCalls("state").length;
  await page.clock.runFor(6000);
  await settle(page, 10);
  assert.equal(fake.apiCalls("state").length, reads, "no second read while the first is out");
  held.answer(liveView(fake));
  await until(async () => (await surface(page)).on, "the controls of the answered read");
  assert.deepEqual(await surface(page), { pill: "X32 LIVE", online: true, banner: false, text: UNREACHABLE, off: false, on: true });
});

test("a disconnected app that fails its reads shows the unreachable text, not the mixer's", async (t) => {
  const fake = new FakeShell();
  let failing = false;
  fake.onApi("state", () => {
    if (failing) throw "Geen antwoord van de app";
    return fake.fixture.answers.state;
  });
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  assert.equal(await page.locator("#offlineBanner span").textContent(),
    "OFFLINE · Geen mixer verbonden. Faders staan onderaan; bediening is uitgeschakeld.");
  failing = true;
  await tick(page, fake);
  assert.equal(await page.locator("#offlineBanner span").textContent(), UNREACHABLE);
  failing = false;
  await tick(page, fake);
  assert.equal(await page.locator("#offlineBanner span").textContent(),
    "OFFLINE · Geen mixer verbonden. Faders staan onderaan; bediening is uitgeschakeld.");
});

test("the pair screen's error line is cleared when pairing succeeds and stays clear after a log-out", async (t) => {
  const fake = new FakeShell();
  const refusal = "Bandtoegang kon niet worden bevestigd.";
  fake.on("onboarding_suite", () => { throw refusal; });
  const pairing = fake.hold("app_api", "pair");
  const { page } = await openPage(t, env, { fake });
  const held = await pairing;
  await until(async () => (await page.locator("#pairError").textContent()) === refusal, "the adopt failure");
  await held.release();
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  assert.equal(await page.locator("#pairError").textContent(), "");
  await page.locator("#startupCancel").click();
  // The session ends: the page logs out and shows the pair screen with no old error. Band
  // access now answers, so a fresh try after the log-out has no failure of its own to show.
  fake.on("onboarding_suite", () => ({}));
  fake.onApi("state", () => { throw "Sessie verlopen. Koppel de app opnieuw."; });
  fake.onApi("bootstrap", () => ({ device_role: null, device_owner: null, beheer_device: false }));
  await page.clock.runFor(3000);
  await until(async () => (await screens(page)).includes("pairScreen"), "the pair screen");
  assert.equal(await page.locator("#pairError").textContent(), "");
});

test("a queued action keeps the member choice disabled until the view after it", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake, { 17: { level_db: -20, on: true } },
    { can_manage: true, role: "admin", members: ["Vrosk", "Zeft"] }));
  fake.onApi("mix/send", () => fake.fixture.answers["mix/send"]);
  const { page } = await openMix(t, env, { fake });
  const select = page.locator("#memberSelect");
  assert.equal(await select.isVisible(), true);
  assert.equal(await select.isEnabled(), true);
  const action = fake.hold("app_api", "mix/send");
  await page.locator(strip(17) + ' .step-button[data-action="up"]').click();
  const held = await action;
  assert.equal(await select.isDisabled(), true, "held while the step is under way");
  const reads = fake.apiCalls("state").length;
  await held.release();
  await until(() => fake.apiCalls("state").length === reads + 1, "the read after the action");
  await until(() => select.isEnabled(), "the member choice again");
});
