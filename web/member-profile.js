// The member profile replica: one member's versioned profile document (mix preferences and A/B
// mixes) kept in the page's storage, synchronised with the online profile service (the
// authority) and with the band's apps over the band Wi-Fi. Local edits are patches on the
// confirmed base; what cannot be merged is kept as recovery records. It knows no transport and
// never touches the mixer. Runs on the page's script thread; every step after an await checks
// that the identity it started for is still the current one.
export const PROTOCOL = "veltra-member-profile-1";
export const LAN_PROTOCOL = "veltra-member-profile-lan-1";

const LAN_BYTES = 2097152;
const LAN_PATCHES = 1000;
const MOST_DIRTY = 1000;
const DEEPEST = 24;
const MOST_RECOVERY = 12;
const VALUE_CHARS = 8388608;
const PART_CHARS = 160;
const NAME_CHARS = 160;
const PATCH_ID_CHARS = 200;
const MOST_REVISION = 9007199254740991;
const SECTIONS = ["preferences", "mix_profiles"];
const FORBIDDEN = ["__proto__", "prototype", "constructor"];
const SOURCES = ["cloud", "bridge-cache", "trusted-lan"];
const LAN_MEMBERS = ["protocol", "namespace", "member", "confirmed", "patches"];
// Recovery records that hold another device's patches, set aside from a LAN frame.
const FOREIGN_RECOVERY = ["lan-confirmed-revision-collision", "lan-operation-id-collision", "lan-base-mismatch", "lan-conflict",
  "lan-dirty-limit"];
const PATCH_MEMBERS = ["id", "at", "section", "path", "value", "remove", "base_revision"];

const TEXT = {
  value: "Profielwaarde is ongeldig of te groot.",
  deep: "Profieldata is te diep genest.",
  key: "Profieldata bevat een niet-toegestane sleutel.",
  data: "Profieldata moet een object zijn.",
  section: "Ongeldige profielsectie: ",
  sectionName: "Niet-toegestane profielsectie.",
  path: "Ongeldig profielpad.",
  envelope: "Ongeldig persoonlijk profielantwoord.",
  lanText: "Ongeldig LAN-profieljournal.",
  lanFrame: "LAN-profieljournal hoort niet bij dit lid of is ongeldig.",
  lanBase: "Bevestigde LAN-profielbasis is ongeldig.",
  lanPatch: "LAN-profielpatch is ongeldig.",
  lanSize: "LAN-profieljournal is te groot.",
  tooMany: "Er zijn te veel niet-gesynchroniseerde profielwijzigingen.",
  noRevision: "Serverprofiel heeft geen nieuwe revisie bevestigd.",
  identity: "Meld je eerst met je eigen naam aan.",
  syncFailed: "Profielsynchronisatie mislukt.",
  storage: "Profielopslag moet get/update ondersteunen.",
  transport: "Profieltransport moet get/put ondersteunen.",
  setAside: "Je eerdere instellingen zijn apart bewaard bij Bewaarde offline wijziging en zijn niet online toegepast.",
  stillKept: "Er staan nog eerdere instellingen bij Bewaarde offline wijziging.",
};

const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
export const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const jsonText = (value) => JSON.stringify(value);
export const sameValue = (a, b) => jsonText(a) === jsonText(b);

function utf8Bytes(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      bytes += 4;
      i += 1;
    } else bytes += 3;
  }
  return bytes;
}

function checkTree(value, level) {
  if (level > DEEPEST) throw new Error(TEXT.deep);
  if (Array.isArray(value)) {
    value.forEach((item) => checkTree(item, level + 1));
  } else if (value !== null && typeof value === "object") {
    Object.keys(value).forEach((key) => {
      if (FORBIDDEN.indexOf(key) >= 0) throw new Error(TEXT.key);
      checkTree(value[key], level + 1);
    });
  }
}

// A copy of `value` through the one value check: a JSON text within the size limit, not too
// deep, no prototype-changing keys.
export function copyValue(value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch (error) {
    text = undefined;
  }
  if (typeof text !== "string" || text.length > VALUE_CHARS) throw new Error(TEXT.value);
  const copy = JSON.parse(text);
  checkTree(copy, 0);
  return copy;
}

export function emptyDocument() {
  return { preferences: { mix: {}, tavendro: {} }, mix_profiles: {} };
}

export function copyData(input) {
  if (!isObject(input)) throw new Error(TEXT.data);
  const data = emptyDocument();
  SECTIONS.forEach((section) => {
    if (!own(input, section)) return;
    if (!isObject(input[section])) throw new Error(TEXT.section + section);
    data[section] = copyValue(input[section]);
  });
  return data;
}

