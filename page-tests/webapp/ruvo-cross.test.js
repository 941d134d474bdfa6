"use strict";
// The assistant's online cross route (ruvo-cross-web.js) in the page, through its seams: two
// stand-in connections, an in-memory page storage, a stand-in library and the clock. Tools of
// this app go to the mix connection; Tavendro's run on the library only after a proposal that
// is under 45 s old and whose route and library are unchanged.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

// Sets up `window.__cross` in the page: the route with its stand-ins and a log of what reached them.
function install() {
  return import("/ruvo-cross-web.js").then((module) => {
    const log = [];
    const connection = (service, namespace) => {
      const listeners = [];
      const c = {
        service, ready: true, epoch: "epoch-1", member: "Velko", writable: true, suspended: false,
        target: { namespace },
        addEventListener(type, listener) { if (type === "status") listeners.push(listener); },
        emit() { listeners.forEach((listener) => listener({ type: "status" })); },
        request(path, body) {
          log.push([service, path, body]);
          if (path === "library/exchange") return Promise.resolve(c.exchange || {});
          return Promise.resolve({ via: service });
        },
        reconnect() { log.push([service, "reconnect"]); return Promise.resolve(c.ready); },
        suspend(paused) { c.suspended = paused === true; },
        disconnect() { log.push([service, "disconnect"]); },
      };
      return c;
    };
    const primary = connection("mix", "dirvo-kast-band");
    const secondary = connection("tavendro", "dirvo-kast-band");
    const records = {};
    const storage = {
      get: (key) => Promise.resolve(records[key]),
      update: (key, change) => Promise.resolve(change(records[key])).then((value) => { records[key] = value; return value; }),
    };
    const library = {
      digest: "d1",
      store: null,
      state: { songs: [{ id: "s1", title: "Nachtlicht" }, { id: "s2", title: "Zomerstorm" }, { id: "s3", title: "Bries" }],
        sets: [{ id: "set-a", name: "Zaal", songs: ["s3", "s1"] }], current: null, current_index: null, active_set: null },
      import(store) { library.store = store; log.push(["library", "import", store]); return Promise.resolve(); },
      request(path, body) { log.push(["library", path, body]); return Promise.resolve("{}"); },
    };
    const clock = { now: 1000000 };
    const routes = [];
    window.addEventListener("ruvo-route", () => routes.push(1));
    const cross = module.createCross(storage, primary, () => Promise.resolve(library),
      { connect: () => secondary, now: () => clock.now });
    window.__cross = { cross, primary, secondary, library, records, clock, log, routes };
  });
}

// Runs `script` (a function of `c` = window.__cross) in the page: {value}, or {error} with the rejection's text.
function run(page, script) {
  return page.evaluate("Promise.resolve().then(() => (" + script.toString() + ")(window.__cross))" +
    ".then((value) => ({ value }), (error) => ({ error: error && error.message ? error.message : String(error) }))");
}

