// The member profile on both pages: the storage adapter, the transports (the desktop's app API
// paths, the band web app's local web server and LAN routes, its signed online requests and
// the relay through the band device's online bridge), the profile controller that
// finds whose profile to show, seeds and applies it and paces synchronisation, and the status
// card "Mijn instellingen". Nothing here writes to the mixer. Runs on the page's script thread.
import { MemberProfileReplica, LAN_PROTOCOL, PROTOCOL, isObject, deeplyEmpty, copyValue } from "./member-profile.js";

export { PROTOCOL as profileProtocol };

const SYNC_DELAY_MS = 350;
const SYNC_EVERY_MS = 15000;
const LAN_EVERY_MS = 5000;
const PROBE_GAP_MS = 15000;
const CARD_EVERY_MS = 1500;
const ANSWER_CHARS = 524288;
const LOCAL_PROFILE_MS = 18000;
const LOCAL_LAN_MS = 4000;
const ONLINE_PROFILE_MS = 12000;
const ONLINE_PATH = "/api/grupelo/v1/member-profile";
const SIGNED_TAG = "VELTRA-MEMBER-PROFILE-1";

const DESKTOP_TEXTS = {
  slotChanged: "Gebruiker veranderd; mixprofiel niet opgeslagen.",
  restoreChanged: "Gebruiker veranderd; herstel gestopt.",
  identity: "Je profiel hoort nog niet bij je vaste gebruiker. Controleer Wie ben ik.",
  restoreAsk: "Deze bewaarde instellingen opnieuw gebruiken en synchroniseren? De huidige mixerstand verandert niet.",
};
const WEB_TEXTS = {
  slotChanged: "De gebruiker is veranderd. Het mixprofiel is niet opgeslagen.",
  restoreChanged: "De gebruiker is veranderd. Het herstel is gestopt.",
  identity: "Je profiel hoort nog niet bij je eigen naam. Controleer Wie ben ik.",
  restoreAsk: "Deze bewaarde instellingen opnieuw gebruiken en synchroniseren? De huidige mixerstand blijft gelijk.",
};
const TEXT = {
  unreachable: "Je online profiel is nu niet bereikbaar.",
  otherMember: "Dit online profiel hoort bij een andere gebruiker.",
  lanOther: "LAN-profiel hoort bij een andere gebruiker.",
  slot: "Onbekende mixpositie.",
  noRecord: "Herstelkopie ontbreekt.",
  restoreFailed: "Herstel niet uitgevoerd.",
  bridgeDown: "De bandbrug is niet bereikbaar. Je profiel blijft lokaal bewaard.",
  bridgeChanged: "Brug of gebruiker veranderd; profielantwoord genegeerd.",
  relayChanged: "Bandbrug of gebruiker veranderd; profielantwoord genegeerd.",
  ownName: "Meld je met je eigen naam aan om je profiel bij te werken.",
  bridgeInternet: "Internet niet bereikbaar via de bandbrug.",
  tooLarge: "De ontvangen profielgegevens zijn te groot.",
  lanDown: "Bandbrug niet bereikbaar voor je profiel.",
  lanRefused: "Je profiel is niet beschikbaar via de bandwifi.",
  lanTooLarge: "De profielgegevens van de bandwifi zijn te groot.",
  lanChanged: "Bandbrug veranderd; profielantwoord genegeerd.",
  entry: "Bewaarde offline wijziging",
  entryText: "De nieuwere online versie bleef actief. Deze eerdere wijziging is apart bewaard.",
  entryButton: "GEBRUIK DEZE WIJZIGING",
};

const text = (value) => (typeof value === "string" ? value : "");
const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const asleep = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);

function failure(message, extra) {
  return Object.assign(new Error(message), extra || {});
}

// ---- storage ------------------------------------------------------------------------------------
export const localProfileStorage = {
  get(key) {
    try {
      const stored = window.localStorage.getItem(key);
      return stored === null ? null : JSON.parse(stored);
    } catch (error) {
      return null;
    }
  },
  async update(key, change) {
    const next = await change(localProfileStorage.get(key));
    window.localStorage.setItem(key, JSON.stringify(next));
    return next;
  },
};

// ---- mix preferences ----------------------------------------------------------------------------
function tryCall(target, method) {
  const args = Array.prototype.slice.call(arguments, 2);
  if (!target || typeof target[method] !== "function") return undefined;
  return target[method].apply(target, args);
}

const channelStore = () => (window.VeltraChannelOrder && window.VeltraChannelOrder.store) || null;