function checkPath(section, path) {
  if (SECTIONS.indexOf(section) < 0) throw new Error(TEXT.sectionName);
  const good = Array.isArray(path) && path.length >= 1 && path.length <= DEEPEST && path.every((part) =>
    typeof part === "string" && part.length >= 1 && part.length <= PART_CHARS && FORBIDDEN.indexOf(part) < 0);
  if (!good) throw new Error(TEXT.path);
}

function readPath(data, section, path) {
  let at = data ? data[section] : undefined;
  for (let i = 0; i < path.length; i += 1) {
    const part = path[i];
    if (Array.isArray(at)) {
      if (!/^(0|[1-9][0-9]*)$/.test(part) || Number(part) >= at.length) return { exists: false };
    } else if (!isObject(at) || !own(at, part)) {
      return { exists: false };
    }
    at = at[part];
  }
  return { exists: true, value: at };
}

function writePath(data, section, path, value, remove) {
  let at = data[section];
  for (let i = 0; i < path.length - 1; i += 1) {
    const part = path[i];
    if (!own(at, part) || !isObject(at[part])) at[part] = {};
    at = at[part];
  }
  const last = path[path.length - 1];
  if (remove) delete at[last];
  else at[last] = copyValue(value);
}

function applyPatches(data, patches) {
  const result = copyData(data);
  patches.forEach((patch) => writePath(result, patch.section, patch.path, patch.value, patch.remove === true));
  return result;
}

function matches(data, patch) {
  const found = readPath(data, patch.section, patch.path);
  if (patch.remove === true) return !found.exists;
  return found.exists && sameValue(found.value, patch.value);
}

function equivalent(a, b) {
  const removed = a.remove === true;
  return removed === (b.remove === true) && (removed || sameValue(a.value, b.value));
}

function sameField(a, b) {
  return a.exists === b.exists && (!a.exists || sameValue(a.value, b.value));
}

const samePath = (a, b) => a.section === b.section && sameValue(a.path, b.path);

export function deeplyEmpty(value) {
  if (Array.isArray(value)) return value.length === 0;
  if (isObject(value)) return Object.keys(value).every((key) => deeplyEmpty(value[key]));
  return false;
}

function emptyData(data) {
  return deeplyEmpty(data.preferences) && deeplyEmpty(data.mix_profiles);
}

function mergeInto(target, source) {
  Object.keys(source).forEach((key) => {
    if (!own(target, key)) target[key] = copyValue(source[key]);
    else if (isObject(target[key]) && isObject(source[key])) mergeInto(target[key], source[key]);
  });
}

// `target` with the members only `source` has, recursively; arrays are never merged.
function mergeMissing(target, source) {
  const result = copyData(target);
  SECTIONS.forEach((section) => {
    if (source && isObject(source[section])) mergeInto(result[section], source[section]);
  });
  return result;
}

// Whether `data` already holds every member of `settings`: merging them changes nothing.
function holdsAll(data, settings) {
  return sameValue(mergeMissing(data, settings), data);
}

function checkEnvelope(answer, namespace, member) {
  const good = isObject(answer) && answer.protocol === PROTOCOL && answer.namespace === namespace && answer.member === member &&
    Number.isInteger(answer.revision) && answer.revision >= 0 && answer.revision <= MOST_REVISION && isObject(answer.data);
  if (!good) throw new Error(TEXT.envelope);
  const stamp = answer.updated_at;
  const updated = stamp === null || typeof stamp === "string" || (typeof stamp === "number" && isFinite(stamp)) ? stamp : "";
  return { protocol: PROTOCOL, namespace, member, revision: answer.revision, updated_at: updated, data: copyData(answer.data) };
}

function checkLanPatch(patch, ids) {
  const good = isObject(patch) && Object.keys(patch).every((key) => PATCH_MEMBERS.indexOf(key) >= 0) &&
    typeof patch.id === "string" && patch.id.length >= 1 && patch.id.length <= PATCH_ID_CHARS && !/[\u0000-\u001f]/.test(patch.id) &&
    !ids.has(patch.id) && typeof patch.at === "number" && isFinite(patch.at) &&
    (!own(patch, "remove") || typeof patch.remove === "boolean") && (patch.remove === true || own(patch, "value")) &&
    own(patch, "base_revision") && (patch.base_revision === null || (Number.isInteger(patch.base_revision) && patch.base_revision >= 0));
  if (!good) throw new Error(TEXT.lanPatch);
  ids.add(patch.id);
  checkPath(patch.section, patch.path);
  const remove = patch.remove === true;
  const checked = { id: patch.id, at: patch.at, section: patch.section, path: patch.path.slice() };
  if (!remove) checked.value = copyValue(patch.value);
  checked.remove = remove;
  checked.base_revision = patch.base_revision;
  return checked;
}