test("the online cross route: targets, connections and bands", async (t) => {
  const device = env.device;
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), device.fragment(device.mint("Velko")), { clock: false });
  await page.evaluate(install);
  assert.deepEqual(await run(page, (c) => c.cross.request("korvala", { op: "read", tool: "read_my_mix", input: {} })),
    { value: { via: "mix" } });
  assert.deepEqual(await run(page, (c) => c.log.slice()), { value: [["mix", "assistant/tool", { op: "read", tool: "read_my_mix", input: {} }]] });
  assert.deepEqual(await run(page, (c) => c.cross.request("quenmar", {})), { error: "Onbekende app" });
  assert.deepEqual(await run(page, (c) => c.cross.request("tavendro", { op: "shout" })), { error: "Onbekende opdracht" });
  // The identity names both connections; a status of the second one announces a new route.
  assert.deepEqual(await run(page, (c) => JSON.parse(c.cross.identity)),
    { value: [["mix", true, "epoch-1", "Velko", true], ["tavendro", true, "epoch-1", "Velko", true]] });
  assert.deepEqual(await run(page, (c) => {
    const before = c.routes.length;
    c.secondary.emit();
    return c.routes.length - before;
  }), { value: 1 });

  // A Tavendro connection that stays down, then two bands.
  assert.deepEqual(await run(page, (c) => { c.secondary.ready = false; return c.cross.request("tavendro", { op: "read", tool: "app_status", input: {} }); }),
    { error: "Open Tavendro in deze browser en meld je aan met het bandwachtwoord." });
  assert.deepEqual(await run(page, (c) => c.log.slice(-1)), { value: [["tavendro", "reconnect"]] });
  assert.deepEqual(await run(page, (c) => { c.secondary.ready = true; c.secondary.target.namespace = "andere-band"; return c.cross.request("tavendro", { op: "read", tool: "app_status", input: {} }); }),
    { error: "De twee webapps zijn aan verschillende bands gekoppeld." });
  assert.deepEqual(await run(page, (c) => { c.primary.ready = false; return c.cross.request("korvala", { op: "read", tool: "read_my_mix", input: {} }); }),
    { error: "Open Korvala in deze browser, meld je aan en kies je eigen naam." });
  assert.deepEqual(await run(page, (c) => { c.primary.ready = true; c.secondary.target.namespace = "dirvo-kast-band"; return true; }), { value: true });

  // Reads refresh the library from the Tavendro connection first.
  assert.deepEqual(await run(page, (c) => { c.secondary.exchange = { store: "raw-store" }; return c.cross.request("tavendro", { op: "read", tool: "app_status", input: {} }); }),
    { value: { app: "Tavendro-web", current: null, active_set: null, source: "browser_library", follows: true, midi: false } });
  assert.deepEqual(await run(page, (c) => c.log.slice(-2)),
    { value: [["tavendro", "library/exchange", { digest: "d1" }], ["library", "import", "raw-store"]] });
  assert.deepEqual(await run(page, (c) => c.cross.request("tavendro", { op: "read", tool: "read_lyrics", input: {} })), { error: "Onbekende leesfunctie" });
  // The set lists and the agenda are Tavendro's library's: answered as such, without asking the
  // Tavendro connection for the library.
  for (const tool of ["read_setlist", "read_agenda"]) {
    assert.deepEqual(await page.evaluate((name) => {
      const c = window.__cross;
      const logged = c.log.length;
      return c.cross.request("tavendro", { op: "read", tool: name, input: { scope: "huidige_setlijst", days: 7 } })
        .then((value) => ({ value }), (error) => ({ error: error.message, sent: c.log.slice(logged) }));
    }, tool), { error: "De setlijsten en de agenda staan in de bibliotheek van Tavendro, en die kan deze webapp niet lezen. " +
      "Bekijk ze in Tavendro.", sent: [] });
  }

  // Small actions: exactly input, op and tool.
  const smallCases = [
    [{ op: "small", tool: "sync_now", input: {} }, { value: "Webbibliotheek opnieuw gelezen. Geen mixer- of MIDI-opdracht." }],
    [{ op: "small", tool: "reconnect", input: { target: "band" } }, { value: "Webverbinding opnieuw gecontroleerd. Geen instellingen gewijzigd." }],
    [{ op: "small", tool: "reconnect", input: { target: "mixer" } }, { error: "Je kunt alleen synchroniseren of de band- en internetverbinding opnieuw controleren. De mixerverbinding beheren kan alleen in de geïnstalleerde Korvala-app met Beheerrechten." }],
    [{ op: "small", tool: "sync_now", input: {}, extra: 1 }, { error: "Ongeldige leesactie" }],
    [{ op: "small", tool: "sync_now", input: [] }, { error: "Ongeldige leesactie" }],
  ];
  for (const [query, expected] of smallCases) {
    assert.deepEqual(await page.evaluate((q) => window.__cross.cross.request("tavendro", q).then((value) => ({ value }),
      (error) => ({ error: error.message })), query), expected, JSON.stringify(query));
  }
  // Asleep: nothing at all.
  assert.deepEqual(await run(page, (c) => { window.VeltraActivity.sleeping = true; return c.cross.request("korvala", {}); }), { error: "App gepauzeerd" });
  await run(page, () => { window.VeltraActivity.sleeping = false; });
});

