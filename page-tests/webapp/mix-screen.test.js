"use strict";
// The mix screen against the fake band device: a read every second, controls only on a fresh
// view, a paced fader drag and commands that lapse when the song changed under them.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

async function connectedPage(t, init) {
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), env.device.fragment(env.device.mint("Velko")), { init });
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
  await h.until(() => page.locator('#channelGrid [data-ch="17"]').count(), "the strips");
  return page;
}

// One page-clock second, then until the device has seen `expected` "state" reads in all.
async function secondWithRead(page, expected) {
  await page.clock.runFor(1000);
  await h.until(() => env.device.frames("state").length >= expected, expected + " state reads");
  await h.settle(page);
}

const plus17 = (page) => page.locator('#channelGrid [data-ch="17"] button[data-step="1"]');

test("the screen reads the view every second and controls only a view under 5 s old", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  let reads = device.frames("state").length;
  for (let i = 0; i < 5; i += 1) {
    reads += 1;
    await secondWithRead(page, reads);
  }
  // Exactly one read per second: no other reads slipped in.
  assert.equal(device.frames("state").length, reads);
  assert.equal(await plus17(page).isEnabled(), true);
  assert.equal(await page.locator("#freshness").textContent(), "Je persoonlijke mix · de app controleert de gewijzigde standen");

  device.refuse.set("state", "Korvala tijdelijk bezet");
  try {
    const enabledEachSecond = [];
    for (let i = 0; i < 5; i += 1) {
      reads += 1;
      await secondWithRead(page, reads);
      enabledEachSecond.push(await page.evaluate(() => Array.from(document.querySelectorAll("[data-control]")).some((el) => !el.disabled)));
    }
    assert.deepEqual(enabledEachSecond, [true, true, true, true, false]);
    // The last view stays on screen with the read error.
    assert.equal(await page.locator("#memberTitle").textContent(), "Velko");
    assert.equal(await page.locator('#channelGrid [data-ch="17"] [data-value]').textContent(), "-20.0 dB");
    assert.equal(await page.locator("#notice").textContent(), "Korvala tijdelijk bezet");
    assert.equal(await page.locator("#freshness").textContent(), "Deze verbinding kan je mix alleen uitlezen.");
  } finally {
    device.refuse.delete("state");
  }
  reads += 1;
  await secondWithRead(page, reads);
  assert.equal(await plus17(page).isEnabled(), true);
  assert.equal(await page.locator("#notice").textContent(), "");
});

test("a two-second drag of channel 17 sends at most one paced mix/send at a time and ends on the final value", async (t) => {
  const device = env.device;
  const page = await connectedPage(t, h.sendTimesInit);
  device.replyDelayMs = 15;
  device.mostOutstanding = 0;
  t.after(() => { device.replyDelayMs = 0; });
  const before = device.frames("mix/send").length;
  const readsBefore = device.frames("state").length;
  const shown = await h.dragChannel17(page);
  // While the fader is held, each answer brings the view: only the reads of every second go out
  // (two in the drag's two seconds), none after each send.
  assert.ok(device.frames("state").length - readsBefore <= 3, (device.frames("state").length - readsBefore) + " reads in the drag");
  await h.until(() => device.outstanding === 0 && device.frames("mix/send").length > before, "the last reply");
  await page.clock.runFor(1000);
  await h.settle(page);
  const frames = device.frames("mix/send").slice(before);
  assert.ok(frames.length >= 10 && frames.length <= 51, frames.length + " mix/send frames");
  assert.equal(device.mostOutstanding, 1);
  for (const frame of frames) {
    assert.deepEqual(Object.keys(frame.body).sort(), ["channel", "member", "patch"]);
    assert.equal(frame.body.member, "Velko");
    assert.equal(frame.body.channel, 17);
    assert.equal(frame.body.patch.level_db * 2, Math.round(frame.body.patch.level_db * 2), "half-dB steps");
  }
  const times = await page.evaluate(() => window.__sendTimes);
  const gaps = times.slice(1).map((at, i) => at - times[i]);
  assert.ok(gaps.every((gap) => gap >= 40), "gaps " + JSON.stringify(gaps));
  const last = frames[frames.length - 1].body.patch.level_db;
  assert.equal(shown, last.toFixed(1) + " dB");
  assert.equal(device.mix.sends["17"].level_db, last);
  assert.equal(await page.locator('#channelGrid [data-ch="17"] [data-value]').textContent(), last.toFixed(1) + " dB");
});