function checkLanFrame(frame, namespace, member) {
  let text;
  try {
    text = JSON.stringify(frame);
  } catch (error) {
    text = undefined;
  }
  if (typeof text !== "string") throw new Error(TEXT.lanText);
  const good = utf8Bytes(text) <= LAN_BYTES && isObject(frame) && Object.keys(frame).every((key) => LAN_MEMBERS.indexOf(key) >= 0) &&
    frame.protocol === LAN_PROTOCOL && frame.namespace === namespace && frame.member === member && Array.isArray(frame.patches) &&
    frame.patches.length <= LAN_PATCHES;
  if (!good) throw new Error(TEXT.lanFrame);
  if (!own(frame, "confirmed")) throw new Error(TEXT.lanBase);
  let confirmed = null;
  if (frame.confirmed !== null) {
    const base = frame.confirmed;
    const fine = isObject(base) && Object.keys(base).length === 2 && Number.isInteger(base.revision) && base.revision >= 0 &&
      isObject(base.data) && Object.keys(base.data).every((key) => SECTIONS.indexOf(key) >= 0);
    if (!fine) throw new Error(TEXT.lanBase);
    confirmed = { revision: base.revision, data: copyData(base.data) };
  }
  const ids = new Set();
  return { confirmed, patches: frame.patches.map((patch) => checkLanPatch(patch, ids)) };
}

export function profileKey(namespace, member) {
  return "member-profile:" + encodeURIComponent(namespace) + ":" + encodeURIComponent(member);
}

function defaultRecord(namespace, member) {
  return { protocol: PROTOCOL, namespace, member, baseRevision: null, baseData: null, baseSource: null, data: emptyDocument(),
    dirty: [], seedData: null, recovery: [], updatedAt: 0 };
}

function rebuiltPatch(entry) {
  try {
    checkPath(entry.section, entry.path);
    const remove = entry.remove === true;
    const patch = { id: String(entry.id), at: typeof entry.at === "number" && isFinite(entry.at) ? entry.at : 0,
      section: entry.section, path: entry.path.slice() };
    if (!remove) patch.value = copyValue(entry.value);
    patch.remove = remove;
    return patch;
  } catch (error) {
    return null;
  }
}

// A stored recovery record as a restore replays it: its patches rebuilt, unusable ones left out;
// a record left with neither patches nor data holds nothing to restore.
function storedRecovery(entry) {
  const copy = copyValue(entry);
  if (own(copy, "patches")) {
    const patches = Array.isArray(copy.patches) ? copy.patches.filter(isObject).map(rebuiltPatch).filter((patch) => patch !== null) : [];
    if (patches.length) copy.patches = patches;
    else delete copy.patches;
  }
  return copy.patches || isObject(copy.data) ? copy : null;
}

function tryCopy(copy, value, fallback) {
  try {
    return copy(value);
  } catch (error) {
    return fallback;
  }
}

// The stored value as a record of this identity; anything else is the default record.
function normalise(stored, namespace, member) {
  if (!isObject(stored) || stored.protocol !== PROTOCOL || stored.namespace !== namespace || stored.member !== member) {
    return defaultRecord(namespace, member);
  }
  const record = defaultRecord(namespace, member);
  if (Number.isInteger(stored.baseRevision) && stored.baseRevision >= 0) record.baseRevision = stored.baseRevision;
  if (record.baseRevision !== null && isObject(stored.baseData)) record.baseData = tryCopy(copyData, stored.baseData, null);
  if (SOURCES.indexOf(stored.baseSource) >= 0) record.baseSource = stored.baseSource;
  if (own(stored, "data")) record.data = tryCopy(copyData, stored.data, emptyDocument());
  if (Array.isArray(stored.dirty)) {
    record.dirty = stored.dirty.filter((entry) => isObject(entry) && SECTIONS.indexOf(entry.section) >= 0 && Array.isArray(entry.path))
      .slice(-MOST_DIRTY).map(rebuiltPatch).filter((patch) => patch !== null);
  }
  if (isObject(stored.seedData)) record.seedData = tryCopy(copyData, stored.seedData, null);
  if (Array.isArray(stored.recovery)) {
    record.recovery = capRecovery(stored.recovery.filter(isObject).map((entry) => tryCopy(storedRecovery, entry, null))
      .filter((entry) => entry !== null));
  }
  if (Number.isInteger(stored.updatedAt)) record.updatedAt = stored.updatedAt;
  return record;
}