export function mixPreferences(member) {
  const info = tryCall(window.VeltraSongInfo, "profile");
  const preferences = isObject(info) ? copyValue(info) : {};
  const color = tryCall(window.VeltraSongColors, "profile");
  if (color !== undefined && color !== null && color !== "") preferences.colorMode = color;
  const order = tryCall(channelStore(), "profile");
  if (Array.isArray(order) && order.length) preferences.channelOrder = order.slice();
  const theme = tryCall(window.VeltraMixerTheme, "profileForOwner", member);
  preferences.theme = isObject(theme) ? copyValue(theme) : { choice: "dark" };
  return preferences;
}

function setOwners(member) {
  tryCall(window.VeltraSongColors, "setMember", member);
  tryCall(window.VeltraSongInfo, "setOwner", member);
  tryCall(channelStore(), "setOwner", member);
  tryCall(window.VeltraMixerTheme, "setOwner", member);
}

export function applyMix(preferences, member) {
  const prefs = isObject(preferences) ? preferences : {};
  setOwners(member);
  if (own(prefs, "colorMode")) tryCall(window.VeltraSongColors, "applyProfile", prefs.colorMode);
  tryCall(window.VeltraSongInfo, "applyProfile", prefs);
  tryCall(channelStore(), "applyProfile", Array.isArray(prefs.channelOrder) ? prefs.channelOrder : []);
  if (own(prefs, "theme")) tryCall(window.VeltraMixerTheme, "applyProfile", prefs.theme);
}

// ---- transports ---------------------------------------------------------------------------------
function readAnswer(answer, namespace, member) {
  if (!answer || typeof answer !== "object") throw failure(TEXT.unreachable);
  const value = answer.value;
  if (answer.status === 409) throw failure((value && text(value.error)) || TEXT.unreachable, { status: 409, envelope: value });
  if (answer.status !== 200) {
    throw failure((value && text(value.error)) || TEXT.unreachable, answer.cached ? { cached: answer.cached } : {});
  }
  if (!value || value.namespace !== namespace || value.member !== member) throw failure(TEXT.otherMember);
  return value;
}

// The online service as the native side relays it: `request` answers {status, value, cached}.
export function nativeProfileTransport(request) {
  return {
    async get(namespace, member) {
      return readAnswer(await request({ method: "GET" }), namespace, member);
    },
    async put(namespace, member, envelope, options) {
      const body = { method: "PUT", body: { protocol: PROTOCOL, data: envelope.data }, if_match: options && options.ifMatch };
      return readAnswer(await request(body), namespace, member);
    },
  };
}

function checkLanAnswer(answer, identity) {
  if (!isObject(answer) || answer.protocol !== LAN_PROTOCOL || answer.namespace !== identity.namespace ||
      answer.member !== identity.member) throw failure(TEXT.lanOther);
  return answer;
}

const connectionNamespace = (connection) => (connection && connection.target ? connection.target.namespace : null);

// A request on the page's own origin: its cookies, no HTTP cache, no redirects, a bounded answer.
async function localRequest(path, init, timeoutMs, tooLarge) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let response;
  let body;
  try {
    response = await fetch(path, Object.assign({ credentials: "same-origin", cache: "no-store", redirect: "error",
      signal: abort.signal }, init));
    body = await response.text();
  } finally {
    clearTimeout(timer);
  }
  if (body.length > ANSWER_CHARS) throw failure(tooLarge);
  let value = null;
  try {
    value = JSON.parse(body);
  } catch (error) {
    value = null;
  }
  return { status: response.status, ok: response.ok, value };
}

// The band exchange: the desktop gives a request function (the app API path
// "member-profile/lan"); the web app gives its page storage, its connection and its mode.
export function profileLanTransport(storageOrRequest, connection, mode) {
  if (typeof storageOrRequest === "function") {
    const request = storageOrRequest;
    return {
      async exchange(frame, identity) {
        return checkLanAnswer(await request({ snapshot: frame }), identity);
      },
    };
  }
  return {
    async exchange(frame, identity) {
      const usable = () => !!connection && connection.ready && connectionNamespace(connection) === identity.namespace &&
        connection.member === identity.member;
      if (!usable()) throw failure(TEXT.lanDown);
      const epoch = connection.epoch;
      let answer;
      if (mode === "local") {
        let reply;
        try {
          reply = await localRequest("/local/member-profile/lan", { method: "POST", headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ snapshot: frame }) }, LOCAL_LAN_MS, TEXT.lanTooLarge);
        } catch (error) {
          throw failure(error && error.message === TEXT.lanTooLarge ? TEXT.lanTooLarge : TEXT.lanRefused);
        }
        if (!reply.ok) throw failure((reply.value && text(reply.value.error)) || TEXT.lanRefused);
        answer = reply.value;
      } else {
        answer = await connection.request("member-profile/lan", { snapshot: frame }, null);
        if (connection.epoch !== epoch || !usable()) throw failure(TEXT.lanChanged);
        if (JSON.stringify(answer === undefined ? null : answer).length > ANSWER_CHARS) throw failure(TEXT.lanTooLarge);
      }
      return checkLanAnswer(answer, identity);
    },
  };
}

