"use strict";
// The panels the mix screen mounts from the desktop page, on a phone against the fake band
// device: the recorder's status lights (never a recording button), the listen-along card and
// banner with the phone's recovery proof, and the start-mix card's requests, which run for the
// connection's own member on a view read afresh.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");
const fixture = require("../harness/fixtures/webapp.json");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

// Keeps the options the mix screen gives the start-mix card, so a test can make the card's
// requests itself: the start-mix service of this system never offers a load or an undo, so the
// card's own buttons for them stay disabled.
function keepStartmixOptions() {
  let init;
  Object.defineProperty(window, "initStartmix", {
    configurable: true,
    get() { return init; },
    set(made) { init = (options) => { window.__startmix = options; return made(options); }; },
  });
}

async function connectedPage(t, init) {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), env.device.fragment(env.device.mint("Velko")), { init });
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
  await h.until(() => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), "the live strips");
  return page;
}

const requests = (from) => env.device.log.slice(from).filter((entry) => entry.kind === "request" &&
  entry.path !== "recorder/state" && entry.path !== "status/lights");
const stored = (page) => page.evaluate(() => window.VeltraWeb.storage.get("mix-iem-recovery"));
const text = (page, selector) => page.locator(selector).textContent();

test("the recorder's lights stand around the connection indicator, without a recording button or settings", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  await h.runClock(page, 1000);
  assert.equal(await page.locator(".topbar .status-lights > #connection").count(), 1);
  assert.deepEqual(await page.locator(".status-lights .status-lamp:not(.hidden)").evaluateAll((lamps) => lamps.map((l) => l.id)),
    ["internetLamp", "reaperLamp", "usbRecordLamp"]);
  assert.equal(await page.locator("#recordButton").isVisible(), false);
  assert.equal(await page.locator("#recorderPanel").count(), 0);
  // As the fixture's band device says: no internet, the USB recorder without a stick, no Reaper.
  assert.deepEqual(await page.locator(".status-lights .status-lamp:not(.hidden)").evaluateAll((lamps) =>
    lamps.map((l) => [l.lastElementChild.textContent, l.title])), [
    ["OFFLINE", "Geen bevestigde internetverbinding. De bandwifi kan lokaal nog werken."],
    ["REAPER", "Reaper niet bereikbaar"],
    ["USB", "Geen USB-stick in de X32"],
  ]);
  for (const path of ["recorder/state", "status/lights"]) {
    const frames = device.frames(path);
    assert.ok(frames.length > 0, path);
    assert.deepEqual(frames.map((f) => [f.body, f.context]).slice(0, 1), [[{}, null]], path);
  }
  // Once a second each, while the screen reads its view every second too.
  const counts = () => ["recorder/state", "status/lights", "state"].map((path) => device.frames(path).length);
  const start = counts();
  // Second by second, each second's reads answered before the next: a read still on its way
  // when the next second comes is not asked again.
  for (let second = 1; second <= 5; second += 1) {
    await page.clock.runFor(1000);
    await h.until(async () => counts().every((n, i) => n - start[i] >= second) &&
      await page.evaluate(() => window.VeltraWeb.bridge.pending.size === 0), "the reads of second " + second);
    await h.settle(page);
  }
  assert.deepEqual(counts().map((n, i) => n - start[i]), [5, 5, 5]);
});

test("listening along to Zeft and back: the proof is kept on the phone until the outputs are back", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  t.after(() => { device.listening = null; });
  const from = device.log.length;
  await page.locator("#settings").click();
  await page.locator("#iemPanel > summary").click();
  assert.deepEqual(await page.locator("#iemTarget option").evaluateAll((options) => options.map((o) => o.value)),
    ["Tolvane", "Dirvo-Kast", "Vrosk", "Zeft"]);
  await page.locator("#iemTarget").selectOption("Zeft");
  await page.locator("#iemStart").click();
  await h.noticeIs(page, "Je hoort en bedient Zeft via je eigen IEM.");
  const sent = requests(from).filter((entry) => entry.path.indexOf("iem/") === 0);
  assert.deepEqual(sent.map((entry) => [entry.path, Object.keys(entry.body).sort()]),
    [["iem/prepare", ["target"]], ["iem/start", ["confirm", "target", "ticket"]]]);
  assert.equal(sent[0].context, null);
  assert.ok(device.contexts.has(sent[1].context), "the start carries the view's context");
  assert.deepEqual([sent[1].body.target, sent[1].body.confirm], ["Zeft", true]);
  assert.equal(await page.locator("#settingsDialog").evaluate((dialog) => dialog.open), false);
  assert.equal(await text(page, "#memberTitle"), "Zeft");
  assert.equal(await text(page, "#freshness"), "Je bedient Zeft · wijzigingen zijn ook daar hoorbaar");
  assert.equal(await page.locator("#iemBanner").isVisible(), true);
  assert.equal(await text(page, "#iemDescription"), "Je hoort Zeft · je bedient Zeft · jouw IEM: Aux 5/6");
  const kept = Object.values((await stored(page)).entries);
  assert.deepEqual(kept.map((entry) => [entry.proof.listener, entry.proof.target, entry.proof.id, entry.origin]),
    [["Velko", "Zeft", device.listening.id, device.id]]);

  const back = device.log.length;
  await page.locator("#iemReturn").click();
  await h.noticeIs(page, "Je eigen mix is terug.");
  assert.deepEqual(requests(back).filter((entry) => entry.path.indexOf("iem/") === 0).map((entry) => [entry.path, entry.body]),
    [["iem/stop", { confirm: true }]]);
  assert.equal(await text(page, "#memberTitle"), "Velko");
  assert.equal(await page.locator("#iemBanner").isVisible(), false);
  assert.deepEqual((await stored(page)).entries, {});
});

