"use strict";
// The scene backups card: the list of local and online backups, the star, the restore with its
// preview and confirmation, capture, opening files, and damaged answers.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { suite, openPage, until, settle, screens, pastStartup, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const clone = (value) => JSON.parse(JSON.stringify(value));
const [A, B] = new FakeShell().fixture.answers["scene/list"].items.map((item) => item.id);
const C = new FakeShell().sceneCloud.item.value.backup.id;
const SYNCED = "Back-ups bijgewerkt.";

// A Beheer device beside a connected mixer, with the catalog of the fixture and an archive
// that follows the PATCH, PUT and DELETE requests it gets.
function sceneFake(view = {}) {
  const fake = new FakeShell();
  const state = { ...fake.fixture.answers.state, connected: true, beheer_device: true, can_manage: true, ...view };
  fake.onApi("state", () => clone(state));
  const catalog = clone(fake.fixture.answers["scene/list"]);
  const manifest = clone(fake.sceneCloud.list);
  const find = (id) => catalog.items.find((item) => item.id === id);
  const listing = () => clone(catalog);
  fake.catalog = catalog;
  fake.manifest = manifest;
  fake.onApi("scene/list", listing);
  fake.onApi("scene/get", () => clone(fake.fixture.answers["scene/get"]));
  fake.onApi("scene/cloud-owner", ({ body }) => { find(body.id).can_manage_online = body.can_manage; return listing(); });
  fake.onApi("scene/cloud-ack", ({ body }) => {
    Object.assign(find(body.id), { cloud_seen: true, cloud_version: body.version, protected: body.protected, protection_dirty: false });
    delete catalog.flags[body.id];
    return listing();
  });
  fake.onApi("scene/protect", ({ body }) => {
    const item = find(body.id);
    Object.assign(item, { protected: body.protected, protection_dirty: true });
    if (item.cloud_version > 0) catalog.flags[body.id] = [item.cloud_version, body.protected];
    return listing();
  });
  fake.onApi("scene/cloud", ({ body }) => {
    if (body.transport === true) return clone(fake.sceneCloud.transport);
    const online = manifest.value.items.find((item) => "/" + item.id === body.path);
    if (body.path === "" && body.method === "GET") return clone(manifest);
    if (body.path === "/" + C && body.method === "GET") return clone(fake.sceneCloud.item);
    if (online && body.method === "PATCH") {
      Object.assign(online, { version: online.version + 1, protected: body.body.protected });
      return { status: 200, value: { protected: online.protected, version: online.version }, via_bridge: null };
    }
    if (body.method === "PUT") return { status: 200, value: { protected: body.body.protected, version: 1 }, via_bridge: null };
    throw "Onbekende online back-up";
  });
  return fake;
}

// Opens the page offline past the start-up screen, then the settings and the scene card.
async function openCard(t, fake, options = {}) {
  const opened = await openPage(t, env, { fake, ...options });
  const { page } = opened;
  await pastStartup(page);
  await page.locator("#settingsButton").click();
  await page.locator("#sceneBackups summary").click();
  return opened;
}

const statusOf = (page) => page.locator("#sceneStatus").textContent();
const waitStatus = (page, text) => until(async () => (await statusOf(page)) === text, "status " + JSON.stringify(text));
const card = (page, title) => page.locator("#sceneItems .scene-backup-card", { has: page.locator("h4", { hasText: title }) });
const bodies = (fake, path) => fake.apiCalls(path).map((call) => call.args.body);
const cloudCalls = (fake) => bodies(fake, "scene/cloud").filter((body) => body.transport !== true)
  .map((body) => body.method + " " + body.path);

async function rows(page) {
  return page.locator("#sceneItems .scene-backup-card").evaluateAll((cards) => cards.map((el) => ({
    title: el.querySelector("h4").textContent,
    info: el.querySelector(".small-note").textContent,
    buttons: Array.from(el.querySelectorAll("button")).map((b) => b.textContent + (b.disabled ? " (uit)" : "")),
  })));
}
const localTime = (page, ms) => page.evaluate((value) => new Date(value).toLocaleString(), ms);

