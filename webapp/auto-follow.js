// The online page's automatic search for a band device on the Wi-Fi: probes the stored local
// destinations a few at a time, checks each signed discovery answer against the device key it
// was told about, and moves the page to the first device that proves itself. Page thread only.
import { hex } from "./bridge.js";

const DISCOVERY_TAG = "VELTRA-LOCAL-DISCOVERY-1";
const DISCOVERY_KEYS = "id,issued,namespace,nonce,protocol,public_key,root,service";
const PROBE_MS = 1600;
const ANSWER_CHARS = 2500;
const BATCH = 4;
const PAUSE_MS = 5000;
const ATTEMPT_MS = 30000;
const SKEW_MS = 30000;
const HEX64 = /^[0-9a-f]{64}$/;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export function attemptKey(service) {
  return service === "tavendro" ? "veltra-auto-follow-attempt" : "veltra-auto-mix-attempt";
}

function bytesOf(text) {
  if (typeof text !== "string" || !BASE64.test(text)) return null;
  const binary = window.atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

function signedMessage(payload) {
  const tag = new TextEncoder().encode(DISCOVERY_TAG);
  const body = new TextEncoder().encode(payload);
  const message = new Uint8Array(tag.length + 1 + body.length);
  message.set(tag, 0);
  message.set(body, tag.length + 1);
  return message;
}

// Whether `answer` ({payload, signature} of "/local/discover") is the fresh, signed word of the
// device `destination` names; false on any doubt.
export async function verifyLocalDiscovery(answer, destination, nonce, nowMs, service) {
  try {
    const own = service || "mix";
    if (!answer || typeof answer !== "object" || !destination) return false;
    const payload = answer.payload;
    const signature = answer.signature;
    if (typeof payload !== "string" || payload.length > 1800 || typeof signature !== "string" || signature.length > 128) return false;
    if (typeof destination.public_key_hash !== "string" || !HEX64.test(destination.public_key_hash)) return false;
    const claims = JSON.parse(payload);
    if (!claims || typeof claims !== "object" || Array.isArray(claims)) return false;
    if (Object.keys(claims).sort().join(",") !== DISCOVERY_KEYS) return false;
    if (claims.protocol !== "veltra-local-discovery-1" || claims.id !== destination.id || claims.root !== destination.root ||
        claims.namespace !== destination.namespace || claims.service !== own || (own !== "mix" && own !== "tavendro") ||
        typeof nonce !== "string" || claims.nonce !== nonce) return false;
    if (!Number.isSafeInteger(claims.issued) || Math.abs(claims.issued * 1000 - nowMs) > SKEW_MS) return false;
    if (typeof claims.public_key !== "string" || claims.public_key.length > 160) return false;
    const spki = bytesOf(claims.public_key);
    const raw = bytesOf(signature);
    if (!spki || spki.length !== 91 || !raw || raw.length !== 64) return false;
    const digest = await window.crypto.subtle.digest("SHA-256", spki);
    if (hex(digest) !== destination.public_key_hash) return false;
    const key = await window.crypto.subtle.importKey("spki", spki, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
    return await window.crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, raw, signedMessage(payload));
  } catch (error) {
    return false;
  }
}

// One probe of `destination`'s "/local/discover" with a fresh nonce: true only when the answer
// checks out. Aborted by `signal` or after `timeoutMs`.
export async function probeLocalTavendro(destination, signal, timeoutMs, service) {
  if (signal && signal.aborted) return false;
  const controller = new AbortController();
  const abort = () => controller.abort();
  const timer = setTimeout(abort, Number.isFinite(timeoutMs) ? timeoutMs : PROBE_MS);
  if (signal) signal.addEventListener("abort", abort);
  try {
    const nonce = window.crypto.randomUUID();
    const origin = new URL(destination.url).origin;
    const response = await window.fetch(origin + "/local/discover?nonce=" + encodeURIComponent(nonce), {
      method: "GET", mode: "cors", credentials: "omit", cache: "no-store", redirect: "error", referrerPolicy: "no-referrer",
      signal: controller.signal, targetAddressSpace: "local",
    });
    if (!response.ok) return false;
    const length = response.headers.get("content-length");
    if (length === null || !/^[0-9]+$/.test(length) || Number(length) > ANSWER_CHARS) return false;
    const text = await response.text();
    if (text.length > ANSWER_CHARS) return false;
    return await verifyLocalDiscovery(JSON.parse(text), destination, nonce, Date.now(), service);
  } catch (error) {
    return false;
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener("abort", abort);
  }
}

const systemClock = {
  now: () => Date.now(),
  setTimeout: (work, ms) => window.setTimeout(work, ms),
  clearTimeout: (timer) => window.clearTimeout(timer),
};

function sameAccess(a, b) {
  const ticket = (record) => (record && record.local_ticket ? record.local_ticket.payload : undefined);
  return !!a && !!b && a.root === b.root && a.namespace === b.namespace && ticket(a) === ticket(b);
}

function readAttempt(session, key) {
  try {
    const value = JSON.parse(session.getItem(key) || "null");
    return value && Number.isFinite(value.at) ? value : null;
  } catch (error) {
    return null;
  }
}

// `destinations(access, service)` gives the destinations of a password access record,
// `probe(destination, signal)` answers whether it proved itself, `connected()` whether the
// online connection is ready, `visible()` whether the page may search now; `status(phase,
// destination)` hears "searching", "connecting" and "offline".
export class AutoFollow {
  constructor(storage, destinations, service, navigate, probe, connected, visible, session, clock, status) {
    this.storage = storage;
    this.destinations = destinations;
    this.service = service || "mix";
    this.navigate = navigate || ((url) => window.location.replace(url));
    this.probe = probe || ((destination, signal) => probeLocalTavendro(destination, signal, PROBE_MS, this.service));
    this.connected = connected || (() => false);
    this.visible = visible || (() => document.visibilityState === "visible");
    this.session = session || window.sessionStorage;
    this.clock = clock || systemClock;
    this.status = status || (() => {});
    this.cursor = 0;
    this.stopped = false;
    this.moving = false;
    this.running = null;
    this.abort = null;
    this.timer = null;
    this.wakes = 0;
  }

  async permitted() {
    if (this.service === "mix") return true;
    const choice = await this.storage.get("web-follow");
    return !choice || choice.enabled !== false;
  }

  report(phase, destination) {
    try {
      this.status(phase, destination || null);
    } catch (error) {
      // The panel's painting never stops the search.
    }
  }

  tick() {
    if (this.running || this.stopped || this.moving || !this.visible() || this.connected()) return this.running || Promise.resolve();
    this.running = this.search().catch(() => {}).then(() => { this.running = null; });
    return this.running;
  }

  async search() {
    if (!(await this.permitted())) return;
    const key = attemptKey(this.service);
    const last = readAttempt(this.session, key);
    const now = this.clock.now();
    if (last && now >= last.at && now - last.at < ATTEMPT_MS) return;
    const access = await this.storage.get("web-password-" + this.service);
    if (!access || !access.local_ticket) return;
    const chosen = await this.storage.get("web-local-" + this.service);
    const all = (await this.destinations(access, this.service)).filter((d) => typeof d.public_key_hash === "string" &&
      HEX64.test(d.public_key_hash));
    const first = chosen && chosen.id;
    const list = all.filter((d) => d.id === first).concat(all.filter((d) => d.id !== first));
    if (list.length === 0) {
      this.report("offline");
      return;
    }
    this.report("searching");
    const size = Math.min(BATCH, list.length);
    const start = this.cursor % list.length;
    const batch = [];
    for (let i = 0; i < size; i += 1) batch.push(list[(start + i) % list.length]);
    this.cursor = (start + size) % list.length;
    const abort = new AbortController();
    this.abort = abort;
    const found = await Promise.all(batch.map((d) => Promise.resolve().then(() => this.probe(d, abort.signal)).catch(() => false)));
    if (this.abort === abort) this.abort = null;
    if (this.stopped || abort.signal.aborted || !this.visible() || this.connected() || !(await this.permitted())) return;
    if (!sameAccess(await this.storage.get("web-password-" + this.service), access)) return;
    const index = found.findIndex((answer) => answer === true);
    if (index < 0) {
      this.report("offline");
      return;
    }
    const target = batch[index];
    this.moving = true;
    await this.storage.update("web-local-" + this.service, () => ({ id: target.id }));
    try {
      this.session.setItem(key, JSON.stringify({ at: this.clock.now(), id: target.id }));
    } catch (error) {
      // Without the session record a page that comes back may search again at once.
    }
    this.report("connecting", target);
    if (this.stopped) {
      this.moving = false;
      return;
    }
    this.navigate(target.url);
  }

  wake() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.abort) this.abort.abort();
    if (this.stopped) return;
    const wake = ++this.wakes;
    Promise.resolve(this.running).then(() => this.tick()).then(() => {
      if (wake !== this.wakes || this.stopped) return;
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        if (wake === this.wakes) this.wake();
      }, PAUSE_MS);
    });
  }

  start() {
    this.stopped = false;
    this.wake();
  }

  stop() {
    this.stopped = true;
    this.wakes += 1;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.abort) this.abort.abort();
  }
}
