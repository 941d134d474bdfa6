// Online onboarding of a web app without the band password: a device request shown as a QR
// for the administrator's device (or a claimed personal invitation), polled until approved,
// and the delivered grant and endpoints stored in one transaction. Page thread only.
import { sha, jsonObject, readLimited } from "./bridge.js";
import { signText } from "./storage.js";

const API = "/api/grupelo/v1/onboarding/";
const TIMEOUT_MS = 20000;
const ANSWER_BYTES = 262144;
const HEX64 = /^[0-9a-f]{64}$/;

const texts = {
  missing: "Koppelen is op dit moment niet beschikbaar op de server. Je bestaande koppelingen blijven werken.",
  large: "Koppelantwoord te groot.",
  garbled: "Koppelen is op dit moment niet beschikbaar op de server. Je bestaande koppeling blijft werken.",
  refused: "Koppelen is tijdelijk niet beschikbaar.",
  busy: "De koppeling wordt nog verwerkt.",
  paired: "Deze webapp is al gekoppeld. Opnieuw scannen is niet nodig.",
  invitation: "Scan de persoonlijke QR op het beheertoestel.",
  noPending: "Scan eerst jouw persoonlijke QR.",
  foreign: "Deze webkoppeling hoort bij een ander toestel. Niets gewist.",
  renewed: "De toegang is intussen vernieuwd. Dit oude koppelverzoek wordt niet gebruikt.",
  certificate: "Koppeling goedgekeurd, maar de lokale webbrug is nog niet bereikbaar. Houd beide apps op het beheertoestel open en gebruik dezelfde wifi. Controleer op Apple ook of het VELTRA-certificaat wordt vertrouwd.",
  unknown: "Onbekende koppelactie.",
};

const scripts = new Map();

function moduleBase() {
  const script = document.getElementById("mixModule");
  return script && script.src ? script.src : document.baseURI;
}

// Loads one of the web app's classic scripts once (the QR encoder, the onboarding box).
export function loadScript(name, ready) {
  if (ready()) return Promise.resolve();
  if (!scripts.has(name)) {
    const loading = new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = new URL(name, moduleBase()).href;
      script.onload = () => (ready() ? resolve() : reject(new Error(texts.refused)));
      script.onerror = () => reject(new Error(texts.refused));
      document.head.appendChild(script);
    });
    loading.catch(() => scripts.delete(name));
    scripts.set(name, loading);
  }
  return scripts.get(name);
}

function serviceOrigin() {
  return window.VeltraCompat && window.VeltraCompat.onlineOrigin ? window.VeltraCompat.onlineOrigin() : "";
}

const text = (value) => typeof value === "string";
const grantPayload = (record) => (record && record.grant && text(record.grant.payload) ? record.grant.payload : null);

export class Enrollment {
  constructor(storage, connection, service, ready) {
    this.storage = storage;
    this.connection = connection;
    this.service = service || "mix";
    this.ready = ready || (() => true);
    this.running = false;
    // The onboarding box, the camera scanner and the QR encoder; a failed load is retried
    // where the part is needed.
    this.parts = Promise.all([loadScript("onboarding-ui.js", () => !!window.VeltraOnboarding),
      loadScript("onboarding-scan.js", () => !!window.VeltraOnboardingScan),
      loadScript("vendor-qrcode.js", () => typeof window.qrcode === "function")]).catch(() => {});
  }