// An HTTP answer {status, ok, value} of a profile route: its envelope, else a failure whose text
// is the answer's error or `fallback`. A 409 hands the service's current envelope to the replica
// as a conflict; another refusal carries the answer's `cached` envelope.
function profileReply(reply, fallback) {
  const value = reply.value;
  if (reply.status === 409) throw failure(fallback, { status: 409, envelope: value });
  if (!reply.ok) throw failure((value && text(value.error)) || fallback, value && value.cached ? { cached: value.cached } : {});
  return value;
}

// `get` and `put` of an HTTP transport whose `send(namespace, member, method, body, ifMatch)`
// makes the request; a PUT's body is {protocol, data}.
function profileMethods(send) {
  return {
    get(namespace, member) {
      return send(namespace, member, "GET", null, null);
    },
    put(namespace, member, envelope, options) {
      return send(namespace, member, "PUT", { protocol: PROTOCOL, data: envelope.data }, options && options.ifMatch);
    },
  };
}

// Local mode: the online document through the band device's local web server.
export function bridgeProfileTransport(connection) {
  async function send(namespace, member, method, body, ifMatch) {
    const same = () => !!connection && connection.ready && connection.member === member && connectionNamespace(connection) === namespace;
    if (!same()) throw failure(TEXT.bridgeDown);
    const epoch = connection.epoch;
    const init = { method };
    if (method === "PUT") {
      init.headers = { "Content-Type": "application/json", "If-Match": ifMatch };
      init.body = JSON.stringify(body);
    }
    let reply;
    try {
      reply = await localRequest("/local/member-profile", init, LOCAL_PROFILE_MS, TEXT.tooLarge);
    } catch (error) {
      throw failure(error && error.message === TEXT.tooLarge ? TEXT.tooLarge : TEXT.bridgeInternet);
    }
    if (connection.epoch !== epoch || !same()) throw failure(TEXT.bridgeChanged);
    return profileReply(reply, TEXT.bridgeInternet);
  }
  return profileMethods(send);
}

function claimsOf(record) {
  const grant = record && isObject(record.grant) ? record.grant : null;
  const claims = grant && typeof grant.payload === "string" ? parsed(grant.payload) : null;
  return isObject(claims) ? claims : null;
}

const unexpired = (claims) => typeof claims.expires === "number" && isFinite(claims.expires) && claims.expires * 1000 > Date.now();

// Online mode: the online document directly, each request signed by the browser key under the
// grant stored as `grantKey`. `browserHeader(identity, grant, tag, method, path, ifMatch, body)`
// answers the header text; the band web app gives its own.
export function signedProfileTransport(storage, grantKey, browserHeader) {
  const recordKey = grantKey || "bridge-mix";
  async function send(namespace, member, method, body, ifMatch) {
    const stored = await storage.get(recordKey);
    const claims = claimsOf(stored);
    const identity = await storage.identity();
    let owner = claims ? claims.member : null;
    if (claims && claims.service === "tavendro") {
      const password = await storage.get("web-password-tavendro");
      owner = password ? password.member : null;
    }
    if (typeof browserHeader !== "function") throw failure(TEXT.unreachable);
    if (!claims || !identity || claims.namespace !== namespace || !text(owner) || owner !== member ||
        claims.browser !== identity.id || claims.public_key !== identity.public_key || !unexpired(claims)) {
      throw failure(TEXT.ownName);
    }
    const sent = method === "PUT" ? JSON.stringify(body) : "";
    const headers = { "X-Veltra-Browser": await browserHeader(identity, stored.grant, SIGNED_TAG, method, ONLINE_PATH, ifMatch, sent) };
    if (method === "PUT") headers["Content-Type"] = "application/json";
    if (ifMatch) headers["If-Match"] = ifMatch;
    // A logout meanwhile stops the request here.
    if (typeof storage.assertActive === "function") storage.assertActive();
    const init = { method, headers, credentials: "omit" };
    if (method === "PUT") init.body = sent;
    let reply;
    try {
      reply = await localRequest(ONLINE_PATH, init, ONLINE_PROFILE_MS, TEXT.tooLarge);
    } catch (error) {
      throw failure(error && error.message === TEXT.tooLarge ? TEXT.tooLarge : TEXT.unreachable);
    }
    return profileReply(reply, TEXT.unreachable);
  }
  return profileMethods(send);
}

