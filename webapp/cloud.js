// The online copy of the band library: reads the maker's online manifest and snapshots, imports
// the first good snapshot of every device into the page's library, keeps the agenda, and (for a
// writable configuration) announces the device and uploads its own store. Page thread only.
import { Signal, sha, uuid, jsonObject, readLimited } from "./bridge.js";
import { browserHeader } from "./password-access.js";

const API = "/api/grupelo/v1/";
const TIMEOUT_MS = 15000;
const MAX_BYTES = 6291456;
const AGENDA_MS = 300000;
const CODE_PREFIX = "veltra_device_";
const HEX64 = /^[0-9a-f]{64}$/;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export const cloudTexts = {
  offline: "Online tijdelijk niet bereikbaar. Je lokale bibliotheek en bandverbinding blijven beschikbaar; bijwerken volgt zodra er weer internet is.",
  expired: "Toegang verlopen of ingetrokken. Meld je opnieuw aan met het bandwachtwoord. Je bibliotheek blijft bewaard.",
  conflict: "Online gewijzigd; wordt bij de volgende ronde opgehaald.",
  otherBrowser: "Deze toegang hoort bij een ander browserprofiel. Meld je opnieuw aan met het bandwachtwoord.",
  large: "Online antwoord is te groot.",
  changed: "De online koppeling is intussen gewijzigd.",
  paused: "App gepauzeerd na zes uur.",
  devices: "Online apparatenlijst ongeldig.",
  snapshot: "Online momentopname ongeldig.",
  ownMissing: "Eigen online apparaat ontbreekt.",
  unusable: "Een online pakket is onbruikbaar; de vorige goede kopie en je eigen gegevens blijven bewaard.",
  leader: "Online leideridentiteit ongeldig.",
  ownInvalid: "De eigen online kopie kon niet worden gelezen. Meld dit aan Vrosk; de vorige goede kopie blijft behouden.",
  unconfirmed: "De online opslag is niet bevestigd.",
  raced: "Online koppeling gewijzigd.",
  agenda: "Online agenda is ongeldig.",
  code: "Plak de volledige apparaatcode van de VELTRA-onlinedienst (veltra-cloud-1|adres|code).",
  fragment: "Ongeldige online koppelcode.",
  unknown: "Onbekende online functie.",
};

function serviceOrigin() {
  return window.VeltraCompat && window.VeltraCompat.onlineOrigin ? window.VeltraCompat.onlineOrigin() : "";
}

const text = (value) => typeof value === "string";
const generationOf = (record) => (record && Number.isSafeInteger(record.generation) ? record.generation : 0);

function checkedCode(code) {
  const parts = text(code) ? code.split("|") : [];
  if (parts.length !== 3 || parts[0] !== "veltra-cloud-1" || !serviceOrigin() || parts[1] !== serviceOrigin() ||
      parts[2].length !== CODE_PREFIX.length + 64 || parts[2].indexOf(CODE_PREFIX) !== 0 ||
      !HEX64.test(parts[2].slice(CODE_PREFIX.length))) {
    throw new Error(cloudTexts.code);
  }
  return parts[2];
}

// The device code of an address fragment "#online=…"; null for any other fragment.
export function onlineFragment(fragment) {
  if (!text(fragment) || fragment.indexOf("#online=") !== 0) return null;
  if (fragment.length > 600) throw new Error(cloudTexts.fragment);
  let code;
  try {
    code = decodeURIComponent(fragment.slice("#online=".length));
  } catch (error) {
    throw new Error(cloudTexts.fragment);
  }
  try {
    checkedCode(code);
  } catch (error) {
    throw new Error(cloudTexts.fragment);
  }
  return code;
}

// The body of `response` as text, or "Online antwoord is te groot." past `limit` bytes (by its
// Content-Length or by the bytes read).
export async function bounded(response, limit) {
  const body = await readLimited(response, limit);
  if (body === null) throw new Error(cloudTexts.large);
  return body;
}

function snapshotForm(entry) {
  return !!entry && typeof entry === "object" && text(entry.hash) && HEX64.test(entry.hash) && Number.isSafeInteger(entry.size) &&
    entry.size >= 0 && entry.size <= MAX_BYTES;
}

function checkManifest(manifest) {
  if (!manifest || typeof manifest !== "object" || manifest.max_bytes !== MAX_BYTES || !uuid(manifest.device_id) ||
      !Array.isArray(manifest.devices) || manifest.devices.length < 1 || manifest.devices.length > 128) {
    throw new Error(cloudTexts.devices);
  }
  const ids = new Set();
  for (const device of manifest.devices) {
    if (!device || typeof device !== "object" || !uuid(device.id) || ids.has(device.id) || !text(device.name) ||
        Array.from(device.name).length > 160 || CONTROL.test(device.name)) throw new Error(cloudTexts.devices);
    ids.add(device.id);
    if (!(device.current === null || snapshotForm(device.current)) || !(device.previous === null || device.previous === undefined || snapshotForm(device.previous))) {
      throw new Error(cloudTexts.snapshot);
    }
  }
  const own = manifest.devices.find((device) => device.id === manifest.device_id);
  if (!own) throw new Error(cloudTexts.ownMissing);
  return own;
}

