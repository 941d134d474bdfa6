"use strict";
// A fake band device for the band web app's page tests: serves the web app's files as the local
// web server does (its fixed headers, the exact paths) and answers "/local/session",
// "/local/status", "/local/logout", the member-profile routes (with the online profile service
// behind them) and the "/local/ws" session socket with the frames of the local browser protocol.
// It keeps a small mix store, logs every request and frame, and has knobs for the faults the
// tests need. Only loopback.
const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");
const { accept } = require("./websocket");
const { SessionLedger } = require("./session-ledger");
const fixture = require("./fixtures/webapp.json");
// The assistant relay's streams as the real relay sends them (held to it by the app's tests).
const ruvoFixture = require("./fixtures/ruvo-web.json");

const ROOT = path.resolve(__dirname, "..", "..");
// The maker's online web origin the program is built with in tests.
const TEST_WEB_ORIGIN = "https://web.korvala.test";
const COOKIE = "veltra_local_v1";
const PROTOCOL = "veltra-local-browser-1";

// The served paths; the shared ones are the desktop page's modules, built once for both pages.
const PATHS = ["/activity.js", "/auto-follow.js", "/bridge.js", "/channel-order.js", "/cloud.js", "/compat.css", "/compat.js",
  "/details-accordion.js", "/icon-192.png", "/iem-recovery.js", "/iem-ui.js", "/index.html", "/ruvo-core.js",
  "/ruvo-cross-web.js", "/ruvo-mix.js", "/ruvo-shared.js", "/ruvo-storingskaart.js", "/ruvo-ui.js", "/ruvo-web.js", "/ruvo.css",
  "/local-access.js", "/local-bridge.js", "/manifest.webmanifest", "/member-profile-ui.js", "/member-profile.js",
  "/mix-notice.js", "/mix-offline.js", "/mix.js", "/mixer-presentation.js", "/mixer-theme.js", "/onboarding-scan.js",
  "/onboarding-ui.js", "/onboarding.css", "/onboarding.js", "/parameter-edits.js", "/password-access.js", "/recorder-ui.js",
  "/settings-layout.js", "/settings.css", "/song-colors.js", "/song-info.js", "/soundcheck.css", "/stable-controls.js",
  "/startmix-ui.js", "/morvendal-help-content.js", "/morvendal-help.css", "/morvendal-help.js", "/storage.js", "/style.css",
  "/support-ui.css", "/support-ui.js", "/updates.js", "/vendor-jsqr.LICENSE.txt", "/vendor-jsqr.js",
  "/vendor-qrcode.LICENSE.txt", "/vendor-qrcode.js", "/web.css"];
const SHARED = new Set(["/activity.js", "/details-accordion.js", "/stable-controls.js", "/parameter-edits.js",
  "/settings-layout.js", "/style.css", "/settings.css", "/soundcheck.css", "/ruvo.css", "/onboarding.css",
  "/morvendal-help.css", "/support-ui.css", "/iem-ui.js", "/recorder-ui.js", "/startmix-ui.js", "/mixer-presentation.js",
  "/mixer-theme.js", "/channel-order.js", "/song-colors.js", "/song-info.js", "/member-profile-ui.js", "/member-profile.js",
  "/ruvo-core.js", "/ruvo-shared.js", "/ruvo-mix.js", "/ruvo-storingskaart.js", "/ruvo-ui.js", "/support-ui.js",
  "/morvendal-help.js", "/morvendal-help-content.js"]);
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".txt": "text/plain; charset=utf-8", ".png": "image/png", ".webmanifest": "application/json" };

// The QR-code libraries: the files of the packages installed in webapp/vendor/ from its lock file.
const VENDOR = path.join(ROOT, "webapp", "vendor");
const LIBRARIES = require(path.join(VENDOR, "served.json"));

