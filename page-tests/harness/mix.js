"use strict";
// The mix surface in the page tests: a view of a connected mixer built from the fixture, the
// page opened past the start-up screen, and a bank laid out as the style sheet lays it out
// (one row, five strips to the width, a fader well of 235 px), set from the test through the
// document model so that the fader geometry holds whatever style sheet is loaded.
const { openPage, until, screens, settle, pastStartup, FakeShell } = require("./browser");

// What a connected Controller says of its link (the fixture's connected view, held to the app
// by the contract test): the mixer's identity, the mode, the FX it offers.
const CONNECTION_KEYS = ["connected", "emulator", "fixture_controls", "live_error", "live_info", "mode", "fx",
  "global_listen_available", "can_connect"];

// The fixture's view (its named scene and mixes) with the link of a connected mixer; `sends`
// (channel → partial send) and `extra` (top-level keys) change it.
function liveView(fake, sends = {}, extra = {}) {
  const view = JSON.parse(JSON.stringify(fake.fixture.answers.state));
  const connected = fake.fixture.answers["state/connected"];
  for (const key of CONNECTION_KEYS) view[key] = JSON.parse(JSON.stringify(connected[key]));
  for (const [channel, send] of Object.entries(sends)) Object.assign(view.mix.sends[channel], send);
  return Object.assign(view, extra);
}

async function openMix(t, env, options = {}) {
  const fake = options.fake || new FakeShell();
  if (!options.fake) fake.onApi("state", () => liveView(fake));
  const opened = await openPage(t, env, { ...options, fake });
  const { page } = opened;
  await pastStartup(page);
  await until(() => page.evaluate(() => document.querySelectorAll("#channelGrid .channel-card").length > 0), "the strips");
  return opened;
}

// Lays the bank out as one sideways row of strips, `perBank` to the grid's width; `realTime`
// for a page without the test clock.
async function layOutBank(page, perBank = 5, realTime = false) {
  await page.evaluate((count) => {
    const grid = document.getElementById("channelGrid");
    Object.assign(grid.style, { display: "flex", overflowX: "auto", gap: "8px", width: "424px" });
    for (const strip of grid.querySelectorAll(".channel-card")) {
      Object.assign(strip.style, { flex: "0 0 calc((100% - " + (count - 1) * 8 + "px) / " + count + ")", minWidth: "0", position: "relative" });
    }
    for (const well of grid.querySelectorAll(".fader-well")) {
      Object.assign(well.style, { position: "relative", display: "block", height: "235px", padding: "8px 0", boxSizing: "border-box" });
    }
    for (const input of grid.querySelectorAll("input.level-range")) VeltraMixerPresentation.fader.layout(input);
  }, perBank);
  if (realTime) await page.waitForTimeout(50);
  else await page.clock.runFor(20);
  await settle(page);
}

// Presses the mouse on the knob of a laid-out fader standing at `share` (0..1) of its travel and
// moves it up by `dy` px in each of `steps` moves, the page clock running `ms` between them;
// the button stays down.
async function pressAndDrag(page, fader, share, steps, dy, ms = 10) {
  const box = await fader.boundingBox();
  const x = box.x + box.width / 2;
  let y = box.y + box.height - 15 - (box.height - 30) * share;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let step = 0; step < steps; step += 1) {
    y -= dy;
    await page.mouse.move(x, y);
    await page.clock.runFor(ms);
    await settle(page, 3);
  }
}

module.exports = { liveView, openMix, layOutBank, pressAndDrag };
