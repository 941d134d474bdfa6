"use strict";
// The band web app as a page of the maker's web host: the browser context answers
// TEST_WEB_ORIGIN itself (playwright routes), so the page is an HTTPS page of that origin without
// any certificate, serving the web app's files under "/apps/mix/" and handing the online
// service's requests ("/api/grupelo/v1/…") to the test's handler. A small harness page loads
// compat.js; the tests import the modules they check. Also a band device's "/local/discover" on
// a private address of the test's own network namespace, signing as the local web server does.
const assert = require("node:assert/strict");
const http = require("node:http");
const https = require("node:https");
const fs = require("node:fs");
const crypto = require("node:crypto");
const { spawnSync } = require("node:child_process");
const { watchProblems } = require("./browser");
const { testCertificates } = require("./test-ca");
const { TEST_WEB_ORIGIN, PATHS, fileOf } = require("./band-device");
const path = require("node:path");

const BASE = TEST_WEB_ORIGIN + "/apps/mix/";
const HARNESS = BASE + "harness.html";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".txt": "text/plain; charset=utf-8" };
const PAGE = "<!doctype html><html lang=\"nl\"><head><meta charset=\"utf-8\"><title>VELTRA Korvala</title>" +
  "<link rel=\"stylesheet\" href=\"style.css\"><link rel=\"stylesheet\" href=\"web.css\"><link rel=\"stylesheet\" href=\"onboarding.css\">" +
  "<link rel=\"stylesheet\" href=\"compat.css\"><script src=\"compat.js\"></script></head><body class=\"stage\"><div class=\"app-shell\"><header class=\"topbar\"></header>" +
  "</div></body></html>";

function fileBytes(name) {
  let bytes = fs.readFileSync(fileOf(name));
  if (name.endsWith(".js")) bytes = Buffer.from(bytes.toString("utf8").split("@VELTRA_WEB_ORIGIN@").join(TEST_WEB_ORIGIN));
  // The web host serves the page under its own path, with the base that path needs.
  if (name === "/index.html") bytes = Buffer.from(bytes.toString("utf8").replace("<base href=\"/\">", "<base href=\"/apps/mix/\">"));
  return bytes;
}

// The web host's service worker: it only takes over the pages of "/apps/".
const SERVICE_WORKER = "self.addEventListener(\"install\", function () { self.skipWaiting(); });\n" +
  "self.addEventListener(\"activate\", function (event) { event.waitUntil(self.clients.claim()); });\n";

// The web host's answer {status, headers, body} for a path outside "/api/grupelo/v1/";
// `worker` is the text of its service worker.
function hostAnswer(pathname, worker) {
  if (pathname === "/apps/mix/harness.html") return { status: 200, headers: { "content-type": TYPES[".html"] }, body: PAGE };
  // The browser asks a real host for its icon after a reload; this host has none to show.
  if (pathname === "/favicon.ico") return { status: 204, headers: {}, body: "" };
  if (pathname === "/apps/sw.js") {
    return { status: 200, headers: { "content-type": TYPES[".js"], "cache-control": "no-store" }, body: worker || SERVICE_WORKER };
  }
  const inner = pathname === "/apps/mix/" ? "index.html" : pathname.slice("/apps/mix/".length);
  const name = pathname.indexOf("/apps/mix/") === 0 ? "/" + inner : "";
  if (!name || PATHS.indexOf(name) < 0) return { status: 404, headers: {}, body: "" };
  return { status: 200, headers: { "content-type": TYPES[path.extname(name)] || "application/octet-stream" }, body: fileBytes(name) };
}

