// The connection base shared by the local and the online band connection: listeners, the
// request bookkeeping, the move to a new socket before the app's cap of requests a socket, the
// failure rule and the assistant streams.
import { signText } from "./storage.js";

export class Signal {
  constructor() {
    this.listeners = new Map();
  }
  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(listener);
  }
  removeEventListener(type, listener) {
    const set = this.listeners.get(type);
    if (set) set.delete(listener);
  }
  dispatchEvent(event) {
    const set = this.listeners.get(event.type);
    if (!set) return true;
    for (const listener of Array.from(set)) listener.call(this, event);
    return true;
  }
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

export function uuid(text) {
  return typeof text === "string" && UUID.test(text);
}

export function hex(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let out = "";
  for (let i = 0; i < view.length; i += 1) out += (view[i] + 256).toString(16).slice(1);
  return out;
}

export async function sha(text) {
  const digest = await window.crypto.subtle.digest("SHA-256", new TextEncoder().encode(String(text)));
  return hex(digest);
}

const KNOWN_FEATURES = ["ruvo-1"];
const RUVO_PATHS = ["ruvo/status", "ruvo/open", "ruvo/view", "ruvo/forget", "ruvo/turn", "ruvo/agenda-prepare",
  "ruvo/agenda-execute", "ruvo/evening"];
const RUVO_EVENTS = ["start", "text", "status", "notice", "done", "error", "result", "wait", "end", "failed"];
const STREAM_FRAME_BYTES = 262144;
const STREAM_IDLE_MS = 45000;
const SEQUENCE_TEXT = "Ruvo-antwoord onderbroken: onjuiste berichtvolgorde. Druk op OPNIEUW.";
// The app takes this many requests on one socket and ends the socket at the next one.
const SOCKET_REQUESTS = 100000;
// From this many requests on, the connection moves to a new socket at its first calm moment: no
// request waits for its reply, no assistant stream is open and nothing went out for
// MOVE_CALM_MS, longer than any pause between the paced sends of a fader's drag. At a phone's
// 4.5 to 5 requests a second the last 2,000 take about seven minutes, twice the longest
// assistant stream (200 s), so that moment comes well before the socket is spent.
const MOVE_AFTER = SOCKET_REQUESTS - 2000;
const MOVE_CALM_MS = 250;
// The wait for a reply, and for the next socket while the connection moves.
const REQUEST_MS = 12000;
// The pause between two tries of a move's new socket: the app may still count the old socket
// among its open ones for a moment after the page closed it.
const MOVE_RETRY_MS = 200;

export const texts = {
  pendingLost: "Verbinding onderbroken. De opdracht wordt niet opnieuw verstuurd.",
  streamLost: "Verbinding met de brug onderbroken. Druk op OPNIEUW; er wordt niets dubbel verstuurd.",
  offline: "De lokale brug is offline.",
};

function errorOf(value, fallback) {
  if (value instanceof Error) return value;
  return new Error(typeof value === "string" && value ? value : fallback);
}

// `error` marked as a failure of the transport (the socket closed, failed or did not answer in
// time): a move to a new socket tries again after it, within its deadline.
export function transient(error) {
  error.transient = true;
  return error;
}