// The local access ticket stored with the password access, when it is for this namespace and
// member and not expired; else null.
async function storedTicket(storage, namespace, member) {
  const record = await storage.get("web-password-mix");
  const ticket = record && isObject(record.local_ticket) ? record.local_ticket : null;
  if (!ticket || ["payload", "signature", "certificate", "intermediate"].some((key) => typeof ticket[key] !== "string")) return null;
  const claims = parsed(ticket.payload);
  if (!isObject(claims) || claims.namespace !== namespace || claims.member !== member || record.member !== member ||
      !unexpired(claims)) return null;
  return { payload: ticket.payload, signature: ticket.signature, certificate: ticket.certificate, intermediate: ticket.intermediate };
}

// Online mode: through the band device ("member-profile/cloud" with the stored local ticket)
// while the online connection to it is ready for this member, else signed directly.
export function publicProfileTransport(storage, connection, browserHeader) {
  const signed = signedProfileTransport(storage, "bridge-mix", browserHeader);
  async function send(namespace, member, call, direct) {
    const same = () => !!connection && connection.ready && connection.member === member && connectionNamespace(connection) === namespace;
    const ticket = same() ? await storedTicket(storage, namespace, member) : null;
    if (!ticket || !same()) return direct();
    const epoch = connection.epoch;
    const answer = await connection.request("member-profile/cloud", Object.assign(call, { ticket }), null);
    if (connection.epoch !== epoch || !same()) throw failure(TEXT.relayChanged);
    return readAnswer(answer, namespace, member);
  }
  return {
    get(namespace, member) {
      return send(namespace, member, { method: "GET" }, () => signed.get(namespace, member));
    },
    put(namespace, member, envelope, options) {
      const call = { method: "PUT", body: { protocol: PROTOCOL, data: envelope.data }, if_match: options && options.ifMatch };
      return send(namespace, member, call, () => signed.put(namespace, member, envelope, options));
    },
  };
}

// ---- the controller -----------------------------------------------------------------------------
export function statusText(status) {
  const s = status || {};
  if (s.state === "ready") return "Profiel bijgewerkt";
  if (s.state === "syncing") return "Profiel bijwerken…";
  if (s.recovery > 0) return "Nieuwste online profiel actief · je eerdere offline wijziging staat bij Bewaarde offline wijziging";
  if (s.lan_shared && s.dirty > 0) return "Via de bandwifi gedeeld · wacht op online opslag";
  if (s.dirty > 0) return "Wijziging op dit toestel bewaard · wordt online bijgewerkt zodra er internet is";
  return "Opgeslagen profiel · wacht op internet";
}

function appPreferences(data, app) {
  const preferences = data && isObject(data.preferences) ? data.preferences : {};
  return isObject(preferences[app]) ? preferences[app] : {};
}

// The controller's sections share one state record: `closed` once the controller is closed,
// `epoch` (moved on whenever the identity is dropped; work begun under an older one stops),
// `applying` while a profile is applied to the page (its own edits are not sent back),
// `appliedKey` for the last profile applied and `lastLan` for the last frame the band Wi-Fi took.
function controllerState() {
  return { closed: false, applying: false, epoch: 0, appliedKey: null, lastLan: null };
}
const idle = (c) => c.closed || asleep() || document.hidden;

// ---- the controller: applying a profile ---------------------------------------------------------
// Each replica event applies the member's preferences to the page once per changed profile and
// passes the status on.
function createApplier(c, o, app) {
  const apply = typeof o.apply === "function" ? o.apply : app === "mix" ? applyMix : null;
  function onEvent(event) {
    if (c.closed) return;
    const snapshot = event.snapshot;
    if (snapshot.member && snapshot.namespace) {
      const prefs = appPreferences(snapshot.data, app);
      const key = JSON.stringify([snapshot.namespace, snapshot.member, prefs, snapshot.data.mix_profiles]);
      if (key !== c.appliedKey && (snapshot.revision !== null || Object.keys(prefs).length > 0)) {
        c.appliedKey = key;
        c.applying = true;
        try {
          if (apply) apply(prefs, snapshot.member);
        } catch (error) {
          // The page keeps its own settings.
        } finally {
          c.applying = false;
        }
        if (typeof o.onChange === "function") o.onChange(snapshot);
      }
    }
    if (typeof o.onStatus === "function") o.onStatus(Object.assign({}, event.status, { text: statusText(event.status) }));
  }
  return onEvent;
}

