// The assistant's cross-app route in online mode: tools of this app go to the band device over
// the mix connection, Tavendro's run on this browser's copy of the band library, read through a
// second online connection. Proposals live in memory for 45 s and run once, only while the
// route and the library are as they were when the proposal was made.
import { Bridge } from "./bridge.js";

const PROPOSAL_MS = 45000;
const PROPOSALS = 32;
const LIBRARY_READS = new Set(["read_setlist", "read_agenda"]);
const TEXT = {
  paused: "App gepauzeerd",
  unknownApp: "Onbekende app",
  mixMissing: "Open Korvala in deze browser, meld je aan en kies je eigen naam.",
  tavendroMissing: "Open Tavendro in deze browser en meld je aan met het bandwachtwoord.",
  otherBands: "De twee webapps zijn aan verschillende bands gekoppeld.",
  unknownRead: "Onbekende leesfunctie",
  libraryReads: "De setlijsten en de agenda staan in de bibliotheek van Tavendro, en die kan deze webapp niet lezen. " +
    "Bekijk ze in Tavendro.",
  badSmall: "Ongeldige leesactie",
  synced: "Webbibliotheek opnieuw gelezen. Geen mixer- of MIDI-opdracht.",
  checked: "Webverbinding opnieuw gecontroleerd. Geen instellingen gewijzigd.",
  smallOnly: "Je kunt alleen synchroniseren of de band- en internetverbinding opnieuw controleren. De mixerverbinding beheren " +
    "kan alleen in de geïnstalleerde Korvala-app met Beheerrechten.",
  unknownAction: "Onbekende actie",
  following: "Kies eerst Zelf bedienen via een apart bevestigd voorstel.",
  noSet: "Setlijst ontbreekt",
  empty: "De lijst is leeg",
  noSong: "Nummer ontbreekt",
  expired: "Voorstel verlopen of gegevens veranderd; niets uitgevoerd.",
  done: "Uitgevoerd op deze webapp. Geen opdracht naar de native nummerleider of MIDI.",
  unknownOp: "Onbekende opdracht",
  line: "Alleen Tavendro op dit toestel verandert. Andere bandleden en de Tavendro-leider blijven ongewijzigd.",
  warning: "Geen MIDI op dit webapparaat. Voorstel vervalt na 45 seconden.",
};

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const fail = (text) => Promise.reject(new Error(text));
const sleeping = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);
// A library operation that the core may give as a value or as a function.
const ask = (library, name) => Promise.resolve(typeof library[name] === "function" ? library[name]() : library[name]);
// An operation of a connection kind that may lack it (the base connection has no online steps).
const step = (connection, name, argument) => (typeof connection[name] === "function" ? connection[name](argument) : undefined);
const sameKeys = (value, keys) => Object.keys(value).sort().join("\n") === keys.slice().sort().join("\n");

// The songs of the library's playback list: the active set's songs, else every song.
function playback(state) {
  const songs = Array.isArray(state.songs) ? state.songs.filter(isObject) : [];
  const sets = Array.isArray(state.sets) ? state.sets.filter(isObject) : [];
  const active = sets.find((set) => set.id === state.active_set);
  if (!active || !Array.isArray(active.songs)) return songs;
  return active.songs.map((id) => songs.find((song) => song.id === id)).filter(Boolean);
}

// The change that carries out a navigation: [operation path, body, title].
function navigation(state, input) {
  if (input.action === "set") {
    const sets = Array.isArray(state.sets) ? state.sets.filter(isObject) : [];
    const set = input.id === "" ? null : sets.find((entry) => entry.id === input.id);
    if (input.id !== "" && !set) throw new Error(TEXT.noSet);
    return ["set/select", { id: input.id }, set && typeof set.name === "string" ? set.name : "Alle nummers"];
  }
  const list = playback(state);
  if (input.action === "song") {
    const song = list.find((entry) => entry.id === input.id) ||
      (Array.isArray(state.songs) ? state.songs : []).find((entry) => isObject(entry) && entry.id === input.id);
    if (!song) throw new Error(TEXT.noSong);
    return ["song/select", { id: song.id }, String(song.title)];
  }
  if (list.length === 0) throw new Error(TEXT.empty);
  const at = list.findIndex((entry) => entry.id === state.current);
  let index;
  if (at < 0) index = input.action === "next" ? 0 : list.length - 1;
  else index = (at + (input.action === "next" ? 1 : list.length - 1)) % list.length;
  return ["song/select", { id: list[index].id, index }, String(list[index].title)];
}