// The shared part of both connection kinds; `Bridge` below is the online connection and the
// base of `LocalBridge`.
class BridgeCore extends Signal {
  constructor(storage, service) {
    super();
    this.storage = storage;
    this.service = service || "mix";
    this.ready = false;
    // `epoch` is the connection's as the page sees it: the epoch of the socket it was made on,
    // kept through a move to a new socket of the same device and member. The frames carry the
    // current socket's own, `socketEpoch`.
    this.epoch = null;
    this.socketEpoch = null;
    this.sequence = 0;
    this.member = null;
    this.writable = false;
    this.features = [];
    this.notifications = false;
    this.error = "";
    this.busy = false;
    this.target = null;
    this.closed = false;
    this.suspended = false;
    this.pending = new Map();
    this.streams = new Map();
    this.connectVersion = 0;
    this.acceptedGrant = null;
    this.ruvoBusy = false;
    this.requestTimeout = REQUEST_MS;
    this.moving = false;
    this.moveTimer = null;
    this.lastSentAt = 0;
    this.socketWaiters = new Set();
    const dropStreams = () => {
      if (this.streams.size === 0) return;
      this.endStreams(texts.streamLost);
      this.dropSocket();
    };
    window.addEventListener("pagehide", dropStreams);
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) dropStreams();
    });
  }

  emit() {
    this.dispatchEvent({ type: "status", target: this });
  }

  // Closes the transport without the failure rule; the kinds of connection override it.
  dropSocket() {}

  // Opens a new socket to the band device of the connection for its member, as the connection
  // attempt `version` that must be ready by `deadline` (ms); the kinds of connection override it.
  // It changes nothing the page sees, and its failure only ends that socket.
  renewSocket() {
    return Promise.reject(new Error(texts.offline));
  }

  // Ends the connection as lost with `error`, as when its socket closes.
  lose(error) {
    this.connectVersion += 1;
    this.dropSocket();
    this.failed(error);
  }

  // Sends at once, or, while the connection moves to its next socket or its socket has taken its
  // last request, once the next socket is there. A request still unsent after `requestTimeout`
  // is refused as by a connection that is not ready.
  request(path, body, context, requestId) {
    return this.requestBefore(Date.now() + this.requestTimeout, path, body, context, requestId);
  }

  // `request` with the end of its wait for the next socket; the kinds of connection send in
  // `requestNow`, which comes back here when it finds the connection moving after a wait of its own.
  requestBefore(deadline, path, body, context, requestId) {
    if (!this.mustWait()) return this.requestNow(deadline, path, body, context, requestId);
    return this.nextSocket(deadline).then(() => (this.mustWait() ? Promise.reject(new Error(texts.offline))
      : this.requestNow(deadline, path, body, context, requestId)));
  }

  mustWait() {
    return this.moving || (this.ready && this.sequence >= SOCKET_REQUESTS);
  }

  async nextSocket(deadline) {
    while (this.mustWait()) {
      const left = deadline - Date.now();
      if (left <= 0) return;
      await new Promise((resolve) => {
        const wake = () => {
          clearTimeout(timer);
          this.socketWaiters.delete(wake);
          resolve();
        };
        const timer = setTimeout(wake, left);
        this.socketWaiters.add(wake);
      });
    }
  }

  wakeWaiters() {
    for (const wake of Array.from(this.socketWaiters)) wake();
  }

  // Plans the move to the next socket once the socket has taken MOVE_AFTER requests; it comes at
  // the first calm moment, and on a spent socket as soon as nothing is under way.
  planMove() {
    if (this.moveTimer !== null || !this.moveDue()) return;
    const calm = this.sequence >= SOCKET_REQUESTS ? 0 : MOVE_CALM_MS;
    this.moveTimer = setTimeout(() => {
      this.moveTimer = null;
      if (!this.moveDue() || this.closed || this.suspended || this.busy) return;
      if (Date.now() - this.lastSentAt < calm) {
        this.planMove();
        return;
      }
      this.move();
    }, Math.max(0, this.lastSentAt + calm - Date.now()));
  }

  // A ready socket past MOVE_AFTER requests, not moving already, with nothing under way.
  moveDue() {
    return !this.moving && this.ready && this.sequence >= MOVE_AFTER && this.pending.size === 0 && this.streams.size === 0;
  }

  // Leaves the socket for a new one to the same device and member. The page sees nothing of it:
  // the connection stays ready with its epoch, member and features, and requests wait for the new
  // socket. A socket that closes, fails or does not answer is tried again until the deadline of a
  // connection attempt; only a move without a new socket by then, or one that finds another
  // device, member or access, ends as a lost connection. The old socket is closed first, so that
  // the move never takes the last of the app's places for sockets.
  async move() {
    this.moving = true;
    this.connectVersion += 1;
    const version = this.connectVersion;
    const deadline = Date.now() + this.connectTimeout;
    const ended = () => version !== this.connectVersion;
    this.dropSocket();
    let error = null;
    while (!ended()) {
      try {
        await this.renewSocket(version, deadline);
        error = null;
        break;
      } catch (reason) {
        error = errorOf(reason, texts.offline);
      }
      if (!error.transient || Date.now() + MOVE_RETRY_MS >= deadline) break;
      await new Promise((resolve) => setTimeout(resolve, MOVE_RETRY_MS));
    }
    this.moving = false;
    // Ended meanwhile (paused, closed, renewed access): that end ran the failure rule already.
    if (error && !ended()) this.lose(error);
    this.wakeWaiters();
  }

  // The wait of one attempt: a connection attempt's own, or what is left of a move's deadline.
  attemptMs(move) {
    return move ? Math.max(0, move.deadline - Date.now()) : this.connectTimeout;
  }

  // Takes a move's new socket, ready with `epoch`, and what it brings along; "status" only when
  // the page sees a change.
  moved(epoch, features, notifications) {
    this.socketEpoch = epoch;
    this.sequence = 0;
    const changed = features.join("\n") !== this.features.join("\n") || notifications !== this.notifications;
    this.features = features;
    this.notifications = notifications;
    if (changed) this.emit();
  }

  keepFeatures(list, known) {
    return Array.isArray(list) ? (known || KNOWN_FEATURES).filter((name) => list.indexOf(name) >= 0) : [];
  }

  // One connection attempt: `work(version)` runs with `busy` set and the next `connectVersion`.
  async runAttempt(busyText, work) {
    if (this.closed || this.suspended) throw new Error("App gepauzeerd of verbinding gesloten.");
    if (this.busy) throw new Error(busyText);
    this.connectVersion += 1;
    const version = this.connectVersion;
    this.busy = true;
    this.error = "";
    this.emit();
    try {
      await work(version);
    } finally {
      this.busy = false;
      this.emit();
    }
  }

  // Settles the pending request of a reply frame; a reply nobody waits for is ignored.
  settleReply(frame) {
    const entry = this.pending.get(frame.id);
    if (!entry) return;
    this.pending.delete(frame.id);
    clearTimeout(entry.timer);
    if (frame.ok === true) entry.resolve(frame.value);
    else entry.reject(new Error(typeof frame.error === "string" && frame.error ? frame.error : "Opdracht geweigerd."));
    this.planMove();
  }

  // Sends one request frame on `socket` and waits for its reply; no reply within `timeoutMs`
  // rejects it as unconfirmed and calls `unconfirmed`. A send that throws rejects with that
  // error and calls `broken` with it. A socket that has taken its last request sends nothing.
  sendRequest(socket, path, body, context, requestId, timeoutMs, unconfirmed, broken) {
    if (this.sequence >= SOCKET_REQUESTS) return Promise.reject(new Error(texts.offline));
    const id = typeof requestId === "string" ? requestId : window.crypto.randomUUID();
    this.sequence += 1;
    this.lastSentAt = Date.now();
    const frame = { id, path, body: body === undefined ? {} : body, context: context === undefined ? null : context,
      epoch: this.socketEpoch, seq: this.sequence };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (!this.pending.has(id)) return;
        this.pending.delete(id);
        reject(new Error("Geen bevestiging ontvangen. De opdracht wordt niet herhaald."));
        unconfirmed();
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      try {
        socket.send(JSON.stringify(frame));
      } catch (error) {
        this.pending.delete(id);
        clearTimeout(timer);
        reject(error);
        if (broken) broken(error);
        else unconfirmed();
      }
    });
  }

  // The failure rule: leaving ready always comes through here.
  failed(error) {
    const text = errorOf(error, "Verbinding onderbroken.").message;
    this.acceptedGrant = null;
    if (document.body) document.body.dataset.bandReady = "no";
    this.endStreams(texts.streamLost);
    this.features = [];
    this.ready = false;
    this.epoch = null;
    this.socketEpoch = null;
    this.error = text;
    const pending = Array.from(this.pending.values());
    this.pending.clear();
    for (const entry of pending) {
      clearTimeout(entry.timer);
      entry.reject(new Error(texts.pendingLost));
    }
    this.emit();
    this.wakeWaiters();
  }

  // ---- assistant streams ---------------------------------------------------------------------
  ruvo(path, body, onEvent) {
    if (!this.ready || this.features.indexOf("ruvo-1") < 0) {
      return Promise.reject(new Error("Ruvo werkt nog niet via dit bandtoestel. Werk de app daar bij."));
    }
    if (RUVO_PATHS.indexOf(path) < 0) return Promise.reject(new Error("Deze Ruvo-webfunctie is niet toegestaan."));
    const id = window.crypto.randomUUID();
    return new Promise((resolve, reject) => {
      const stream = {
        id, n: 0, accepted: false, ended: false, result: undefined, error: null,
        onEvent: typeof onEvent === "function" ? onEvent : function () {},
        resolve, reject, total: null, idle: null,
      };
      this.streams.set(id, stream);
      stream.total = setTimeout(() => this.endStream(id, new Error("Ruvo-aanvraag duurde te lang. Druk op OPNIEUW.")),
        path === "ruvo/turn" ? 200000 : 35000);
      this.armIdle(stream);
      this.request(path, body || {}, null, id).then((reply) => {
        if (!this.streams.has(id)) return;
        if (!reply || reply.accepted !== true || reply.stream !== id) {
          this.endStream(id, new Error("Ongeldige Ruvo-bevestiging."));
          return;
        }
        stream.accepted = true;
        if (stream.ended) this.finishStream(stream);
      }, (error) => this.endStream(id, errorOf(error, "Ruvo-aanvraag geweigerd.")));
    });
  }

  armIdle(stream) {
    clearTimeout(stream.idle);
    stream.idle = setTimeout(() => this.endStream(stream.id,
      new Error("Ruvo antwoordt niet meer. Druk op OPNIEUW; er is niets opnieuw verstuurd.")), STREAM_IDLE_MS);
  }

  streamFrame(frame, size) {
    const stream = this.streams.get(frame.stream);
    if (!stream) return;
    const good = size <= STREAM_FRAME_BYTES && Number.isSafeInteger(frame.n) && frame.n === stream.n + 1 &&
      RUVO_EVENTS.indexOf(frame.event) >= 0 && frame.data !== null && typeof frame.data === "object" && !Array.isArray(frame.data);
    if (!good) {
      this.endStream(stream.id, new Error(SEQUENCE_TEXT));
      return;
    }
    stream.n = frame.n;
    this.armIdle(stream);
    const data = frame.data;
    if (frame.event === "result") {
      stream.result = data;
      stream.onEvent({ event: "result", data });
    } else if (frame.event === "error") {
      const error = new Error(typeof data.error === "string" && data.error ? data.error : "Ruvo-aanvraag geweigerd.");
      Object.keys(data).forEach((key) => { if (key !== "message") error[key] = data[key]; });
      stream.error = error;
      stream.onEvent({ event: "error", data });
    } else if (frame.event === "failed") {
      this.endStream(stream.id, new Error(typeof data.error === "string" && data.error ? data.error : "Ruvo-verbinding onderbroken."));
    } else if (frame.event === "end") {
      stream.ended = true;
      if (stream.accepted) this.finishStream(stream);
    } else {
      stream.onEvent({ event: frame.event, data });
    }
  }

  finishStream(stream) {
    if (stream.error) this.endStream(stream.id, stream.error);
    else this.endStream(stream.id, null, stream.result);
  }

  endStream(id, error, result) {
    const stream = this.streams.get(id);
    if (!stream) return;
    this.streams.delete(id);
    clearTimeout(stream.total);
    clearTimeout(stream.idle);
    if (error) stream.reject(error);
    else stream.resolve(result);
    this.planMove();
  }

  endStreams(text) {
    for (const id of Array.from(this.streams.keys())) this.endStream(id, new Error(text));
  }
}

