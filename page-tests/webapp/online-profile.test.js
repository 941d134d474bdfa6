"use strict";
// The member profile of the online page: its identity comes from the stored mix grant; each
// request to the online profile service is signed by the browser key (checked here with the
// grant's key over the text built from its parts); a grant that is not this member's own stops
// the request before it leaves; with a stored local ticket and a ready connection the request
// goes through the band device's online bridge instead.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { until } = require("../harness/browser");
const { routeOnline, openOnline, TEST_WEB_ORIGIN } = require("../harness/online-page");
const { publicKeyOf, onlineSuite } = require("../harness/online-bridge");

const env = onlineSuite();
before(() => env.start());
after(() => env.stop());

const OWN_NAME = "Meld je met je eigen naam aan om je profiel bij te werken.";

// The online profile service of one member: GET answers the stored document, a PUT whose
// If-Match names its revision stores the next one; `onPut(sent)` may answer a PUT itself.
function profileService(namespace, member) {
  const service = { revision: 0, data: {}, onPut: null, requests: [] };
  const envelope = () => ({ protocol: "veltra-member-profile-1", namespace, member, revision: service.revision, updated_at: null,
    data: JSON.parse(JSON.stringify(service.data)) });
  service.envelope = envelope;
  service.answer = (request) => {
    if (request.path !== "member-profile") {
      if (request.path === "browser/directory") return { status: 404, body: { error: "Niet gevonden" } };
      return null;
    }
    service.requests.push(request);
    if (request.method === "GET") return { status: 200, body: envelope() };
    const sent = JSON.parse(request.body);
    const own = service.onPut ? service.onPut(sent) : null;
    if (own) return own;
    if (request.headers["if-match"] !== "\"" + service.revision + "\"") return { status: 409, body: envelope() };
    service.revision += 1;
    service.data = sent.data;
    return { status: 200, body: envelope() };
  };
  return service;
}

// A phone whose web host answers with `service`; `allow` adds the console errors of the
// statuses a test answers on purpose.
async function phone(t, service, allow) {
  const context = await env.phoneContext(t);
  // A cookie of the web host that the profile requests must not carry.
  await context.addCookies([{ name: "veltra_host", value: "1", url: TEST_WEB_ORIGIN }]);
  await routeOnline(context, (request) => service.answer(request));
  const page = await openOnline(t, context, { allow: ["status of 404 (Not Found)", "status of 409 (Conflict)"].concat(allow || []) });
  const key = await page.evaluate(async () => {
    const { Storage } = await import("./storage.js");
    const identity = await new Storage().identity();
    return { id: identity.id, public_key: identity.public_key };
  });
  return { page, key };
}

// Stores `grant` as the page's "bridge-mix" access.
function storeGrant(page, grant) {
  return page.evaluate(async (input) => {
    const { Storage } = await import("./storage.js");
    await new Storage().update("bridge-mix", () => ({ grant: input.grant, root: input.root, namespace: input.namespace, endpoints: [] }));
  }, { grant, root: env.bridges.root, namespace: env.bridges.namespace });
}

// In the page: a replica of Velko's profile on the signed transport; `steps` are edits of mix
// preferences ([field, value]) or syncs ("sync"). Answers the replica's state.
function signedReplica(page, namespace, steps) {
  return page.evaluate(async (input) => {
    const { Storage } = await import("./storage.js");
    const { browserHeader } = await import("./password-access.js");
    const { MemberProfileReplica } = await import("./member-profile.js");
    const ui = await import("./member-profile-ui.js");
    const storage = new Storage();
    const replica = new MemberProfileReplica({ storage: { get: (key) => storage.get(key), update: (key, change) => storage.update(key, change) },
      transport: ui.signedProfileTransport(storage, "bridge-mix", browserHeader) });
    await replica.setIdentity(input.namespace, "Velko");
    for (const step of input.steps) {
      if (step === "sync") await replica.sync();
      else await replica.edit("preferences", ["mix", step[0]], step[1]);
    }
    const s = replica.snapshot();
    return { state: s.status, error: s.error, revision: s.revision, data: s.data, dirty: s.dirty.length,
      recovery: s.recovery.map((r) => [r.kind, r.baseRevision, r.remoteRevision, (r.patches || []).map((p) => p.path.join("/"))]) };
  }, { namespace, steps });
}

