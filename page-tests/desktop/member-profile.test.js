"use strict";
// The desktop's member profile: the device owner's namespace is probed on "member-profile/cloud"
// at most once per 15 s while none is known, a probe for another member gives no identity and
// no card, and a probe that names the owner is remembered and shows "Mijn instellingen".
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, settle, pastStartup, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

async function openApp(t, fake) {
  const opened = await openPage(t, env, { fake });
  await pastStartup(opened.page);
  return opened;
}

const envelope = (member, revision) => ({ protocol: "veltra-member-profile-1", namespace: "veltra", member, revision,
  updated_at: null, data: { preferences: { mix: {}, tavendro: {} }, mix_profiles: {} } });
const probes = (fake) => fake.apiCalls("member-profile/cloud");

// Runs the page clock `seconds` seconds on, one at a time, and answers the page-clock times at
// which a new probe had arrived.
async function probeTimes(page, fake, seconds) {
  const times = [];
  let seen = probes(fake).length;
  for (let second = 0; second < seconds; second += 1) {
    await page.clock.runFor(1000);
    await settle(page, 3);
    const now = probes(fake).length;
    for (; seen < now; seen += 1) times.push(await page.evaluate(() => Date.now()));
  }
  return times;
}

test("an owner without a known namespace is probed at most once per 15 s; another member's profile gives no card", async (t) => {
  const cases = [
    { name: "no online library", answer: () => { throw "Koppel eerst de online bibliotheek in Tavendro"; } },
    { name: "another member's profile", answer: () => ({ status: 200, value: envelope("Zeft", 3), via_bridge: false }) },
  ];
  for (const c of cases) {
    const fake = new FakeShell();
    fake.onApi("member-profile/cloud", c.answer);
    const { page } = await openApp(t, fake);
    await until(async () => {
      await page.clock.runFor(1000);
      await settle(page, 3);
      return probes(fake).length >= 1;
    }, c.name + ": the first probe", 30000);
    const times = await probeTimes(page, fake, 47);
    const gaps = times.slice(1).map((at, i) => at - times[i]);
    assert.ok(times.length >= 2 && times.length <= 3, c.name + ": " + times.length + " more probes");
    assert.ok(gaps.every((gap) => gap >= 15000), c.name + ": gaps " + JSON.stringify(gaps));
    assert.deepEqual(probes(fake).map((call) => call.args.body), probes(fake).map(() => ({ method: "GET" })));
    assert.equal(await page.locator(".personal-profile-panel").isHidden(), true, c.name);
    assert.equal(fake.apiCalls("member-profile/lan").length, 0, c.name);
    assert.equal(await page.evaluate(() => localStorage.getItem("mix-profile-identity:Vrosk")), null);
  }
});

test("a probe that names the owner is remembered and the card shows the owner's profile", async (t) => {
  const fake = new FakeShell();
  const lan = [];
  // A new profile on the service: revision 0, then one more revision per PUT.
  let stored = envelope("Vrosk", 0);
  fake.onApi("member-profile/cloud", (args) => {
    if (args.body.method === "PUT") {
      stored = Object.assign(envelope("Vrosk", stored.revision + 1), { data: args.body.body.data });
    }
    return { status: 200, value: stored, via_bridge: false };
  });
  // A member device exports the owner's own stored slots: none yet.
  fake.onApi("profiles/export", () => ({ format: "korvala-personal-1", member: "Vrosk", song: "Soundcheck", songs: [], profiles: {} }));
  fake.onApi("member-profile/lan", (args) => {
    lan.push(args.body);
    return { protocol: "veltra-member-profile-lan-1", namespace: "veltra", member: "Vrosk", confirmed: null, patches: [] };
  });
  const { page } = await openApp(t, fake);
  await until(async () => {
    await page.clock.runFor(1000);
    await settle(page, 3);
    return (await page.evaluate(() => localStorage.getItem("mix-profile-identity:Vrosk"))) !== null;
  }, "the remembered identity", 30000);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("mix-profile-identity:Vrosk"))),
    { member: "Vrosk", namespace: "veltra" });
  await until(async () => {
    await page.clock.runFor(1000);
    await settle(page, 3);
    return lan.length > 0;
  }, "the band exchange", 30000);
  assert.equal(lan[0].snapshot.protocol, "veltra-member-profile-lan-1");
  assert.equal(lan[0].snapshot.member, "Vrosk");
  await page.locator("#settingsButton").click();
  assert.equal(await page.locator(".personal-profile-panel > summary").textContent(), "Mijn instellingen");
  let line = "";
  await until(async () => {
    await page.clock.runFor(1000);
    await settle(page, 3);
    line = await page.locator(".personal-profile-panel [role=status]").textContent();
    return line === "Vrosk · Profiel bijgewerkt";
  }, "the profile line", 30000).catch((error) => { throw new Error(error.message + ": " + JSON.stringify(line)); });
  // The device's own settings went up once, on revision 0.
  assert.deepEqual(probes(fake).filter((call) => call.args.body.method === "PUT").map((call) => call.args.body.if_match), ["\"0\""]);
  assert.equal(stored.data.preferences.mix.theme.choice, "dark");
});
