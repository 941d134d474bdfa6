// The page storage shared by the maker's web apps of one origin: one IndexedDB database with
// one object store, compare-and-set writes on a per-record generation, the browser key and its
// signatures, and the clearing that a logout runs.

const STORE = "records";
const LOGOUT_KEY = "veltra-web-logout";
const ROUNDS = 8;

const texts = {
  stuck: "De opgeslagen webgegevens reageren niet. Sluit andere VELTRA-webvensters en open opnieuw. Je gegevens blijven bewaard.",
  blocked: "Sluit de andere VELTRA-tab en open opnieuw. Je gegevens blijven bewaard.",
  loggedOut: "Deze websessie is uitgelogd. Rond het uitloggen af in het oorspronkelijke venster en open de app opnieuw om in te loggen.",
  readAbort: "Lezen onderbroken. Je gegevens blijven bewaard.",
  readError: "Webgegevens konden niet worden gelezen.",
  writeAbort: "Opslaan onderbroken; de vorige gegevens zijn behouden.",
  writeError: "Webgegevens konden niet worden opgeslagen.",
  race: "Een ander venster werkt de gegevens bij. Probeer opnieuw.",
  clearStuck: "Lokale gegevens konden nog niet worden gewist. Probeer uitloggen opnieuw.",
  clearAbort: "Wissen onderbroken. Probeer uitloggen opnieuw.",
  clearError: "Webgegevens konden niet worden gewist.",
};

export function logoutEpoch() {
  try {
    return window.localStorage.getItem(LOGOUT_KEY) || "";
  } catch (error) {
    return "";
  }
}

// Bytes (an ArrayBuffer or a Uint8Array) in standard base64 with padding.
export function base64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let text = "";
  for (let i = 0; i < view.length; i += 1) text += String.fromCharCode(view[i]);
  return window.btoa(text);
}

// The signature of the browser key `key` (ECDSA P-256 with SHA-256, the 64-byte raw form the
// browser produces) over `parts` joined by NUL characters, in base64.
export async function signText(key, parts) {
  const signature = await window.crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key,
    new TextEncoder().encode(parts.join("\u0000")));
  return base64(signature);
}

const generationOf = (record) => (record && Number.isSafeInteger(record.generation) ? record.generation : 0);

export class Storage {
  constructor(name, timeoutMs) {
    this.name = name || "veltra-apps-1";
    this.timeout = Number.isFinite(timeoutMs) ? timeoutMs : 15000;
    this.db = null;
    this.opening = null;
    this.frozen = false;
    this.epoch = logoutEpoch();
    const freeze = () => this.freeze();
    window.addEventListener("veltra-web-logout", freeze);
    window.addEventListener("storage", (event) => {
      if (event.key === LOGOUT_KEY) freeze();
    });
  }

  freeze() {
    this.frozen = true;
    this.close();
  }

  assertActive() {
    const now = logoutEpoch();
    if (this.frozen || window.VeltraWebLoggedOut || this.epoch.indexOf("pending:") === 0 || now !== this.epoch) {
      throw new Error(texts.loggedOut);
    }
  }

  close() {
    if (this.db) this.db.close();
    this.db = null;
    this.opening = null;
  }