// ---- the controller: whose profile ---------------------------------------------------------------
// The identity is asked afresh at each step; a new one switches the replica (and seeds an empty
// profile once from the page), a missing one drops it.
function createIdentityWatch(c, replica, o, app) {
  let identityKey = null;
  let switching = null;
  let switchKey = null;
  const seedFailed = new Set();

  function drop() {
    c.epoch += 1;
    identityKey = null;
    switching = null;
    switchKey = null;
    c.appliedKey = null;
    c.lastLan = null;
    replica.clearIdentity();
  }

  async function observe() {
    if (c.closed) return null;
    const epoch = c.epoch;
    let identity = null;
    try {
      identity = await o.identity();
    } catch (error) {
      identity = null;
    }
    if (c.closed || epoch !== c.epoch) return null;
    if (!identity || !text(identity.namespace) || !text(identity.member)) {
      if (identityKey !== null || replica.member) drop();
      return null;
    }
    const key = JSON.stringify([identity.namespace, identity.member]);
    if (switching && switchKey === key) return switching;
    if (key === identityKey && !switching) return replica.snapshot();
    identityKey = key;
    c.appliedKey = null;
    const run = (async () => {
      await replica.setIdentity(identity.namespace, identity.member);
      if (epoch !== c.epoch || identityKey !== key) return replica.snapshot();
      if (app === "mix") setOwners(identity.member);
      if (replica.snapshot().revision === null && typeof o.seed === "function" && !seedFailed.has(key)) {
        let seed = null;
        try {
          seed = await o.seed(identity);
        } catch (error) {
          seedFailed.add(key);
        }
        if (epoch === c.epoch && identityKey === key && isObject(seed) && !deeplyEmpty(seed)) await replica.seed(seed);
      }
      return replica.snapshot();
    })();
    switching = run;
    switchKey = key;
    const end = () => {
      if (switching === run && epoch === c.epoch) {
        switching = null;
        switchKey = null;
      }
    };
    run.then(end, end);
    return run;
  }

  return { observe, drop };
}

// ---- the controller: timers ----------------------------------------------------------------------
// Every timer of a controller: the delayed sync after a change, the periodic sync and LAN
// share, and the follow-up of a queued LAN share.
function createPacing() {
  let timer = null;
  const intervals = [];
  return {
    soon(fn) { setTimeout(fn, 0); },
    later(fn) {
      clearTimeout(timer);
      timer = setTimeout(fn, SYNC_DELAY_MS);
    },
    every(ms, fn) { intervals.push(setInterval(fn, ms)); },
    stop() {
      clearTimeout(timer);
      intervals.forEach(clearInterval);
    },
  };
}

// ---- the controller: the band Wi-Fi ---------------------------------------------------------------
// One exchange with the band device at a time; a share asked for meanwhile runs right after.
function createLanShare(c, replica, watch, pacing, o) {
  let lanBusy = false;
  let lanQueued = false;

  async function shareLan() {
    if (!o.lan || idle(c)) return null;
    if (lanBusy) {
      lanQueued = true;
      return null;
    }
    lanBusy = true;
    try {
      await watch.observe();
      if (!replica.member) return null;
      const epoch = c.epoch;
      const frame = replica.exportLan();
      const sentText = JSON.stringify(frame);
      const answer = await o.lan.exchange(sentText === c.lastLan ? null : frame,
        { namespace: replica.namespace, member: replica.member });
      if (answer && epoch === c.epoch && !c.closed) {
        await replica.ingestLan(answer);
        c.lastLan = sentText;
      }
    } catch (error) {
      // Local changes stay; a band Wi-Fi delivery never counts as an online acknowledgement.
    } finally {
      lanBusy = false;
      if (lanQueued) {
        lanQueued = false;
        pacing.soon(() => { shareLan(); });
      }
    }
    return replica.snapshot();
  }

  return shareLan;
}

// ---- the controller: sync ------------------------------------------------------------------------
// A sync reads the identity, syncs the replica online and shares it on the band Wi-Fi; a change
// asks for one SYNC_DELAY_MS later.
function createSync(c, replica, watch, shareLan, pacing) {
  async function sync() {
    if (idle(c)) return null;
    await watch.observe();
    if (replica.member) await replica.sync();
    await shareLan();
    return replica.snapshot();
  }
  function schedule() {
    if (c.closed) return;
    pacing.later(() => { sync().catch(() => { /* the state tells */ }); });
  }
  return { sync, schedule };
}