// At most MOST_RECOVERY records, the oldest going first; another device's patches go before
// this device's own edits, so that no LAN frame pushes those out.
function capRecovery(list) {
  let excess = list.length - MOST_RECOVERY;
  const kept = list.filter((entry) => {
    if (excess <= 0 || FOREIGN_RECOVERY.indexOf(entry.kind) < 0) return true;
    excess -= 1;
    return false;
  });
  return kept.slice(-MOST_RECOVERY);
}

function recoveryKey(entry) {
  return jsonText([entry.kind, entry.baseRevision === undefined ? null : entry.baseRevision,
    entry.remoteRevision === undefined ? null : entry.remoteRevision, entry.data === undefined ? null : entry.data,
    entry.patches === undefined ? null : entry.patches]);
}

// Appends `entry` unless a record with the same kind, revisions, data and patches exists;
// answers whether it was added and kept.
function addRecovery(record, entry) {
  const made = { kind: entry.kind, baseRevision: entry.baseRevision };
  if (entry.remoteRevision !== undefined && entry.remoteRevision !== null) made.remoteRevision = entry.remoteRevision;
  if (entry.patches && entry.patches.length) made.patches = entry.patches;
  if (entry.data !== undefined && entry.data !== null) made.data = entry.data;
  made.createdAt = Date.now();
  const copy = copyValue(made);
  const key = recoveryKey(copy);
  if (record.recovery.some((old) => recoveryKey(old) === key)) return false;
  record.recovery = capRecovery(record.recovery.concat([copy]));
  return record.recovery.indexOf(copy) >= 0;
}

const stamp = (entry) => (typeof entry.createdAt === "number" && isFinite(entry.createdAt) ? entry.createdAt : 0);
const pathKey = (patch) => jsonText([patch.section, patch.path]);

function inRecovery(recovery, id) {
  return recovery.some((entry) => Array.isArray(entry.patches) && entry.patches.some((patch) => patch && patch.id === id));
}

function holdsData(recovery, data) {
  return recovery.some((entry) => entry.data !== undefined && sameValue(entry.data, data));
}

// Another writer of the same key may have stored in between: neither side loses pending
// patches or unconfirmed data.
function mergeRecords(old, proposed) {
  const seen = new Set();
  const recovery = old.recovery.concat(proposed.recovery).filter((entry) => {
    const text = jsonText(entry);
    if (seen.has(text)) return false;
    seen.add(text);
    return true;
  }).map((entry, index) => ({ entry, index })).sort((a, b) => stamp(a.entry) - stamp(b.entry) || a.index - b.index)
    .map((item) => item.entry);
  if (old.baseRevision === proposed.baseRevision) {
    const proposedIds = new Set(proposed.dirty.map((patch) => patch.id));
    const kept = new Map();
    let order = 0;
    const walk = (patch, fromOld) => {
      if (fromOld && !proposedIds.has(patch.id) && matches(proposed.data, patch)) return;
      const key = pathKey(patch);
      const held = kept.get(key);
      if (!held) kept.set(key, { patch, order: order++ });
      else if (patch.at >= held.patch.at) held.patch = patch;
    };
    old.dirty.forEach((patch) => walk(patch, true));
    proposed.dirty.forEach((patch) => walk(patch, false));
    const dirty = Array.from(kept.values()).sort((a, b) => a.patch.at - b.patch.at || a.order - b.order).map((item) => item.patch);
    let seedData = proposed.seedData || old.seedData;
    if (proposed.seedData && old.seedData) seedData = mergeMissing(proposed.seedData, old.seedData);
    return Object.assign({}, proposed, {
      data: applyPatches(proposed.data, dirty),
      dirty,
      baseData: proposed.baseData !== null ? proposed.baseData : old.baseData,
      baseSource: proposed.baseSource !== null ? proposed.baseSource : old.baseSource,
      seedData,
      recovery: capRecovery(recovery),
      updatedAt: Math.max(old.updatedAt, proposed.updatedAt),
    });
  }
  const result = Object.assign({}, proposed, { recovery: capRecovery(recovery) });
  const missing = old.dirty.filter((patch) => !matches(proposed.data, patch) && !inRecovery(proposed.recovery, patch.id));
  const seedMissing = !!old.seedData && !sameValue(mergeMissing(proposed.data, old.seedData), proposed.data) &&
    !holdsData(proposed.recovery, old.seedData);
  const unverifiedMissing = old.baseRevision === null && !emptyData(old.data) &&
    !sameValue(mergeMissing(proposed.data, old.data), proposed.data) && !holdsData(proposed.recovery, old.data);
  if (missing.length || seedMissing || unverifiedMissing) {
    addRecovery(result, { kind: unverifiedMissing ? "cross-tab-unverified-cache" : "cross-tab-pending",
      baseRevision: old.baseRevision, remoteRevision: proposed.baseRevision, patches: missing,
      data: seedMissing ? old.seedData : unverifiedMissing ? old.data : undefined });
  }
  return result;
}