  openDatabase() {
    return new Promise((resolve, reject) => {
      let done = false;
      const finish = (error, db) => {
        if (done) {
          if (db) db.close();
          return;
        }
        done = true;
        clearTimeout(timer);
        if (error) reject(error);
        else resolve(db);
      };
      const timer = setTimeout(() => finish(new Error(texts.stuck)), this.timeout);
      let request;
      try {
        request = window.indexedDB.open(this.name, 1);
      } catch (error) {
        finish(new Error(texts.readError));
        return;
      }
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
      };
      request.onblocked = () => finish(new Error(texts.blocked));
      request.onerror = () => finish(new Error(texts.readError));
      request.onsuccess = () => finish(null, request.result);
    });
  }

  async open() {
    this.assertActive();
    if (this.db) return this.db;
    if (!this.opening) {
      this.opening = this.openDatabase().then((db) => {
        try {
          this.assertActive();
        } catch (error) {
          db.close();
          throw error;
        }
        db.onversionchange = () => this.close();
        this.db = db;
        return db;
      });
      this.opening.catch(() => { this.opening = null; });
    }
    return this.opening;
  }

  // One transaction on the store: `work` gets the store and a `keep` setter for the answer.
  transact(mode, work, errors) {
    return this.open().then((db) => new Promise((resolve, reject) => {
      let answer;
      let wrote = false;
      let done = false;
      const end = (error) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        if (error) reject(error);
        else resolve(answer);
      };
      const tx = db.transaction(STORE, mode);
      const timer = setTimeout(() => {
        try { tx.abort(); } catch (error) { /* finished meanwhile */ }
        this.close();
        end(new Error(errors.stuck));
      }, this.timeout);
      const control = {
        keep(value) { answer = value; },
        wrote() { wrote = true; },
        cancel() { done = true; clearTimeout(timer); resolve(answer); try { tx.abort(); } catch (error) { /* already over */ } },
      };
      tx.oncomplete = () => end(null);
      tx.onabort = () => end(new Error(tx.error && !wrote ? errors.error : errors.abort));
      tx.onerror = (event) => {
        if (event && typeof event.preventDefault === "function") event.preventDefault();
        end(new Error(errors.error));
      };
      work(tx.objectStore(STORE), control);
    }));
  }

  get(key) {
    return this.transact("readonly", (store, control) => {
      const request = store.get(key);
      request.onsuccess = () => control.keep(request.result);
    }, { stuck: texts.stuck, abort: texts.readAbort, error: texts.readError });
  }

  cas(key, generation, value) {
    return this.transact("readwrite", (store, control) => {
      const request = store.get(key);
      request.onsuccess = () => {
        if (generationOf(request.result) !== generation) {
          control.keep(false);
          control.cancel();
          return;
        }
        const record = Object.assign({}, value, { generation: generation + 1 });
        store.put(record, key);
        control.wrote();
        control.keep(true);
      };
    }, { stuck: texts.stuck, abort: texts.writeAbort, error: texts.writeError }).then((answer) => answer === true);
  }

  async update(key, change) {
    for (let round = 0; round < ROUNDS; round += 1) {
      const old = await this.get(key);
      const next = await change(old);
      if (next === old || next === undefined) return old;
      if (await this.cas(key, generationOf(old), next)) return Object.assign({}, next, { generation: generationOf(old) + 1 });
    }
    throw new Error(texts.race);
  }

  async identity() {
    const stored = await this.get("browser-key");
    if (stored && stored.key && typeof stored.id === "string") return stored;
    const pair = await window.crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
    const raw = await window.crypto.subtle.exportKey("raw", pair.publicKey);
    const record = { id: window.crypto.randomUUID(), key: pair.privateKey, public_key: base64(raw) };
    await this.cas("browser-key", 0, record);
    // When another page wrote first, its key stands for both.
    return this.get("browser-key");
  }

  logoutRecords() {
    return this.transact("readonly", (store, control) => {
      const records = {};
      const request = store.openCursor();
      request.onsuccess = () => {
        const cursor = request.result;
        if (!cursor) {
          control.keep(records);
          return;
        }
        records[String(cursor.key)] = cursor.value;
        cursor.continue();
      };
    }, { stuck: texts.stuck, abort: texts.readAbort, error: texts.readError });
  }

  async logoutClear(expectedEpoch) {
    this.freeze();
    const db = await this.openDatabase();
    try {
      return await new Promise((resolve, reject) => {
        let done = false;
        let cleared = false;
        const end = (error, answer) => {
          if (done) return;
          done = true;
          clearTimeout(timer);
          if (error) reject(error);
          else resolve(answer);
        };
        const tx = db.transaction(STORE, "readwrite");
        const timer = setTimeout(() => {
          try { tx.abort(); } catch (error) { /* finished meanwhile */ }
          end(new Error(texts.clearStuck));
        }, this.timeout);
        const store = tx.objectStore(STORE);
        const read = store.get("browser-key");
        read.onsuccess = () => {
          if (expectedEpoch.indexOf("pending:") !== 0 || logoutEpoch() !== expectedEpoch) {
            end(null, false);
            try { tx.abort(); } catch (error) { /* already over */ }
            return;
          }
          store.clear();
          cleared = true;
        };
        tx.oncomplete = () => end(null, cleared);
        tx.onabort = () => end(new Error(texts.clearAbort));
        tx.onerror = (event) => {
          if (event && typeof event.preventDefault === "function") event.preventDefault();
          end(new Error(texts.clearError));
        };
      });
    } finally {
      db.close();
    }
  }

  acceptEnrollment(service, delivery, pending) {
    if (service !== "mix" && service !== "tavendro") return Promise.reject(new Error("Onbekende webapp."));
    let refusal = null;
    return this.transact("readwrite", (store, control) => {
      const grant = store.get("bridge-" + service);
      const recovery = store.get("mix-iem-recovery");
      recovery.onsuccess = () => {
        const old = grant.result && grant.result.grant ? grant.result.grant.payload : undefined;
        const expected = pending && pending.old_grant !== null ? pending.old_grant : undefined;
        const entries = recovery.result && recovery.result.entries ? Object.keys(recovery.result.entries) : [];
        if (old !== expected) refusal = "De koppeling is intussen veranderd. Niets gewist.";
        else if (service === "mix" && entries.length > 0) refusal = "Herstel eerst de IEM-uitgang. Niets gewist.";
        if (refusal) {
          control.cancel();
          return;
        }
        const drop = service === "mix" ? ["mix-view", "mix-profiles", "bridge-mix"]
          : ["tavendro", "cloud", "web-follow", "pending-pair-tavendro", "bridge-tavendro"];
        drop.forEach((key) => store.delete(key));
        store.put({ grant: delivery.grant, root: delivery.root, namespace: delivery.namespace, endpoints: delivery.endpoints,
          generation: 1 }, "bridge-" + service);
        store.put(pending, "onboarding-" + service);
        if (service === "tavendro") store.put({ enabled: true, generation: 1 }, "web-follow");
        control.wrote();
      };
    }, { stuck: texts.stuck, abort: "Koppelen onderbroken. De vorige gegevens blijven behouden.", error: "Koppelen niet opgeslagen." })
      .then(() => {
        if (refusal) throw new Error(refusal);
        return true;
      });
  }
}

