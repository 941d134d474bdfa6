// The local band connection: the session status, one WebSocket to "/local/ws" on the page's
// own origin, and requests that are never repeated.
import { Bridge, texts, transient, uuid } from "./bridge.js";
import { readLocalStatus, localSessionRevision } from "./local-access.js";

const MEMBERS = ["Vrosk", "Zeft", "Velko", "Dirvo-Kast", "Tolvane"];
const FRAME_CHARS = 7340032;
const PROTOCOL = "veltra-local-browser-1";
const IDENTITY_TEXT = "De lokale brugidentiteit klopt niet.";
const CHANGED_TEXT = "Lokale toegang is intussen gewijzigd.";

function failure(text) {
  return new Error(text);
}

function frameSize(text) {
  return new TextEncoder().encode(text).length;
}

export class LocalBridge extends Bridge {
  constructor(storage, service, options) {
    const name = service === undefined ? "mix" : service;
    if (name !== "mix") throw new Error("Alleen Korvala gebruikt deze lokale toegang.");
    super(storage, name);
    const o = options || {};
    this.statusReader = typeof o.statusReader === "function" ? o.statusReader : readLocalStatus;
    this.socketFactory = typeof o.socketFactory === "function" ? o.socketFactory : (url) => new WebSocket(url);
    this.connectTimeout = 7000;
    this.retryAt = 0;
    this.failures = 0;
    this.authenticated = false;
    this.sessionRevision = localSessionRevision();
    this.attemptAbort = null;
    this.socket = null;
    const renewed = () => {
      this.retryAt = 0;
      this.invalidate("Lokale toegang is vernieuwd. Maak opnieuw verbinding.");
    };
    window.addEventListener("veltra-local-session", renewed);
    window.addEventListener("storage", (event) => {
      if (event.key === "veltra-local-session") renewed();
    });
    window.addEventListener("pagehide", () => this.suspend(true));
    window.addEventListener("pageshow", () => {
      if (!this.suspended) return;
      this.suspend(false);
      if (!(window.VeltraActivity && window.VeltraActivity.sleeping)) this.reconnect();
    });
  }

  pair() {
    return Promise.reject(new Error("Log online in om je persoonlijke lokale mix te openen."));
  }

  discoverOnline() {}

  tryAlternative() {
    return Promise.resolve(false);
  }