// `envelope` becomes the confirmed base, shown with the pending patches that are not in `done`
// (the ones a pass sent or saw applied); device settings are cleared.
function adopt(record, envelope, source, done) {
  const remaining = record.dirty.filter((patch) => !done.has(patch.id));
  record.baseRevision = envelope.revision;
  record.baseData = envelope.data;
  record.baseSource = source;
  record.data = applyPatches(envelope.data, remaining);
  record.dirty = remaining;
  record.seedData = null;
}

function randomDigits() {
  const bytes = new Uint8Array(8);
  window.crypto.getRandomValues(bytes);
  return Array.prototype.map.call(bytes, (byte) => (byte % 36).toString(36)).join("");
}

function trimmedName(value, what) {
  const name = typeof value === "string" ? value.trim() : "";
  if (name.length < 1 || name.length > NAME_CHARS) throw new Error("Ongeldige " + what + ".");
  return name;
}

const conflictStatus = (error) => !!error && (error.status === 409 || error.status === 412);

function conflictEnvelope(error) {
  if (error.envelope !== undefined) return error.envelope;
  if (error.remote !== undefined) return error.remote;
  return error.body && error.body.envelope;
}

export class MemberProfileReplica {
  constructor(options) {
    const o = options || {};
    if (!o.storage || typeof o.storage.get !== "function" || typeof o.storage.update !== "function") throw new Error(TEXT.storage);
    if (!o.transport || typeof o.transport.get !== "function" || typeof o.transport.put !== "function") throw new Error(TEXT.transport);
    this.storage = o.storage;
    this.transport = o.transport;
    this.onEvent = typeof o.onEvent === "function" ? o.onEvent : null;
    this.namespace = "";
    this.member = "";
    this.generation = 0;
    this.counter = 0;
    this.record = null;
    this.state = "identity-required";
    this.error = "";
    this.lanShared = false;
    this.running = null;
    this.writes = Promise.resolve();
  }

  emit() {
    if (!this.onEvent) return;
    try {
      this.onEvent({ type: "status", status: this.status(), snapshot: this.snapshot() });
    } catch (error) {
      // A listener's failure is its own.
    }
  }

  current(generation, namespace, member) {
    return generation === this.generation && namespace === this.namespace && member === this.member && this.record !== null;
  }

  requireIdentity() {
    if (!this.member || !this.record) throw new Error(TEXT.identity);
  }

  snapshot() {
    const r = this.record;
    if (!this.member || !r) {
      return { namespace: "", member: "", revision: null, data: emptyDocument(), confirmed: null, confirmed_source: null,
        lan_shared: false, dirty: [], recovery: [], status: this.state, error: this.error };
    }
    return copyValue({ namespace: this.namespace, member: this.member, revision: r.baseRevision, data: r.data,
      confirmed: r.baseRevision !== null ? { revision: r.baseRevision, data: r.baseData } : null, confirmed_source: r.baseSource,
      lan_shared: this.lanShared, dirty: r.dirty, recovery: r.recovery, status: this.state, error: this.error });
  }

  // Whose profile this is and one song's mixes, copied alone: the mix screen asks at every
  // answer, and a whole snapshot copies the profile twice (its data and the confirmed data).
  songMixes(song) {
    const r = this.record;
    if (!this.member || !r) return { namespace: "", member: "", revision: null, mixes: {} };
    const mixes = r.data && isObject(r.data.mix_profiles) ? r.data.mix_profiles : {};
    const chosen = typeof song === "string" && Object.prototype.hasOwnProperty.call(mixes, song) && isObject(mixes[song])
      ? copyValue(mixes[song]) : {};
    return { namespace: this.namespace, member: this.member, revision: r.baseRevision, mixes: chosen };
  }

  status() {
    const r = this.record;
    return { state: this.state, namespace: this.namespace, member: this.member, revision: r ? r.baseRevision : null,
      dirty: r ? r.dirty.length : 0, recovery: r ? r.recovery.length : 0, lan_shared: this.lanShared, error: this.error };
  }

  // Stores the working record behind every earlier write, merged with what another writer left.
  async persist() {
    const generation = this.generation;
    const namespace = this.namespace;
    const member = this.member;
    const proposed = normalise(copyValue(this.record), namespace, member);
    const key = profileKey(namespace, member);
    const job = this.writes.then(() => this.storage.update(key, (stored) => {
      if (stored === null || stored === undefined) return proposed;
      return mergeRecords(normalise(stored, namespace, member), proposed);
    }));
    this.writes = job.catch(() => { /* the next store writes the record */ });
    const stored = await job;
    if (this.current(generation, namespace, member)) this.record = normalise(stored, namespace, member);
  }

