"use strict";
// The channel order of this device: Alt+arrow on a strip's name, the storage keys with and
// without an owner, the preference event, and stored values that are damaged or too long.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, until, settle, FakeShell } = require("../harness");
const { liveView, openMix, layOutBank } = require("../harness/mix");

const env = suite();
before(env.start);
after(env.stop);

const KEY = "korvala.channel-order.v1";
const ids = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#channelGrid .channel-card")).map((c) => c.getAttribute("data-ch")));
const watchEdits = (page) => page.evaluate(() => {
  window.__edits = [];
  window.addEventListener("veltra-preference-edit", (event) => window.__edits.push(event.detail));
});

test("Alt+ArrowRight on a strip's name stores the order and raises the preference event", async (t) => {
  const { page } = await openMix(t, env);
  await page.locator('#channelGroups [data-group="vocals"]').click();
  assert.deepEqual(await ids(page), ["29", "30", "32"]);
  await watchEdits(page);
  await page.locator('#channelGrid [data-ch="29"] [data-channel-drag]').focus();
  await page.keyboard.press("Alt+ArrowLeft");
  assert.deepEqual(await page.evaluate(() => window.__edits), [], "the first strip stays first");
  await page.keyboard.press("Alt+ArrowRight");
  await page.clock.runFor(20);
  await settle(page);
  assert.deepEqual(await ids(page), ["30", "29", "32"]);
  const stored = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), KEY));
  // The vocal strips swap their places in the whole order; every other strip keeps its place.
  const expected = ["17", "18", "19", "20", "21", "22", "23", "24", "25", "26", "27", "28", "30", "29", "31", "32", "drums", "fx1", "fx2", "fx3"];
  assert.deepEqual(stored, { version: 1, ids: expected });
  assert.deepEqual(await page.evaluate(() => window.__edits), [{ app: "mix", field: "channelOrder", value: expected, owner: "" }]);
  assert.equal(await page.locator(".channel-order-status").textContent(), "Kanaal Vocal QV verplaatst.");
  assert.equal(await page.locator("#notice").textContent(), "Kanaalvolgorde bewaard op dit apparaat.");
  await page.locator('#channelGroups [data-group="all"]').click();
  assert.deepEqual((await ids(page)).slice(12, 16), ["30", "29", "31", "32"]);

  // With an owner the order goes under the owner's name only.
  await page.evaluate(() => VeltraChannelOrder.store.setOwner("Vrosk"));
  const before = await page.evaluate((key) => localStorage.getItem(key), KEY);
  await page.evaluate(() => { window.__edits = []; });
  await page.locator('#channelGroups [data-group="vocals"]').click();
  await page.locator('#channelGrid [data-ch="32"] [data-channel-drag]').focus();
  await page.keyboard.press("Alt+ArrowLeft");
  await page.clock.runFor(20);
  await settle(page);
  const after = await page.evaluate((key) => ({ plain: localStorage.getItem(key), members: JSON.parse(localStorage.getItem(key + ".members")) }), KEY);
  assert.equal(after.plain, before, "nothing written to the plain key");
  const edits = await page.evaluate(() => window.__edits);
  assert.equal(edits.length, 1);
  assert.equal(edits[0].owner, "Vrosk");
  assert.deepEqual(after.members, { Vrosk: edits[0].value });
  // The owner had no order of its own: the scene's order, then the move.
  assert.deepEqual(await ids(page), ["29", "32", "30"]);
});

test("stored orders: invalid ids are dropped, more than 128 keep the first 128, damaged values give the default", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake));
  const { page } = await openMix(t, env, { fake, storage: { [KEY]: JSON.stringify({ version: 1, ids: ["017", "0", "fx4", "Drums", 32, "30", "30", null, "29"] }) } });
  await page.locator('#channelGroups [data-group="vocals"]').click();
  assert.deepEqual(await ids(page), ["32", "30", "29"]);
  const stores = await page.evaluate(() => {
    const memory = (entries) => ({
      data: new Map(Object.entries(entries)),
      getItem(key) { return this.data.has(key) ? this.data.get(key) : null; },
      setItem(key, value) { this.data.set(key, String(value)); },
    });
    const many = Array.from({ length: 200 }, (_, i) => String(i + 100));
    const long = VeltraChannelOrder.createStore(memory({ "korvala.channel-order.v1": JSON.stringify({ version: 1, ids: many }) })).profile();
    const damaged = ["{kapot", JSON.stringify({ version: 2, ids: ["17"] }), JSON.stringify({ version: 1, ids: "17" }),
      JSON.stringify([1, 2]), JSON.stringify({ version: 1, ids: Array.from({ length: 3000 }, () => "17") }), "null"]
      .map((text) => VeltraChannelOrder.createStore(memory({ "korvala.channel-order.v1": text })).profile());
    const owner = VeltraChannelOrder.createStore(memory({ "korvala.channel-order.v1.members": JSON.stringify({ Zeft: ["18", "18", "x", 17], Velko: "kapot" }) }));
    owner.setOwner("Zeft");
    const zeft = owner.profile();
    owner.setOwner("Velko");
    const velko = owner.profile();
    const broken = VeltraChannelOrder.createStore(memory({ "korvala.channel-order.v1.members": "[kapot" }));
    broken.setOwner("Zeft");
    const refused = VeltraChannelOrder.createStore({ getItem() { return null; }, setItem() { throw new Error("vol"); } });
    refused.arrange([{ channel: 17 }, { channel: 18 }]);
    const saved = refused.save(["18", "17"]);
    const kept = refused.profile();
    const wrong = [refused.save(["18", "18"]), refused.save(["17", "99"]), refused.save("17")];
    let applyFails = false;
    try { refused.applyProfile(["17"]); } catch (error) { applyFails = true; }
    return { long: [long.length, long[0], long[127]], damaged, zeft, velko, broken: broken.profile(), saved, kept, wrong, applyFails };
  });
  assert.deepEqual(stores, {
    long: [128, "100", "227"],
    damaged: [[], [], [], [], [], []],
    zeft: ["18", "17"],
    velko: [],
    broken: [],
    saved: false,
    kept: ["18", "17"],
    wrong: [false, false, false],
    applyFails: true,
  });
});

