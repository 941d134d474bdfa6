"use strict";
// The band devices' online bridges for the online page's tests: one TLS WebSocket server on
// loopback with a certificate for "*.mix.veltra.local" from a test CA made for the run, speaking
// the browser protocol "veltra-browser-1" on "/v1/ws" for every device it holds (told apart by
// the Host header). Pairing mints a grant for the browser's key; "auth" admits only grants it
// minted; the proof is checked with the grant's key. Requests after ready go through the
// session's own rules (./session-ledger) and get the fake band device's mix answers;
// "member-profile/cloud" needs a ticket object and answers what `profileService` says, as the
// band device relays the online profile service. Every frame it sends has the members the
// fixture names, which the bridge's own tests hold to what the real online server sends. It logs
// every socket and frame.
const https = require("node:https");
const crypto = require("node:crypto");
const { accept } = require("./websocket");
const { SessionLedger } = require("./session-ledger");
const { testCertificates } = require("./test-ca");
const members = require("./fixtures/online-bridge.json");
const { BandDevice, TEST_WEB_ORIGIN } = require("./band-device");
const { launch } = require("./browser");
const { phoneOptions } = require("./webapp");

const PROTOCOL = "veltra-browser-1";
const PROOF_TAG = "VELTRA-BROWSER-1";

// `value` when its members are the fixture's for `kind`; a stand-in that drifted from the real
// server fails here.
function shaped(kind, value) {
  const keys = Object.keys(value).sort();
  if (JSON.stringify(keys) !== JSON.stringify(members[kind])) {
    throw new Error("the online bridge stand-in sent a " + kind + " with " + keys.join(","));
  }
  return value;
}

// The P-256 key of a grant's `public_key` (base64 of the raw point), or null.
function publicKeyOf(raw) {
  const point = Buffer.from(raw, "base64");
  if (point.length !== 65 || point[0] !== 4) return null;
  const part = (bytes) => bytes.toString("base64url");
  return crypto.createPublicKey({ key: { kty: "EC", crv: "P-256", x: part(point.subarray(1, 33)), y: part(point.subarray(33)) },
    format: "jwk" });
}

class OnlineBridges {
  constructor() {
    this.root = crypto.createHash("sha256").update("online band").digest("hex");
    this.namespace = "dirvo-kast-band";
    this.devices = new Map();
    this.grants = new Map();
    this.tokens = new Map();
    this.log = [];
    this.band = new BandDevice();
    this.peers = new Set();
    // (claims, body) → {status, value} of the online profile service; by default an empty
    // document at revision 0.
    this.profileService = null;
    this.certificates = testCertificates(["*.mix.veltra.local"]);
    this.server = null;
    this.port = 0;
  }

  // The chromium switches that reach and trust these bridges.
  browserArgs() {
    return ["--host-resolver-rules=MAP *.mix.veltra.local 127.0.0.1",
      "--ignore-certificate-errors-spki-list=" + this.certificates.spkiHash];
  }

  async start() {
    this.server = https.createServer({ key: this.certificates.key, cert: this.certificates.cert }, (request, response) => {
      response.writeHead(404);
      response.end();
    });
    this.server.on("upgrade", (request, socket) => this.upgrade(request, socket));
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    return this;
  }

  stop() {
    for (const peer of this.peers) peer.close();
    return new Promise((resolve) => this.server.close(resolve));
  }

  // A device of the band; `silent` holds its sockets open without a challenge (a device that
  // does not answer in time).
  device(name, options) {
    const id = crypto.randomUUID();
    const device = Object.assign({ id, name, silent: false }, options || {});
    this.devices.set(id, device);
    return device;
  }

  endpoint(device) {
    return { id: device.id, host: device.id + ".mix.veltra.local", port: this.port, root: this.root, namespace: this.namespace,
      service: "mix", name: device.name };
  }

  // The pairing fragment for `device` with a fresh token that makes `member`'s grant.
  pairingCode(device, member) {
    const token = crypto.randomBytes(32).toString("hex");
    this.tokens.set(token, { device: device.id, member });
    const list = [2, "mix", device.id, this.port, this.root, this.namespace, token, Math.floor(Date.now() / 1000) + 600];
    return "#koppelen=" + Buffer.from(JSON.stringify(list)).toString("base64url");
  }

  // A grant for the browser key {id, public_key} of `member`, valid for `days` (default 90).
  mint(browser, member, days) {
    const claims = { version: 1, id: crypto.randomUUID(), browser: browser.id, public_key: browser.public_key, service: "mix", member,
      namespace: this.namespace, issuer: "bridge", issued: Math.floor(Date.now() / 1000),
      expires: Math.floor(Date.now() / 1000) + 86400 * (days || 90), writable: true };
    shaped("claims", claims);
    const grant = shaped("grant", { payload: JSON.stringify(claims), signature: "c2ln", certificate: "cert", intermediate: "inter" });
    this.grants.set(grant.payload, claims);
    return grant;
  }

  upgrade(request, socket) {
    const host = String(request.headers.host || "").replace(/:[0-9]+$/, "");
    const id = host.replace(/\.mix\.veltra\.local$/, "");
    const device = this.devices.get(id);
    if (new URL(request.url, "https://" + host).pathname !== "/v1/ws" || !device) {
      socket.end("HTTP/1.1 404 Not Found\r\n\r\n");
      return;
    }
    const peer = accept(request, socket);
    const entry = { kind: "socket", device: device.id, open: true, admitted: false };
    this.log.push(entry);
    this.peers.add(peer);
    peer.onclose = () => {
      entry.open = false;
      this.log.push({ kind: "close", device: device.id, socket: entry });
      this.peers.delete(peer);
    };
    if (device.silent) return;
    const session = { epoch: crypto.randomUUID(), nonce: crypto.randomBytes(32).toString("hex"), grant: null, claims: null,
      ready: false, ledger: new SessionLedger() };
    peer.onmessage = (text) => this.frame(peer, device, session, entry, text);
    peer.send(JSON.stringify(shaped("challenge", { type: "challenge", protocol: PROTOCOL, bridge: device.id, epoch: session.epoch,
      nonce: session.nonce, root: this.root, namespace: this.namespace, service: "mix" })));
  }