  async setIdentity(namespace, member) {
    const space = trimmedName(namespace, "namespace");
    const name = trimmedName(member, "lid");
    this.generation += 1;
    const generation = this.generation;
    this.running = null;
    this.namespace = space;
    this.member = name;
    this.record = defaultRecord(space, name);
    this.state = "loading-local";
    this.error = "";
    this.lanShared = false;
    this.emit();
    const stored = await this.storage.get(profileKey(space, name));
    if (!this.current(generation, space, name)) return this.snapshot();
    this.record = normalise(stored, space, name);
    this.state = "local-ready";
    this.emit();
    return this.snapshot();
  }

  clearIdentity() {
    this.generation += 1;
    this.running = null;
    this.namespace = "";
    this.member = "";
    this.record = null;
    this.state = "identity-required";
    this.error = "";
    this.lanShared = false;
    this.emit();
    return this.snapshot();
  }

  async seed(data) {
    this.requireIdentity();
    const settings = copyData(data);
    const r = this.record;
    r.seedData = r.seedData ? mergeMissing(r.seedData, settings) : settings;
    r.data = applyPatches(mergeMissing(settings, r.data), r.dirty);
    r.updatedAt = Date.now();
    const generation = this.generation;
    const namespace = this.namespace;
    const member = this.member;
    await this.persist();
    if (this.current(generation, namespace, member)) {
      this.state = "local-ready";
      this.emit();
    }
    return this.snapshot();
  }

  async edit(section, path, value) {
    this.requireIdentity();
    checkPath(section, path);
    const r = this.record;
    if (r.dirty.length >= MOST_DIRTY) throw new Error(TEXT.tooMany);
    const remove = value === undefined;
    const at = Date.now();
    this.counter += 1;
    const patch = { id: "local-" + this.counter + "-" + at + "-" + randomDigits(), at, section, path: path.slice() };
    if (!remove) patch.value = copyValue(value);
    patch.remove = remove;
    r.dirty = r.dirty.filter((old) => !samePath(old, patch)).concat([patch]);
    r.data = applyPatches(r.data, [patch]);
    r.updatedAt = at;
    const generation = this.generation;
    const namespace = this.namespace;
    const member = this.member;
    await this.persist();
    if (this.current(generation, namespace, member)) {
      if (this.state !== "offline" && this.state !== "syncing") this.state = "local-dirty";
      this.emit();
    }
    return this.snapshot();
  }

  exportLan() {
    this.requireIdentity();
    const r = this.record;
    const frame = { protocol: LAN_PROTOCOL, namespace: this.namespace, member: this.member,
      confirmed: r.baseRevision !== null && r.baseData ? { revision: r.baseRevision, data: r.baseData } : null,
      patches: r.dirty.map((patch) => Object.assign({}, patch, { base_revision: r.baseRevision })) };
    const text = jsonText(frame);
    if (utf8Bytes(text) > LAN_BYTES) throw new Error(TEXT.lanSize);
    return JSON.parse(text);
  }