  dropSocket() {
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      try { socket.close(); } catch (error) { /* already closed */ }
    }
  }

  lostSession(socket, error) {
    if (this.socket !== socket) return;
    this.socket = null;
    this.authenticated = false;
    this.writable = false;
    this.member = null;
    this.failed(error);
  }

  connect() {
    return this.runAttempt("Lokale verbinding wordt gemaakt.", (version) => this.attempt(version, null));
  }

  // One attempt; with `move` ({deadline}) the move to a new socket of the ready connection, which
  // keeps it as it is unless the new socket is the same device's for the same member and
  // session, and whose failure only ends that socket.
  async attempt(version, move) {
    let status;
    try {
      status = await this.statusReader();
    } catch (error) {
      throw move ? transient(error instanceof Error ? error : failure(String(error))) : error;
    }
    if (version !== this.connectVersion || this.closed || this.suspended) throw failure("Deze verbindingspoging is vervallen.");
    this.authenticated = !!status && status.authenticated === true;
    if (!this.authenticated) throw failure("Log online in om je persoonlijke lokale mix te openen.");
    if (status.ready !== true) throw failure("Open Korvala op het bandtoestel en schakel de lokale verbinding in.");
    const namespaceOk = typeof status.namespace === "string" && status.namespace.length >= 1 && status.namespace.length <= 80;
    if (!uuid(status.id) || typeof status.root !== "string" || !/^[0-9a-f]{64}$/.test(status.root) || !namespaceOk) {
      throw failure(IDENTITY_TEXT);
    }
    if (MEMBERS.indexOf(status.member) < 0 || typeof status.writable !== "boolean") {
      throw failure("Persoonlijke lokale toegang ontbreekt.");
    }
    const target = { id: status.id, root: status.root, namespace: status.namespace, service: "mix",
      host: window.location.hostname, port: window.location.port ? Number(window.location.port) : 80 };
    const revision = localSessionRevision();
    if (move) {
      const own = this.target;
      if (!own || own.id !== target.id || own.root !== target.root || own.namespace !== target.namespace) throw failure(IDENTITY_TEXT);
      if (status.member !== this.member || status.writable !== this.writable || revision !== this.sessionRevision) {
        throw failure(CHANGED_TEXT);
      }
    }
    const socket = this.socketFactory("ws://" + window.location.host + "/local/ws");
    this.socket = socket;
    await new Promise((resolve, reject) => {
      let settled = false;
      let challenge = null;
      const timer = setTimeout(() => fail(transient(failure("De lokale verbinding reageert niet. Houd Korvala op het bandtoestel open."))),
        this.attemptMs(move));
      const current = () => this.socket === socket && version === this.connectVersion && !this.closed && !this.suspended;
      const fail = (error) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        this.attemptAbort = null;
        if (!move) this.lostSession(socket, error);
        else if (this.socket === socket) this.socket = null;
        try { socket.close(); } catch (closeError) { /* already closed */ }
        reject(error);
      };
      this.attemptAbort = fail;
      socket.onerror = () => {
        if (!settled) fail(transient(failure("Lokale Korvala niet bereikbaar. Controleer de bandwifi en lokale netwerktoegang.")));
        else this.lostSession(socket, failure("Lokale Korvala niet bereikbaar. Controleer de bandwifi en lokale netwerktoegang."));
      };
      socket.onclose = () => {
        const error = failure("Lokale verbinding onderbroken. Opdrachten worden niet herhaald.");
        if (!settled) fail(transient(error));
        else this.lostSession(socket, error);
      };
      socket.onmessage = (event) => {
        if (!current()) return;
        const text = event.data;
        if (typeof text !== "string" || text.length > FRAME_CHARS) {
          this.frameFailure(socket, settled ? null : fail, failure("Lokaal brugbericht te groot."));
          return;
        }
        let frame;
        try {
          frame = JSON.parse(text);
        } catch (error) {
          frame = null;
        }
        if (!frame || typeof frame !== "object" || Array.isArray(frame)) {
          this.frameFailure(socket, settled ? null : fail, failure("Onverwacht lokaal brugbericht."));
          return;
        }
        if (frame.type === "challenge") {
          const good = !challenge && frame.protocol === PROTOCOL && frame.bridge === target.id && frame.root === target.root &&
            frame.namespace === target.namespace && frame.service === "mix" && uuid(frame.epoch);
          if (!good) {
            this.frameFailure(socket, settled ? null : fail, failure(IDENTITY_TEXT));
            return;
          }
          challenge = frame;
          socket.send(JSON.stringify({ type: "auth-local" }));
          return;
        }
        if (!settled) {
          if (frame.type !== "ready" || !challenge) {
            fail(failure("Onverwacht lokaal brugbericht."));
            return;
          }
          const good = frame.epoch === challenge.epoch && frame.service === "mix" && frame.bridge === target.id &&
            frame.root === target.root && frame.namespace === target.namespace && frame.member === status.member &&
            frame.writable === status.writable && localSessionRevision() === revision;
          if (!good) {
            fail(failure(CHANGED_TEXT));
            return;
          }
          settled = true;
          clearTimeout(timer);
          this.attemptAbort = null;
          if (move) {
            this.moved(frame.epoch, this.keepFeatures(frame.features), frame.notifications === true);
            resolve();
            return;
          }
          this.target = target;
          this.sessionRevision = revision;
          this.epoch = frame.epoch;
          this.socketEpoch = frame.epoch;
          this.sequence = 0;
          this.member = frame.member;
          this.writable = frame.writable;
          this.ready = true;
          this.authenticated = true;
          this.features = this.keepFeatures(frame.features);
          this.notifications = frame.notifications === true;
          this.error = "";
          this.emit();
          resolve();
          return;
        }
        this.frameAfterReady(socket, frame, text);
      };
    });
  }

  frameFailure(socket, fail, error) {
    if (fail) fail(error);
    else {
      this.lostSession(socket, error);
      try { socket.close(); } catch (closeError) { /* already closed */ }
    }
  }

  frameAfterReady(socket, frame, text) {
    const otherEpoch = frame.epoch !== undefined && frame.epoch !== this.socketEpoch;
    if (frame.type === "changed") {
      if (frame.epoch === this.socketEpoch) this.dispatchEvent({ type: "changed", target: this });
    } else if (frame.type === "reply") {
      if (otherEpoch) {
        this.frameFailure(socket, null, failure("Opdrachtantwoord hoort bij een andere verbinding."));
        return;
      }
      this.settleReply(frame);
    } else if (frame.type === "ruvo") {
      if (otherEpoch) {
        this.frameFailure(socket, null, failure("Ruvo-verbinding gewijzigd."));
        return;
      }
      this.streamFrame(frame, frameSize(text));
    } else if (frame.type === "error") {
      this.frameFailure(socket, null, failure(typeof frame.error === "string" && frame.error ? frame.error : "Lokale toegang geweigerd."));
    } else if (frame.type === "challenge" || frame.type === "ready") {
      this.frameFailure(socket, null, failure(frame.type === "challenge" ? IDENTITY_TEXT : "Onverwacht lokaal brugbericht."));
    }
  }

  reconnect() {
    if (this.closed || this.suspended || this.ready || this.busy || Date.now() < this.retryAt) return Promise.resolve(false);
    return this.connect().then(() => {
      this.failures = 0;
      this.retryAt = 0;
      return true;
    }, (error) => {
      this.failures += 1;
      this.retryAt = Date.now() + Math.min(30000, 1000 * Math.pow(2, Math.min(5, this.failures - 1)));
      if (!this.closed && !this.suspended) this.failed(error);
      return false;
    });
  }

  // A new socket of the same cookie session; the session stays authenticated meanwhile.
  renewSocket(version, deadline) {
    return this.attempt(version, { deadline });
  }

  lose(error) {
    this.invalidate(error);
  }

  requestNow(deadline, path, body, context, requestId) {
    if (localSessionRevision() !== this.sessionRevision) {
      this.invalidate("Lokale toegang is in een ander venster gewijzigd. Opdracht niet verstuurd.");
      return Promise.reject(failure("Maak opnieuw verbinding. Deze opdracht is vervallen."));
    }
    const socket = this.socket;
    if (this.closed || this.suspended || !this.ready || !socket || socket.readyState !== 1) {
      return Promise.reject(failure(texts.offline));
    }
    return this.sendRequest(socket, path, body, context, requestId, this.requestTimeout, () => {
      if (this.socket === socket) this.invalidate("Opdracht onbevestigd. Lees de actuele mix opnieuw.");
    }, (error) => {
      this.invalidate(error && error.message ? error.message : "Lokale verbinding onderbroken. Opdrachten worden niet herhaald.");
    });
  }

  invalidate(error) {
    const text = error instanceof Error ? error.message : String(error);
    this.connectVersion += 1;
    if (this.attemptAbort) this.attemptAbort(failure(text));
    this.dropSocket();
    this.authenticated = false;
    this.writable = false;
    this.member = null;
    this.notifications = false;
    this.failed(text);
  }

  suspend(paused) {
    if (paused) {
      this.suspended = true;
      this.invalidate("App gepauzeerd.");
    } else {
      this.suspended = false;
      this.retryAt = 0;
    }
  }

  disconnect() {
    this.closed = true;
    this.invalidate("Lokale verbinding bewust gesloten.");
  }
}

// The assistant's route to the band device's own tools in local mode.
export function localCross(bridge) {
  return {
    get identity() {
      const target = bridge.target || {};
      return JSON.stringify([bridge.ready === true, target.root || null, target.namespace || null, target.id || null, bridge.epoch,
        bridge.member]);
    },
    request(target, body) {
      if (target !== "korvala") {
        return Promise.reject(new Error("Tavendro is via deze lokale Korvala-pagina niet beschikbaar. Open daarvoor Tavendro."));
      }
      return bridge.request("assistant/tool", body || {}, null);
    },
  };
}
