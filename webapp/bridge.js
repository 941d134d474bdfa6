// The connection base shared by the local and the online band connection: listeners, the
// request bookkeeping, the failure rule and the assistant streams.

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

export const texts = {
  pendingLost: "Verbinding onderbroken. De opdracht wordt niet opnieuw verstuurd.",
  streamLost: "Verbinding met de brug onderbroken. Druk op OPNIEUW; er wordt niets dubbel verstuurd.",
};

function errorOf(value, fallback) {
  if (value instanceof Error) return value;
  return new Error(typeof value === "string" && value ? value : fallback);
}

export class Bridge extends Signal {
  constructor(storage, service) {
    super();
    this.storage = storage;
    this.service = service || "mix";
    this.ready = false;
    this.epoch = null;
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

  keepFeatures(list) {
    return Array.isArray(list) ? KNOWN_FEATURES.filter((name) => list.indexOf(name) >= 0) : [];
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
    this.error = text;
    const pending = Array.from(this.pending.values());
    this.pending.clear();
    for (const entry of pending) {
      clearTimeout(entry.timer);
      entry.reject(new Error(texts.pendingLost));
    }
    this.emit();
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
  }

  endStreams(text) {
    for (const id of Array.from(this.streams.keys())) this.endStream(id, new Error(text));
  }
}

export function base64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let out = "";
  for (let i = 0; i < view.length; i += 1) out += String.fromCharCode(view[i]);
  return window.btoa(out);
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

// ---- band device endpoints -------------------------------------------------------------------
const HEX64 = /^[0-9a-f]{64}$/;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g;
const LOCAL_PORTS = { mix: 17774, tavendro: 17775 };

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