test("Tavendro proposals run once, only unchanged and under 45 s old", async (t) => {
  const device = env.device;
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), device.fragment(device.mint("Velko")), { clock: false });
  await page.evaluate(install);
  const prepare = (input, tool) => page.evaluate(([input, tool]) => window.__cross.cross.request("tavendro",
    { op: "prepare", tool: tool || "setlist_navigation", input }).then((value) => ({ value }), (error) => ({ error: error.message })),
  [input, tool]);
  const execute = (ticket) => page.evaluate((ticket) => window.__cross.cross.request("tavendro", { op: "execute", ticket })
    .then((value) => ({ value }), (error) => ({ error: error.message })), ticket);
  const EXPIRED = { error: "Voorstel verlopen of gegevens veranderd; niets uitgevoerd." };
  const DONE = { value: "Uitgevoerd op deze webapp. Geen opdracht naar de native nummerleider of MIDI." };

  // Following live: navigation needs its own proposal to stop following first.
  const next = { action: "next", id: "", reason: "Volgende" };
  assert.deepEqual(await prepare(next), { error: "Kies eerst Zelf bedienen via een apart bevestigd voorstel." });
  const follow = await prepare({ enabled: false, reason: "Zelf" }, "follow_song");
  assert.deepEqual(follow.value, { ticket: "1", title: "Volgen uit",
    lines: ["Alleen Tavendro op dit toestel verandert. Andere bandleden en de Tavendro-leider blijven ongewijzigd."],
    warnings: ["Geen MIDI op dit webapparaat. Voorstel vervalt na 45 seconden."], reason: "Zelf" });
  assert.deepEqual(await execute("1"), DONE);
  assert.deepEqual(await execute("1"), EXPIRED, "a ticket runs once");
  assert.deepEqual(await run(page, (c) => c.records["web-follow"]), { value: { enabled: false } });

  // From no current song, next is the first and previous the last; a set names its title.
  assert.equal((await prepare(next)).value.title, "Kiezen: Nachtlicht");
  assert.equal((await prepare({ action: "previous", id: "", reason: "Terug" })).value.title, "Kiezen: Bries");
  assert.deepEqual(await prepare({ action: "set", id: "set-x", reason: "x" }), { error: "Setlijst ontbreekt" });
  assert.deepEqual(await prepare({ action: "song", id: "s9", reason: "x" }), { error: "Nummer ontbreekt" });
  assert.deepEqual(await prepare({}, "set_config_value"), { error: "Onbekende actie" });

  // An execute 46 s after its prepare does nothing.
  const late = (await prepare(next)).value.ticket;
  await run(page, (c) => { c.clock.now += 46000; });
  assert.deepEqual(await execute(late), EXPIRED);
  // A library that changed meanwhile, or another route, voids the proposal.
  const changed = (await prepare(next)).value.ticket;
  await run(page, (c) => { c.library.digest = "d2"; });
  assert.deepEqual(await execute(changed), EXPIRED);
  const moved = (await prepare(next)).value.ticket;
  await run(page, (c) => { c.secondary.epoch = "epoch-2"; });
  assert.deepEqual(await execute(moved), EXPIRED);
  assert.deepEqual(await run(page, (c) => c.log.filter((entry) => entry[0] === "library" && entry[1] !== "import")), { value: [] });

  // In the active set, next steps cyclically from the current song and runs once.
  await run(page, (c) => { c.library.state.active_set = "set-a"; c.library.state.current = "s1"; });
  const cyclic = await prepare(next);
  assert.equal(cyclic.value.title, "Kiezen: Bries");
  assert.deepEqual(await execute(cyclic.value.ticket), DONE);
  assert.deepEqual(await run(page, (c) => c.log.filter((entry) => entry[0] === "library" && entry[1] !== "import")),
    { value: [["library", "song/select", { id: "s3", index: 0 }]] });

  // At most 32 proposals are kept: the oldest goes first; falling asleep drops them all.
  const first = (await prepare(next)).value.ticket;
  for (let i = 0; i < 32; i += 1) await prepare(next);
  assert.deepEqual(await execute(first), EXPIRED);
  const kept = (await prepare(next)).value.ticket;
  await run(page, () => window.dispatchEvent(new Event("veltra-idle")));
  assert.deepEqual(await execute(kept), EXPIRED);
  assert.deepEqual(await run(page, (c) => c.secondary.suspended), { value: true });
});