function parse(body, failure) {
  try {
    return JSON.parse(body);
  } catch (error) {
    throw new Error(failure);
  }
}

export class Cloud extends Signal {
  constructor(storage, library, Core) {
    super();
    this.storage = storage;
    this.library = library;
    this.Core = Core;
    this.state = { running: false, error: "", warning: "", success: 0, agenda: "" };
    this.running = null;
    this.paused = false;
    this.aborts = new Set();
    this.agendaRunning = false;
    this.agendaAt = null;
    this.ownName = "";
  }

  status() {
    return Object.assign({}, this.state);
  }

  announce() {
    this.dispatchEvent(new Event("status"));
  }

  // What the sync runs with: {enabled, token, grant, readOnly, seen, leader, generation}, or null.
  async configuration() {
    const record = await this.storage.get("cloud");
    const base = { seen: record && record.seen && typeof record.seen === "object" ? record.seen : {},
      leader: record && record.leader !== undefined ? record.leader : null, generation: generationOf(record),
      token: record && text(record.token) ? record.token : null, grant: null, readOnly: true };
    if (record && record.enabled === false) return Object.assign(base, { enabled: false });
    const bridge = await this.storage.get("bridge-tavendro");
    if (bridge && bridge.grant && text(bridge.grant.payload)) {
      const claims = jsonObject(bridge.grant.payload);
      return Object.assign(base, { enabled: true, grant: bridge.grant, readOnly: !(claims && claims.writable === true) });
    }
    if (base.token) return Object.assign(base, { enabled: record.enabled !== false });
    return null;
  }

  async same(expected) {
    if (this.paused) throw new Error(cloudTexts.paused);
    const now = await this.configuration();
    const payload = (c) => (c && c.grant ? c.grant.payload : null);
    if (!now || now.generation !== expected.generation || now.token !== expected.token || payload(now) !== payload(expected)) {
      throw new Error(cloudTexts.changed);
    }
  }

  async headers(configuration, method, path, ifMatch, body) {
    const headers = {};
    if (configuration.grant) {
      const identity = await this.storage.identity();
      const claims = jsonObject(configuration.grant.payload);
      if (!claims || claims.browser !== identity.id) throw new Error(cloudTexts.otherBrowser);
      headers["X-Veltra-Browser"] = await browserHeader(identity, configuration.grant, "VELTRA-BROWSER-CLOUD-1", method, API + path,
        ifMatch, body);
    } else {
      headers.Authorization = "Bearer " + configuration.token;
    }
    if (ifMatch) headers["If-Match"] = ifMatch;
    if (body) headers["Content-Type"] = "application/json";
    return headers;
  }

  // One request of the online library service; answers the body text.
  async fetch(configuration, path, options, limit) {
    const o = options || {};
    const method = o.method || "GET";
    const body = text(o.body) ? o.body : "";
    if (this.paused) throw new Error(cloudTexts.paused);
    const headers = await this.headers(configuration, method, path, o.ifMatch, body);
    const controller = new AbortController();
    this.aborts.add(controller);
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    try {
      let response;
      try {
        response = await window.fetch(serviceOrigin() + API + path, { method, headers, body: body || undefined, credentials: "omit",
          cache: "no-store", redirect: "error", signal: controller.signal });
      } catch (error) {
        throw new Error(this.paused ? cloudTexts.paused : cloudTexts.offline);
      }
      if (response.status === 401) throw new Error(cloudTexts.expired);
      if (response.status === 409) throw new Error(cloudTexts.conflict);
      if (!response.ok) throw new Error("Online bijwerken mislukt (" + response.status + ").");
      try {
        return await bounded(response, limit);
      } catch (error) {
        if (error && error.message === cloudTexts.large) throw error;
        throw new Error(this.paused ? cloudTexts.paused : cloudTexts.offline);
      }
    } finally {
      clearTimeout(timer);
      this.aborts.delete(controller);
    }
  }

  sync() {
    if (this.running) return this.running;
    if (this.paused) return Promise.resolve(false);
    this.running = this.run().then((done) => {
      this.running = null;
      return done;
    });
    return this.running;
  }

