"use strict";
// Song navigation: the song bar's titles step through Tavendro's set list by picker, arrow keys
// and swipes, each as read, prepare and one execute through `ruvo_tool`, then a fresh state.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const SONGS = [
  { id: "s1", index: 0, title: "Intro" },
  { id: "s2", index: 1, title: "Opener" },
  { id: "s3", index: 2, title: "Finale" },
];

// Tavendro's side of "korvala_song_control": a view, a ticket per prepare, one execute each.
function tavendroFake() {
  const fake = new FakeShell();
  const seen = [];
  let tickets = 0;
  fake.on("ruvo_tool", (args) => {
    assert.equal(args.target, "tavendro");
    seen.push(args.body);
    if (args.body.op === "read") return { enabled: true, songs: SONGS, current_index: 1, proof: { rev: 7 } };
    if (args.body.op === "prepare") return { ticket: "ticket-" + (++tickets) };
    if (args.body.op === "execute") return {};
    throw "onbekend";
  });
  return { fake, seen: () => seen.filter((body) => body.op !== "read") };
}

async function openNavigable(t, fake) {
  const { page } = await openPage(t, env, { fake });
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.clock.runFor(2000);
  await until(async () => (await page.locator("#songTitle").getAttribute("role")) === "button", "the titles as controls");
  return page;
}

test("the picker chooses a song through prepare and one execute, and the state is read again", async (t) => {
  const { fake, seen } = tavendroFake();
  const page = await openNavigable(t, fake);
  assert.equal(await page.locator(".songbar").getAttribute("class"), "songbar song-navigation-enabled");
  assert.equal(await page.locator("#nextSongTitle").getAttribute("title"),
    "Kies een nummer · veeg links voor volgende, rechts voor vorige");

  await page.locator("#nextSongTitle").click();
  const picker = page.locator(".song-picker");
  await until(() => picker.isVisible(), "the song picker");
  assert.equal(await page.locator("#songPickerTitle").textContent(), "Nummer kiezen · leider");
  assert.deepEqual(await page.$$eval(".song-picker-list button", (list) => list.map((b) =>
    [b.textContent, b.dataset.song, b.getAttribute("aria-current"), b.classList.contains("song-picker-focus")])), [
    ["1. Intro", "s1", null, false],
    ["2. Opener", "s2", "true", false],
    ["3. Finale", "s3", null, true],
  ]);
  await page.locator(".song-picker input").fill("zzz");
  assert.equal(await page.locator(".song-picker-list p").textContent(), "Geen nummers gevonden.");
  await page.locator(".song-picker input").fill("fin");
  const states = fake.apiCalls("state").length;
  await page.locator(".song-picker-list button").click();
  await until(async () => seen().length === 2, "prepare and execute");
  assert.deepEqual(seen(), [
    { op: "prepare", tool: "korvala_song_control", input: { action: "song", id: "s3", index: 2, proof: { rev: 7 } } },
    { op: "execute", ticket: "ticket-1" },
  ]);
  await until(async () => fake.apiCalls("state").length > states, "the state read again");
  assert.equal(await picker.count(), 0);
});

test("arrow keys and swipes step to the next and previous song", async (t) => {
  const { fake, seen } = tavendroFake();
  const page = await openNavigable(t, fake);
  await page.locator("#songTitle").focus();
  await page.keyboard.press("ArrowRight");
  await until(async () => seen().length === 2, "the step by key");
  assert.deepEqual(seen()[0].input, { action: "next", id: "", index: null, proof: { rev: 7 } });

  await until(async () => (await page.locator("#songTitle").getAttribute("role")) === "button", "the titles again");
  const box = await page.locator(".song-title-wrap").boundingBox();
  const y = box.y + box.height / 2;
  // 60 px to the right steps back, and the click that ends the swipe opens no picker.
  await page.mouse.move(box.x + 100, y);
  await page.mouse.down();
  await page.mouse.move(box.x + 160, y, { steps: 5 });
  await page.mouse.up();
  await until(async () => seen().length === 4, "the step by swipe");
  assert.deepEqual(seen()[2].input, { action: "previous", id: "", index: null, proof: { rev: 7 } });
  assert.equal(await page.locator(".song-picker").count(), 0);
});

test("while the app sleeps the titles are no controls and Tavendro is not asked; awake again they return", async (t) => {
  const { fake } = tavendroFake();
  let sleeping = false;
  fake.onApi("activity/status", () => ({ epoch: fake.epoch, sleeping }));
  const page = await openNavigable(t, fake);
  sleeping = true;
  await page.clock.runFor(15000);
  await until(async () => page.evaluate(() => window.VeltraActivity.sleeping), "the app's pause");
  assert.equal(await page.locator("#songTitle").getAttribute("role"), null);
  assert.equal(await page.locator(".songbar").getAttribute("class"), "songbar");
  const reads = fake.calls.filter((c) => c.command === "ruvo_tool").length;
  await page.clock.runFor(6000);
  assert.equal(fake.calls.filter((c) => c.command === "ruvo_tool").length, reads, "no read of the set list while asleep");
  sleeping = false;
  await page.keyboard.press("Shift");
  await page.clock.runFor(2000);
  await until(async () => (await page.locator("#songTitle").getAttribute("role")) === "button", "the titles as controls again");
});

test("a step Tavendro refuses shows its Dutch text alone as an error notice", async (t) => {
  const REFUSED = "Setlijst is intussen gewijzigd; kies opnieuw";
  const { fake } = tavendroFake();
  const page = await openNavigable(t, fake);
  fake.on("ruvo_tool", (args) => {
    if (args.body.op === "read") return { enabled: true, songs: SONGS, current_index: 1, proof: { rev: 7 } };
    throw REFUSED;
  });
  await page.locator("#songTitle").focus();
  await page.keyboard.press("ArrowRight");
  const notice = page.locator("#notice");
  await until(async () => (await notice.textContent()) === REFUSED, "the refusal as a notice");
  assert.equal(await notice.evaluate((n) => n.classList.contains("error")), true);
});