  refuse(peer, error) {
    peer.send(JSON.stringify(shaped("error", { type: "error", error })));
    peer.close();
  }

  frame(peer, device, session, entry, text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch (error) {
      this.refuse(peer, "Ongeldig brugbericht");
      return;
    }
    this.log.push({ kind: "frame", device: device.id, frame });
    const own = session.ready && frame.path ? session.ledger.admit(frame) : null;
    if (!session.grant && frame.type === "pair") {
      const pending = this.tokens.get(frame.token);
      if (!pending || pending.device !== device.id) return this.refuse(peer, "Koppelcode verlopen of al gebruikt");
      this.tokens.delete(frame.token);
      session.grant = this.mint({ id: frame.browser, public_key: frame.public_key }, pending.member);
    } else if (!session.grant && frame.type === "auth") {
      if (!frame.grant || !this.grants.has(frame.grant.payload)) return this.refuse(peer, "Webkoppeling is gestopt of ingetrokken");
      session.grant = frame.grant;
    } else if (session.grant && !session.ready && typeof frame.proof === "string") {
      const claims = this.grants.get(session.grant.payload);
      const key = publicKeyOf(claims.public_key);
      const message = [PROOF_TAG, device.id, session.epoch, session.nonce,
        crypto.createHash("sha256").update(session.grant.payload).digest("hex")].join("\u0000");
      if (!key || !crypto.verify("sha256", Buffer.from(message), { key, dsaEncoding: "ieee-p1363" }, Buffer.from(frame.proof, "base64"))) {
        return this.refuse(peer, "Browserbewijs ongeldig");
      }
      session.ready = true;
      session.claims = claims;
      entry.admitted = true;
      peer.send(JSON.stringify(shaped("ready", { type: "ready", bridge: device.id, root: this.root, namespace: this.namespace,
        epoch: session.epoch, service: "mix", member: claims.member, writable: claims.writable, endpoints: [this.endpoint(device)],
        notifications: false, features: [] })));
      return;
    } else if (own) {
      peer.send(JSON.stringify(shaped(own.end ? "error" : "touch", own.frame)));
      if (own.end) peer.close();
      return;
    } else if (session.ready && frame.path === "member-profile/cloud") {
      const body = frame.body || {};
      const ticket = body.ticket;
      if (!ticket || typeof ticket !== "object" || typeof ticket.payload !== "string") {
        return this.refuse(peer, "Lokaal toegangsticket ongeldig");
      }
      const answer = this.profileService ? this.profileService(session.claims, body) : { status: 200,
        value: { protocol: "veltra-member-profile-1", namespace: this.namespace, member: session.claims.member, revision: 0,
          updated_at: null, data: {} } };
      const value = shaped("profile_cloud", { status: answer.status, value: answer.value, via_bridge: false });
      peer.send(JSON.stringify(shaped("reply", { type: "reply", id: frame.id, ok: true, value, endpoints: [this.endpoint(device)] })));
      return;
    } else if (session.ready && frame.path) {
      const value = this.band.call({ member: session.claims.member }, frame);
      const endpoints = [this.endpoint(device)];
      peer.send(JSON.stringify(value.error ? shaped("refused", { type: "reply", id: frame.id, ok: false, error: value.error, endpoints })
        : shaped("reply", { type: "reply", id: frame.id, ok: true, value: value.value, endpoints })));
      return;
    } else {
      return this.refuse(peer, "Onverwacht brugbericht");
    }
    peer.send(JSON.stringify(shaped("prove", { type: "prove", grant: session.grant })));
  }

  requests(pathName) {
    return this.log.filter((entry) => entry.kind === "frame" && entry.frame.path !== undefined &&
      (!pathName || entry.frame.path === pathName));
  }
}

// The set-up the online page's test files share: the bridges, a browser that reaches them
// (`start` and `stop` for before and after), `phoneContext(t)`, a phone's browser context
// allowed to reach the local network, closed after the test, and `pair`.
function onlineSuite() {
  const env = { browser: null, bridges: null };
  env.start = async () => {
    env.bridges = await new OnlineBridges().start();
    env.browser = await launch(env.bridges.browserArgs());
  };
  env.stop = async () => {
    if (env.browser) await env.browser.close();
    if (env.bridges) await env.bridges.stop();
  };
  env.phoneContext = async (t) => {
    const context = await env.browser.newContext(phoneOptions({ width: 390, height: 844 }));
    await context.grantPermissions(["local-network-access"], { origin: TEST_WEB_ORIGIN });
    t.after(() => context.close().catch(() => {}));
    return context;
  };
  // Pairs `page` with `device` for `member` as `window.__bridge`; answers whether it is ready.
  env.pair = async (page, device, member) => {
    await page.evaluate(async (fragment) => {
      const { Storage } = await import("./storage.js");
      const { Bridge, pairingFragment } = await import("./bridge.js");
      window.__bridge = new Bridge(new Storage(), "mix");
      await window.__bridge.pair(pairingFragment(fragment, "mix"));
    }, env.bridges.pairingCode(device, member));
    return page.evaluate(() => window.__bridge.ready);
  };
  return env;
}

module.exports = { OnlineBridges, publicKeyOf, onlineSuite };