  async run() {
    this.state.running = true;
    this.announce();
    try {
      const c = await this.configuration();
      if (!c || !c.enabled || (!c.token && !c.grant)) return false;
      let warning = "";
      const seen = Object.assign({}, c.seen);
      if (!c.readOnly && this.library.deviceName) {
        await this.same(c);
        const identity = await this.storage.identity();
        await this.fetch(c, "device", { method: "PUT", body: JSON.stringify({ installation_id: identity.id, name: this.library.deviceName,
          platform: "Web", model: "" }) }, 4096);
      }
      await this.same(c);
      const manifest = parse(await this.fetch(c, "manifest", {}, 262144), cloudTexts.devices);
      const own = checkManifest(manifest);
      this.ownName = own.name;
      let ownInvalid = false;
      for (const device of manifest.devices) {
        if (!device.current || seen[device.id] === device.current.hash) continue;
        let imported = false;
        let currentBad = false;
        const candidates = [device.current, device.previous];
        for (let i = 0; i < candidates.length && !imported; i += 1) {
          const candidate = candidates[i];
          if (!candidate) continue;
          await this.same(c);
          const raw = await this.fetch(c, "snapshots/" + device.id + "/" + candidate.hash, {}, MAX_BYTES);
          let good = new TextEncoder().encode(raw).length === candidate.size && (await sha(raw)) === candidate.hash;
          if (good) {
            try {
              this.Core.check_store(raw);
            } catch (error) {
              good = false;
            }
          }
          if (good) {
            await this.library.import(raw);
            seen[device.id] = candidate.hash;
            imported = true;
          } else {
            warning = cloudTexts.unusable;
            if (i === 0) currentBad = true;
          }
        }
        if (device.id === manifest.device_id && (currentBad || !imported)) ownInvalid = true;
      }
      await this.same(c);
      const pairing = parse(await this.fetch(c, "pairing", {}, 4096), cloudTexts.leader);
      let leader = c.leader;
      if (pairing && pairing.pairing && pairing.pairing.leader !== undefined && pairing.pairing.leader !== null) {
        if (!uuid(pairing.pairing.leader)) throw new Error(cloudTexts.leader);
        leader = pairing.pairing.leader;
      }
      if (ownInvalid) throw new Error(cloudTexts.ownInvalid);
      if (!c.readOnly) {
        const raw = await this.library.raw();
        const hash = await sha(raw);
        const expected = own.current ? own.current.hash : "none";
        if (hash !== expected) {
          await this.same(c);
          const answer = parse(await this.fetch(c, "snapshot", { method: "PUT", body: raw, ifMatch: expected }, 4096),
            cloudTexts.unconfirmed);
          if (!answer || answer.hash !== hash) throw new Error(cloudTexts.unconfirmed);
        }
      }
      await this.same(c);
      const stored = await this.storage.get("cloud");
      const next = Object.assign({}, stored || {}, { enabled: c.enabled, seen, leader });
      if (c.token) next.token = c.token;
      delete next.grant;
      delete next.browser;
      if (!(await this.storage.cas("cloud", c.generation, next))) throw new Error(cloudTexts.raced);
      const agenda = await this.agenda(false);
      if (agenda) warning = warning ? warning + " " + agenda : agenda;
      this.state.error = "";
      this.state.warning = warning;
      this.state.success = Math.floor(Date.now() / 1000);
      return true;
    } catch (error) {
      this.state.error = error && error.message ? error.message : String(error);
      return false;
    } finally {
      this.state.running = false;
      this.announce();
    }
  }

  // The agenda step: "" when done or not due, else its failure text.
  async agenda(force) {
    if (this.paused || this.agendaRunning) return "";
    const now = Date.now();
    if (!force && this.agendaAt !== null && now - this.agendaAt < AGENDA_MS) return "";
    const c = await this.configuration();
    if (!c || !c.enabled) return "";
    this.agendaRunning = true;
    this.agendaAt = now;
    try {
      const answer = parse(await this.fetch(c, "agenda", {}, 3145728), cloudTexts.agenda);
      if (!answer || answer.protocol !== "veltra-agenda-1" || !text(answer.ics) || !text(answer.fetched_at)) throw new Error(cloudTexts.agenda);
      await this.library.request("agenda/cache_ics", { ics: answer.ics, fetched_at: answer.fetched_at });
      this.state.agenda = "";
      return "";
    } catch (error) {
      this.state.agenda = "Agenda niet bijgewerkt: " + (error && error.message ? error.message : String(error)) +
        " Je opgeslagen afspraken blijven beschikbaar.";
      return this.state.agenda;
    } finally {
      this.agendaRunning = false;
    }
  }

  async refreshAgenda(force) {
    const failure = await this.agenda(!!force);
    if (failure && force) throw new Error(failure);
    return !failure;
  }

  async configure(path, body) {
    const b = body || {};
    if (path === "cloud/connect") {
      const token = checkedCode(b.code);
      await this.storage.update("cloud", (old) => Object.assign({}, old || {}, { token, enabled: true, seen: {}, leader: null }));
    } else if (path === "cloud/forget") {
      await this.storage.update("cloud", () => ({ enabled: false }));
    } else if (path === "cloud/settings") {
      await this.storage.update("cloud", (old) => Object.assign({}, old || {}, { enabled: b.enabled === true }));
    } else if (path !== "cloud/refresh") {
      throw new Error(cloudTexts.unknown);
    }
    this.state.error = "";
    this.state.success = 0;
    this.announce();
    return this.sync();
  }

  suspend(paused) {
    this.paused = paused === true;
    if (this.paused) this.aborts.forEach((controller) => controller.abort());
  }
}