// ---- the controller: edits -----------------------------------------------------------------------
// A preference, a song's A/B mix and the restore of a kept offline change, each only while the
// identity it was asked under still holds.
function createEdits(c, replica, watch, shareLan, syncing, o, app, texts) {
  const observe = watch.observe;
  const schedule = syncing.schedule;

  function context() {
    return { epoch: c.epoch, namespace: replica.namespace, member: replica.member };
  }
  function holds(noted) {
    return !c.closed && c.epoch === noted.epoch && !!replica.member &&
      (!noted.member || (noted.member === replica.member && noted.namespace === replica.namespace));
  }

  async function edit(field, value) {
    if (c.applying || c.closed) return null;
    const noted = context();
    await observe();
    if (!holds(noted)) return null;
    const snapshot = await replica.edit("preferences", [app, field], value);
    shareLan();
    schedule();
    return snapshot;
  }

  async function saveSlot(song, slot, mix) {
    if (slot !== "A" && slot !== "B") throw failure(TEXT.slot);
    const noted = context();
    await observe();
    if (!holds(noted)) throw failure(texts.slotChanged);
    const snapshot = await replica.edit("mix_profiles", [song, slot], mix);
    shareLan();
    schedule();
    return snapshot;
  }

  async function restoreRecovery(index) {
    const noted = context();
    await observe();
    if (!noted.member) {
      noted.member = replica.member;
      noted.namespace = replica.namespace;
    }
    const check = () => { if (!holds(noted)) throw failure(texts.restoreChanged); };
    check();
    const entry = replica.snapshot().recovery[index];
    if (!entry) throw failure(TEXT.noRecord);
    if (Array.isArray(entry.patches) && entry.patches.length) {
      for (const patch of entry.patches) {
        check();
        await replica.edit(patch.section, patch.path, patch.remove === true ? undefined : patch.value);
      }
    } else if (isObject(entry.data)) {
      const prefs = appPreferences(entry.data, app);
      for (const field of Object.keys(prefs)) {
        check();
        await replica.edit("preferences", [app, field], prefs[field]);
      }
      const mixes = app === "mix" && isObject(entry.data.mix_profiles) ? entry.data.mix_profiles : {};
      for (const song of Object.keys(mixes)) {
        const slots = isObject(mixes[song]) ? mixes[song] : {};
        for (const slot of Object.keys(slots)) {
          check();
          await replica.edit("mix_profiles", [song, slot], slots[slot]);
        }
      }
    }
    check();
    schedule();
    return replica.snapshot();
  }

  return { edit, saveSlot, restoreRecovery };
}

export function createProfileController(options) {
  const o = options || {};
  const app = o.app || "mix";
  const texts = o.texts || DESKTOP_TEXTS;
  const c = controllerState();
  const replica = new MemberProfileReplica({ storage: o.storage, transport: o.transport, onEvent: createApplier(c, o, app) });
  const watch = createIdentityWatch(c, replica, o, app);
  const pacing = createPacing();
  const shareLan = createLanShare(c, replica, watch, pacing, o);
  const syncing = createSync(c, replica, watch, shareLan, pacing);
  const { sync, schedule } = syncing;
  const { edit, saveSlot, restoreRecovery } = createEdits(c, replica, watch, shareLan, syncing, o, app, texts);

  function preferenceEdit(event) {
    const detail = event && event.detail;
    if (!detail || (detail.app !== undefined && detail.app !== app)) return;
    if (detail.owner !== undefined && detail.owner !== replica.member) return;
    edit(detail.field, detail.value).catch((error) => {
      const message = error && error.message ? error.message : String(error);
      if (typeof o.onStatus === "function") o.onStatus({ state: "error", text: message, error: message });
    });
  }
  function forget() {
    watch.drop();
    schedule();
  }
  function visible() {
    if (!document.hidden) schedule();
  }
  const resets = Array.isArray(o.resetEvents) ? o.resetEvents : [];
  window.addEventListener("veltra-preference-edit", preferenceEdit);
  window.addEventListener("online", schedule);
  window.addEventListener("veltra-wake", schedule);
  resets.forEach((type) => window.addEventListener(type, forget));
  document.addEventListener("visibilitychange", visible);
  pacing.every(LAN_EVERY_MS, () => { shareLan(); });
  pacing.every(SYNC_EVERY_MS, () => { sync().catch(() => { /* the state tells */ }); });

  const first = watch.observe().catch(() => null).then(() => {
    schedule();
    return replica.snapshot();
  });

  return {
    texts,
    replica,
    ready: () => first,
    current: () => replica.snapshot(),
    observe: watch.observe,
    sync,
    shareLan,
    edit,
    songMixes: (song) => replica.songMixes(song),
    profilesFor(song) {
      const mixes = replica.snapshot().data.mix_profiles;
      return typeof song === "string" && own(mixes, song) && isObject(mixes[song]) ? mixes[song] : {};
    },
    saveSlot,
    restoreRecovery,
    recovery: () => replica.snapshot().recovery,
    close() {
      c.closed = true;
      watch.drop();
      pacing.stop();
      window.removeEventListener("veltra-preference-edit", preferenceEdit);
      window.removeEventListener("online", schedule);
      window.removeEventListener("veltra-wake", schedule);
      resets.forEach((type) => window.removeEventListener(type, forget));
      document.removeEventListener("visibilitychange", visible);
    },
  };
}