// The online profile service as the host answers it when a test gives no answer of its own: the
// member of the signed request's grant has an empty document at revision 0, and a PUT that
// names the stored revision stores the next one. (Without it a page that syncs its profile in
// the background would log a failed request whenever its sync comes before the test ends.)
function defaultProfiles() {
  const held = new Map();
  return (entry) => {
    let claims = null;
    try {
      const header = JSON.parse(Buffer.from(entry.headers["x-veltra-browser"] || "", "base64").toString("utf8"));
      claims = JSON.parse(header.grant.payload);
    } catch (error) {
      return { status: 401, body: { error: "Browsertoegang ontbreekt" } };
    }
    const key = JSON.stringify([claims.namespace, claims.member]);
    const stored = held.get(key) || { revision: 0, data: { preferences: { mix: {}, tavendro: {} }, mix_profiles: {} } };
    const envelope = () => ({ protocol: "veltra-member-profile-1", namespace: claims.namespace, member: claims.member,
      revision: stored.revision, updated_at: null, data: JSON.parse(JSON.stringify(stored.data)) });
    if (entry.method === "GET") return { status: 200, body: envelope() };
    if (entry.headers["if-match"] !== "\"" + stored.revision + "\"") return { status: 409, body: envelope() };
    stored.revision += 1;
    stored.data = JSON.parse(entry.body).data;
    held.set(key, stored);
    return { status: 200, body: envelope() };
  };
}

// Routes TEST_WEB_ORIGIN in `context`. `service(request)` gets {method, path, headers, body} of
// every "/api/grupelo/v1/" request and answers {status, body, headers} (body: text or value).
// Answers the list of those requests.
async function routeOnline(context, service) {
  const requests = [];
  const profiles = defaultProfiles();
  await context.route(TEST_WEB_ORIGIN + "/**", async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.pathname.indexOf("/api/grupelo/v1/") === 0) {
      const entry = { method: request.method(), path: url.pathname.slice("/api/grupelo/v1/".length), headers: await request.allHeaders(),
        body: request.postData() || "" };
      requests.push(entry);
      const answer = (service && (await service(entry))) || (entry.path === "member-profile" ? profiles(entry) : null) ||
        { status: 404, body: { error: "Niet gevonden" } };
      const body = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
      await route.fulfill({ status: answer.status || 200, headers: Object.assign({ "content-type": "application/json" },
        answer.headers || {}), body });
      return;
    }
    await route.fulfill(hostAnswer(url.pathname));
  });
  return requests;
}

// The web host as a real HTTPS server on loopback ("web.korvala.test" on a port of its own,
// certificate of the run's test CA), for what the browser fetches outside a page (the service
// worker's updates). `worker()` answers the text of "/apps/sw.js"; a new text is a new version.
class OnlineHost {
  constructor(worker) {
    this.worker = worker;
    this.certificates = testCertificates(["web.korvala.test"]);
    this.server = null;
    this.origin = "";
  }

  browserArgs() {
    return ["--host-resolver-rules=MAP web.korvala.test 127.0.0.1",
      "--ignore-certificate-errors-spki-list=" + this.certificates.spkiHash];
  }