test("the list joins the catalog and the archive newest first, with names as text", async (t) => {
  const fake = sceneFake();
  fake.catalog.items[0].name = "<img src=x>Zondag";
  // B names its model by a code written loosely: the catalog's names give "X32 Rack".
  fake.catalog.items[1].model = "x32 rack";
  delete fake.catalog.items[1].model_name;
  const { page } = await openCard(t, fake);
  await waitStatus(page, SYNCED);
  const [first, second, third] = fake.manifest.value.items;
  assert.deepEqual(await rows(page), [
    {
      title: "<img src=x>Zondag",
      info: (await localTime(page, first.created_at)) + " · X32 Rack · 4.06 · lokaal + online",
      buttons: ["TERUGZETTEN", "☆ ALTIJD BEWAREN", "BACK-UPBESTAND", "SCÈNE .SCN", "VERWIJDER ONLINE", "VERWIJDER LOKAAL"],
    },
    {
      title: "Repetitie Tolvane",
      info: (await localTime(page, third.created_at)) + " · X32 Rack · 4.06 · online",
      buttons: ["TERUGZETTEN", "★ BEWAAR OFFLINE"],
    },
    {
      title: "★ Voor scèneherstel",
      info: (await localTime(page, second.created_at)) + " · X32 Rack · 4.06 · lokaal + online",
      buttons: ["TERUGZETTEN", "★ BEWAREN UIT", "BACK-UPBESTAND", "SCÈNE .SCN", "VERWIJDER ONLINE", "VERWIJDER LOKAAL"],
    },
  ]);
  assert.equal(await page.locator("#sceneItems img").count(), 0);
  assert.equal(await page.locator("#sceneRestoreHelp").textContent(),
    "Terugzetten vervangt de volledige scène. Je bevestigt dit eerst; de huidige scène wordt als veiligheidskopie bewaard.");
  // Both local backups are in step online: ownership and version are reported, nothing is sent.
  assert.deepEqual(cloudCalls(fake), ["GET ", "GET "]);
  assert.deepEqual(bodies(fake, "scene/cloud-ack"), [
    { id: A, version: first.version, protected: false },
    { id: B, version: second.version, protected: true },
  ]);
  assert.deepEqual(bodies(fake, "scene/cloud-owner"), [{ id: A, can_manage: true }, { id: B, can_manage: true }]);
});

test("the help line and the buttons follow the view's role and mixer", async (t) => {
  const cases = [
    { view: { can_manage: false }, help: "Terugzetten: kies Beheer bij Andere mix / Beheer.", capture: false, restore: false },
    { view: { connected: false }, help: "Verbind de X32 om een scène terug te zetten.", capture: true, restore: false },
    { view: { beheer_device: false }, help: "Terugzetten vervangt de volledige scène. Je bevestigt dit eerst; de huidige scène wordt als veiligheidskopie bewaard.", capture: true, restore: true, open: true },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.view), async (t) => {
      const { page } = await openCard(t, sceneFake(c.view));
      await waitStatus(page, SYNCED);
      assert.equal(await page.locator("#sceneRestoreHelp").textContent(), c.help);
      assert.equal(await page.locator("#sceneCapture").isDisabled(), c.capture);
      assert.equal(await page.locator("#sceneOpen").isDisabled(), c.open === true);
      assert.equal(await card(page, "Zondag").getByRole("button", { name: "TERUGZETTEN" }).isDisabled(), !c.restore);
    });
  }
});

test("the star goes to the catalog, then online with the version the archive holds", async (t) => {
  const fake = sceneFake();
  const { page } = await openCard(t, fake);
  await waitStatus(page, SYNCED);
  const before = fake.calls.length;
  await card(page, "Zondag").getByRole("button", { name: "☆ ALTIJD BEWAREN" }).click();
  await until(async () => (await card(page, "★ Zondag").count()) === 1, "the star");
  await until(() => fake.apiCalls("scene/cloud-ack").length === 5, "the second synchronisation");
  await waitStatus(page, SYNCED);
  assert.deepEqual(bodies(fake, "scene/protect"), [{ id: A, protected: true }]);
  const after = fake.calls.slice(before).filter((c) => c.args.path !== "state" && !(c.args.body && c.args.body.transport));
  const patch = after.find((c) => c.args.path === "scene/cloud" && c.args.body.method === "PATCH");
  assert.deepEqual(patch.args.body, { path: "/" + A, method: "PATCH", body: { expected_version: 3, protected: true } });
  assert.deepEqual(bodies(fake, "scene/cloud-ack").slice(2, 3), [{ id: A, version: 4, protected: true }]);
  assert.deepEqual(fake.catalog.flags, {});
  assert.deepEqual((await rows(page))[0].buttons.slice(0, 2), ["TERUGZETTEN", "★ BEWAREN UIT"]);
});

