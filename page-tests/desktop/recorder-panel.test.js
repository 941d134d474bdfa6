"use strict";
// The recording panel: the status lights in the top bar, the REC button that starts and stops a
// take for Beheer only, and the "Opnemen" section with the recording Mac's address.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, settle, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const READY = {
  busy: false, can_start: true, can_stop: false, connected: true, context: "ctx-1", discovery_error: "",
  elapsed: null, error: "", finding: false, host: "studio-mac.local",
  input_meters: { available: false, calibration_verified: false, reason: "Ingangsmeters niet beschikbaar", tracks: [] },
  mac_name: "", recording: false, remote_state: "ready", song: null, uncertain: false,
};
const LIGHTS = {
  internet: { online: true, route: "wifi", checking: false, known: true, mobile_tunnel_active: false, mobile_route_recent: false },
  usb: { connected: true, mounted: true, state: 4, recording: true, paused: false, playing: false },
};

function recorderFake(beheer, recorder) {
  const fake = new FakeShell();
  fake.onApi("state", () => ({ ...fake.fixture.answers.state, beheer_device: beheer }));
  fake.onApi("recorder/state", () => recorder.state);
  fake.onApi("status/lights", () => LIGHTS);
  return fake;
}

async function openApp(t, fake) {
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await settle(page);
  return page;
}

const lamps = (page) => page.$$eval(".topbar .status-lights > *", (nodes) => nodes.map((n) => [
  n.id, n.classList.contains("hidden") ? "hidden" : n.textContent, n.className.replace(/\s*hidden/, ""),
]));

test("Beheer starts and stops a take from the lights in the top bar", async (t) => {
  const recorder = { state: READY };
  const fake = recorderFake(true, recorder);
  const control = [];
  fake.onApi("recorder/control", (args) => {
    control.push(args.body);
    recorder.state = { ...READY, busy: true, context: "" };
    return recorder.state;
  });
  const page = await openApp(t, fake);
  await until(async () => (await lamps(page)).some(([id, text]) => id === "recordButton" && text === "REC"), "the REC button");
  assert.deepEqual(await lamps(page), [
    ["connectionPill", "NIET VERBONDEN", "connection offline"],
    ["internetLamp", "ONLINE", "status-lamp is-ready"],
    ["reaperLamp", "hidden", "status-lamp is-offline"],
    ["recordButton", "REC", "record-button"],
    ["usbRecordLamp", "USB REC", "status-lamp is-ready is-recording"],
  ]);
  assert.equal(await page.locator(".status-lights").getAttribute("aria-label"), "X32, internet en opnames");
  assert.equal(await page.locator("#usbRecordLamp").getAttribute("title"), "USB-opname loopt");

  await page.locator("#recordButton").click();
  await settle(page);
  assert.deepEqual(control, [{ action: "start", context: "ctx-1", song: "Soundcheck" }]);
  assert.equal(await page.locator("#recordButton").getAttribute("class"), "record-button is-waiting");
  assert.equal(await page.locator("#recordButton").isDisabled(), true);

  // The script confirms: the next poll shows the running take and the button stops it.
  recorder.state = { ...READY, can_start: false, can_stop: true, recording: true, remote_state: "recording",
    song: "Soundcheck", context: "ctx-2" };
  await page.clock.runFor(1000);
  await until(async () => (await page.locator("#recordButton").textContent()) === "STOP", "the STOP button");
  assert.equal(await page.locator("#recordButton").getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#recorderStatus").textContent(), "Opname loopt · Soundcheck");
  await page.locator("#recordButton").click();
  await settle(page);
  assert.deepEqual(control[1], { action: "stop", context: "ctx-2", song: "Soundcheck" });
});

test("a member device sees the REAPER light, never the REC button, and cannot change the address", async (t) => {
  const recorder = { state: READY };
  const fake = recorderFake(false, recorder);
  const page = await openApp(t, fake);
  await until(async () => (await page.locator("#reaperLamp").getAttribute("title")) ===
    "Reaper verbonden · zet de avond klaar om te kunnen opnemen", "the REAPER light");
  assert.equal(await page.locator("#recordButton").isVisible(), false);
  assert.equal(await page.locator("#recorderHost").isDisabled(), true);
  assert.equal(await page.locator("#recorderHostSave").isDisabled(), true);
  assert.equal(await page.locator("#recorderFindMac").isDisabled(), true);
  assert.equal(fake.apiCalls("recorder/control").length, 0);

  // Lights older than 4 s draw as unknown.
  fake.onApi("status/lights", () => { throw "Statuslampjes niet bereikbaar"; });
  await page.clock.runFor(5000);
  await until(async () => (await page.locator("#internetLamp").textContent()) === "OFFLINE", "the unknown internet light");
});

test("the native side's failures show as its Dutch text alone, in the status line and as notices", async (t) => {
  const UNREACHABLE = "Quenmar op de opname-Mac reageert niet";
  const NOT_INSTALLED = "VELTRA Quenmar: VELTRA Quenmar.app is niet geïnstalleerd op deze Mac";
  const REFUSED = "Opnamestatus is intussen gewijzigd; niets gestart";
  const recorder = { state: READY };
  const fake = recorderFake(true, recorder);
  fake.onApi("companion/ensure", () => { throw NOT_INSTALLED; });
  fake.onApi("recorder/control", () => { throw REFUSED; });
  const page = await openApp(t, fake);
  await until(async () => (await page.locator("#recordButton").textContent()) === "REC", "the REC button");
  const notice = page.locator("#notice");

  await page.locator("#recordButton").click();
  await until(async () => (await notice.textContent()) === REFUSED, "the refused start as a notice");
  assert.equal(await notice.evaluate((n) => n.classList.contains("error")), true);

  fake.onApi("recorder/state", () => { throw UNREACHABLE; });
  await page.clock.runFor(1000);
  await until(async () => (await page.locator("#recorderStatus").textContent()) === UNREACHABLE, "the failed poll");
  assert.equal(await page.locator("#recordButton").getAttribute("title"), UNREACHABLE);

  await page.locator("#settingsButton").click();
  await page.locator("#recorderPanel summary").click();
  await until(async () => (await notice.textContent()) === NOT_INSTALLED, "the failed start of Quenmar as a notice");
  assert.deepEqual(fake.apiCalls("companion/ensure").map((call) => call.args.body), [{ app: "quenmar" }]);
});