// ---- the desktop --------------------------------------------------------------------------------
function desktopIdentity(api, read, storage) {
  let owner = null;
  let known = null;
  let probedAt = null;
  return async function identity() {
    const view = read();
    const current = view && typeof view.device_owner === "string" && view.device_owner ? view.device_owner : null;
    if (!current) return null;
    const key = "mix-profile-identity:" + encodeURIComponent(current);
    if (current !== owner) {
      owner = current;
      known = null;
      probedAt = null;
      let stored = null;
      try {
        stored = JSON.parse(window.localStorage.getItem(key));
      } catch (error) {
        stored = null;
      }
      if (isObject(stored) && stored.member === current && typeof stored.namespace === "string" && stored.namespace) {
        known = { member: current, namespace: stored.namespace };
      }
    }
    if (known) return known;
    const now = Date.now();
    if (probedAt !== null && now - probedAt < PROBE_GAP_MS) return null;
    probedAt = now;
    const answer = await api("member-profile/cloud", { method: "GET" });
    const envelope = answer && answer.status === 200 ? answer.value : answer && answer.cached;
    if (!isObject(envelope) || envelope.member !== current || typeof envelope.namespace !== "string" || !envelope.namespace) {
      throw failure(DESKTOP_TEXTS.identity);
    }
    if (owner !== current) return null;
    known = { member: current, namespace: envelope.namespace };
    try {
      window.localStorage.setItem(key, JSON.stringify(known));
    } catch (error) {
      // Known for this page only.
    }
    return known;
  };
}

function desktopSeed(api) {
  return async function seed(identity) {
    const exported = await api("profiles/export", {});
    const mixes = {};
    const profiles = exported && isObject(exported.profiles) ? exported.profiles : {};
    if (exported && exported.format === "korvala-personal-1" && exported.member === identity.member) {
      Object.keys(profiles).forEach((song) => { if (isObject(profiles[song])) mixes[song] = profiles[song]; });
    } else {
      Object.keys(profiles).forEach((song) => {
        const entry = isObject(profiles[song]) ? profiles[song][identity.member] : null;
        if (isObject(entry)) mixes[song] = entry;
      });
    }
    return { preferences: { mix: mixPreferences(identity.member) }, mix_profiles: mixes };
  };
}

export function initNativeMixMemberProfile(options) {
  const o = options || {};
  const storage = o.storage || localProfileStorage;
  return createProfileController({
    storage,
    transport: nativeProfileTransport((body) => o.api("member-profile/cloud", body)),
    lan: profileLanTransport((body) => o.api("member-profile/lan", body)),
    app: "mix",
    identity: desktopIdentity(o.api, o.read, storage),
    seed: desktopSeed(o.api),
    onChange: o.onChange,
    onStatus: o.onStatus,
  });
}

// ---- the band web app ---------------------------------------------------------------------------
function parsed(text) {
  try {
    return JSON.parse(text);
  } catch (error) {
    return null;
  }
}

// The A/B mixes of the earlier local store "mix-profiles" for this namespace and member, the
// newest row per song and slot.
async function earlierMixes(storage, identity) {
  let stored = null;
  try {
    stored = await storage.get("mix-profiles");
  } catch (error) {
    stored = null;
  }
  const scopes = stored && isObject(stored.scopes) ? stored.scopes : {};
  const newest = {};
  Object.keys(scopes).forEach((scope) => {
    const parts = parsed(scope);
    if (!Array.isArray(parts) || parts[1] !== identity.namespace || parts[2] !== identity.member || !isObject(scopes[scope])) return;
    const rows = scopes[scope];
    Object.keys(rows).forEach((rowKey) => {
      const where = parsed(rowKey);
      const row = rows[rowKey];
      if (!Array.isArray(where) || typeof where[0] !== "string" || (where[1] !== "A" && where[1] !== "B") || !isObject(row) ||
          !isObject(row.mix)) return;
      const at = typeof row.at === "number" && isFinite(row.at) ? row.at : 0;
      const songRows = newest[where[0]] || (newest[where[0]] = {});
      if (!songRows[where[1]] || at > songRows[where[1]].at) songRows[where[1]] = { mix: row.mix, at };
    });
  });
  const mixes = {};
  Object.keys(newest).forEach((song) => {
    mixes[song] = {};
    Object.keys(newest[song]).forEach((slot) => { mixes[song][slot] = newest[song][slot].mix; });
  });
  return mixes;
}