function fileOf(pathname) {
  if (SHARED.has(pathname)) return path.join(ROOT, "web", pathname);
  if (Object.prototype.hasOwnProperty.call(LIBRARIES, pathname)) return path.join(VENDOR, "node_modules", LIBRARIES[pathname]);
  return path.join(ROOT, "webapp", pathname);
}

const finishHeaders = { "cache-control": "no-store", "x-content-type-options": "nosniff", "referrer-policy": "no-referrer",
  "x-frame-options": "DENY" };

function cookieOf(request) {
  const header = request.headers.cookie || "";
  const match = header.split(/;\s*/).map((part) => part.split("=")).find((pair) => pair[0] === COOKIE);
  return match ? match[1] : null;
}

// The refusal text of a request without a session: no cookie at all, or one of no session.
const noSession = (request) => (cookieOf(request) === null ? "Meld je eerst lokaal aan" : "Lokale websessie ontbreekt");

const copy = (value) => JSON.parse(JSON.stringify(value));
const LIGHTS = new Set(["recorder/state", "status/lights"]);
const halfDb = (db) => Math.round(Math.min(10, Math.max(-90, db)) * 2) / 2;

class BandDevice {
  constructor() {
    this.id = crypto.randomUUID();
    this.root = crypto.createHash("sha256").update("band " + this.id).digest("hex");
    this.namespace = "dirvo-kast-band";
    this.tickets = new Map();
    this.revoked = new Set();
    this.sessions = new Map();
    this.contexts = new Set();
    this.log = [];
    this.peers = new Set();
    this.down = false;
    this.statusOverride = null;
    this.silent = new Set();
    this.refuse = new Map();
    this.replyDelayMs = 0;
    // A promise that holds every reply but those to "state" until it settles.
    this.replyGate = null;
    this.outstanding = 0;
    this.mostOutstanding = 0;
    this.mix = copy(fixture.view.mix);
    this.song = fixture.view.song;
    // The assistant relay: off until a test offers "ruvo-1".
    this.features = [];
    this.ruvoConversation = ruvoFixture.service.conversation.id;
    this.ruvoGone = false;
    this.ruvoMessages = [];
    this.ruvoTurns = [];
    this.ruvoHeld = null;
    this.ruvoScript = null;
    this.inspected = [];
    // Listen-along: the prepared switch's ticket, and {target, id} while this device's member
    // hears another member's mix.
    this.iemTicket = null;
    this.listening = null;
    // The online profile service as the band device reaches it: per member a document
    // {revision, data, updated_at}; revision 0 with empty data when it has none. `profileOffline`
    // cuts the band device's internet (the device still answers with its last copy);
    // `profileAnswer` (method, member, ifMatch, body) may answer {status, body} in the service's
    // place; `lanAnswer` (member, snapshot) gives the device's LAN frame.
    this.profiles = new Map();
    this.profileCache = new Map();
    this.profileOffline = false;
    this.profileAnswer = null;
    this.profileRequests = [];
    this.lanAnswer = null;
    this.lanRequests = [];
    this.server = null;
    this.origin = "";
  }

  // A local access ticket for `member` that this device admits once per session.
  mint(member, writable) {
    const payload = Buffer.from(JSON.stringify({ member, writable: writable !== false, id: crypto.randomUUID() })).toString("base64");
    const ticket = { payload, signature: "c2lnbmF0dXJl", certificate: "certificate", intermediate: "intermediate" };
    this.tickets.set(payload, { member, writable: writable !== false });
    return ticket;
  }

  // The band revokes `ticket`: admitting it is refused as the band device does.
  revoke(ticket) {
    this.revoked.add(ticket.payload);
  }

  fragment(ticket) {
    return "#local=" + encodeURIComponent(JSON.stringify(ticket));
  }

