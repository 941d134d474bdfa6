"use strict";
// Online mode of the band web app: the page of the maker's web host logs in with the band
// password and stores the access for this browser's key.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, until } = require("../harness/browser");
const { routeOnline, openOnline, TEST_WEB_ORIGIN } = require("../harness/online-page");
const { phoneOptions } = require("../harness/webapp");
const { OnlineBridges } = require("../harness/online-bridge");

const env = { browser: null, bridges: null };

before(async () => {
  env.bridges = await new OnlineBridges().start();
  env.browser = await launch(env.bridges.browserArgs());
});
after(async () => {
  if (env.browser) await env.browser.close();
  if (env.bridges) await env.bridges.stop();
});

const directoryOf = (bridges) => ({ status: 200, body: { protocol: "veltra-browser-directory-1", root: bridges.root,
  namespace: bridges.namespace, service: "mix", endpoints: [] } });

// A phone of its own whose web host answers the online service's requests with `service`
// (the directory answers with no further devices unless `service` does).
async function phone(t, service) {
  const context = await env.browser.newContext(phoneOptions({ width: 390, height: 844 }));
  await context.grantPermissions(["local-network-access"], { origin: TEST_WEB_ORIGIN });
  t.after(() => context.close().catch(() => {}));
  const requests = await routeOnline(context, async (request) => {
    const answer = service ? await service(request) : null;
    if (answer) return answer;
    if (request.path === "browser/directory") return directoryOf(env.bridges);
    return null;
  });
  return { context, requests };
}

test("the password login: the automatic attempt, the member list and a grant for someone else", async (t) => {
  const bridges = env.bridges;
  const device = bridges.device("Bandlaptop");
  let wrongOnce = true;
  const { context, requests } = await phone(t, (request) => {
    if (request.path !== "web/login") return null;
    const body = JSON.parse(request.body);
    if (body.password === "") return { status: 401, body: { error: "Wachtwoord ontbreekt" } };
    if (body.password !== "geheim") return { status: 401, body: { error: "Wachtwoord onjuist" } };
    if (!body.member) return { status: 200, body: { choose_member: true, members: ["Velko", "Zeft"] } };
    const member = wrongOnce ? "Zeft" : body.member;
    wrongOnce = false;
    return { status: 200, body: { protocol: "veltra-web-password-1", grant: bridges.mint({ id: body.browser_id,
      public_key: body.public_key }, member), root: bridges.root, namespace: bridges.namespace, endpoints: [bridges.endpoint(device)],
    local_ticket: { payload: "{}", signature: "s", certificate: "c", intermediate: "i" }, member } };
  });
  // The browser reports the refused automatic attempt in its console.
  const page = await openOnline(t, context, { allow: ["status of 401 (Unauthorized)"] });
  await page.evaluate(() => {
    window.__login = Promise.all([import("./storage.js"), import("./password-access.js")])
      .then((modules) => modules[1].ensureWebAccess(new modules[0].Storage(), "mix"));
  });
  const status = page.locator(".web-login .web-login-status");
  await until(async () => (await status.textContent()) === "Vul het bandwachtwoord in.", "the password request", 30000);
  assert.equal(await status.getAttribute("class"), "web-login-status", "asked, not an error");
  const first = JSON.parse(requests.filter((r) => r.path === "web/login")[0].body);
  assert.equal(first.password, "");
  assert.equal(first.service, "mix");

  await page.fill("#webPassword", "geheim");
  await page.click(".web-login-submit");
  await until(async () => (await page.locator(".web-login-submit").textContent()) === "OPEN MIJN MIX", "the member list", 30000);
  assert.deepEqual(await page.locator("#webMember option").allTextContents(), ["Velko", "Zeft"]);
  assert.equal(await status.textContent(), "Ingelogd. Kies jouw naam voor je persoonlijke instellingen.");

  await page.selectOption("#webMember", "Velko");
  await page.click(".web-login-submit");
  await until(async () => (await status.textContent()) === "De toegang hoort bij een andere gebruiker.", "the refusal", 30000);
  const stored = () => page.evaluate(async () => {
    const { Storage } = await import("./storage.js");
    const storage = new Storage();
    return { bridge: await storage.get("bridge-mix"), password: await storage.get("web-password-mix") };
  });
  assert.deepEqual(await stored(), { bridge: undefined, password: undefined }, "nothing stored for the other member");

  await page.click(".web-login-submit");
  assert.equal(await page.evaluate(() => window.__login), true);
  assert.equal(await page.locator(".web-login").count(), 0);
  const after = await stored();
  assert.equal(JSON.parse(after.bridge.grant.payload).member, "Velko");
  assert.equal(after.password.member, "Velko");
  assert.equal(after.password.certificate, "/api/grupelo/v1/browser/profile/" + bridges.root + ".mobileconfig");
  assert.deepEqual(after.bridge.endpoints.map((e) => e.id), [device.id]);
});