// The band library copy of the shared page storage ("tavendro"): reads build a library core
// from the stored snapshot and free it; changes run one after the other through `mutate` and
// tell the other pages of the origin when the snapshot changed. `Core` is the Tavendro web
// app's library core class (initialised by the caller).
const LIBRARY_CHANNEL = "veltra-library";
const RETIRED = 128;
const libraryTexts = {
  pausing: "De nieuwe koppeling wordt voorbereid. Wacht op de bibliotheek.",
  stale: "Deze wijziging hoort bij de vorige koppeling en is niet uitgevoerd.",
  position: "Nummerpositie ongeldig.",
};

const snapshotOf = (record) => (record && typeof record.snapshot === "string" ? record.snapshot : "");

function leadershipKey(claim) {
  return [claim.milliseconds, claim.counter, claim.choice, claim.leader];
}

function newer(incoming, stored) {
  if (!stored) return true;
  const a = leadershipKey(incoming);
  const b = leadershipKey(stored);
  for (let i = 0; i < a.length; i += 1) {
    if (a[i] === b[i]) continue;
    return a[i] > b[i];
  }
  return false;
}

export class Library {
  constructor(storage, Core) {
    this.storage = storage;
    this.Core = Core;
    this.queue = Promise.resolve();
    this.epoch = 0;
    this.pausing = false;
    this.channel = null;
    if (typeof window.BroadcastChannel === "function") {
      this.channel = new window.BroadcastChannel(LIBRARY_CHANNEL);
      this.channel.onmessage = () => window.dispatchEvent(new Event("veltra-library"));
    }
  }