  view(member) {
    const view = copy(fixture.view);
    view.member = member;
    view.device_owner = member;
    view.mix = copy(this.mix);
    view.song = this.song;
    // As the band device writes it: its time in ms, ".", a MAC; the fake keeps the ones it issued.
    if (this.listening) {
      // The view of the member listened to, which the listener edits.
      const { target, id } = this.listening;
      view.member = target;
      view.temporary_view = true;
      view.iem_mix_editable = true;
      view.iem = Object.assign(copy(fixture.iem_listening), { target, listener: member,
        proof: Object.assign(copy(fixture.iem_listening.proof), { id, target, listener: member }) });
    }
    view.browser_context = Date.now() + "." + crypto.randomBytes(32).toString("base64url");
    this.contexts.add(view.browser_context);
    if (this.contexts.size > 256) this.contexts.delete(this.contexts.values().next().value);
    return view;
  }

  frames(pathName) {
    return this.log.filter((entry) => entry.kind === "request" && (!pathName || entry.path === pathName));
  }

  async start() {
    this.server = http.createServer((request, response) => this.http(request, response));
    this.server.on("upgrade", (request, socket) => this.upgrade(request, socket));
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = "http://127.0.0.1:" + this.server.address().port;
    return this;
  }

  stop() {
    for (const peer of this.peers) peer.close();
    return new Promise((resolve) => this.server.close(resolve));
  }

  // Ends every open socket, as a band device that quits does.
  dropSockets() {
    for (const peer of Array.from(this.peers)) peer.close();
  }

  answer(response, status, body, headers) {
    response.writeHead(status, Object.assign({ "content-type": "application/json" }, headers || {}, finishHeaders));
    response.end(JSON.stringify(body));
  }

  http(request, response) {
    const url = new URL(request.url, this.origin);
    let body = "";
    request.on("data", (chunk) => { body += chunk; });
    request.on("end", () => {
      this.log.push({ kind: "http", method: request.method, path: url.pathname });
      if (this.down && url.pathname.indexOf("/local/") === 0) {
        request.socket.destroy();
        return;
      }
      if (url.pathname === "/local/session" && request.method === "POST") return this.admit(response, body);
      if (url.pathname === "/local/status" && request.method === "GET") return this.status(request, response);
      if (url.pathname === "/local/logout" && request.method === "POST") return this.logout(request, response);
      if (url.pathname === "/local/member-profile") return this.memberProfile(request, response, body);
      if (url.pathname === "/local/member-profile/lan" && request.method === "POST") return this.memberProfileLan(request, response, body);
      this.file(url.pathname, request, response);
    });
  }

  file(pathname, request, response) {
    const name = pathname === "/" ? "/index.html" : pathname;
    if (request.method !== "GET" || PATHS.indexOf(name) < 0 || !fs.existsSync(fileOf(name))) {
      this.answer(response, 404, { error: "Lokaal bestand ontbreekt", ready: false });
      return;
    }
    let bytes = fs.readFileSync(fileOf(name));
    if (name.endsWith(".js")) bytes = Buffer.from(bytes.toString("utf8").split("@VELTRA_WEB_ORIGIN@").join(TEST_WEB_ORIGIN));
    response.writeHead(200, Object.assign({ "content-type": TYPES[path.extname(name)] }, finishHeaders));
    response.end(bytes);
  }

  admit(response, body) {
    let ticket = null;
    try {
      ticket = JSON.parse(body).ticket;
    } catch (error) {
      ticket = null;
    }
    const fields = ["payload", "signature", "certificate", "intermediate"];
    if (!ticket || typeof ticket !== "object" || fields.some((field) => typeof ticket[field] !== "string")) {
      this.answer(response, 400, { error: "Lokaal ticket ontbreekt of is ongeldig", ready: false });
      return;
    }
    const known = this.tickets.get(ticket.payload);
    if (!known || this.revoked.has(ticket.payload)) {
      this.answer(response, 403, { error: known ? "Lokale webtoegang ingetrokken" : "Lokaal toegangsticket ongeldig", ready: false });
      return;
    }
    const token = crypto.randomBytes(32).toString("hex");
    this.sessions.set(token, known);
    this.answer(response, 200, { ready: true, authenticated: true, service: "mix", member: known.member, writable: known.writable },
      { "set-cookie": COOKIE + "=" + token + "; Path=/local; HttpOnly; SameSite=Strict; Max-Age=3600" });
  }