test("a restore shows the preview, and only a confirmation writes", async (t) => {
  const preview = new FakeShell().fixture.answers["scene/restore-preview"];
  // The card open in step with the archive, TERUGZETTEN pressed on "Zondag".
  async function previewShown(t) {
    const fake = sceneFake();
    fake.onApi("scene/restore-preview", () => clone(preview));
    fake.onApi("scene/restore-cancel", () => ({ cancelled: true }));
    const { page } = await openCard(t, fake);
    await waitStatus(page, SYNCED);
    await card(page, "Zondag").getByRole("button", { name: "TERUGZETTEN" }).click();
    return { fake, page };
  }
  const question = "Zet “Zondag” terug op " + preview.host + "?\n\nDit apparaat · X32 Rack · firmware 4.06\n\n" + preview.warning;
  await t.test("confirmed", async (t) => {
    const { fake, page } = await previewShown(t);
    fake.onApi("scene/restore", () => clone(fake.fixture.answers["scene/restore"]));
    const dialog = page.locator(".action-confirm");
    await dialog.waitFor();
    assert.equal(await dialog.locator("p").textContent(), question);
    assert.deepEqual(bodies(fake, "scene/restore-preview"), [{ id: A }]);
    assert.equal(fake.apiCalls("scene/restore").length, 0, "nothing written before the confirmation");
    const reads = fake.apiCalls("state").length;
    const lists = fake.apiCalls("scene/list").length;
    await dialog.getByRole("button", { name: "SCÈNE TERUGZETTEN" }).click();
    await waitStatus(page, "Scène teruggezet en uitgelezen. Verbind opnieuw om de geladen scène te controleren.");
    assert.deepEqual(bodies(fake, "scene/restore"), [{ id: A, ticket: preview.ticket, confirm: true }]);
    await until(() => fake.apiCalls("state").length > reads && fake.apiCalls("scene/list").length > lists, "view and catalog read again");
    // A later synchronisation leaves the restore's outcome on the status line.
    const acks = fake.apiCalls("scene/cloud-ack").length;
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await until(() => fake.apiCalls("scene/cloud-ack").length === acks + 2, "the synchronisation");
    await settle(page, 10);
    assert.equal(await statusOf(page), "Scène teruggezet en uitgelezen. Verbind opnieuw om de geladen scène te controleren.");
  });
  await t.test("a restore the native side does not confirm as verified", async (t) => {
    const { fake, page } = await previewShown(t);
    const message = "Scèneherstel onderbroken; mixer kan deels gewijzigd zijn. Geen automatische herhaling.";
    fake.onApi("scene/restore", () => ({ ...clone(fake.fixture.answers["scene/restore"]), verified: false, message }));
    await page.locator(".action-confirm .confirm-accept").click();
    await waitStatus(page, message);
  });
  await t.test("declined", async (t) => {
    const { fake, page } = await previewShown(t);
    await page.locator(".action-confirm .confirm-cancel").click();
    await waitStatus(page, "Terugzetten geannuleerd. De mixer is niet gewijzigd.");
    assert.deepEqual(bodies(fake, "scene/restore-cancel"), [{ ticket: preview.ticket }]);
    assert.equal(fake.apiCalls("scene/restore").length, 0);
  });
  await t.test("the page woke up before the confirmation", async (t) => {
    const { fake, page } = await previewShown(t);
    await page.locator(".action-confirm").waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("veltra-wake")));
    await page.locator(".action-confirm .confirm-accept").click();
    await waitStatus(page, "Actie verlopen; kies de scène opnieuw.");
    assert.deepEqual(bodies(fake, "scene/restore-cancel"), [{ ticket: preview.ticket }]);
    assert.equal(fake.apiCalls("scene/restore").length, 0);
  });
  await t.test("an online backup is fetched and checked first", async (t) => {
    const fake = sceneFake();
    const entry = fake.sceneCloud.item.value;
    fake.onApi("scene/restore-preview", ({ body }) => ({ ...clone(preview), id: body.id, name: entry.backup.name }));
    fake.onApi("scene/restore-cancel", () => ({ cancelled: true }));
    const { page } = await openCard(t, fake);
    await waitStatus(page, SYNCED);
    await card(page, "Repetitie Tolvane").getByRole("button", { name: "TERUGZETTEN" }).click();
    const dialog = page.locator(".action-confirm");
    await dialog.waitFor();
    assert.deepEqual(bodies(fake, "scene/restore-preview"), [{ id: C, backup: entry.backup }]);
    assert.match(await dialog.locator("p").textContent(), /\n\nOnline · X32 Rack · firmware 4\.06\n\n/);
    await dialog.locator(".confirm-cancel").click();
    await waitStatus(page, "Terugzetten geannuleerd. De mixer is niet gewijzigd.");
  });
  await t.test("an online backup that changed is refused", async (t) => {
    const fake = sceneFake();
    fake.sceneCloud.item.value.backup.sha256 = "0".repeat(64);
    const { page } = await openCard(t, fake);
    await waitStatus(page, SYNCED);
    await card(page, "Repetitie Tolvane").getByRole("button", { name: "TERUGZETTEN" }).click();
    await waitStatus(page, "Online back-up is gewijzigd. Vernieuw de lijst.");
    assert.equal(fake.apiCalls("scene/restore-preview").length, 0);
  });
});

