"use strict";
// Velko's phone on the real program and the simulated mixer: the ticket in the address becomes
// one cookie session, the page reads the view every second, a two-second drag of channel 17 ends
// on the mixer at the last value sent, a "+" under a send at −∞ moves it, and the logout ends the
// session on the band device.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");
const { realSuite, watchFrames, mixerSendDb } = require("../harness/real-app");

const env = realSuite();
before(() => env.start());
after(() => env.stop());

// Notes the address fragment at the moment the page posts the ticket.
function fetchWatch() {
  window.__hashAtPost = [];
  const fetch = window.fetch;
  window.fetch = function (input) {
    if (String(input).indexOf("/local/session") >= 0) window.__hashAtPost.push(window.location.hash);
    return fetch.apply(this, arguments);
  };
}

const bannerText = (page) => page.locator("#localSessionNotice > span").textContent();

// Waits for a "state" read sent after the first `from` ones and answered, moving the page's clock
// on a second at a time while no read is on its way: the page skips the read of a second while
// its previous read is still in flight (after a command it reads at once), so a clock moved on
// at the wrong moment would wait for a read that never comes. Returns the seconds moved.
async function readAfter(page, seen, from, what) {
  let seconds = 0;
  await h.until(async () => {
    const reads = seen.frames("state");
    if (reads.slice(from).some((frame) => seen.replies.has(frame.id))) return true;
    if (reads.every((frame) => seen.replies.has(frame.id))) {
      await page.clock.runFor(1000);
      seconds += 1;
    }
    return false;
  }, what, 30000);
  await h.settle(page);
  return seconds;
}
const level17 = (page) => page.locator('#channelGrid [data-ch="17"] [data-value]').textContent();

test("Velko's phone: one session from the ticket, a read each second, a paced drag the mixer holds, a logout", async (t) => {
  const device = env.device;
  let seen = null;
  // The band device in the run's namespace has no internet, so the page's member profile read is
  // answered 502 by it, which the browser reports as a failed resource.
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), device.fragment(device.ticket("Velko")),
    { init: fetchWatch, watch: (p) => { seen = watchFrames(p, ["mix/send"]); return p.addInitScript(h.sendTimesInit); },
      allow: ["status of 502 (Bad Gateway)"] });

  // The ticket leaves the address before it is posted, and one session comes of it.
  await h.until(async () => (await bannerText(page)) === "Lokaal verbonden als Velko.", "the connection", 30000);
  assert.equal(new URL(page.url()).hash, "");
  assert.deepEqual(await page.evaluate(() => window.__hashAtPost), [""]);
  assert.deepEqual(seen.http.filter((line) => line === "POST /local/session"), ["POST /local/session"]);
  assert.equal(await page.evaluate(() => document.cookie.indexOf("veltra_local_v1")), -1);
  await h.until(() => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), "channel 17 live", 30000);
  assert.equal(await page.locator("#memberTitle").textContent(), "Velko");

  // A "state" read as the page's clock moves on, never more than one a second.
  const first = seen.frames("state").length;
  let seconds = 0;
  for (let i = 0; i < 4; i += 1) seconds += await readAfter(page, seen, seen.frames("state").length, (i + 1) + " more state reads");
  const reads = seen.frames("state").length - first;
  assert.ok(reads >= 4 && reads <= seconds, reads + " state reads in " + seconds + " s");
  for (const frame of seen.frames("state").slice(first)) assert.equal(seen.replies.get(frame.id).ok, true);
  assert.equal(await page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), true);

  // A two-second drag of channel 17 in steps of 40 ms of the page's clock.
  const before = seen.frames("mix/send").length;
  const shown = await h.dragChannel17(page);
  // The band device answers in real time while the page's clock stands still: a value held back
  // behind an outstanding send goes out only once that clock moves on, so it moves in pacer steps
  // until the shown value is sent and answered.
  const lastSent = () => seen.frames("mix/send").slice(-1)[0].body.patch.level_db.toFixed(1) + " dB";
  await h.until(async () => {
    if (seen.outstanding.size === 0 && seen.frames("mix/send").length > before && lastSent() === shown) return true;
    await page.clock.runFor(40);
    return false;
  }, "the shown value sent and answered", 30000);
  const frames = seen.frames("mix/send").slice(before);
  assert.ok(frames.length >= 2 && frames.length <= 51, frames.length + " mix/send frames");
  assert.equal(seen.mostOutstanding, 1, "never two sends outstanding");
  for (const frame of frames) {
    assert.deepEqual(Object.keys(frame.body).sort(), ["channel", "member", "patch"]);
    assert.equal(frame.body.member, "Velko");
    assert.equal(frame.body.channel, 17);
    assert.equal(frame.body.patch.level_db * 2, Math.round(frame.body.patch.level_db * 2), "half-dB steps");
    assert.equal(seen.replies.get(frame.id).ok, true, JSON.stringify(seen.replies.get(frame.id)));
  }
  const times = await page.evaluate(() => window.__sendTimes);
  const gaps = times.slice(1).map((at, i) => at - times[i]);
  assert.ok(gaps.every((gap) => gap >= 40), "gaps " + JSON.stringify(gaps));
  const last = frames[frames.length - 1].body.patch.level_db;
  assert.equal(shown, last.toFixed(1) + " dB");
  // The mixer holds the last value (within its fader grid, finer than half a dB up there).
  const held = await mixerSendDb(17, "Velko");
  assert.ok(Math.abs(held - last) < 0.25, "the mixer holds " + held + " dB, the last send was " + last);
  // The next read shows the same value from the band device.
  await readAfter(page, seen, seen.frames("state").length, "a read after the drag");
  assert.equal(await level17(page), last.toFixed(1) + " dB");

  // "+" under a send at −∞ moves it on the mixer to the first position above it (-87 dB, the
  // mixer's send grid being 3 dB apart down there), and the next read shows it.
  assert.equal(await mixerSendDb(18, "Velko"), -90);
  const steps = seen.frames("mix/send").length;
  await page.locator('#channelGrid [data-ch="18"] button[data-step="1"]').click();
  await h.until(() => seen.frames("mix/send").length > steps && seen.replies.has(seen.frames("mix/send")[steps].id),
    "the step answered", 30000);
  assert.deepEqual(seen.frames("mix/send")[steps].body.patch, { delta_db: 1 });
  const stepped = await mixerSendDb(18, "Velko");
  assert.ok(Math.abs(stepped + 87) < 1e-3, "the mixer holds " + stepped + " dB");
  await readAfter(page, seen, seen.frames("state").length, "a read after the step");
  assert.equal(await page.locator('#channelGrid [data-ch="18"] [data-value]').textContent(), "-87.0 dB");

  // The logout ends the session on the band device: the status then knows no member.
  page.on("dialog", (dialog) => dialog.accept());
  await page.locator("#settings").click();
  await page.locator("#webConnection summary").click();
  await page.locator("#webLogout").click();
  await h.until(async () => (await page.locator("#webLoggedOut h1").count()) === 1, "the logged-out screen", 30000);
  assert.deepEqual(seen.http.filter((line) => line === "POST /local/logout"), ["POST /local/logout"]);
  const status = await page.evaluate(() => fetch("/local/status", { credentials: "same-origin" }).then((r) => r.json()));
  assert.equal(status.authenticated, false, JSON.stringify(status));
  assert.equal(status.member, undefined);
});