const sha = (text) => crypto.createHash("sha256").update(text).digest("hex");

test("signed directly: the first PUT of an empty replica has If-Match \"0\"; each proof is good over its exact text", async (t) => {
  const bridges = env.bridges;
  const service = profileService(bridges.namespace, "Velko");
  const { page, key } = await phone(t, service);
  const grant = bridges.mint(key, "Velko");
  await storeGrant(page, grant);
  const got = await signedReplica(page, bridges.namespace, ["sync", ["theme", { choice: "light" }], "sync"]);
  assert.equal(got.state, "ready");
  assert.equal(got.revision, 2);
  assert.deepEqual(service.requests.map((r) => [r.method, r.headers["if-match"] || null]),
    [["GET", null], ["PUT", "\"0\""], ["GET", null], ["PUT", "\"1\""]]);
  const bodies = service.requests.map((r) => (r.body ? JSON.parse(r.body) : ""));
  assert.deepEqual(bodies, ["", { protocol: "veltra-member-profile-1", data: { preferences: { mix: {}, tavendro: {} }, mix_profiles: {} } },
    "", { protocol: "veltra-member-profile-1", data: { preferences: { mix: { theme: { choice: "light" } }, tavendro: {} },
      mix_profiles: {} } }]);
  assert.deepEqual(service.requests.map((r) => r.headers["content-type"]), [undefined, "application/json", undefined, "application/json"]);
  for (const request of service.requests) {
    assert.equal(request.headers.cookie, undefined, request.method + ": no cookie");
    const header = JSON.parse(Buffer.from(request.headers["x-veltra-browser"], "base64").toString("utf8"));
    assert.deepEqual(Object.keys(header).sort(), ["grant", "milliseconds", "nonce", "proof"]);
    assert.deepEqual(header.grant, grant);
    assert.match(header.nonce, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const signed = ["VELTRA-MEMBER-PROFILE-1", request.method, "/api/grupelo/v1/member-profile",
      request.headers["if-match"] || "", sha(request.body), key.id, String(header.milliseconds), header.nonce,
      sha(grant.payload)].join("\u0000");
    assert.ok(crypto.verify("sha256", Buffer.from(signed), { key: publicKeyOf(key.public_key), dsaEncoding: "ieee-p1363" },
      Buffer.from(header.proof, "base64")), request.method + ": the proof");
  }
});

test("a 409 with a newer document: merged when it holds the edit, else the edit is kept as a Bewaarde offline wijziging", async (t) => {
  const bridges = env.bridges;
  const cases = [
    { name: "holds the edit", theme: { choice: "light" },
      want: { state: "ready", revision: 5, theme: { choice: "light" }, dirty: 0, recovery: [] } },
    { name: "lacks the edit", theme: { choice: "dark" },
      want: { state: "conflict", revision: 5, theme: { choice: "dark" }, dirty: 0,
        recovery: [["compare-and-swap-conflict", 1, 5, ["mix/theme"]]] } },
  ];
  for (const c of cases) {
    const service = profileService(bridges.namespace, "Velko");
    const { page, key } = await phone(t, service);
    await storeGrant(page, bridges.mint(key, "Velko"));
    // Another device stored revision 5 after this page's GET of revision 1.
    service.onPut = (sent) => {
      if (service.revision !== 1) return null;
      service.revision = 5;
      service.data = { preferences: { mix: { theme: c.theme }, tavendro: {} }, mix_profiles: {} };
      return { status: 409, body: service.envelope() };
    };
    const got = await signedReplica(page, bridges.namespace, ["sync", ["theme", { choice: "light" }], "sync"]);
    assert.deepEqual(service.requests.filter((r) => r.method === "PUT").map((r) => r.headers["if-match"]), ["\"0\"", "\"1\""], c.name);
    assert.deepEqual({ state: got.state, revision: got.revision, theme: got.data.preferences.mix.theme, dirty: got.dirty,
      recovery: got.recovery }, c.want, c.name);
  }
});

test("a grant that is expired, another member's or another browser's is refused before anything is sent", async (t) => {
  const bridges = env.bridges;
  const service = profileService(bridges.namespace, "Velko");
  const { page, key } = await phone(t, service);
  const cases = [
    ["expired", bridges.mint(key, "Velko", -1)],
    ["another member's", bridges.mint(key, "Zeft")],
    ["another browser's", bridges.mint({ id: crypto.randomUUID(), public_key: key.public_key }, "Velko")],
  ];
  for (const [name, grant] of cases) {
    await storeGrant(page, grant);
    const got = await page.evaluate(async (namespace) => {
      const { Storage } = await import("./storage.js");
      const { browserHeader } = await import("./password-access.js");
      const ui = await import("./member-profile-ui.js");
      const transport = ui.signedProfileTransport(new Storage(), "bridge-mix", browserHeader);
      const outcome = (promise) => promise.then(() => "sent", (error) => error.message);
      return [await outcome(transport.get(namespace, "Velko")),
        await outcome(transport.put(namespace, "Velko", { data: {} }, { ifMatch: "\"0\"" }))];
    }, bridges.namespace);
    assert.deepEqual(got, [OWN_NAME, OWN_NAME], name);
  }
  assert.equal(service.requests.length, 0, "nothing sent");
});

test("the online page's profile identity is the stored mix grant's member while it holds", async (t) => {
  const bridges = env.bridges;
  const service = profileService(bridges.namespace, "Velko");
  const { page, key } = await phone(t, service);
  const cases = [["valid", bridges.mint(key, "Velko"), "Velko"], ["expired", bridges.mint(key, "Velko", -1), ""]];
  for (const [name, grant, member] of cases) {
    await storeGrant(page, grant);
    const got = await page.evaluate(async () => {
      const { Storage } = await import("./storage.js");
      const { Bridge } = await import("./bridge.js");
      const { browserHeader } = await import("./password-access.js");
      const ui = await import("./member-profile-ui.js");
      const storage = new Storage();
      const controller = ui.initMixMemberProfile(storage, new Bridge(storage, "mix"), "online", () => {}, () => {}, browserHeader);
      await controller.ready();
      const current = controller.current();
      controller.close();
      return [current.namespace, current.member];
    });
    assert.deepEqual(got, member ? [bridges.namespace, member] : ["", ""], name);
  }
});

test("with a stored local ticket and a ready connection the profile goes through the band device; another member's answer is ignored", async (t) => {
  const bridges = env.bridges;
  const device = bridges.device("Bandlaptop");
  const service = profileService(bridges.namespace, "Velko");
  const { page } = await phone(t, service);
  assert.equal(await env.pair(page, device, "Velko"), true);
  const ticket = { payload: JSON.stringify({ version: 1, service: "mix", member: "Velko", namespace: bridges.namespace, writable: true,
    expires: Math.floor(Date.now() / 1000) + 3600 }), signature: "s", certificate: "c", intermediate: "i" };
  const ask = (stored) => page.evaluate(async (input) => {
    const { Storage } = await import("./storage.js");
    const { browserHeader } = await import("./password-access.js");
    const ui = await import("./member-profile-ui.js");
    const storage = new Storage();
    await storage.update("web-password-mix", () => ({ member: "Velko", root: input.root, namespace: input.namespace, endpoints: [],
      local_ticket: input.ticket }));
    const transport = ui.publicProfileTransport(storage, window.__bridge, browserHeader);
    const outcome = (promise) => promise.then((value) => ["ok", value.member, value.revision], (error) => ["error", error.message]);
    return [await outcome(transport.get(input.namespace, "Velko")),
      await outcome(transport.put(input.namespace, "Velko", { data: { mix_profiles: {} } }, { ifMatch: "\"0\"" }))];
  }, { root: bridges.root, namespace: bridges.namespace, ticket: stored });

  const relayed = () => bridges.requests("member-profile/cloud").filter((e) => e.device === device.id).map((e) => e.frame.body);
  let answerMember = "Velko";
  bridges.profileService = (claims, body) => ({ status: 200, value: { protocol: "veltra-member-profile-1", namespace: bridges.namespace,
    member: answerMember, revision: body.method === "PUT" ? 1 : 0, updated_at: null, data: {} } });
  t.after(() => { bridges.profileService = null; });
  assert.deepEqual(await ask(ticket), [["ok", "Velko", 0], ["ok", "Velko", 1]]);
  assert.deepEqual(relayed(), [{ method: "GET", ticket },
    { method: "PUT", body: { protocol: "veltra-member-profile-1", data: { mix_profiles: {} } }, if_match: "\"0\"", ticket }]);
  assert.equal(service.requests.length, 0, "nothing signed directly");

  answerMember = "Zeft";
  const other = "Dit online profiel hoort bij een andere gebruiker.";
  assert.deepEqual(await ask(ticket), [["error", other], ["error", other]]);

  // An expired ticket is not relayed: the request goes signed directly with the paired grant.
  const expired = Object.assign({}, ticket, { payload: JSON.stringify(Object.assign(JSON.parse(ticket.payload),
    { expires: Math.floor(Date.now() / 1000) - 60 })) });
  const before = relayed().length;
  const direct = await ask(expired);
  assert.deepEqual(direct[0], ["ok", "Velko", 0]);
  assert.equal(relayed().length, before, "not relayed");
  await until(() => service.requests.length === 2, "the signed requests", 30000);
  assert.deepEqual(service.requests.map((r) => r.method), ["GET", "PUT"]);
});

test("a refused, oversized or missing answer fails with its text, and a logged-out page sends nothing", async (t) => {
  const bridges = env.bridges;
  const service = profileService(bridges.namespace, "Velko");
  let reply = null;
  const answer = service.answer;
  // The case's answer instead of the stored document.
  service.answer = (request) => {
    if (request.path !== "member-profile" || !reply) return answer(request);
    service.requests.push(request);
    return reply;
  };
  const { page, key } = await phone(t, service, ["status of 403 (Forbidden)", "status of 500 (Internal Server Error)"]);
  await storeGrant(page, bridges.mint(key, "Velko"));
  const get = (logout) => page.evaluate(async (input) => {
    const { Storage } = await import("./storage.js");
    const { browserHeader } = await import("./password-access.js");
    const ui = await import("./member-profile-ui.js");
    const transport = ui.signedProfileTransport(new Storage(), "bridge-mix", browserHeader);
    if (input.logout) window.localStorage.setItem("veltra-web-logout", "elders");
    try {
      return await transport.get(input.namespace, "Velko").then(() => "ok", (error) => error.message);
    } finally {
      window.localStorage.removeItem("veltra-web-logout");
    }
  }, { namespace: bridges.namespace, logout });
  const cases = [
    ["the service's error", { status: 403, body: { error: "Toegang ingetrokken" } }, "Toegang ingetrokken"],
    ["no error text", { status: 500, body: "niet json" }, "Je online profiel is nu niet bereikbaar."],
    ["over 524,288 characters", { status: 200, body: JSON.stringify({ error: "x".repeat(524288) }) },
      "De ontvangen profielgegevens zijn te groot."],
  ];
  for (const [name, given, expected] of cases) {
    reply = given;
    assert.equal(await get(false), expected, name);
  }
  const sent = service.requests.length;
  assert.equal(await get(true),
    "Deze websessie is uitgelogd. Rond het uitloggen af in het oorspronkelijke venster en open de app opnieuw om in te loggen.");
  assert.equal(service.requests.length, sent, "nothing sent after the logout");
});