test("capture stores locally first and then uploads the new backup", async (t) => {
  const fake = sceneFake();
  const captured = fake.fixture.answers["scene/capture"];
  fake.onApi("scene/capture", () => {
    fake.catalog.items = clone(captured.catalog.items);
    return clone(captured);
  });
  const { page } = await openCard(t, fake);
  await waitStatus(page, SYNCED);
  await page.locator("#sceneCapture").click();
  await waitStatus(page, SYNCED);
  const name = "X32 " + (await page.evaluate(() => new Date().toLocaleString()));
  assert.deepEqual(bodies(fake, "scene/capture"), [{ name }]);
  const put = bodies(fake, "scene/cloud").find((body) => body.method === "PUT");
  assert.deepEqual(put, { path: "/" + captured.id, method: "PUT",
    body: { backup: fake.fixture.answers["scene/get"].backup, protected: false } });
  assert.deepEqual(bodies(fake, "scene/cloud-ack")[2], { id: captured.id, version: 1, protected: false });
});

test("opening a file checks it before it can be restored", async (t) => {
  const backup = new FakeShell().fixture.answers["scene/get"].backup;
  const cases = [
    { what: "a backup file", name: "Korvala.veltra-scene.json", content: JSON.stringify({ backup }),
      status: "Bestand gecontroleerd. Kies TERUGZETTEN om deze scène te laden.", inspected: true },
    { what: "a mixer scene", name: "Korvala.scn", content: backup.scn,
      status: "Bestand gecontroleerd. Kies TERUGZETTEN om deze scène te laden.", inspected: true, scn: true },
    { what: "another text", name: "notities.txt", content: "Setlist zondag", status: "Kies een VELTRA-scèneback-up (.json of .scn)." },
    { what: "a file over 8 MiB", name: "groot.scn", content: "#4.0#" + " ".repeat(8388608 - 4), status: "Back-upbestand is te groot." },
  ];
  for (const c of cases) {
    await t.test(c.what, async (t) => {
      const fake = sceneFake();
      fake.onApi("scene/inspect", () => clone(fake.fixture.answers["scene/inspect"]));
      fake.onApi("scene/inspect-scn", () => ({ backup: clone(backup) }));
      const { page } = await openCard(t, fake);
      await waitStatus(page, SYNCED);
      // Handed over as a file on disk: the browser reads it itself, as it does a chosen file.
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), "korvala-scene-"));
      t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
      const file = path.join(folder, c.name);
      fs.writeFileSync(file, c.content);
      await page.locator("#sceneFile").setInputFiles(file);
      await waitStatus(page, c.status);
      assert.equal(fake.apiCalls("scene/inspect").length, c.inspected ? 1 : 0);
      if (c.scn) {
        assert.deepEqual(bodies(fake, "scene/inspect-scn"), [{ scn: backup.scn, metadata: fake.manifest.value.items }]);
      }
      if (!c.inspected) return;
      assert.deepEqual(bodies(fake, "scene/inspect"), [{ backup }]);
      const [first] = await rows(page);
      assert.equal(first.title, "Zondag");
      assert.match(first.info, / · geopend bestand$/);
      assert.deepEqual(first.buttons, ["TERUGZETTEN", "BESTAND SLUITEN"]);
    });
  }
});

