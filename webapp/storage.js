// The page storage shared by the maker's web apps of one origin: one IndexedDB database with
// one object store, compare-and-set writes on a per-record generation, the browser key, and
// the clearing that a logout runs.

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

function base64(bytes) {
  let text = "";
  const view = new Uint8Array(bytes);
  for (let i = 0; i < view.length; i += 1) text += String.fromCharCode(view[i]);
  return window.btoa(text);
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