  async ingestLan(frame) {
    this.requireIdentity();
    const checked = checkLanFrame(frame, this.namespace, this.member);
    const before = this.state;
    const r = this.record;
    let changed = false;
    let collision = false;
    const base = checked.confirmed;
    const setAside = (kind, patch, remoteRevision) => {
      const plain = Object.assign({}, patch);
      delete plain.base_revision;
      if (addRecovery(r, { kind, baseRevision: r.baseRevision, remoteRevision, patches: [plain] })) changed = true;
    };
    if (base) {
      if (r.baseRevision === null || base.revision > r.baseRevision) {
        const lacking = r.dirty.filter((patch) => !matches(base.data, patch));
        if (lacking.length) {
          addRecovery(r, { kind: "lan-confirmed-advanced", baseRevision: r.baseRevision, remoteRevision: base.revision, patches: lacking });
        }
        if (r.seedData) {
          addRecovery(r, { kind: "lan-seed-advanced", baseRevision: r.baseRevision, remoteRevision: base.revision, data: r.seedData });
        }
        r.baseRevision = base.revision;
        r.baseData = base.data;
        r.baseSource = "trusted-lan";
        r.data = copyData(base.data);
        r.dirty = [];
        r.seedData = null;
        changed = true;
      } else if (base.revision === r.baseRevision && !sameValue(base.data, r.baseData)) {
        collision = true;
        if (addRecovery(r, { kind: "lan-confirmed-revision-collision", baseRevision: r.baseRevision, remoteRevision: base.revision,
          data: base.data })) changed = true;
      }
    }
    checked.patches.forEach((patch) => {
      const pending = r.dirty.filter((old) => old.id === patch.id);
      const recorded = [];
      r.recovery.forEach((entry) => {
        if (Array.isArray(entry.patches)) entry.patches.forEach((old) => { if (old && old.id === patch.id) recorded.push(old); });
      });
      const known = pending.concat(recorded);
      const sameChange = known.some((old) => samePath(old, patch) && equivalent(old, patch));
      if (collision) {
        if (!sameChange) setAside("lan-confirmed-revision-collision", patch, base.revision);
        return;
      }
      if (known.length) {
        if (!sameChange) setAside("lan-operation-id-collision", patch);
        return;
      }
      if (patch.base_revision !== r.baseRevision) {
        setAside("lan-base-mismatch", patch, patch.base_revision);
        return;
      }
      const local = r.dirty.filter((old) => samePath(old, patch));
      if (local.length) {
        if (!equivalent(local[0], patch)) setAside("lan-conflict", patch);
        return;
      }
      const confirmedData = r.baseData || emptyDocument();
      if (matches(confirmedData, patch)) return;
      if (!sameField(readPath(r.data, patch.section, patch.path), readPath(confirmedData, patch.section, patch.path))) {
        setAside("lan-conflict", patch);
        return;
      }
      if (r.dirty.length >= MOST_DIRTY) {
        setAside("lan-dirty-limit", patch);
        return;
      }
      const accepted = Object.assign({}, patch);
      delete accepted.base_revision;
      r.dirty = r.dirty.concat([accepted]);
      r.data = applyPatches(r.data, [accepted]);
      changed = true;
    });
    if (changed) {
      r.updatedAt = Date.now();
      const generation = this.generation;
      const namespace = this.namespace;
      const member = this.member;
      await this.persist();
      if (!this.current(generation, namespace, member)) return this.snapshot();
    }
    this.lanShared = true;
    if (before !== "offline" && before !== "syncing" && changed) this.state = "lan-shared";
    this.emit();
    return this.snapshot();
  }

  sync() {
    try {
      this.requireIdentity();
    } catch (error) {
      return Promise.reject(error);
    }
    if (this.running) return this.running;
    this.state = "syncing";
    this.error = "";
    this.emit();
    const run = this.pass(this.generation, this.namespace, this.member);
    this.running = run;
    const done = () => { if (this.running === run) this.running = null; };
    run.then(done, done);
    return run;
  }

  // Ends a pass that found or made the online document confirmed.
  async settle(generation, namespace, member, stateOf, errorOf) {
    await this.persist();
    if (!this.current(generation, namespace, member)) return this.snapshot();
    this.state = stateOf();
    this.error = errorOf(this.state);
    this.emit();
    return this.snapshot();
  }

  async pass(generation, namespace, member) {
    let online = null;
    try {
      const answer = await this.transport.get(namespace, member);
      if (!this.current(generation, namespace, member)) return this.snapshot();
      online = checkEnvelope(answer, namespace, member);
      return await this.reconcile(generation, namespace, member, online);
    } catch (error) {
      return this.failed(generation, namespace, member, online, error);
    }
  }

  async reconcile(generation, namespace, member, online) {
    const r = this.record;
    const pending = r.dirty.slice();
    const base = r.baseRevision;
    const seed = r.seedData;
    const shown = r.data;
    const unverified = base === null && !emptyData(shown);
    const initialisable = online.revision === 0 && emptyData(online.data);
    const pendingIds = new Set(pending.map((patch) => patch.id));
    if (pending.length && base !== null && online.revision !== base && pending.every((patch) => matches(online.data, patch))) {
      adopt(r, online, "cloud", pendingIds);
      return this.settle(generation, namespace, member, () => (r.recovery.length ? "recovery" : "ready"), () => "");
    }
    if ((pending.length && base === online.revision) || (base === null && initialisable)) {
      let candidate = online.data;
      if (base === null && initialisable) {
        if (seed) candidate = mergeMissing(candidate, seed);
        else if (unverified) {
          addRecovery(r, { kind: "unverified-local-cache", baseRevision: null, remoteRevision: 0, data: shown });
        }
      }
      return this.put(generation, namespace, member, online, applyPatches(candidate, pending), pending);
    }
    if (!pending.length && initialisable && seed) {
      return this.put(generation, namespace, member, online, mergeMissing(online.data, seed), []);
    }
    // What the online document already holds is not set aside: nothing of it is lost.
    const lacking = pending.length > 0 && !pending.every((patch) => matches(online.data, patch));
    const kind = lacking ? "remote-changed" : seed && !holdsAll(online.data, seed) ? "seed-not-applied"
      : !seed && unverified && !holdsAll(online.data, shown) ? "unverified-local-cache" : null;
    if (kind) {
      addRecovery(r, { kind, baseRevision: base, remoteRevision: online.revision, patches: pending,
        data: seed || (unverified ? shown : undefined) });
    }
    adopt(r, online, "cloud", pendingIds);
    return this.settle(generation, namespace, member, () => (kind || r.recovery.length ? "recovery" : "ready"),
      (state) => (state === "recovery" ? TEXT.setAside : ""));
  }

