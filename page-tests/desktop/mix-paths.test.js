"use strict";
// The mix paths of the surface against the connected Controller's answers (the fixture's, held
// to the app by the contract test): the personal master, the FX strips, undo, the band-wide
// listening mode, loading and comparing a profile, the checked recovery and the song link's
// pause, each with its texts and with the app's refusal as a failed write.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, until, settle, FakeShell } = require("../harness");
const { liveView, openMix } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const clone = (value) => JSON.parse(JSON.stringify(value));
const strip = (ch) => '#channelGrid .channel-card[data-ch="' + ch + '"]';

// A fake whose `path` answers the fixture's answer, or fails with the app's refusal once
// `control.refuse` is set.
function pathFake(path, extra = {}, answer) {
  const fake = new FakeShell();
  const control = { fake, refuse: false };
  fake.onApi("state", () => liveView(fake, {}, typeof extra === "function" ? extra(fake) : extra));
  fake.onApi(path, () => {
    if (control.refuse) throw fake.fixture.api_refusals[path].text;
    return clone(answer !== undefined ? answer : fake.fixture.answers[path]);
  });
  return control;
}

async function noticeOf(page) {
  await until(() => page.locator("#notice").isVisible(), "the notice");
  return page.evaluate(() => [document.getElementById("notice").textContent,
    document.getElementById("notice").classList.contains("error")]);
}
async function accept(page, question) {
  const dialog = page.locator(".confirm-backdrop section.action-confirm");
  await dialog.waitFor();
  assert.ok((await dialog.textContent()).includes(question), await dialog.textContent());
  await page.locator(".action-confirm .confirm-accept").click();
}
// Runs one action: the click, optional confirmation, the call; answers the notice shown and
// the body sent, then lets the notice time out.
async function run(page, fake, path, click, question) {
  const calls = fake.apiCalls(path).length;
  await page.evaluate(() => document.getElementById("notice").classList.add("hidden"));
  await click();
  if (question) await accept(page, question);
  await until(() => fake.apiCalls(path).length === calls + 1, "the call of " + path);
  await settle(page, 10);
  const body = fake.apiCalls(path)[calls].args.body;
  const shown = await page.locator("#notice").isVisible() ? await noticeOf(page) : null;
  return { body, shown };
}

test("the connected view is the Controller's: a mixer's identity and the live mode", async (t) => {
  const fake = new FakeShell();
  const view = liveView(fake);
  const connected = fake.fixture.answers["state/connected"];
  fake.onApi("state", () => liveView(fake));
  assert.equal(view.connected, true);
  assert.deepEqual(view.live_info, connected.live_info);
  assert.equal(view.mode, connected.mode);
  assert.ok(view.live_info && typeof view.live_info === "object", "a connected Controller names its mixer");
  const { page } = await openMix(t, env, { fake });
  assert.equal(await page.locator("#connectionPill span").textContent(), "X32 LIVE");
  assert.equal(await page.locator("#connectionLabel").textContent(), connected.live_info.label || connected.live_info.model_name);
});

test("mix/master: the personal master steps and its refusal", async (t) => {
  const control = pathFake("mix/master");
  const { page } = await openMix(t, env, { fake: control.fake });
  await page.locator("#masterButton").click();
  const up = await run(page, control.fake, "mix/master", () => page.locator("#personalMasterUp").click());
  assert.deepEqual(up.body, { target_member: "Vrosk", delta_db: 1 });
  assert.equal(up.shown, null, "no notice on success");
  control.refuse = true;
  const down = await run(page, control.fake, "mix/master", () => page.locator("#personalMasterDown").click());
  assert.deepEqual(down.body, { target_member: "Vrosk", delta_db: -1 });
  assert.deepEqual(down.shown, [control.fake.fixture.api_refusals["mix/master"].text, true]);
});

test("mix/fx: the FX strips' step and mute, and a refused FX write", async (t) => {
  const control = pathFake("mix/fx");
  const { page } = await openMix(t, env, { fake: control.fake });
  const fx = control.fake.fixture.answers["state/connected"].fx;
  assert.equal(fx.available, true, "the connected Controller offers FX");
  await page.locator('#channelGroups [data-group="fx"]').click();
  await until(() => page.locator(strip("fx1")).count(), "the FX strips");
  const step = await run(page, control.fake, "mix/fx", () => page.locator(strip("fx1") + ' .step-button[data-action="up"]').click());
  assert.deepEqual(step.body, { fx: 1, patch: { delta_db: 1 } });
  assert.equal(step.shown, null);
  const mute = await run(page, control.fake, "mix/fx", () => page.locator(strip("fx1") + " .mute-button").click());
  assert.deepEqual(mute.body, { fx: 1, patch: { on: !fx.sends.fx1.on } });
  control.refuse = true;
  const refused = await run(page, control.fake, "mix/fx", () => page.locator(strip("fx2") + ' .step-button[data-action="down"]').click());
  assert.deepEqual(refused.body, { fx: 2, patch: { delta_db: -1 } });
  assert.deepEqual(refused.shown, [control.fake.fixture.api_refusals["mix/fx"].text, true]);
});