  async read(work) {
    const core = new this.Core(snapshotOf(await this.storage.get("tavendro")));
    try {
      return await work(core);
    } finally {
      core.free();
    }
  }

  state() {
    return this.read((core) => JSON.parse(core.request("state", "{}")));
  }

  digest() {
    return this.read((core) => core.digest());
  }

  raw() {
    return this.read((core) => core.raw_store());
  }

  request(path, body) {
    if (path === "state") return this.state();
    return this.mutate((core) => JSON.parse(core.request(path, JSON.stringify(body === undefined ? {} : body))));
  }

  import(raw) {
    return this.mutate((core) => JSON.parse(core.import_store(raw)));
  }

  // Runs `operation(core)` on the stored library once the previous change settled.
  mutate(operation) {
    if (this.pausing) return Promise.reject(new Error(libraryTexts.pausing));
    const epoch = this.epoch;
    const run = this.queue.then(() => this.change(operation, epoch));
    this.queue = run.catch(() => {});
    return run;
  }

  async change(operation, epoch, record) {
    if (epoch !== this.epoch) throw new Error(libraryTexts.stale);
    let answer;
    let changed = false;
    await this.storage.update("tavendro", async (old) => {
      const core = new this.Core(snapshotOf(old));
      try {
        answer = await operation(core, old);
        const snapshot = core.snapshot();
        const extra = record ? record(old) : null;
        changed = snapshot !== snapshotOf(old);
        if (!changed && !extra) return old;
        return Object.assign({}, old || {}, extra || {}, { snapshot });
      } finally {
        core.free();
      }
    });
    if (changed) {
      if (this.channel) {
        try { this.channel.postMessage("changed"); } catch (error) { /* the other pages read again at their next change */ }
      }
      window.dispatchEvent(new Event("veltra-library"));
    }
    return answer;
  }

  // An onboarding switch: new changes are refused until `enrollmentPause(false)`, and the ones
  // queued before it are dropped.
  enrollmentPause(paused) {
    this.pausing = paused !== false;
    this.epoch += 1;
  }

  async acceptLeadership(incoming) {
    const checked = JSON.parse(this.Core.check_leadership(JSON.stringify(incoming)));
    let kept = false;
    await this.storage.update("tavendro", (old) => {
      if (!newer(checked, old && old.leadership)) return old;
      kept = true;
      return Object.assign({}, old || {}, { leadership: checked });
    });
    return kept;
  }

  // Applies a leader's stamped position {session, sequence, position}; answers whether the
  // library's position changed.
  async follow(source, stamped, permitted) {
    if (!stamped || typeof stamped.session !== "string" || !Number.isSafeInteger(stamped.sequence) || stamped.sequence < 0) {
      throw new Error(libraryTexts.position);
    }
    if (typeof permitted === "function" && !(await permitted())) return false;
    let moved = false;
    const stamp = (old) => {
      const follower = old && old.follower ? old.follower : { source: null, session: null, sequence: -1, retired: [] };
      const retired = Array.isArray(follower.retired) ? follower.retired : [];
      const same = follower.source === source;
      if (same && retired.indexOf(stamped.session) >= 0) return null;
      if (same && follower.session === stamped.session && stamped.sequence < follower.sequence) return null;
      const renewed = same && follower.session && follower.session !== stamped.session ? retired.concat([follower.session]) : retired;
      return { source, session: stamped.session, sequence: stamped.sequence, retired: renewed.slice(-RETIRED) };
    };
    if (this.pausing) throw new Error(libraryTexts.pausing);
    const epoch = this.epoch;
    const run = this.queue.then(() => this.change((core, old) => {
      moved = !!stamp(old) && core.follow(JSON.stringify(stamped.position === undefined ? null : stamped.position)) === true;
      return moved;
    }, epoch, (old) => {
      const follower = stamp(old);
      return follower ? { follower } : null;
    }));
    this.queue = run.catch(() => {});
    await run;
    return moved;
  }
}