function pageStorage(storage) {
  return {
    get: (key) => storage.get(key),
    update: (key, change) => storage.update(key, change),
  };
}

// The band web app's controller; online, `browserHeader` signs the direct requests (see
// `signedProfileTransport`).
export function initMixMemberProfile(storage, connection, mode, onChange, onStatus, browserHeader) {
  const local = mode === "local";
  async function identity() {
    if (!local) {
      const claims = claimsOf(await storage.get("bridge-mix"));
      return claims && claims.service === "mix" && text(claims.member) && text(claims.namespace) && unexpired(claims)
        ? { namespace: claims.namespace, member: claims.member } : null;
    }
    const namespace = connectionNamespace(connection);
    return connection.ready && namespace && connection.member ? { namespace, member: connection.member } : null;
  }
  async function seed(who) {
    return { preferences: { mix: mixPreferences(who.member) }, mix_profiles: await earlierMixes(storage, who) };
  }
  const controller = createProfileController({
    storage: pageStorage(storage),
    transport: local ? bridgeProfileTransport(connection) : publicProfileTransport(storage, connection, browserHeader),
    lan: profileLanTransport(storage, connection, mode),
    app: "mix",
    texts: WEB_TEXTS,
    identity,
    seed,
    onChange,
    onStatus,
    resetEvents: ["veltra-access-changed"],
  });
  if (connection && typeof connection.addEventListener === "function") {
    connection.addEventListener("status", () => {
      if (!connection.ready) return;
      controller.observe().then(() => controller.sync()).catch(() => { /* the state tells */ });
    });
  }
  return controller;
}

// ---- the status card ----------------------------------------------------------------------------
function shortDate(ms) {
  const date = new Date(ms);
  return date.getDate() + "-" + (date.getMonth() + 1) + "-" + date.getFullYear();
}

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

export function mountProfileStatus(parent, controller) {
  if (!parent || !controller) return null;
  const texts = controller.texts || DESKTOP_TEXTS;
  const card = element("details", "personal-profile-panel");
  const line = element("p", "small-note");
  line.setAttribute("role", "status");
  const list = element("div", "profile-recovery");
  card.append(element("summary", "", "Mijn instellingen"), line, list);
  parent.appendChild(card);
  if (window.VeltraMixerSettings && typeof window.VeltraMixerSettings.refresh === "function") {
    try {
      window.VeltraMixerSettings.refresh(parent);
    } catch (error) {
      // The card stays where it was put.
    }
  }
  let shown = null;
  // A failed restore's text stays in the line until the profile changes.
  function paint(force, failed) {
    const snapshot = controller.current();
    const key = JSON.stringify([snapshot.member, snapshot.status, snapshot.dirty.length, snapshot.recovery.length]);
    if (!force && key === shown) return;
    shown = key;
    card.hidden = !snapshot.member;
    const status = { state: snapshot.status, dirty: snapshot.dirty.length, recovery: snapshot.recovery.length,
      lan_shared: snapshot.lan_shared };
    line.textContent = failed || (snapshot.member ? snapshot.member + " · " + statusText(status) : "");
    while (list.firstChild) list.removeChild(list.firstChild);
    snapshot.recovery.map((entry, index) => ({ entry, index })).reverse().forEach((item) => {
      const when = typeof item.entry.createdAt === "number" && isFinite(item.entry.createdAt) ? " · " + shortDate(item.entry.createdAt) : "";
      const entry = element("details", "profile-recovery-entry");
      const use = element("button", "", TEXT.entryButton);
      use.type = "button";
      use.addEventListener("click", async () => {
        if (!window.confirm(texts.restoreAsk)) return;
        use.disabled = true;
        let failed = "";
        try {
          await controller.restoreRecovery(item.index);
        } catch (error) {
          failed = error && error.message ? error.message : TEXT.restoreFailed;
        } finally {
          use.disabled = false;
          paint(true, failed);
        }
      });
      entry.append(element("summary", "", TEXT.entry + when), element("p", "", TEXT.entryText), use);
      list.appendChild(entry);
    });
  }
  card.addEventListener("toggle", () => paint(true));
  setInterval(() => paint(false), CARD_EVERY_MS);
  paint(true);
  return card;
}