test("a band device that forgot the listen-along: the phone's proof keeps the controls off and returns the outputs", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  t.after(() => { device.listening = null; });
  await page.locator("#settings").click();
  await page.locator("#iemPanel > summary").click();
  await page.locator("#iemTarget").selectOption("Zeft");
  await page.locator("#iemStart").click();
  await h.noticeIs(page, "Je hoort en bedient Zeft via je eigen IEM.");
  const proof = Object.values((await stored(page)).entries)[0].proof;
  // The band device starts over without its journal: it reports no listen-along any more.
  device.listening = null;
  await h.runClock(page, 1000);
  await h.until(async () => (await text(page, "#iemDescription")) ===
    "IEM-herstelpunt bewaard · Zeft. Verbind met dezelfde mixer en keer terug naar je mix.", "the kept proof");
  assert.equal(await page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), false);
  assert.equal(await page.locator("#iemReturn").isEnabled(), true);

  const back = device.log.length;
  await page.locator("#iemReturn").click();
  await h.noticeIs(page, "Je eigen mix is terug.");
  assert.deepEqual(requests(back).filter((entry) => entry.path.indexOf("iem/") === 0).map((entry) => [entry.path, entry.body]),
    [["iem/recover", { proof, confirm: true }]]);
  assert.deepEqual((await stored(page)).entries, {});
  await h.runClock(page, 1000);
  assert.equal(await page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), true);
});

test("start-mix requests: the state for the own member at once, a change only on a fresh view of the same song", async (t) => {
  const device = env.device;
  const page = await connectedPage(t, keepStartmixOptions);
  const api = (path, body) => page.evaluate(([p, b]) => window.__startmix.api(p, b).then((value) => ({ value }),
    (error) => ({ error: error.message })), [path, body]);

  // The card reads the member's own start mixes, without a context.
  let from = device.log.length;
  await page.locator("#settings").click();
  await page.locator("#startmixPanel > summary").click();
  await h.until(async () => (await text(page, "#smIdentity")) === "Velko · model X32", "the start-mix state");
  assert.deepEqual(requests(from).filter((entry) => entry.path.indexOf("startmix/") === 0).map((e) => [e.path, e.body, e.context]),
    [["startmix/state", { member: "Velko" }, null]]);
  assert.equal(await text(page, "#smStatus"), fixture.startmix.release_gate);
  assert.equal(await page.locator('[data-sm="load"][data-slot="A"]').isDisabled(), true);

  // A change reads the view afresh and goes out with that view's context for the own member.
  from = device.log.length;
  assert.deepEqual(await api("startmix/undo", { confirm: true }), { error: fixture.startmix.release_gate });
  const change = requests(from);
  assert.deepEqual(change.slice(0, 2).map((entry) => [entry.path, entry.body]),
    [["state", {}], ["startmix/undo", { confirm: true, member: "Velko" }]]);
  assert.ok(device.contexts.has(change[1].context));
  // Once the change settled the screen reads its view; the song changes only after that read, so
  // the view the next tap takes is still the old song's.
  await h.until(() => requests(from).length >= 3, "the screen's read after the change");
  assert.deepEqual(requests(from).map((entry) => entry.path), ["state", "startmix/undo", "state"]);

  // A song that changed since the tap: nothing is sent.
  const song = device.song;
  t.after(() => { device.song = song; });
  device.song = "Zomerstorm";
  from = device.log.length;
  assert.deepEqual(await api("startmix/undo", { confirm: true }), { error: "Nummer of verbinding veranderd; lees de startmix opnieuw." });
  // The fresh read and, once the change settled, the screen's own read.
  await h.until(() => requests(from).length >= 2, "the screen's read after the refused change");
  assert.deepEqual(requests(from).map((entry) => entry.path), ["state", "state"]);
  device.song = song;
  await h.runClock(page, 1000);

  // A connection that changed while the change waited behind a command.
  let release;
  device.replyGate = new Promise((resolve) => { release = resolve; });
  t.after(() => { release(); device.replyGate = null; });
  await page.locator("#closeSettings").click();
  await page.locator('#channelGrid [data-ch="17"] button[data-step="1"]').click();
  from = device.log.length;
  const waiting = page.evaluate(() => window.__startmix.api("startmix/undo", { confirm: true }).then(() => "", (error) => error.message));
  await h.settle(page);
  await page.evaluate(() => window.VeltraWeb.bridge.invalidate("Lokale verbinding bewust gesloten."));
  release();
  device.replyGate = null;
  assert.equal(await waiting, "Brug of gebruiker veranderd; startmix niet uitgevoerd.");
  assert.deepEqual(requests(from).filter((entry) => entry.path.indexOf("startmix/") === 0), []);

  // Without a fresh view the controls are off, and so are the start-mix changes.
  await h.runClock(page, 2000);
  await h.until(() => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), "live again");
  device.silent.add("state");
  t.after(() => device.silent.delete("state"));
  await h.runClock(page, 6000);
  from = device.log.length;
  assert.deepEqual(await api("startmix/undo", { confirm: true }), { error: "Verbind eerst je eigen persoonlijke mix." });
  assert.deepEqual(requests(from).filter((entry) => entry.path.indexOf("startmix/") === 0), []);
});