test("damaged local storage never reaches the user", async (t) => {
  const fake = new FakeShell();
  fake.onApi("state", () => liveView(fake));
  const { page } = await openMix(t, env, { fake, storage: { [KEY]: "x".repeat(5000), [KEY + ".members"]: "{\"Vrosk\": 5" } });
  assert.deepEqual((await ids(page)).slice(0, 3), ["17", "18", "19"]);
  await page.evaluate(() => VeltraChannelOrder.store.setOwner("Vrosk"));
  await page.locator('#channelGroups [data-group="all"]').click();
  await page.locator('#channelGrid [data-ch="17"] [data-channel-drag]').focus();
  await page.keyboard.press("Alt+ArrowRight");
  await page.clock.runFor(20);
  await settle(page);
  assert.deepEqual((await ids(page)).slice(0, 3), ["18", "17", "19"]);
  const members = JSON.parse(await page.evaluate((key) => localStorage.getItem(key + ".members"), KEY));
  assert.deepEqual(members.Vrosk.slice(0, 2), ["18", "17"]);
  assert.equal(await page.locator("#notice").textContent(), "Kanaalvolgorde bewaard op dit apparaat.");
});

test("hold and drag a strip's name: a tap changes nothing, a held drag moves and stores, outside the bank it goes back", async (t) => {
  const { page } = await openMix(t, env);
  await page.locator('#channelGroups [data-group="vocals"]').click();
  await layOutBank(page, 3);
  const center = async (ch) => {
    const box = await page.locator('#channelGrid [data-ch="' + ch + '"] [data-channel-drag]').boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  const status = () => page.locator(".channel-order-status").textContent();
  // A short tap.
  let at = await center(29);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.clock.runFor(100);
  await page.mouse.up();
  await page.clock.runFor(20);
  await settle(page);
  assert.equal(await status(), "Verplaatsen beëindigd.");
  assert.deepEqual(await ids(page), ["29", "30", "32"]);

  // Held for 450 ms, dragged past the middle of 30 and released inside the bank.
  await layOutBank(page, 3);
  at = await center(29);
  const target = await center(30);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.clock.runFor(450);
  await settle(page);
  assert.equal(await page.locator('#channelGrid [data-ch="29"]').evaluate((el) => el.classList.contains("is-channel-moving")), true);
  assert.match(await status(), /^Verplaats Vocal QV\. Sleep naar links of rechts; laat los om te bewaren\.$/);
  assert.equal(await page.locator(".channel-drag-preview").textContent(), "Vocal QV");
  await page.mouse.move(target.x + 10, target.y, { steps: 4 });
  await page.mouse.up();
  await page.clock.runFor(20);
  await settle(page);
  assert.deepEqual(await ids(page), ["30", "29", "32"]);
  assert.equal(await status(), "Kanaal Vocal QV verplaatst.");
  assert.equal(await page.locator(".channel-drag-preview").count(), 0);
  assert.deepEqual(JSON.parse(await page.evaluate((key) => localStorage.getItem(key), KEY)).ids.slice(12, 16), ["30", "29", "31", "32"]);

  // Released far below the bank: the order stays as it was.
  await layOutBank(page, 3);
  at = await center(32);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.clock.runFor(450);
  await page.mouse.move(at.x - 200, at.y, { steps: 4 });
  await page.mouse.move(at.x - 200, at.y + 600, { steps: 4 });
  await page.mouse.up();
  await page.clock.runFor(20);
  await settle(page);
  assert.deepEqual(await ids(page), ["30", "29", "32"]);
  assert.equal(await status(), "Verplaatsen beëindigd.");
});