// Keeps every value channel 17's strip shows from the moment the fader is let go.
function releaseTraceInit() {
  window.__afterRelease = null;
  window.addEventListener("pointerup", () => { window.__afterRelease = []; }, true);
  const watch = new MutationObserver(() => {
    const value = document.querySelector('#channelGrid [data-ch="17"] [data-value]');
    const seen = window.__afterRelease;
    if (value && seen && seen[seen.length - 1] !== value.textContent) seen.push(value.textContent);
  });
  document.addEventListener("DOMContentLoaded", () => watch.observe(document.body, { subtree: true, childList: true, characterData: true }));
}

test("an earlier send answered after the fader is let go does not pull it back to an older value", async (t) => {
  const device = env.device;
  const page = await connectedPage(t, releaseTraceInit);
  // The drag's first send is answered only after the release, when the last value still waits
  // behind it: as a phone's slow answers do.
  let release = () => {};
  device.replyGate = new Promise((resolve) => { release = resolve; });
  t.after(() => { release(); device.replyGate = null; });
  const before = device.frames("mix/send").length;
  const shown = await h.dragChannel17(page);
  assert.equal(device.frames("mix/send").length, before + 1, "one send outstanding during the drag");
  const first = device.frames("mix/send")[before].body.patch.level_db;
  assert.notEqual(first.toFixed(1) + " dB", shown);
  device.replyGate = null;
  release();
  const lastSent = () => device.frames("mix/send").slice(-1)[0].body.patch.level_db.toFixed(1) + " dB";
  await h.until(async () => {
    if (device.outstanding === 0 && device.frames("mix/send").length > before + 1 && lastSent() === shown) return true;
    await page.clock.runFor(40);
    return false;
  }, "the released value sent and answered");
  await h.settle(page);
  assert.equal(device.mix.sends["17"].level_db.toFixed(1) + " dB", shown);
  // The strip showed the released value throughout, never the first send's.
  const afterRelease = await page.evaluate(() => window.__afterRelease);
  assert.ok(afterRelease.every((value) => value === shown), JSON.stringify(afterRelease) + " after letting go at " + shown);
  assert.equal(await page.locator('#channelGrid [data-ch="17"] [data-value]').textContent(), shown);
});

test("a held fader whose send waits for its answer keeps one edit waiting and sends the newest value as the answer arrives", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  let release = () => {};
  device.replyGate = new Promise((resolve) => { release = resolve; });
  t.after(() => { release(); device.replyGate = null; });
  const before = device.frames("mix/send").length;
  const fader = page.locator('#channelGrid [data-ch="17"] input.level-range');
  const box = await fader.boundingBox();
  const x = box.x + box.width / 2;
  let y = box.y + box.height * 0.4;
  await page.mouse.move(x, y);
  await page.mouse.down();
  // The pacer flushes a value every 40 ms while the first send is unanswered; the last move's
  // value is still within its 40 ms when the answer comes.
  for (let step = 0; step < 10; step += 1) {
    y -= 2;
    await page.mouse.move(x, y);
    await page.clock.runFor(40);
    await h.settle(page, 2);
  }
  await page.mouse.move(x, y - 3);
  await h.settle(page);
  assert.equal(device.frames("mix/send").length, before + 1, "one send outstanding while the fader moves");
  const shown = await page.locator('#channelGrid [data-ch="17"] [data-value]').textContent();
  device.replyGate = null;
  release();
  // The page clock stands still: the answer alone sends the newest value.
  await h.until(() => device.outstanding === 0 && device.frames("mix/send").length === before + 2, "the newest value sent on the answer");
  await h.settle(page);
  const sent = device.frames("mix/send").slice(before).map((frame) => frame.body.patch.level_db.toFixed(1) + " dB");
  assert.equal(sent.length, 2, JSON.stringify(sent));
  assert.equal(sent[1], shown);
  await page.mouse.up();
  await page.clock.runFor(100);
  await h.settle(page);
  assert.equal(device.frames("mix/send").length, before + 2, "nothing left to send on letting go");
  assert.equal(device.mix.sends["17"].level_db.toFixed(1) + " dB", shown);
});