test("damaged or failing answers leave the catalog as it was, with a clear message", async (t) => {
  const cases = [
    {
      what: "a catalog without its list",
      spoil(fake) { fake.onApi("scene/list", () => ({ items: "Zondag" })); },
      status: "Ongeldig antwoord van de back-uplijst; de back-ups op dit apparaat blijven bewaard.",
      origin: "lokaal + online",
    },
    {
      what: "an archive of another protocol",
      spoil(fake) { fake.manifest.value.protocol = "other-1"; },
      status: "Onbekend online back-uparchief.",
      origin: "lokaal + online",
    },
    {
      what: "an archive entry without an id",
      spoil(fake) { fake.manifest.value.items.push({ name: "zonder id" }); },
      status: "Onbekend online back-uparchief.",
      origin: "lokaal + online",
    },
    {
      what: "an archive the app cannot reach",
      spoil(fake) { fake.onApi("scene/cloud", () => { throw "Online back-ups tijdelijk niet bereikbaar; lokale bestanden behouden"; }); },
      status: "Online back-ups tijdelijk niet bereikbaar; lokale bestanden behouden",
      origin: "lokaal + online",
    },
    {
      what: "an archive refusing with its own text",
      spoil(fake) {
        fake.onApi("scene/cloud", () => ({ status: 503, value: { error: "Onderhoud tot 21:00" }, via_bridge: null }));
      },
      status: "Onderhoud tot 21:00",
      origin: "lokaal + online",
    },
  ];
  for (const c of cases) {
    await t.test(c.what, async (t) => {
      const fake = sceneFake();
      const { page } = await openCard(t, fake);
      await waitStatus(page, SYNCED);
      const before = await rows(page);
      c.spoil(fake);
      const acks = fake.apiCalls("scene/cloud-ack").length;
      await page.locator("#sceneRefresh").click();
      await waitStatus(page, c.status);
      await settle(page, 10);
      assert.deepEqual(await rows(page), before);
      assert.equal(fake.apiCalls("scene/cloud-ack").length, acks, "nothing reported to the catalog");
      for (const path of ["scene/cloud-retired", "scene/cloud-deleted", "scene/requeue-protected"]) {
        assert.equal(fake.apiCalls(path).length, 0, path);
      }
      assert.ok((await rows(page))[0].info.endsWith(" · " + c.origin));
    });
  }
});

test("the route check synchronises when the phone route appears, and once a minute over the direct route", async (t) => {
  const fake = sceneFake();
  const { page } = await openCard(t, fake);
  await waitStatus(page, SYNCED);
  const requests = () => bodies(fake, "scene/cloud").filter((body) => body.transport !== true);
  const seen = requests().length;
  fake.sceneCloud.transport.value = { available: true, availability_revision: 4, on_request: true };
  await page.clock.runFor(5000);
  await until(() => requests().length === seen + 2, "the synchronisation for the new route");
  assert.deepEqual(requests().slice(seen), [{ path: "", method: "GET" }, { path: "", method: "GET" }]);
  // The same route again starts nothing; without periodic traffic on it the minute passes quietly.
  await page.clock.runFor(55000);
  await settle(page, 10);
  assert.equal(requests().length, seen + 2);
  fake.sceneCloud.transport.value = { available: true, availability_revision: 4, on_request: false };
  await page.clock.runFor(5000);
  await until(() => requests().length === seen + 4, "the periodic synchronisation");
  assert.deepEqual(requests().slice(seen + 2),
    [{ path: "", method: "GET", direct_only: true }, { path: "", method: "GET", direct_only: true }]);
  await waitStatus(page, SYNCED);
});

test("a restore prepared by the assistant is confirmed here, or refused while the card is busy", async (t) => {
  const preview = new FakeShell().fixture.answers["scene/restore-preview"];
  const fake = sceneFake();
  fake.onApi("scene/restore-cancel", () => ({ cancelled: true }));
  const { page } = await openCard(t, fake);
  await waitStatus(page, SYNCED);
  const send = () => page.evaluate((detail) => {
    const event = new CustomEvent("korvala-ruvo-restore", { detail, cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  }, preview);

  const held = fake.hold("app_api", "scene/protect");
  await card(page, "Zondag").getByRole("button", { name: "☆ ALTIJD BEWAREN" }).click();
  const protect = await held;
  assert.equal(await send(), true, "refused while an operation runs");
  await waitStatus(page, "Herstelvoorbeeld gesloten omdat het scherm bezet of niet actief is. Er is niets hersteld.");
  assert.deepEqual(bodies(fake, "scene/restore-cancel"), [{ ticket: preview.ticket }]);
  await protect.release();
  await until(() => fake.apiCalls("scene/cloud-ack").length === 5, "the synchronisation after the star");

  assert.equal(await send(), false);
  const dialog = page.locator(".action-confirm");
  await dialog.waitFor();
  assert.match(await dialog.locator("p").textContent(), /\n\nRuvo · bestaande lokale scène · X32 Rack · firmware 4\.06\n\n/);
  await dialog.locator(".confirm-cancel").click();
  await waitStatus(page, "Terugzetten geannuleerd. De mixer is niet gewijzigd.");
  assert.equal(fake.apiCalls("scene/restore-cancel").length, 2);
  assert.equal(fake.apiCalls("scene/restore").length, 0);
});