  statusOf(request) {
    const session = this.sessions.get(cookieOf(request));
    const status = { ready: true, protocol: PROTOCOL, id: this.id, service: "mix", root: this.root, namespace: this.namespace,
      authenticated: !!session };
    if (session) Object.assign(status, { member: session.member, writable: session.writable });
    return Object.assign(status, this.statusOverride || {});
  }

  status(request, response) {
    this.answer(response, 200, this.statusOf(request));
  }

  logout(request, response) {
    this.sessions.delete(cookieOf(request));
    this.answer(response, 200, { ready: true, authenticated: false },
      { "set-cookie": COOKIE + "=; Path=/local; HttpOnly; SameSite=Strict; Max-Age=0" });
  }

  // ---- the member-profile routes ------------------------------------------------------------
  envelope(member) {
    const held = this.profiles.get(member) || { revision: 0, data: {}, updated_at: null };
    return { protocol: "veltra-member-profile-1", namespace: this.namespace, member, revision: held.revision,
      updated_at: held.updated_at, data: copy(held.data) };
  }

  // The local server's checks that come before the app: the page's Origin (a GET may have none),
  // the cookie session; then the service's answer under its own status.
  memberProfile(request, response, body) {
    const origin = request.headers.origin;
    if ((origin !== undefined || request.method !== "GET") && origin !== this.origin) {
      this.answer(response, 403, { error: "Open de lokale Korvala-pagina op deze brug", ready: false });
      return;
    }
    const session = this.sessions.get(cookieOf(request));
    if (!session) {
      this.answer(response, 401, { error: noSession(request), ready: false });
      return;
    }
    if (request.method !== "GET" && request.method !== "PUT") {
      this.answer(response, 405, { error: "Alleen GET en PUT zijn beschikbaar", ready: false });
      return;
    }
    const member = session.member;
    const ifMatch = request.headers["if-match"] === undefined ? null : request.headers["if-match"];
    let sent = null;
    if (request.method === "PUT") {
      try {
        sent = JSON.parse(body);
      } catch (error) {
        this.answer(response, 400, { error: "Profielgegevens zijn ongeldig", ready: false });
        return;
      }
    }
    this.profileRequests.push({ method: request.method, member, ifMatch, body: sent, origin: origin === undefined ? null : origin });
    if (this.profileOffline) {
      const cached = this.profileCache.get(member) || null;
      if (request.method === "GET" && cached) {
        this.answer(response, 503, { cached: copy(cached), error: "Offline; opgeslagen rechten blijven behouden" });
      } else {
        this.answer(response, 502, { error: request.method === "GET" ? "Online profielopslag niet bereikbaar; lokale instellingen behouden"
          : "Online profielopslag niet bereikbaar", ready: false });
      }
      return;
    }
    const own = this.profileAnswer ? this.profileAnswer(request.method, member, ifMatch, sent) : null;
    if (own) {
      this.answer(response, own.status, own.body);
      return;
    }
    const current = this.envelope(member);
    if (request.method === "GET") {
      this.profileCache.set(member, current);
      this.answer(response, 200, current);
      return;
    }
    if (ifMatch !== "\"" + current.revision + "\"") {
      this.answer(response, 409, current);
      return;
    }
    this.profiles.set(member, { revision: current.revision + 1, data: copy(sent.data), updated_at: new Date().toISOString() });
    const stored = this.envelope(member);
    this.profileCache.set(member, stored);
    this.answer(response, 200, stored);
  }