// The level channel 17's strip shows, as a number.
const shown17 = async (page) => Number((await page.locator('#channelGrid [data-ch="17"] [data-value]').textContent()).replace(" dB", ""));

test("a finger's drag ends on its last move, and a read while the finger holds the fader does not move it", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  const cdp = await page.context().newCDPSession(page);
  const fader = page.locator('#channelGrid [data-ch="17"] input.level-range');
  const box = await fader.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height * 0.4;
  const touch = (type, dy) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: dy === null ? [] : [{ x, y: y - dy }] });
  const sends = device.frames("mix/send").length;
  await touch("touchStart", 0);
  for (const dy of [4, 8, 10, 12]) await touch("touchMove", dy);
  // The mixer's level changes elsewhere; the second's read brings it while the finger holds on.
  device.mix.sends["17"].level_db = -40;
  const reads = device.frames("state").length;
  await h.runClock(page, 1000, 100);
  await h.until(() => device.outstanding === 0 && device.frames("state").length > reads, "a read while the fader is held");
  await h.settle(page);
  const held = await shown17(page);
  assert.ok(held > -20, "the fader followed the finger up: " + held);
  assert.equal(await fader.evaluate((input) => input.getAttribute("aria-valuenow")), String(held));
  // The last moves come with no frame before the finger lifts.
  for (const dy of [14, 16]) await touch("touchMove", dy);
  await touch("touchEnd", null);
  await h.until(() => device.outstanding === 0 && device.frames("mix/send").length > sends, "the released value sent");
  await h.settle(page);
  const last = device.frames("mix/send").slice(-1)[0].body.patch.level_db;
  const released = await shown17(page);
  assert.ok(released > held, released + " after the last moves, " + held + " before them");
  assert.equal(last, released);
  assert.equal(device.mix.sends["17"].level_db, released);
  // The fill stands where the fader's handle does: its level is drawn up to that height of the slot.
  const fill = await page.evaluate(() => {
    const strip = document.querySelector('#channelGrid [data-ch="17"]');
    const drawn = window.getComputedStyle(strip.querySelector(".fader-fill")).backgroundSize.split(",")[0].trim().split(" ");
    return { level: parseFloat(drawn[1]), unit: drawn[1].slice(-1), position: Number(strip.querySelector("input.level-range").value) };
  });
  assert.equal(fill.unit, "%", JSON.stringify(fill));
  assert.ok(Math.abs(fill.level - fill.position) < 0.5, JSON.stringify(fill));
});

// Each strip's name as it shows once the page drew its next frames (names are fitted there):
// its font size, whether it wraps, and whether all of it lies inside its name box.
async function namesShown(page) {
  await h.runClock(page, 100, 50);
  return page.evaluate(() => Array.from(document.querySelectorAll("#channelGrid .channel-card"), (strip) => {
    const box = strip.querySelector(".channel-name");
    const label = box.querySelector(".channel-label");
    const outer = box.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(label);
    const inside = Array.from(range.getClientRects()).every((line) => line.left >= outer.left - 0.25 &&
      line.right <= outer.right + 0.25 && line.top >= outer.top - 0.25 && line.bottom <= outer.bottom + 0.25);
    const style = getComputedStyle(label);
    return { ch: strip.getAttribute("data-ch"), name: label.textContent, size: parseFloat(style.fontSize),
      wrap: style.whiteSpace !== "nowrap", base: parseFloat(getComputedStyle(box).fontSize),
      fits: inside && label.scrollWidth <= Math.ceil(outer.width) - 2 + 0.25 };
  }));
}