test("mix/undo: TERUG reports the restored action, or the app's refusal", async (t) => {
  const control = pathFake("mix/undo", { undo_available: true });
  const { page } = await openMix(t, env, { fake: control.fake });
  await page.locator("#mixExtras > summary").click();
  const done = await run(page, control.fake, "mix/undo", () => page.locator("#undoButton").click());
  assert.deepEqual(done.body, { member: "Vrosk" });
  assert.deepEqual(done.shown, ["Vorige mixactie teruggezet.", false]);
  control.refuse = true;
  const refused = await run(page, control.fake, "mix/undo", () => page.locator("#undoButton").click());
  assert.deepEqual(refused.shown, [control.fake.fixture.api_refusals["mix/undo"].text, true]);
});

test("mix/duck: Beheer switches the band-wide listening mode after a confirmation; a refusal shows", async (t) => {
  const beheer = { role: "admin", can_manage: true, beheer_device: true, global_listen_available: true };
  const control = pathFake("mix/duck", beheer);
  const { page } = await openMix(t, env, { fake: control.fake });
  await page.locator("#mixExtras > summary").click();
  const fake = control.fake;
  assert.equal(await page.locator("#listenButton").textContent(), "GROEPSLUISTERSTAND: UIT");
  const on = await run(page, fake, "mix/duck", () => page.locator("#listenButton").click(),
    "Vergrendel eerst alle vijf apps en zet daarna de andere kanalen tijdelijk zachter?");
  assert.deepEqual(on.body, { active: true, duck_db: -26 });
  assert.equal(fake.fixture.answers["mix/duck"].active, true);
  assert.deepEqual(on.shown, ["Luisterstand actief: overige bronnen staan op ongeveer 5% van hun niveau. Eigen microfoons worden waar mogelijk iets versterkt.", false]);

  // Switching off answers `active` false.
  fake.onApi("state", () => liveView(fake, {}, { ...beheer, duck_active: true }));
  fake.onApi("mix/duck", () => ({ ...clone(fake.fixture.answers["mix/duck"]), active: false }));
  await page.clock.runFor(3000);
  await until(async () => (await page.locator("#listenButton").textContent()) === "GROEPSLUISTERSTAND: AAN", "the active mode");
  const off = await run(page, fake, "mix/duck", () => page.locator("#listenButton").click(),
    "Herstel alle vijf mixen en geef daarna de apps weer vrij?");
  assert.deepEqual(off.body, { active: false, duck_db: -26 });
  assert.deepEqual(off.shown, ["Oorspronkelijke mixen hersteld.", false]);

  fake.onApi("state", () => liveView(fake, {}, beheer));
  fake.onApi("mix/duck", () => { throw fake.fixture.api_refusals["mix/duck"].text; });
  await page.clock.runFor(3000);
  await until(async () => (await page.locator("#listenButton").textContent()) === "GROEPSLUISTERSTAND: UIT", "the mode off");
  const refused = await run(page, fake, "mix/duck", () => page.locator("#listenButton").click(),
    "Vergrendel eerst alle vijf apps");
  assert.deepEqual(refused.shown, [fake.fixture.api_refusals["mix/duck"].text, true]);
});

test("profile/load: A is loaded with the song after a confirmation; the verified answer's text; a refusal", async (t) => {
  const control = pathFake("profile/load", (fake) => ({ profile_slots: { A: clone(fake.fixture.answers["state/connected"].mix) }, active_slot: null }));
  const { page } = await openMix(t, env, { fake: control.fake });
  const fake = control.fake;
  const song = fake.fixture.answers["state/connected"].song;
  assert.equal(fake.fixture.answers["profile/load"].verified, true, "a connected Controller reads the load back");
  const done = await run(page, fake, "profile/load", () => page.locator("#loadA").click(), "Laad A-mix voor Vrosk? De huidige mix wordt vervangen.");
  assert.deepEqual(done.body, { member: "Vrosk", slot: "A", song });
  assert.deepEqual(done.shown, ["Profiel geladen en teruggelezen van de X32.", false]);
  control.refuse = true;
  const refused = await run(page, fake, "profile/load", () => page.locator("#loadA").click(), "Laad A-mix voor Vrosk?");
  assert.deepEqual(refused.shown, [fake.fixture.api_refusals["profile/load"].text, true]);
});