// The JSON object of `text` (a grant's or ticket's payload), or null.
export function jsonObject(text) {
  if (typeof text !== "string") return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch (error) {
    return null;
  }
}

// The body of `response` as text, read up to `limit` bytes; null when its Content-Length or
// its bytes go past it.
export async function readLimited(response, limit) {
  const length = response.headers.get("content-length");
  if (length !== null && /^[0-9]+$/.test(length) && Number(length) > limit) return null;
  if (!response.body || typeof response.body.getReader !== "function") {
    const whole = await response.text();
    return new TextEncoder().encode(whole).length > limit ? null : whole;
  }
  const reader = response.body.getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const step = await reader.read();
    if (step.done) break;
    size += step.value.length;
    if (size > limit) {
      reader.cancel().catch(() => {});
      return null;
    }
    parts.push(step.value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  parts.forEach((part) => { all.set(part, at); at += part.length; });
  return new TextDecoder().decode(all);
}

// ---- the online connection ----------------------------------------------------------------------
const HEX64 = /^[0-9a-f]{64}$/;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g;
const FRAME_CHARS = 7340032;
const LOCAL_PORTS = { mix: 17774, tavendro: 17775 };
const ENDPOINTS = 64;
const PROBE_BATCH = 8;
const PROBE_MS = 1800;
const CONNECT_MS = 10000;
const DIRECTORY_MS = 4000;
const DIRECTORY_GAP_MS = 60000;
const DIRECTORY_CHARS = 40000;
const PAIRING_CHARS = 6000;

export const onlineTexts = {
  endpoint: "De lokale koppeling klopt niet. Open in de geïnstalleerde app een nieuwe koppelcode en scan die.",
  code: "Koppelcode ongeldig.",
  codeLarge: "Koppelcode is te groot.",
  pairing: "De koppeling wordt nog gemaakt. Probeer zo opnieuw.",
  busy: "De koppeling wordt nog gemaakt.",
  paused: "App gepauzeerd of verbinding gesloten.",
  otherBand: "Deze brug hoort bij een andere band.",
  connecting: "Lokale brug verbinden...",
  timeout: "Lokale brug niet bereikbaar. Controleer wifi, toestemming voor het lokale netwerk en het VELTRA-certificaat.",
  socketError: "Lokale brug niet bereikbaar. Sta toegang tot het lokale netwerk toe in je browser en controleer het VELTRA-certificaat.",
  closed: "Lokale verbinding gesloten.",
  notConnected: "Lokale brug niet verbonden.",
  large: "Brugbericht te groot.",
  identity: "De brugidentiteit klopt niet.",
  unexpected: "Onverwacht toegangsbericht.",
  device: "Deze toegang hoort niet bij dit apparaat.",
  confirm: "Onverwachte brugbevestiging.",
  rights: "Brugrechten gewijzigd.",
  closedMeanwhile: "Lokale verbinding intussen gesloten.",
  refused: "Brugkoppeling geweigerd.",
  otherWindow: "De koppeling is in een ander venster gewijzigd; het oude antwoord is genegeerd.",
  renewed: "De toegang is vernieuwd. Maak de bandverbinding opnieuw.",
  stale: "De vorige verbinding is vervallen; opdracht niet verstuurd.",
  offline: texts.offline,
  unconfirmed: "Geen bevestiging ontvangen. De opdracht wordt niet herhaald.",
  elsewhere: "De toegang is in een ander venster vernieuwd. De bandverbinding wordt opnieuw gemaakt.",
  asleep: "App gepauzeerd na zes uur.",
  disconnected: "Lokale brug verbroken.",
};

const grantPayloadOf = (record) => (record && record.grant && typeof record.grant.payload === "string" ? record.grant.payload : null);

// A checked copy of one band device's bridge endpoint for `service`, or null.
export function checkEndpoint(value, service) {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const namespaceOk = typeof value.namespace === "string" && value.namespace.length >= 1 && Array.from(value.namespace).length <= 80;
  if (!uuid(value.id) || value.service !== service || value.host !== value.id + "." + service + ".veltra.local" ||
      !Number.isInteger(value.port) || value.port < 1024 || value.port > 65535 || typeof value.root !== "string" ||
      !HEX64.test(value.root) || !namespaceOk) return null;
  const out = { id: value.id, host: value.host, port: value.port, root: value.root, namespace: value.namespace, service };
  if (value.name !== undefined && value.name !== null) {
    if (typeof value.name !== "string") return null;
    out.name = Array.from(value.name.replace(CONTROL, "").trim()).slice(0, 80).join("");
  }
  if (LOCAL_PORTS[service] && value.local_http_port === LOCAL_PORTS[service]) {
    out.local_http_port = value.local_http_port;
    out.lan_ipv4 = (Array.isArray(value.lan_ipv4) ? value.lan_ipv4 : []).filter((address) => typeof address === "string").slice(0, 8);
    if (typeof value.public_key_hash === "string" && HEX64.test(value.public_key_hash)) out.public_key_hash = value.public_key_hash;
  }
  return out;
}

function base64urlText(text) {
  const plain = text.replace(/-/g, "+").replace(/_/g, "/");
  const padded = plain + "===".slice((plain.length + 3) % 4);
  const binary = window.atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}

// The pairing data of an address fragment "#koppelen=…", or null for any other fragment.
export function pairingFragment(fragment, service) {
  const prefix = "#koppelen=";
  if (typeof fragment !== "string" || fragment.indexOf(prefix) !== 0) return null;
  if (fragment.length > PAIRING_CHARS) throw new Error(onlineTexts.codeLarge);
  const code = fragment.slice(prefix.length);
  let value;
  try {
    if (!/^[A-Za-z0-9_-]+={0,2}$/.test(code)) throw new Error("alphabet");
    value = JSON.parse(base64urlText(code));
  } catch (error) {
    throw new Error(onlineTexts.code);
  }
  if (Array.isArray(value)) {
    if (value.length !== 8 || value[0] !== 2) throw new Error(onlineTexts.code);
    value = { version: 1, service: value[1], id: value[2], port: value[3], root: value[4], namespace: value[5], token: value[6],
      expires: value[7], host: value[2] + "." + value[1] + ".veltra.local",
      profile: "/api/grupelo/v1/browser/profile/" + value[4] + ".mobileconfig" };
  }
  const endpoint = checkEndpoint(value, service);
  if (!endpoint || value.version !== 1 || typeof value.token !== "string" || !HEX64.test(value.token) ||
      !Number.isSafeInteger(value.expires) || value.expires <= 0 ||
      value.profile !== "/api/grupelo/v1/browser/profile/" + value.root + ".mobileconfig") {
    throw new Error(onlineTexts.code);
  }
  return Object.assign(endpoint, { version: 1, token: value.token, expires: value.expires, profile: value.profile });
}

function claimsOf(grant) {
  return grant && typeof grant.payload === "string" ? jsonObject(grant.payload) : null;
}

// The connection of online mode: a secure WebSocket to one band device's bridge, admitted with
// the grant that device issued to this browser's key.
export class Bridge extends BridgeCore {
  constructor(storage, service, deviceName) {
    super(storage, service);
    this.deviceName = typeof deviceName === "function" ? deviceName : () => document.title;
    this.socketFactory = (url) => new WebSocket(url);
    this.connectTimeout = CONNECT_MS;
    this.socket = null;
    this.token = null;
    this.probes = new Set();
    this.directoryAbort = null;
    this.lastDirectory = 0;
    this.directoryBusy = false;
    this.searching = false;
    this.lastAlternative = 0;
    const changed = () => { this.accessChanged(); };
    window.addEventListener("veltra-access-changed", changed);
    window.addEventListener("storage", (event) => {
      if (event.key === "veltra-access-" + this.service) changed();
    });
  }

  storedAccess() {
    return this.storage.get("bridge-" + this.service);
  }

  async accessChanged() {
    if (this.acceptedGrant === null) return;
    const accepted = this.acceptedGrant;
    let stored;
    try {
      stored = await this.storedAccess();
    } catch (error) {
      return;
    }
    if (this.acceptedGrant !== accepted || grantPayloadOf(stored) === accepted) return;
    this.lose(onlineTexts.elsewhere);
  }

  dropSocket() {
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      try { socket.close(); } catch (error) { /* already closed */ }
    }
  }

  pair(code) {
    if (this.busy) return Promise.reject(new Error(onlineTexts.pairing));
    const endpoint = checkEndpoint(code, this.service);
    if (!endpoint || !code || typeof code.token !== "string" || !HEX64.test(code.token)) {
      return Promise.reject(new Error(onlineTexts.code));
    }
    this.token = code.token;
    this.target = endpoint;
    this.closed = false;
    return this.connect(endpoint, true);
  }

  connect(target, pairing) {
    return this.runAttempt(onlineTexts.busy, (version) => this.attempt(version, target, pairing === true));
  }

  // One attempt; with `move` ({deadline}) the move to a new socket of the ready connection, which
  // keeps it as it is unless the new socket admits the same grant, and whose failure only ends
  // that socket.
  async attempt(version, target, pairing, move) {
    const stale = () => version !== this.connectVersion || this.closed || this.suspended;
    const identity = await this.storage.identity();
    const stored = await this.storedAccess();
    if (!pairing && (!stored || !stored.grant || stored.root !== target.root || stored.namespace !== target.namespace)) {
      throw new Error(onlineTexts.otherBand);
    }
    if (stale()) throw new Error(onlineTexts.paused);
    const expected = grantPayloadOf(stored);
    if (move && expected !== this.acceptedGrant) throw new Error(onlineTexts.renewed);
    const token = this.token;
    if (!move) {
      this.dropSocket();
      this.failed(onlineTexts.connecting);
    }
    const socket = this.socketFactory("wss://" + target.host + ":" + target.port + "/v1/ws");
    this.socket = socket;
    await new Promise((resolve, reject) => {
      let settled = false;
      let challenge = null;
      let grant = null;
      const current = () => this.socket === socket && !stale();
      const timer = setTimeout(() => fail(transient(new Error(onlineTexts.timeout))), this.attemptMs(move));
      const fail = (error) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        try { socket.close(); } catch (closeError) { /* already closed */ }
        if (this.socket === socket) {
          this.socket = null;
          if (!move) this.failed(error);
        }
        reject(error);
      };
      const lost = (error) => {
        if (this.socket !== socket) return;
        this.socket = null;
        try { socket.close(); } catch (closeError) { /* already closed */ }
        this.failed(error);
      };
      socket.onerror = () => {
        if (!settled) fail(transient(new Error(onlineTexts.socketError)));
        else lost(new Error(onlineTexts.socketError));
      };
      socket.onclose = () => {
        if (!settled) fail(transient(new Error(onlineTexts.closed)));
        else lost(new Error(onlineTexts.notConnected));
      };
      socket.onmessage = (event) => {
        if (this.socket !== socket) return;
        const text = event.data;
        if (typeof text !== "string" || text.length > FRAME_CHARS) {
          if (settled) lost(new Error(onlineTexts.large));
          else fail(new Error(onlineTexts.large));
          return;
        }
        const frame = jsonObject(text);
        if (settled) {
          if (frame) this.frameAfterReady(socket, frame, text, lost);
          return;
        }
        if (stale()) {
          fail(new Error(onlineTexts.paused));
          return;
        }
        this.handshake(frame, { target, pairing, identity, token, challenge, grant }).then((step) => {
          if (settled) return;
          if (step.challenge) challenge = step.challenge;
          if (step.grant) grant = step.grant;
          if (step.send) socket.send(JSON.stringify(step.send));
          if (!step.ready) return;
          return this.admit(step.ready, target, grant, challenge, pairing, expected).then(() => {
            if (!current() || socket.readyState !== 1) throw transient(new Error(onlineTexts.closedMeanwhile));
            if (move && grant.payload !== this.acceptedGrant) throw new Error(onlineTexts.renewed);
            settled = true;
            clearTimeout(timer);
            if (move) {
              this.token = null;
              this.moved(step.ready.epoch, this.keepFeatures(step.ready.features, ["ruvo-1", "agenda-1"]),
                step.ready.notifications === true);
              resolve();
              return;
            }
            this.acceptedGrant = grant.payload;
            this.target = target;
            this.token = null;
            this.sequence = 0;
            this.epoch = step.ready.epoch;
            this.socketEpoch = step.ready.epoch;
            this.member = step.ready.member;
            this.writable = step.ready.writable;
            this.ready = true;
            this.notifications = step.ready.notifications === true;
            this.features = this.keepFeatures(step.ready.features, ["ruvo-1", "agenda-1"]);
            this.error = "";
            this.emit();
            resolve();
            this.discoverOnline();
          });
        }).catch((error) => fail(error instanceof Error ? error : new Error(String(error))));
      };
    });
  }

  // One handshake frame before ready: what to keep and what to send.
  async handshake(frame, at) {
    if (!frame) throw new Error(onlineTexts.unexpected);
    if (frame.type === "error") throw new Error(typeof frame.error === "string" && frame.error ? frame.error : onlineTexts.refused);
    if (frame.type === "challenge") {
      const good = !at.challenge && frame.protocol === "veltra-browser-1" && frame.bridge === at.target.id &&
        frame.root === at.target.root && frame.namespace === at.target.namespace && frame.service === this.service &&
        uuid(frame.epoch) && typeof frame.nonce === "string" && HEX64.test(frame.nonce);
      if (!good) throw new Error(onlineTexts.identity);
      if (at.pairing) {
        return { challenge: frame, send: { type: "pair", token: at.token, browser: at.identity.id, public_key: at.identity.public_key,
          name: Array.from(String(this.deviceName() || "")).slice(0, 40).join("") } };
      }
      const stored = await this.storedAccess();
      return { challenge: frame, send: { type: "auth", grant: stored.grant } };
    }
    if (frame.type === "prove") {
      if (!at.challenge || at.grant) throw new Error(onlineTexts.unexpected);
      const grant = frame.grant;
      const claims = claimsOf(grant);
      const good = claims && typeof grant.signature === "string" && typeof grant.certificate === "string" &&
        typeof grant.intermediate === "string" && claims.browser === at.identity.id && claims.public_key === at.identity.public_key &&
        claims.service === this.service && claims.namespace === at.target.namespace && Number.isFinite(claims.expires) &&
        claims.expires * 1000 > Date.now();
      if (!good) throw new Error(onlineTexts.device);
      const own = { payload: grant.payload, signature: grant.signature, certificate: grant.certificate, intermediate: grant.intermediate };
      const proof = await signText(at.identity.key, ["VELTRA-BROWSER-1", at.target.id, at.challenge.epoch, at.challenge.nonce,
        await sha(grant.payload)]);
      return { grant: own, send: { proof } };
    }
    if (frame.type === "ready") {
      if (!at.grant || !at.challenge || frame.epoch !== at.challenge.epoch || frame.service !== this.service) {
        throw new Error(onlineTexts.confirm);
      }
      const claims = claimsOf(at.grant);
      if (frame.member !== claims.member || frame.writable !== claims.writable) throw new Error(onlineTexts.rights);
      return { ready: frame };
    }
    throw new Error(onlineTexts.unexpected);
  }

  async admit(ready, target, grant, challenge, pairing, expected) {
    await this.remember(Array.isArray(ready.endpoints) ? ready.endpoints : [], target, pairing ? grant : null, expected);
  }

  frameAfterReady(socket, frame, text, lost) {
    if (frame.type === "changed") {
      if (frame.epoch === this.socketEpoch) this.dispatchEvent({ type: "changed", target: this });
    } else if (frame.type === "reply") {
      if (Array.isArray(frame.endpoints)) this.remember(frame.endpoints, this.target).catch(() => {});
      this.settleReply(frame);
    } else if (frame.type === "ruvo") {
      this.streamFrame(frame, new TextEncoder().encode(text).length);
    } else if (frame.type === "error") {
      lost(new Error(typeof frame.error === "string" && frame.error ? frame.error : onlineTexts.refused));
    }
  }

  // Keeps `candidates` (and `target` first) in the stored access of the same band.
  async remember(candidates, target, grant, expectedGrant) {
    const expected = expectedGrant === undefined ? this.acceptedGrant : expectedGrant;
    const own = checkEndpoint(target, this.service);
    if (!own) return null;
    return this.storage.update("bridge-" + this.service, (stored) => {
      if (grantPayloadOf(stored) !== expected) throw new Error(onlineTexts.otherWindow);
      const sameBand = stored && stored.root === own.root && stored.namespace === own.namespace;
      if (!sameBand && !grant) return stored;
      const list = [own];
      const seen = new Set([own.id]);
      const add = (value) => {
        const endpoint = checkEndpoint(value, this.service);
        if (!endpoint || endpoint.root !== own.root || endpoint.namespace !== own.namespace || seen.has(endpoint.id) ||
            list.length >= ENDPOINTS) return;
        seen.add(endpoint.id);
        list.push(endpoint);
      };
      (Array.isArray(candidates) ? candidates : []).slice(0, ENDPOINTS).forEach(add);
      if (sameBand && Array.isArray(stored.endpoints)) stored.endpoints.forEach(add);
      const next = Object.assign({}, stored || {}, { grant: grant || stored.grant, root: own.root, namespace: own.namespace,
        endpoints: list });
      delete next.generation;
      return next;
    });
  }

  // The target when a probe of its bridge answers with its own challenge, else null.
  probe(target) {
    if (this.closed || this.suspended) return Promise.resolve(null);
    return new Promise((resolve) => {
      let socket;
      try {
        socket = this.socketFactory("wss://" + target.host + ":" + target.port + "/v1/ws");
      } catch (error) {
        resolve(null);
        return;
      }
      this.probes.add(socket);
      let done = false;
      const end = (answer) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        this.probes.delete(socket);
        try { socket.close(); } catch (error) { /* already closed */ }
        resolve(answer);
      };
      const timer = setTimeout(() => end(null), PROBE_MS);
      socket.onerror = () => end(null);
      socket.onclose = () => end(null);
      socket.onmessage = (event) => {
        const frame = typeof event.data === "string" && event.data.length <= FRAME_CHARS ? jsonObject(event.data) : null;
        const good = frame && frame.type === "challenge" && frame.protocol === "veltra-browser-1" && frame.bridge === target.id &&
          frame.root === target.root && frame.namespace === target.namespace && frame.service === this.service;
        end(good ? target : null);
      };
    });
  }

  // The search among the stored devices of the band, 8 probes at a time.
  async reconnect() {
    if (this.closed || this.suspended) return false;
    this.discoverOnline();
    if (this.busy || this.ready || this.searching) return this.ready;
    this.searching = true;
    this.emit();
    let lastError = null;
    try {
      const stored = await this.storedAccess();
      if (!stored || !stored.grant) return false;
      const list = (Array.isArray(stored.endpoints) ? stored.endpoints : []).map((value) => checkEndpoint(value, this.service))
        .filter((endpoint) => endpoint && endpoint.root === stored.root && endpoint.namespace === stored.namespace)
        .slice(0, ENDPOINTS);
      for (let at = 0; at < list.length; at += PROBE_BATCH) {
        if (this.closed || this.suspended) return false;
        const live = (await Promise.all(list.slice(at, at + PROBE_BATCH).map((target) => this.probe(target)))).filter(Boolean);
        for (const target of live) {
          if (this.closed || this.suspended) return false;
          try {
            await this.connect(target, false);
            if (this.ready) return true;
          } catch (error) {
            lastError = error;
          }
        }
      }
      if (!this.ready && !this.closed && !this.suspended) this.failed(lastError || new Error(onlineTexts.notConnected));
      return this.ready;
    } finally {
      this.searching = false;
      this.emit();
    }
  }

  // The online directory of the band's devices, at most once a minute.
  async discoverOnline() {
    if (this.closed || this.suspended || this.directoryBusy || Date.now() - this.lastDirectory < DIRECTORY_GAP_MS) return;
    this.directoryBusy = true;
    const abort = new AbortController();
    this.directoryAbort = abort;
    const timer = setTimeout(() => abort.abort(), DIRECTORY_MS);
    try {
      const stored = await this.storedAccess();
      if (!stored || !stored.grant) return;
      this.lastDirectory = Date.now();
      const identity = await this.storage.identity();
      const milliseconds = Date.now();
      const nonce = window.crypto.randomUUID();
      const proof = await signText(identity.key, ["VELTRA-BROWSER-DIRECTORY-1", this.service, identity.id, String(milliseconds), nonce,
        await sha(stored.grant.payload)]);
      const response = await window.fetch("/api/grupelo/v1/browser/directory", { method: "POST",
        headers: { "Content-Type": "application/json" }, body: JSON.stringify({ grant: stored.grant, milliseconds, nonce, proof }),
        credentials: "omit", cache: "no-store", redirect: "error", signal: abort.signal });
      if (this.closed || this.suspended || !response.ok) return;
      const text = await readLimited(response, DIRECTORY_CHARS);
      const answer = text === null ? null : jsonObject(text);
      if (!answer || answer.protocol !== "veltra-browser-directory-1" || answer.root !== stored.root ||
          answer.namespace !== stored.namespace || answer.service !== this.service || !Array.isArray(answer.endpoints) ||
          answer.endpoints.length > ENDPOINTS) return;
      const found = answer.endpoints.map((value) => checkEndpoint(value, this.service));
      if (found.some((endpoint) => !endpoint || endpoint.root !== stored.root || endpoint.namespace !== stored.namespace)) return;
      const payload = grantPayloadOf(stored);
      const merged = await this.storage.update("bridge-" + this.service, (now) => {
        if (!now || now.root !== stored.root || now.namespace !== stored.namespace || grantPayloadOf(now) !== payload) return now;
        const list = (Array.isArray(now.endpoints) ? now.endpoints : []).slice();
        for (const endpoint of found) {
          const at = list.findIndex((known) => known && known.id === endpoint.id);
          if (at >= 0) list[at] = endpoint;
          else if (list.length < ENDPOINTS) list.push(endpoint);
        }
        const next = Object.assign({}, now, { endpoints: list });
        delete next.generation;
        return next;
      });
      await this.storage.update("web-password-" + this.service, (record) => {
        if (!record || record.root !== stored.root || record.namespace !== stored.namespace) return record;
        const next = Object.assign({}, record, { endpoints: merged.endpoints });
        delete next.generation;
        return next;
      });
      window.dispatchEvent(new Event("veltra-endpoints-changed"));
    } catch (error) {
      // The directory only refreshes the stored list; the stored one stays.
    } finally {
      clearTimeout(timer);
      this.directoryBusy = false;
      this.directoryAbort = null;
    }
  }

  // Another device of the band (the Tavendro web app only).
  async tryAlternative() {
    if (this.service !== "tavendro" || this.closed || this.suspended || this.busy || this.ruvoBusy || this.pending.size > 0 ||
        this.streams.size > 0 || Date.now() - this.lastAlternative < 10000) return this.ready;
    this.lastAlternative = Date.now();
    const stored = await this.storedAccess();
    const old = this.target;
    const others = (stored && Array.isArray(stored.endpoints) ? stored.endpoints : []).map((value) => checkEndpoint(value, this.service))
      .filter((endpoint) => endpoint && endpoint.root === stored.root && endpoint.namespace === stored.namespace &&
        (!old || endpoint.id !== old.id));
    for (const target of others.concat(old ? [old] : [])) {
      try {
        await this.connect(target, false);
        if (this.ready) return true;
      } catch (error) {
        // the next device
      }
    }
    return this.ready;
  }

  // A new socket of the same device for the same grant; the band's devices are searched again
  // only when the move fails.
  renewSocket(version, deadline) {
    return this.attempt(version, this.target, false, { deadline });
  }

  async requestNow(deadline, path, body, context, requestId) {
    if (this.acceptedGrant !== null) {
      const accepted = this.acceptedGrant;
      let stored = null;
      try {
        stored = await this.storedAccess();
      } catch (error) {
        stored = null;
      }
      if (grantPayloadOf(stored) !== accepted) {
        this.lose(onlineTexts.renewed);
        throw new Error(onlineTexts.stale);
      }
      if (this.mustWait()) return this.requestBefore(deadline, path, body, context, requestId);
    }
    const socket = this.socket;
    if (this.closed || this.suspended || !this.ready || !socket || socket.readyState !== 1) throw new Error(onlineTexts.offline);
    return this.sendRequest(socket, path, body, context, requestId, this.requestTimeout, () => {
      if (this.socket === socket) {
        this.dropSocket();
        this.failed(onlineTexts.unconfirmed);
      }
    });
  }

  suspend(paused) {
    if (!paused) {
      this.suspended = false;
      return;
    }
    this.suspended = true;
    this.connectVersion += 1;
    this.dropSocket();
    for (const probe of Array.from(this.probes)) {
      try { probe.close(); } catch (error) { /* already closed */ }
    }
    this.probes.clear();
    if (this.directoryAbort) this.directoryAbort.abort();
    this.failed(onlineTexts.asleep);
  }

  disconnect() {
    this.closed = true;
    this.lose(onlineTexts.disconnected);
  }
}