  async start() {
    this.server = https.createServer({ key: this.certificates.key, cert: this.certificates.cert }, (request, response) => {
      const answer = hostAnswer(new URL(request.url, "https://web.korvala.test").pathname, this.worker());
      response.writeHead(answer.status, answer.headers);
      response.end(answer.body);
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = "https://web.korvala.test:" + this.server.address().port;
    return this;
  }

  stop() {
    if (this.server.closeAllConnections) this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The harness page in `context` (of `o.origin`, default the routed TEST_WEB_ORIGIN), failing
// the test on a page error or a console error.
async function openOnline(t, context, options) {
  const o = options || {};
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const problems = watchProblems(page);
  if (o.init) await page.addInitScript(o.init, o.initArg);
  t.after(() => {
    const allowed = o.allow || [];
    assert.deepEqual(problems.filter((p) => !allowed.some((text) => p.includes(text))), [], "page problems");
  });
  await page.goto(o.origin ? o.origin + "/apps/mix/harness.html" : HARNESS);
  return page;
}

const DISCOVERY_TAG = "VELTRA-LOCAL-DISCOVERY-1";

// One band device's signed discovery: the payload the local web server writes (its members in
// this order, compact) and its signature over the tag, a NUL byte and the payload, in the raw
// 64-byte form, standard base64.
class DiscoveryKey {
  constructor(id, root, namespace, service) {
    const pair = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
    this.privateKey = pair.privateKey;
    this.spki = pair.publicKey.export({ type: "spki", format: "der" });
    this.id = id;
    this.root = root;
    this.namespace = namespace;
    this.service = service || "mix";
    this.hash = crypto.createHash("sha256").update(this.spki).digest("hex");
  }

  answer(nonce, issued, change) {
    const document = { id: this.id, issued, namespace: this.namespace, nonce, protocol: "veltra-local-discovery-1",
      public_key: this.spki.toString("base64"), root: this.root, service: this.service };
    if (change) change(document);
    const payload = JSON.stringify(document);
    const signature = crypto.sign("sha256", Buffer.concat([Buffer.from(DISCOVERY_TAG), Buffer.from([0]), Buffer.from(payload)]),
      { key: this.privateKey, dsaEncoding: "ieee-p1363" }).toString("base64");
    return { payload, signature };
  }
}

// "/local/discover" of every device in `devices` (address or host name → DiscoveryKey) on
// port 17774 of all addresses of the namespace, answered as the local web server answers: only
// the maker's web origin, a 36-character nonce, the CORS headers and a Content-Length. `fault`
// (device → change of the document, or a time offset in seconds) makes a device answer wrongly.
class DiscoveryServer {
  constructor(devices, nowS) {
    this.devices = devices;
    this.nowS = nowS;
    this.faults = new Map();
    this.probes = [];
    this.server = null;
  }

  start(port) {
    this.server = http.createServer((request, response) => this.handle(request, response));
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port || 17774, "0.0.0.0", () => resolve(this));
    });
  }

  stop() {
    return new Promise((resolve) => this.server.close(resolve));
  }

  handle(request, response) {
    const url = new URL(request.url, "http://" + request.headers.host);
    const host = String(request.headers.host || "").replace(/:17774$/, "");
    if (url.pathname !== "/local/discover") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end("<!doctype html><title>Korvala</title><p>lokaal</p>");
      return;
    }
    this.probes.push(host);
    const nonce = url.searchParams.get("nonce") || "";
    const device = this.devices.get(host);
    if (request.headers.origin !== TEST_WEB_ORIGIN || nonce.length !== 36 || !device) {
      const refused = JSON.stringify({ error: "Lokale ontdekking niet toegestaan", ready: false });
      response.writeHead(403, { "content-type": "application/json", "content-length": Buffer.byteLength(refused) });
      response.end(refused);
      return;
    }
    const fault = this.faults.get(host) || {};
    const answer = device.answer(fault.nonce || nonce, this.nowS() + (fault.offsetS || 0), fault.change);
    const body = JSON.stringify(answer);
    response.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(body),
      "cache-control": "no-store", "x-content-type-options": "nosniff", "referrer-policy": "no-referrer",
      "x-frame-options": "DENY", "access-control-allow-origin": TEST_WEB_ORIGIN, vary: "Origin" });
    response.end(body);
  }
}

const NAMESPACE_MARK = "VELTRA_PAGE_TEST_IN_NAMESPACE";

// Runs the test file `file` again inside a network namespace of its own with `addresses` on its
// loopback link, and answers whether this process is the one inside (then the caller runs its
// tests). Outside, the run's exit status and output decide.
function inOwnNamespace(file, addresses) {
  if (process.env[NAMESPACE_MARK] === "1") return true;
  const { test } = require("node:test");
  test("the hand-off tests in a network namespace of their own", () => {
    const setup = ["ip link set lo up"].concat(addresses.map((address) => "ip addr add " + address + "/32 dev lo"));
    const env = Object.assign({}, process.env, { [NAMESPACE_MARK]: "1" });
    // Run as a plain script: the test runner of this process must not see it as a nested run.
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync("unshare", ["-rn", "sh", "-c", setup.join(" && ") + " && exec node \"$0\"", file], {
      env, encoding: "utf8", timeout: 540000 });
    process.stdout.write(run.stdout || "");
    process.stderr.write(run.stderr || "");
    assert.equal(run.status, 0, "the tests inside the namespace failed");
  });
  return false;
}

module.exports = { routeOnline, openOnline, OnlineHost, DiscoveryKey, DiscoveryServer, inOwnNamespace, BASE, HARNESS, TEST_WEB_ORIGIN };
