"use strict";
// Velko's phone on the real program and the simulated mixer, with the panels the mix screen
// mounts from the desktop page: the recorder's status lights without a recording button, the
// start-mix card reading Velko's own start mixes, and the listen-along card: Velko hears and
// edits Zeft's mix through his own in-ears (Aux 5/6 carries buses 11-12), then returns to his
// own mix, and the phone forgets the recovery proof it kept for the switch.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");
const { realSuite, watchFrames, mixerInt } = require("../harness/real-app");

const env = realSuite();
before(() => env.start());
after(() => env.stop());

const text = (page, selector) => page.locator(selector).textContent();
// The mixer's sources of Aux 5/6, Velko's in-ear transmitter: buses 5-6 are sources 8 and 9.
const aux56 = async () => [await mixerInt("/outputs/aux/05/src"), await mixerInt("/outputs/aux/06/src")];
const openSettings = async (page) => {
  await page.locator("#settings").click();
  await h.until(() => page.locator("#settingsDialog").evaluate((dialog) => dialog.open), "the settings open");
};
const until = (what, check) => h.until(check, what, 30000);

test("Velko's phone: the status lights, his start mixes, and listening along to Zeft and back", async (t) => {
  const device = env.device;
  let seen = null;
  // The band device in the run's namespace has no internet, so the page's member profile read is
  // answered 502 by it, which the browser reports as a failed resource.
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), device.fragment(device.ticket("Velko")),
    { clock: false, watch: (p) => { seen = watchFrames(p, ["iem/start", "iem/stop", "mix/send"]); },
      allow: ["status of 502 (Bad Gateway)"] });
  await until("channel 17 live", () => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled());
  assert.equal(await text(page, "#memberTitle"), "Velko");

  // The lights stand around the connection indicator and are read without a context; the phone
  // has no recording button and no recorder settings.
  await until("the lights read", () => seen.frames("status/lights").some((f) => seen.replies.has(f.id)) &&
    seen.frames("recorder/state").some((f) => seen.replies.has(f.id)));
  for (const path of ["status/lights", "recorder/state"]) {
    const frame = seen.frames(path)[0];
    assert.deepEqual([frame.body, frame.context], [{}, null], path);
    assert.equal(seen.replies.get(frame.id).ok, true, path + " " + JSON.stringify(seen.replies.get(frame.id)));
  }
  assert.equal(await page.locator(".topbar .status-lights > #connection").count(), 1);
  assert.deepEqual(await page.locator(".status-lights .status-lamp:not(.hidden)").evaluateAll((lamps) => lamps.map((l) => l.id)),
    ["internetLamp", "reaperLamp", "usbRecordLamp"]);
  assert.equal(await page.locator("#recordButton").isVisible(), false);
  assert.equal(await page.locator("#recorderPanel").count(), 0);
  // The run's namespace has no internet.
  await until("the internet lamp", async () => (await page.locator("#internetLamp").getAttribute("title")) ===
    "Geen bevestigde internetverbinding. De bandwifi kan lokaal nog werken.");

  // The start-mix card reads Velko's own start mixes.
  await openSettings(page);
  await page.locator("#startmixPanel > summary").click();
  await until("the start-mix state", () => seen.frames("startmix/state").some((f) => seen.replies.has(f.id)));
  const stateFrame = seen.frames("startmix/state")[0];
  assert.equal(stateFrame.body.member, "Velko");
  assert.equal(seen.replies.get(stateFrame.id).ok, true, JSON.stringify(seen.replies.get(stateFrame.id)));
  await until("the start-mix identity", async () => (await text(page, "#smIdentity")).indexOf("Velko") === 0);

  // Listening along to Zeft: the outputs carry Zeft's buses, and the screen shows Zeft's mix.
  assert.deepEqual(await aux56(), [8, 9]);
  await page.locator("#iemPanel > summary").click();
  await page.locator("#iemTarget").selectOption("Zeft");
  await page.locator("#iemStart").click();
  await h.noticeIs(page, "Je hoort en bedient Zeft via je eigen IEM.");
  const start = seen.frames("iem/start")[0];
  assert.deepEqual(Object.keys(start.body).sort(), ["confirm", "target", "ticket"]);
  assert.deepEqual([start.body.target, start.body.confirm], ["Zeft", true]);
  assert.equal(typeof start.context, "string");
  assert.deepEqual(seen.frames("iem/prepare").map((f) => f.body), [{ target: "Zeft" }]);
  assert.deepEqual(await aux56(), [14, 15]);
  assert.equal(await page.locator("#settingsDialog").evaluate((dialog) => dialog.open), false);
  await until("Zeft's mix shown", async () => (await text(page, "#memberTitle")) === "Zeft");
  assert.equal(await text(page, "#freshness"), "Je bedient Zeft · wijzigingen zijn ook daar hoorbaar");
  assert.equal(await page.locator("#iemBanner").isVisible(), true);
  assert.equal(await text(page, "#iemDescription"), "Je hoort Zeft · je bedient Zeft · jouw IEM: Aux 5/6");
  // The phone keeps the switch's proof for this band and member until it is back.
  const stored = () => page.evaluate(() => window.VeltraWeb.storage.get("mix-iem-recovery"));
  const kept = Object.values((await stored()).entries);
  assert.equal(kept.length, 1);
  assert.deepEqual([kept[0].proof.listener, kept[0].proof.target], ["Velko", "Zeft"]);

  // Velko switches channel 17 in Zeft's mix, as a listener may: Zeft's send changes, his own not.
  const zeftOn = await mixerInt("/ch/17/mix/11/on");
  const velkoOn = await mixerInt("/ch/17/mix/05/on");
  const mute = page.locator('#channelGrid [data-ch="17"] button[data-mute]');
  await until("Zeft's channel 17 live", () => mute.isEnabled());
  await mute.click();
  await until("the send answered", () => seen.frames("mix/send").some((f) => seen.replies.has(f.id)));
  const sent = seen.frames("mix/send")[0];
  assert.deepEqual(sent.body, { channel: 17, patch: { on: zeftOn !== 1 }, member: "Zeft" });
  assert.equal(seen.replies.get(sent.id).ok, true, JSON.stringify(seen.replies.get(sent.id)));
  assert.equal(await mixerInt("/ch/17/mix/11/on"), zeftOn === 1 ? 0 : 1);
  assert.equal(await mixerInt("/ch/17/mix/05/on"), velkoOn);

  // Back to his own mix: the outputs carry buses 5-6 again and the proof is forgotten.
  await until("the way back", () => page.locator("#iemReturn").isEnabled());
  await page.locator("#iemReturn").click();
  await h.noticeIs(page, "Je eigen mix is terug.");
  assert.deepEqual(seen.frames("iem/stop").map((f) => f.body), [{ confirm: true }]);
  assert.equal(seen.frames("iem/recover").length, 0);
  assert.deepEqual(await aux56(), [8, 9]);
  await until("Velko's mix shown", async () => (await text(page, "#memberTitle")) === "Velko");
  assert.equal(await page.locator("#iemBanner").isVisible(), false);
  assert.deepEqual((await stored()).entries, {});
  assert.equal(seen.mostOutstanding, 1, "one command at a time");
  await until("controls on again", () => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled());
});