  async request(action, payload) {
    const identity = await this.storage.identity();
    const milliseconds = Date.now();
    const nonce = window.crypto.randomUUID();
    const digest = await sha(JSON.stringify(payload));
    const proof = await signText(identity.key, ["VELTRA-ONBOARD-1", action, identity.id, String(milliseconds), nonce, digest]);
    const body = { browser_id: identity.id, public_key: identity.public_key, milliseconds, nonce, payload, proof };
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    let response;
    let answer;
    try {
      response = await window.fetch(serviceOrigin() + API + action, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), credentials: "omit",
        cache: "no-store", redirect: "error", signal: controller.signal,
      });
      if (response.status === 404) throw new Error(texts.missing);
      answer = await readLimited(response, ANSWER_BYTES);
    } catch (error) {
      if (error && (error.message === texts.missing)) throw error;
      throw new Error(texts.refused);
    } finally {
      clearTimeout(timer);
    }
    if (answer === null) throw new Error(texts.large);
    let value;
    try {
      value = JSON.parse(answer);
    } catch (error) {
      throw new Error(texts.garbled);
    }
    if (!response.ok || !value || typeof value !== "object") {
      throw new Error(value && text(value.error) && value.error ? value.error : texts.refused);
    }
    return value;
  }

  healthy(stored) {
    const error = this.connection && text(this.connection.error) ? this.connection.error : "";
    return grantPayload(stored) !== null && error.indexOf("ingetrokken") < 0 && error.indexOf("verlopen") < 0;
  }

  async call(action, body) {
    if (action === "local-status") {
      const stored = await this.storage.get("bridge-" + this.service);
      const pending = await this.storage.get("onboarding-" + this.service);
      return { configured: this.healthy(stored), pending: pending && pending.id ? pending.id : null,
        complete: !!(pending && pending.complete), host: false };
    }
    if (this.running) throw new Error(texts.busy);
    if (action !== "start" && action !== "poll") throw new Error(texts.unknown);
    this.running = true;
    try {
      return action === "start" ? await this.start(body || {}) : await this.poll();
    } finally {
      this.running = false;
    }
  }

  async start(body) {
    const stored = await this.storage.get("bridge-" + this.service);
    if (this.healthy(stored)) throw new Error(texts.paired);
    const payload = { service: this.service, version: "0.0.1", name: (document.title || "VELTRA webapp").slice(0, 40), platform: "Web" };
    let action = "request";
    if (body.url) {
      await loadScript("onboarding-ui.js", () => !!window.VeltraOnboarding);
      const link = window.VeltraOnboarding.parse(body.url);
      if (link.kind !== "uitnodiging") throw new Error(texts.invitation);
      action = "claim";
      payload.invitation = link.secret;
    }
    const answer = await this.request(action, payload);
    const record = { id: answer.id, state: answer.state, expires_at: answer.expires_at, old_grant: grantPayload(stored) };
    if (answer.request !== undefined) record.request = answer.request;
    await this.storage.update("onboarding-" + this.service, () => record);
    if (answer.request === undefined) return answer;
    if (!text(answer.request) || !HEX64.test(answer.request)) throw new Error(texts.garbled);
    await loadScript("vendor-qrcode.js", () => typeof window.qrcode === "function");
    const code = window.qrcode(0, "M");
    code.addData(serviceOrigin() + "/k#toestel=" + answer.request);
    code.make();
    return { id: answer.id, state: answer.state, expires_at: answer.expires_at, qr: code.createSvgTag(4, 16) };
  }

  fits(delivery, identity) {
    if (!delivery || typeof delivery !== "object" || !delivery.grant) return false;
    const grant = delivery.grant;
    if (!text(grant.payload) || !text(grant.signature) || !text(grant.certificate) || !text(grant.intermediate)) return false;
    const claims = jsonObject(grant.payload);
    return !!claims && claims.browser === identity.id && claims.public_key === identity.public_key && claims.service === this.service &&
      text(delivery.namespace) && claims.namespace === delivery.namespace && text(delivery.root) && HEX64.test(delivery.root) &&
      Array.isArray(delivery.endpoints) && delivery.endpoints.length > 0 && delivery.endpoints.length <= 64;
  }

  markComplete(pending, member) {
    return this.storage.update("onboarding-" + this.service, (old) => (old && old.id === pending.id
      ? Object.assign({}, old, { complete: true, member }) : old));
  }

  reopen() {
    if (!this.connection) return;
    this.connection.closed = false;
    this.connection.token = null;
  }

  async poll() {
    const pending = await this.storage.get("onboarding-" + this.service);
    if (!pending || !pending.id) throw new Error(texts.noPending);
    if (pending.complete) return { state: "complete", member: pending.member };
    const answer = await this.request("poll", { id: pending.id });
    if (answer.state === "complete" && pending.applied) {
      await this.markComplete(pending, pending.member);
      return { state: "complete", member: pending.member };
    }
    if (answer.state !== "approved") return { state: answer.state, member: answer.member };
    const delivery = answer.delivery && typeof answer.delivery === "object" ? answer.delivery : answer;
    const identity = await this.storage.identity();
    if (!this.fits(delivery, identity)) throw new Error(texts.foreign);
    let applied = pending;
    if (!pending.applied) {
      const stored = await this.storage.get("bridge-" + this.service);
      if (grantPayload(stored) !== (text(pending.old_grant) ? pending.old_grant : null)) throw new Error(texts.renewed);
      applied = Object.assign({}, pending, { applied: true, member: delivery.member });
      await this.ready("pause");
      if (this.connection && typeof this.connection.disconnect === "function") this.connection.disconnect();
      try {
        await this.storage.acceptEnrollment(this.service, delivery, applied);
      } catch (error) {
        await this.ready("activate");
        await this.ready("resume");
        this.reopen();
        throw error;
      }
      this.reopen();
    }
    await this.ready("activate");
    if (this.connection && typeof this.connection.reconnect === "function") {
      try {
        await this.connection.reconnect();
      } catch (error) {
        // Not reachable yet: answered below as "certificate", and the next poll tries again.
      }
    }
    const connected = !!(this.connection && this.connection.ready);
    if (!connected || (await this.ready()) === false) {
      return { state: "certificate", message: texts.certificate,
        certificate: serviceOrigin() + "/api/grupelo/v1/browser/profile/" + delivery.root + ".mobileconfig" };
    }
    await this.ready("resume");
    const revision = this.service === "tavendro" ? await this.ready("digest")
      : await sha(JSON.stringify((await this.storage.get("mix-view")) || null));
    await this.request("complete", { id: pending.id, cleaned: true, revision });
    await this.markComplete(applied, applied.member);
    return { state: "complete", member: applied.member, welcome: true };
  }
}