test("profile/compare: the differences with A as one line, an equal mix, and a refusal", async (t) => {
  const control = pathFake("profile/compare");
  const { page } = await openMix(t, env, { fake: control.fake });
  await page.locator("#mixExtras > summary").click();
  const fake = control.fake;
  const answer = fake.fixture.answers["profile/compare"];
  const [entry] = answer.differences;
  const compare = () => page.locator("#compareButton").click();
  const first = await run(page, fake, "profile/compare", compare);
  assert.deepEqual(first.body, { member: "Vrosk", slot: "A" });
  assert.ok(entry.level_db > 0, "the fixture's send lies above A");
  assert.deepEqual(first.shown, ["Verschil met A: " + entry.name + ": +" + entry.level_db + " dB", false]);
  // Pan, switch and master differences, signed.
  fake.onApi("profile/compare", () => ({ ...clone(answer), master_db: 1.5,
    differences: [{ ...clone(entry), level_db: 2.5, pan: -10, on: false, saved_on: true }] }));
  const signed = await run(page, fake, "profile/compare", compare);
  assert.deepEqual(signed.shown, ["Verschil met A: " + entry.name + ": +2.5 dB, pan -10, uit · Uitgang: +1.5 dB", false]);
  fake.onApi("profile/compare", () => ({ ...clone(answer), master_db: 0.04, differences: [] }));
  const equal = await run(page, fake, "profile/compare", compare);
  assert.deepEqual(equal.shown, ["Huidige mix is gelijk aan A.", false]);
  fake.onApi("profile/compare", () => { throw fake.fixture.api_refusals["profile/compare"].text; });
  const refused = await run(page, fake, "profile/compare", compare);
  assert.deepEqual(refused.shown, [fake.fixture.api_refusals["profile/compare"].text, true]);
});

test("live/recover: the checked recovery asks, sends the address, and reports the outcome or the refusal", async (t) => {
  const beheer = { role: "admin", can_manage: true, beheer_device: true, checked_recovery_available: true };
  const control = pathFake("live/recover", beheer, undefined);
  const { page } = await openMix(t, env, { fake: control.fake });
  const fake = control.fake;
  await page.locator("#settingsButton").click();
  await page.locator("#adminConnection > summary").click();
  await page.locator("#adminConnection .connect-controls details summary").click();
  await page.locator("#x32Ip").fill("192.168.50.2");
  await page.locator("#confirmScene").check();
  // The title as the served page holds it and as the page shows it for this device's own recovery point.
  const served = await (await fetch(env.server.origin + "/index.html")).text();
  assert.match(served, /<summary id="checkedRecoveryTitle">Luisterstand herstellen bij ontbrekende app<\/summary>/);
  assert.equal(await page.locator("#checkedRecoveryTitle").textContent(), "Luisterstand herstellen bij ontbrekende app");
  await page.locator("#recoveryPanel > summary").click();
  const question = "Herstel de oorspronkelijke vijf monitormixes terwijl een app ontbreekt?";
  const done = await run(page, fake, "live/recover", () => page.locator("#recoverButton").click(), question);
  assert.deepEqual(done.body, { host: "192.168.50.2", confirm: true });
  assert.deepEqual(done.shown, ["Oorspronkelijke mixes gecontroleerd en hersteld. Offline apps komen vrij zodra ze beheer opnieuw bereiken.", false]);
  control.refuse = true;
  const refused = await run(page, fake, "live/recover", () => page.locator("#recoverButton").click(), question);
  assert.deepEqual(refused.shown, [fake.fixture.api_refusals["live/recover"].text, true]);

  // A recovery point that came from another app of the band.
  beheer.recovery = { imported: true };
  await page.clock.runFor(3000);
  await until(async () => (await page.locator("#checkedRecoveryTitle").textContent()) ===
    "Luisterstand herstellen na verlies van beheer", "the imported recovery's title");
  assert.match(await page.locator("#checkedRecoveryIntro").textContent(), /^Herstelpunt ontvangen uit een app\. /);
});

test("ruvodezoru/stop: the app's view offers the start; a running link pauses, or shows the refusal", async (t) => {
  const link = { ruvodezoru: { enabled: true, can_start: true, error: null, last_song: "Zondag" } };
  const control = pathFake("ruvodezoru/stop", {}, {});
  const fake = control.fake;
  let view = {};
  fake.onApi("state", () => liveView(fake, {}, view));
  const { page } = await openMix(t, env, { fake });
  await page.locator("#settingsButton").click();
  await page.locator("#songLinkPanel > summary").click();
  // The app's own view: the link is off and can be started.
  assert.equal(await page.locator("#ruvodezoruStatus").textContent(), "Nummerkoppeling uit.");
  assert.deepEqual([await page.locator("#startRuvodezoru").isDisabled(), await page.locator("#stopRuvodezoru").isDisabled()], [false, true]);

  view = link;
  await page.clock.runFor(3000);
  await until(async () => (await page.locator("#ruvodezoruStatus").textContent()) === "Tavendro verbonden · Zondag.", "the running link");
  const paused = await run(page, fake, "ruvodezoru/stop", () => page.locator("#stopRuvodezoru").click());
  assert.deepEqual(paused.body, {});
  assert.deepEqual(paused.shown, ["Verbinding met Tavendro gepauzeerd.", false]);
  control.refuse = true;
  await until(() => page.locator("#stopRuvodezoru").isEnabled(), "the stop button again");
  const refused = await run(page, fake, "ruvodezoru/stop", () => page.locator("#stopRuvodezoru").click());
  assert.deepEqual(refused.shown, [fake.fixture.api_refusals["ruvodezoru/stop"].text, true]);
});