  memberProfileLan(request, response, body) {
    const session = this.sessions.get(cookieOf(request));
    if (request.headers.origin !== this.origin || !session) {
      this.answer(response, session ? 403 : 401, { error: session ? "Open de lokale Korvala-pagina op deze brug"
        : noSession(request), ready: false });
      return;
    }
    let snapshot;
    try {
      snapshot = JSON.parse(body).snapshot;
    } catch (error) {
      this.answer(response, 400, { error: "Ongeldig profielbericht", ready: false });
      return;
    }
    this.lanRequests.push({ member: session.member, snapshot });
    const frame = this.lanAnswer ? this.lanAnswer(session.member, snapshot)
      : { protocol: "veltra-member-profile-lan-1", namespace: this.namespace, member: session.member, confirmed: null, patches: [] };
    if (frame && frame.error) this.answer(response, 502, { error: frame.error, ready: false });
    else this.answer(response, 200, frame);
  }

  upgrade(request, socket) {
    const session = this.sessions.get(cookieOf(request));
    if (new URL(request.url, this.origin).pathname !== "/local/ws" || request.headers.origin !== this.origin || !session || this.down) {
      socket.end("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
      return;
    }
    const peer = accept(request, socket);
    const epoch = crypto.randomUUID();
    const ledger = new SessionLedger();
    this.peers.add(peer);
    this.log.push({ kind: "socket", epoch });
    peer.onclose = () => this.peers.delete(peer);
    peer.onmessage = (text) => this.frame(peer, session, epoch, ledger, text);
    peer.send(JSON.stringify({ type: "challenge", protocol: PROTOCOL, bridge: this.id, epoch, root: this.root,
      namespace: this.namespace, service: "mix", nonce: crypto.randomBytes(32).toString("hex") }));
  }

  frame(peer, session, epoch, ledger, text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch (error) {
      peer.close();
      return;
    }
    if (frame.type === "auth-local") {
      peer.send(JSON.stringify({ type: "ready", epoch, service: "mix", bridge: this.id, root: this.root, namespace: this.namespace,
        member: session.member, writable: session.writable, features: this.features.slice(), notifications: false,
        endpoints: [] }));
      return;
    }
    this.log.push({ kind: "request", path: frame.path, body: frame.body, context: frame.context, seq: frame.seq, epoch: frame.epoch,
      outstanding: this.outstanding });
    const own = ledger.admit(frame);
    if (own) {
      peer.send(JSON.stringify(own.frame));
      if (own.end) peer.close();
      return;
    }
    if (this.silent.has(frame.path)) return;
    if (typeof frame.path === "string" && frame.path.indexOf("ruvo/") === 0) {
      this.ruvo(peer, frame);
      return;
    }
    // The status lights are read beside the commands on their own clock, and a touch goes out
    // beside them as the finger comes down.
    const counted = !LIGHTS.has(frame.path) && frame.path !== "activity/touch";
    if (counted) this.outstanding += 1;
    this.mostOutstanding = Math.max(this.mostOutstanding, this.outstanding);
    // The reply describes the device as it is when it answers (a slow answer sees a later song).
    const send = () => {
      if (counted) this.outstanding -= 1;
      const value = this.refuse.has(frame.path) ? { error: this.refuse.get(frame.path) } : this.call(session, frame);
      // Every app reply carries the band's bridge list; this device knows no other bridge.
      peer.send(JSON.stringify(value.error ? { type: "reply", id: frame.id, ok: false, error: value.error, endpoints: [] }
        : { type: "reply", id: frame.id, ok: true, value: value.value, endpoints: [] }));
    };
    if (this.replyGate && frame.path !== "state") this.replyGate.then(send);
    else if (this.replyDelayMs > 0 && frame.path !== "state") setTimeout(send, this.replyDelayMs);
    else send();
  }

  // ---- the assistant relay ------------------------------------------------------------------
  // A "ruvo/…" request: accepted at once, then its stream. `ruvoScript` (path, body) may give the
  // stream's frames ({event, data, n}) in place of the relay's usual ones.
  ruvo(peer, frame) {
    if (this.features.indexOf("ruvo-1") < 0) {
      peer.send(JSON.stringify({ type: "reply", id: frame.id, ok: false, error: "Ruvo is niet beschikbaar via dit toestel" }));
      return;
    }
    if (frame.context !== null && frame.context !== undefined) {
      peer.send(JSON.stringify({ type: "reply", id: frame.id, ok: false, error: "Ruvo-context hoort in de berichtinhoud" }));
      return;
    }
    peer.send(JSON.stringify({ type: "reply", id: frame.id, ok: true, value: { accepted: true, stream: frame.id } }));
    if (frame.path === "ruvo/turn") this.ruvoTurns.push(copy(frame.body || {}));
    const scripted = this.ruvoScript ? this.ruvoScript(frame.path, frame.body || {}) : null;
    const events = scripted || this.ruvoEvents(frame.path, frame.body || {});
    let n = 0;
    const send = (list) => {
      for (const event of list) {
        n = event.n === undefined ? n + 1 : event.n;
        peer.send(JSON.stringify({ type: "ruvo", stream: frame.id, n, event: event.event, data: event.data }));
      }
    };
    const held = events.findIndex((event) => event.hold);
    if (held < 0) {
      send(events);
      return;
    }
    send(events.slice(0, held));
    this.ruvoHeld = () => {
      this.ruvoHeld = null;
      send(events.slice(held + 1));
    };
  }

  // The frames of the relay's usual stream for `path` (data of the fixture where it has them).
  ruvoEvents(path, body) {
    const recorded = ruvoFixture.streams[path];
    const result = (data) => [{ event: "result", data }, { event: "end", data: {} }];
    const gone = [{ event: "error", data: { error: "Open eerst een Ruvo-gesprek.", expired: true } }, { event: "end", data: {} }];
    if (path === "ruvo/status") return recorded.map((frame) => ({ event: frame.event, data: copy(frame.data) }));
    if (path === "ruvo/open") {
      const created = this.ruvoConversation === null || this.ruvoGone;
      if (created) {
        this.ruvoConversation = crypto.randomUUID();
        this.ruvoGone = false;
        this.ruvoMessages = [];
      }
      const data = copy(recorded[0].data);
      data.id = this.ruvoConversation;
      data.created = created;
      return result(data);
    }
    if (path === "ruvo/forget") {
      this.ruvoConversation = null;
      return result({ forgotten: true });
    }
    if (this.ruvoConversation === null || this.ruvoGone) return gone;
    if (path === "ruvo/view") {
      return result({ conversation: { role: "member", state: "open", expires_at: 1900000000 }, messages: copy(this.ruvoMessages) });
    }
    if (path === "ruvo/evening") return result({ ask: false });
    if (path === "ruvo/turn") {
      const answer = "Je mix staat goed.";
      if (typeof body.message === "string") {
        this.ruvoMessages.push({ role: "user", blocks: [{ type: "text", text: body.message }] });
        this.ruvoMessages.push({ role: "assistant", blocks: [{ type: "text", text: answer }] });
      }
      return [{ event: "start", data: { role: "member" } }, { event: "text", data: { delta: "Je mix " } },
        { event: "text", data: { delta: "staat goed." } }, { event: "done", data: { role: "member", text: answer } },
        { event: "end", data: {} }];
    }
    return result({});
  }

  // Ends a held stream: its remaining frames go out.
  releaseRuvo() {
    if (this.ruvoHeld) this.ruvoHeld();
  }

  call(session, frame) {
    const body = frame.body || {};
    const member = session.member;
    const ownMix = body.member === undefined || body.member === member;
    if (frame.path === "state") {
      return ownMix ? { value: this.view(member) } : { error: "Deze webkoppeling bedient alleen je eigen mix" };
    }
    if (frame.path === "inspect/read") {
      this.inspected.push(copy(body));
      return { value: { source: "live_x32", connected: true, current: true, age_ms: 0, member, section: body.section,
        channel: body.channel, nodes: [{ node: "/ch/17/config", scene_text: "/ch/17/config \"Zang\" 1 RD 17", read_at_ms: 0 }],
        missing: [], partial: false, duration_ms: 3 } };
    }
    // The recorder and the status lights as the band device without a recording Mac answers them;
    // the member's own start mixes, none of them prepared yet; a listen-along switch planned.
    if (frame.path === "recorder/state") return { value: copy(fixture.recorder) };
    if (frame.path === "status/lights") return { value: copy(fixture.lights) };
    if (frame.path === "startmix/state") return { value: Object.assign(copy(fixture.startmix), { member }) };
    if (frame.path === "iem/prepare") {
      if (this.listening) return { error: "Keer eerst terug naar je eigen IEM-mix" };
      this.iemTicket = crypto.randomUUID();
      return { value: Object.assign(copy(fixture.iem_plan), { id: crypto.randomUUID(), listener: member, target: body.target,
        ticket: this.iemTicket }) };
    }
    if (!ownMix) return { error: "Deze webkoppeling bedient alleen je eigen mix" };
    if (["mix/send", "mix/master", "profile/load", "profile/save", "startmix/undo", "iem/start", "iem/stop",
      "iem/recover"].indexOf(frame.path) < 0) {
      return { error: "Deze functie is niet beschikbaar via de webbrug" };
    }
    const context = frame.context;
    if (typeof context !== "string" || context.indexOf(".") < 0) return { error: "Lees eerst de actuele mix terug" };
    const stamp = context.slice(0, context.indexOf("."));
    if (!/^\+?[0-9]+$/.test(stamp)) return { error: "Mixcontext ongeldig" };
    // As the band device judges it when the command's turn comes: a view older than 5 s has lapsed.
    if (Date.now() - Number(stamp) > 5000) {
      return { error: "Mixweergave is verlopen; haal de actuele standen op" };
    }
    if (!this.contexts.has(context)) return { error: "Mixer, nummer of verbinding is veranderd; haal de actuele standen op" };
    // Undoing a start mix is refused by the start-mix service's release gate.
    if (frame.path === "startmix/undo") return { error: fixture.startmix.release_gate };
    if (frame.path === "iem/start") {
      if (body.ticket !== this.iemTicket) return { error: "IEM-bevestiging verlopen of andere aanvrager; niets omgeschakeld" };
      this.iemTicket = null;
      this.listening = { target: body.target, id: crypto.randomUUID() };
      const view = this.view(member);
      return { value: { result: copy(view.iem), state: view } };
    }
    if (frame.path === "iem/stop" || frame.path === "iem/recover") {
      this.listening = null;
      return { value: { result: copy(fixture.iem_returned), state: this.view(member) } };
    }
    if (frame.path === "mix/send") {
      const send = this.mix.sends[String(body.channel)];
      if (!send) return { error: "Onbekend kanaal" };
      const patch = body.patch || {};
      if (typeof patch.level_db === "number") send.level_db = halfDb(patch.level_db);
      if (typeof patch.delta_db === "number") send.level_db = halfDb(send.level_db + patch.delta_db);
      if (typeof patch.pan === "number") send.pan = patch.pan;
      if (typeof patch.on === "boolean") send.on = patch.on;
      return { value: { result: { channel: body.channel }, state: this.view(member) } };
    }
    if (frame.path === "mix/master") {
      this.mix.master_db = halfDb(typeof body.db === "number" ? body.db : this.mix.master_db + body.delta_db);
      return { value: { result: {}, state: this.view(member) } };
    }
    // "profile/load" and "profile/save".
    return { value: { result: { slot: body.slot }, state: this.view(member) } };
  }
}

module.exports = { BandDevice, TEST_WEB_ORIGIN, PATHS, SHARED, ROOT, fileOf };