test("names keep their fit when an answer repaints the strips and when their group is shown again", async (t) => {
  const device = env.device;
  const { page } = await h.openWebApp(t, env, await h.phone(t, env, h.NARROW), device.fragment(device.mint("Velko")));
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
  await page.locator('#channelGroups [data-group="Band"]').click();
  await h.until(() => page.locator('#channelGrid [data-ch="25"]').count(), "the band strips");
  await h.settle(page);
  const fitted = await namesShown(page);
  assert.deepEqual(fitted.map((n) => n.name), ["Vocal Zeft", "Zeft FX", "Git velko fx", "Git velko CM", "Bass QV", "Drums"]);
  assert.deepEqual(fitted.filter((n) => !n.fits), []);
  // The strips are narrow enough that the longer names had to shrink.
  assert.ok(fitted.some((n) => n.size < n.base), JSON.stringify(fitted));

  // The answer to a step brings a view whose strips differ: they are repainted, names included.
  const sends = device.frames("mix/send").length;
  await page.locator('#channelGrid [data-ch="25"] button[data-step="1"]').click();
  await h.until(() => device.outstanding === 0 && device.frames("mix/send").length > sends, "the step answered");
  await h.settle(page);
  assert.equal(device.mix.sends["25"].level_db, -19);
  assert.equal(await page.locator('#channelGrid [data-ch="25"] [data-value]').textContent(), "-19.0 dB");
  assert.deepEqual(await namesShown(page), fitted);

  // Another group replaces the strips; the band's come back as new strips with the same fit.
  await page.locator('#channelGroups [data-group="Zang"]').click();
  await h.until(() => page.locator('#channelGrid [data-ch="29"]').count(), "the vocal strips");
  await h.settle(page);
  assert.deepEqual((await namesShown(page)).filter((n) => !n.fits), []);
  await page.locator('#channelGroups [data-group="Band"]').click();
  await h.until(() => page.locator('#channelGrid [data-ch="25"]').count(), "the band strips again");
  await h.settle(page);
  assert.deepEqual(await namesShown(page), fitted);
});

test("a step the app refuses as busy is asked again a moment later; refused five times it shows the refusal and changes nothing", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  t.after(() => device.refuse.delete("mix/send"));
  const start = device.mix.sends["17"].level_db;
  const sends = () => device.frames("mix/send").length;
  const before = sends();

  device.refuse.set("mix/send", "Korvala tijdelijk bezet");
  await plus17(page).click();
  await h.until(() => sends() === before + 1, "the refused step");
  await h.settle(page);
  device.refuse.delete("mix/send");
  await page.clock.runFor(249);
  await h.settle(page);
  assert.equal(sends(), before + 1, "not asked again before its pause");
  await page.clock.runFor(1);
  await h.until(() => sends() === before + 2 && device.outstanding === 0, "the step asked again");
  await h.settle(page);
  assert.equal(device.mix.sends["17"].level_db, start + 1);
  assert.equal(await page.locator("#notice").textContent(), "");
  assert.equal(await page.locator('#channelGrid [data-ch="17"] [data-value]').textContent(), (start + 1).toFixed(1) + " dB");

  // Asked again after 250, 500, 1000 and 1000 ms, each pause counted from the refusal before.
  device.refuse.set("mix/send", "Korvala tijdelijk bezet");
  await plus17(page).click();
  const pauses = [250, 500, 1000, 1000];
  for (let asked = 1; asked <= 5; asked += 1) {
    await h.until(() => sends() === before + 2 + asked, "refused step " + asked);
    await h.settle(page);
    if (asked > pauses.length) break;
    assert.equal(await page.locator("#notice").textContent(), "", "no refusal shown before the last");
    await page.clock.runFor(pauses[asked - 1] - 1);
    await h.settle(page);
    assert.equal(sends(), before + 2 + asked, "not asked again before its pause");
    await page.clock.runFor(1);
  }
  await h.noticeIs(page, "Korvala tijdelijk bezet");
  await page.clock.runFor(3000);
  await h.settle(page);
  assert.equal(sends(), before + 7, "asked five times in all");
  assert.equal(device.mix.sends["17"].level_db, start + 1);
});