  async put(generation, namespace, member, online, candidate, sent) {
    if (!this.current(generation, namespace, member)) return this.snapshot();
    const envelope = { protocol: PROTOCOL, namespace, member, revision: online.revision, updated_at: online.updated_at, data: candidate };
    const answer = await this.transport.put(namespace, member, envelope, { ifMatch: "\"" + online.revision + "\"" });
    if (!this.current(generation, namespace, member)) return this.snapshot();
    const accepted = checkEnvelope(answer, namespace, member);
    if (accepted.revision <= online.revision) throw new Error(TEXT.noRevision);
    const r = this.record;
    adopt(r, accepted, "cloud", new Set(sent.map((patch) => patch.id)));
    return this.settle(generation, namespace, member,
      () => (r.dirty.length ? "local-dirty" : r.recovery.length ? "recovery" : "ready"),
      () => (r.recovery.length ? TEXT.stillKept : ""));
  }

  async failed(generation, namespace, member, online, error) {
    if (!this.current(generation, namespace, member)) return this.snapshot();
    const r = this.record;
    const unverified = r.baseRevision === null && !emptyData(r.data);
    const quietly = () => this.persist().catch(() => { /* the next store writes it */ });
    let reason = error;
    if (online && online.revision !== r.baseRevision) {
      r.baseRevision = online.revision;
      r.baseData = online.data;
      r.baseSource = "cloud";
      await quietly();
      if (!this.current(generation, namespace, member)) return this.snapshot();
    }
    if (conflictStatus(error)) {
      let remote = null;
      try {
        remote = checkEnvelope(conflictEnvelope(error), namespace, member);
      } catch (bad) {
        reason = bad;
      }
      if (remote) return this.conflict(generation, namespace, member, remote, unverified);
    }
    const cached = error && error.cached;
    if (cached) {
      let copy = null;
      try {
        copy = checkEnvelope(cached, namespace, member);
      } catch (bad) {
        copy = null;
      }
      if (copy && (r.baseRevision === null || (!r.dirty.length && copy.revision > r.baseRevision))) {
        if (r.seedData) {
          addRecovery(r, { kind: "offline-seed-not-applied", baseRevision: r.baseRevision, remoteRevision: copy.revision,
            data: r.seedData });
        }
        r.baseRevision = copy.revision;
        r.baseData = copy.data;
        r.baseSource = "bridge-cache";
        r.data = applyPatches(copy.data, r.dirty);
        r.seedData = null;
        await quietly();
        if (!this.current(generation, namespace, member)) return this.snapshot();
      }
    }
    this.state = "offline";
    this.error = reason && typeof reason.message === "string" && reason.message ? reason.message : TEXT.syncFailed;
    this.emit();
    return this.snapshot();
  }

  async conflict(generation, namespace, member, remote, unverified) {
    const r = this.record;
    const pending = r.dirty.slice();
    const conflicting = pending.length > 0 && !pending.every((patch) => matches(remote.data, patch));
    const kind = unverified && !holdsAll(remote.data, r.data) ? "unverified-local-cache" : conflicting ? "compare-and-swap-conflict"
      : r.seedData && !holdsAll(remote.data, r.seedData) ? "seed-not-applied" : null;
    let setAside = false;
    if (kind) {
      setAside = true;
      addRecovery(r, { kind, baseRevision: r.baseRevision, remoteRevision: remote.revision, patches: pending,
        data: r.seedData || (unverified ? r.data : undefined) });
    }
    adopt(r, remote, "cloud", new Set(pending.map((patch) => patch.id)));
    try {
      return await this.settle(generation, namespace, member,
        () => (setAside ? "conflict" : r.recovery.length ? "recovery" : "ready"),
        () => (setAside || r.recovery.length ? TEXT.setAside : ""));
    } catch (error) {
      this.state = "offline";
      this.error = error && error.message ? error.message : TEXT.syncFailed;
      this.emit();
      return this.snapshot();
    }
  }
}
