"use strict";
// `make run`'s phone path, driven by app/tests/make_run_test.sh inside that run's network
// namespace: the address scripts/run printed for Velko (KORVALA_PHONE_ADDRESS) opens in a phone
// context, its ticket becomes the cookie session, and a drag of channel 17 through the page's own
// fader ends on the simulated mixer. The last value sent goes to KORVALA_PHONE_RESULT, so the
// script can check that the desktop follows.
const fs = require("node:fs");
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");
const { suite, launch } = require("../harness/browser");
const { watchFrames, mixerSendDb } = require("../harness/real-app");

const address = new URL(process.env.KORVALA_PHONE_ADDRESS || "http://missing.invalid/");
const env = suite();
before(async () => {
  env.browser = await launch();
  env.device = { origin: address.origin };
});
after(() => env.stop());

const bannerText = (page) => page.locator("#localSessionNotice > span").textContent();

test("Velko's phone from make run's printed address reaches the live mix", async (t) => {
  assert.equal(address.origin, "http://192.168.50.1:17774");
  assert.ok(address.hash.startsWith("#local="), "a ticket in the address");
  let seen = null;
  // The page runs on its own timers here, as a newcomer's phone does: the desktop window reads the
  // mix beside it, and a phone's read that finds the band device busy is asked again a moment later.
  // The run's namespace has no internet: the page's member profile read is answered 502.
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), address.hash,
    { clock: false, watch: (p) => { seen = watchFrames(p, ["mix/send"]); }, allow: ["status of 502 (Bad Gateway)"] });
  await h.until(async () => (await bannerText(page)) === "Lokaal verbonden als Velko.", "the connection", 60000);
  const fader = page.locator('#channelGrid [data-ch="17"] input.level-range');
  await h.until(async () => (await fader.count()) === 1 && (await fader.isEnabled()), "channel 17 live", 60000);
  assert.equal(await page.locator("#memberTitle").textContent(), "Velko");

  // A drag of the fader with the finger's mouse: up, then a little back down, then let go.
  const before = seen.frames("mix/send").length;
  const box = await fader.boundingBox();
  const x = box.x + box.width / 2;
  let y = box.y + box.height * 0.4;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let step = 0; step < 30; step += 1) {
    y += step < 20 ? -2 : 1;
    await page.mouse.move(x, y);
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
  await page.mouse.up();
  await h.until(() => seen.frames("mix/send").length > before && seen.outstanding.size === 0, "the drag sent and answered", 60000);
  const frames = seen.frames("mix/send").slice(before);
  const done = frames.filter((frame) => seen.replies.get(frame.id).ok === true);
  assert.ok(done.length > 0, "no send was carried out: " + JSON.stringify(frames.map((f) => seen.replies.get(f.id))));
  const last = done[done.length - 1].body.patch.level_db;
  const held = await mixerSendDb(17, "Velko");
  assert.ok(Math.abs(held - last) < 0.25, "the mixer holds " + held + " dB, the last send carried out was " + last);
  if (process.env.KORVALA_PHONE_RESULT) fs.writeFileSync(process.env.KORVALA_PHONE_RESULT, JSON.stringify({ last }));
});