// The app judges a command's view when the command's turn comes; asked again after busy
// refusals, the step outlives the view it was made on unless the page reads the mix afresh.
test("a step asked again once its view is 2.5 s old goes with a view read afresh after the refusals", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  t.after(() => device.refuse.delete("mix/send"));
  const start = device.mix.sends["17"].level_db;
  const sends = () => device.frames("mix/send");
  const before = sends().length;
  const issuedBefore = new Set(device.contexts);
  const readsBefore = device.frames("state").length;

  device.refuse.set("mix/send", "Korvala tijdelijk bezet");
  await plus17(page).click();
  const pauses = [250, 500, 1000, 1000];
  for (let asked = 1; asked <= pauses.length; asked += 1) {
    await h.until(() => sends().length === before + asked, "refused step " + asked);
    await h.settle(page);
    if (asked === pauses.length) device.refuse.delete("mix/send");
    await page.clock.runFor(pauses[asked - 1]);
  }
  await h.until(() => sends().length === before + 5 && device.outstanding === 0, "the step asked a fifth time");
  await h.settle(page);
  const asks = sends().slice(before);
  assert.ok(issuedBefore.has(asks[0].context), "the first ask goes with the view the step was made on");
  assert.ok(!issuedBefore.has(asks[4].context), "the last ask goes with a view read after the refusals");
  assert.ok(device.frames("state").length > readsBefore, "the mix read afresh");
  assert.equal(device.mix.sends["17"].level_db, start + 1);
  assert.equal(await page.locator("#notice").textContent(), "");
});

test("levels that round to zero read 0.0 on the master and on a strip, never -0.0", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  const kept = { master: device.mix.master_db, send: device.mix.sends["17"].level_db };
  t.after(() => { device.mix.master_db = kept.master; device.mix.sends["17"].level_db = kept.send; });
  device.mix.master_db = -0.02;
  device.mix.sends["17"].level_db = -0.04;
  await page.clock.runFor(1000);
  await h.until(async () => (await page.locator("#masterButton").textContent()) === "Mijn volume · 0.0 dB", "the master at 0.0 dB");
  assert.equal(await page.locator('#channelGrid [data-ch="17"] [data-value]').textContent(), "0.0 dB");
});

test("a load waits its turn and lapses when the song changed before it ran", async (t) => {
  const device = env.device;
  const page = await connectedPage(t);
  const questions = [];
  page.on("dialog", (dialog) => {
    questions.push(dialog.message());
    dialog.accept();
  });
  const loads = device.frames("profile/load").length;
  await page.locator("#loadA").click();
  await h.until(() => device.frames("profile/load").length > loads, "the load of A");
  const load = device.frames("profile/load").pop();
  assert.deepEqual(load.body, { slot: "A", member: "Velko", song: "Nachtlicht" });
  assert.equal(typeof load.context, "string");
  assert.deepEqual(questions, ["Laad A voor Velko? Je persoonlijke mix wordt vervangen."]);

  // The step's reply is held until B is tapped, so the tap always comes before the page learns
  // of the new song from it.
  let release = () => {};
  device.replyGate = new Promise((resolve) => { release = resolve; });
  const song = device.song;
  t.after(() => { release(); device.replyGate = null; device.song = song; });
  const sends = device.frames("mix/send").length;
  await plus17(page).click();
  await h.until(() => device.frames("mix/send").length > sends, "the step");
  device.song = "Zomerstorm";
  await page.locator("#loadB").click();
  device.replyGate = null;
  release();
  await h.noticeIs(page, "Verbinding of nummer veranderd. Deze bediening is vervallen.");
  assert.equal(device.frames("profile/load").length, loads + 1);
  assert.equal(await page.locator("#songTitle").textContent(), "Zomerstorm");
});