export function createCross(storage, primary, loadLibrary, options) {
  const o = options || {};
  const now = typeof o.now === "function" ? o.now : () => Date.now();
  const other = primary.service === "mix" ? "tavendro" : "mix";
  const secondary = typeof o.connect === "function" ? o.connect(other) : new Bridge(storage, other);
  const proposals = new Map();
  let counter = 0;

  const describe = (c) => [c.service, c.ready === true, c.epoch || null, c.member || null, c.writable === true];
  const namespaceOf = (c) => (c.target ? c.target.namespace : null);
  secondary.addEventListener("status", () => window.dispatchEvent(new Event("ruvo-route")));
  window.addEventListener("veltra-idle", () => {
    proposals.clear();
    step(secondary, "suspend", true);
  });
  window.addEventListener("pagehide", () => step(secondary, "disconnect"));

  async function connection(service) {
    const c = service === primary.service ? primary : secondary;
    if (c.suspended && !sleeping()) step(c, "suspend", false);
    if (!c.ready) {
      try { await step(c, "reconnect"); } catch (error) { /* judged by `ready` below */ }
    }
    if (!c.ready) throw new Error(service === "mix" ? TEXT.mixMissing : TEXT.tavendroMissing);
    if (primary.ready && secondary.ready && namespaceOf(primary) !== namespaceOf(secondary)) throw new Error(TEXT.otherBands);
    return c;
  }

  async function following() {
    const stored = await storage.get("web-follow");
    return !(isObject(stored) && stored.enabled === false);
  }

  async function libraryState(library, refresh) {
    if (refresh) {
      const tavendro = await connection("tavendro");
      const answer = await tavendro.request("library/exchange", { digest: await ask(library, "digest") });
      if (isObject(answer) && typeof answer.store === "string") await library.import(answer.store);
    }
    const state = await ask(library, "state");
    return Object.assign({}, isObject(state) ? state : {}, { network: { following_live: await following() } });
  }

  async function fence(library, state) {
    return JSON.stringify([state.current === undefined ? null : state.current,
      state.current_index === undefined ? null : state.current_index, state.active_set === undefined ? null : state.active_set,
      state.network.following_live, await ask(library, "digest")]);
  }

  async function read(library, query) {
    const state = await libraryState(library, true);
    if (query.tool === "app_status") {
      return { app: "Tavendro-web", current: state.current === undefined ? null : state.current,
        active_set: state.active_set === undefined ? null : state.active_set, source: "browser_library",
        follows: state.network.following_live, midi: false };
    }
    throw new Error(TEXT.unknownRead);
  }

  async function small(library, query) {
    if (!sameKeys(query, ["input", "op", "tool"]) || !isObject(query.input)) throw new Error(TEXT.badSmall);
    const keys = Object.keys(query.input);
    if (query.tool === "sync_now" && keys.length === 0) {
      await libraryState(library, true);
      return TEXT.synced;
    }
    if (query.tool === "reconnect" && keys.length === 1 && (query.input.target === "band" || query.input.target === "cloud")) {
      if (query.input.target === "band") {
        secondary.retryAt = 0;
        await Promise.resolve().then(() => step(secondary, "reconnect")).catch(() => false);
      }
      await libraryState(library, true);
      return TEXT.checked;
    }
    throw new Error(TEXT.smallOnly);
  }

  async function prepare(library, query) {
    const input = isObject(query.input) ? query.input : {};
    const state = await libraryState(library, true);
    let action;
    let title;
    if (query.tool === "setlist_navigation") {
      if (state.network.following_live) throw new Error(TEXT.following);
      const made = navigation(state, input);
      action = { kind: "navigate", path: made[0], body: made[1] };
      title = "Kiezen: " + made[2];
    } else if (query.tool === "follow_song") {
      action = { kind: "follow", enabled: input.enabled === true };
      title = input.enabled === true ? "Volgen aan" : "Volgen uit";
    } else if (query.tool === "sync_now") {
      action = { kind: "sync" };
      title = "Synchroniseren";
    } else {
      throw new Error(TEXT.unknownAction);
    }
    counter += 1;
    const ticket = String(counter);
    proposals.set(ticket, { action, at: now(), fence: await fence(library, state), identity: cross.identity });
    while (proposals.size > PROPOSALS) proposals.delete(proposals.keys().next().value);
    return { ticket, title, lines: [TEXT.line], warnings: [TEXT.warning], reason: typeof input.reason === "string" ? input.reason : "" };
  }

  async function execute(library, query) {
    const proposal = proposals.get(query.ticket);
    proposals.delete(query.ticket);
    if (!proposal || now() - proposal.at >= PROPOSAL_MS || proposal.identity !== cross.identity) throw new Error(TEXT.expired);
    const state = await libraryState(library, false);
    if (await fence(library, state) !== proposal.fence) throw new Error(TEXT.expired);
    const action = proposal.action;
    if (action.kind === "navigate") await library.request(action.path, action.body);
    else if (action.kind === "follow") {
      await storage.update("web-follow", () => ({ enabled: action.enabled }));
      window.dispatchEvent(new Event("veltra-library"));
    } else await libraryState(library, true);
    return TEXT.done;
  }

  const cross = {
    secondary,
    get identity() { return JSON.stringify([describe(primary), describe(secondary)]); },
    connection,
    async request(target, query) {
      if (sleeping()) return fail(TEXT.paused);
      if (target === "korvala") return (await connection("mix")).request("assistant/tool", query, null);
      if (target !== "tavendro") return fail(TEXT.unknownApp);
      const q = isObject(query) ? query : {};
      // The set lists and the agenda are read by Tavendro's library core, which belongs to the
      // Tavendro web app: this page answers them without a library.
      if (q.op === "read" && LIBRARY_READS.has(q.tool)) return fail(TEXT.libraryReads);
      const library = await loadLibrary();
      if (q.op === "read") return read(library, q);
      if (q.op === "small") return small(library, q);
      if (q.op === "prepare") return prepare(library, q);
      if (q.op === "execute") return execute(library, q);
      return fail(TEXT.unknownOp);
    },
  };
  return cross;
}
