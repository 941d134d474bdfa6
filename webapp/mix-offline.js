// The mix screen's view without a band device (online mode only): the identity of the stored
// mix access, the stored mix view that belongs to it, and the current song of the band library
// copy, refreshed read-only from the maker's online service with the member's own mix grant.
// Page thread only.
import { jsonObject } from "./bridge.js";

const HEX64 = /^[0-9a-f]{64}$/;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g;
const TITLE_COLORS = ["blue", "orange", "pink", "purple"];
const GUITAR_COLORS = ["blue", "orange", "pink", "purple", "red", "green", "yellow"];
const WORD_TUNINGS = { blauw: "original", donkerblauw: "original", oranje: "half", paars: "dropc" };
const TUNING_COLORS = { original: "blue", half: "orange", dropc: "pink" };
const TUNING_LABELS = { original: "Originele stemming", half: "½ toon lager", dropc: "Drop C" };
const INTRO = "Intro-opname · geen live gitaarpartij";

const texts = {
  signIn: "Meld je aan om je persoonlijke mix te openen.",
  missingSong: "Het laatst bekende nummer ontbreekt in de opgeslagen bibliotheek.",
  readOnly: "De Korvala-bibliotheek is alleen-lezen.",
  unavailable: "De opgeslagen bibliotheek kon niet worden geladen.",
};

const text = (value) => typeof value === "string";

function cut(value, limit) {
  return Array.from(value).slice(0, limit).join("");
}

function objectOf(value) {
  if (value && typeof value === "object" && !Array.isArray(value)) return value;
  return jsonObject(value);
}

// {root, namespace, member} of the stored "bridge-mix" access when it is this browser's
// signed-in mix access; else null.
export function authenticatedMixIdentity(stored, key, nowMs) {
  if (!stored || !text(stored.root) || !HEX64.test(stored.root) || !text(stored.namespace) || stored.namespace.length < 1 ||
      Array.from(stored.namespace).length > 80 || !stored.grant || !key) return null;
  const claims = jsonObject(stored.grant.payload);
  if (!claims || claims.browser !== key.id || claims.service !== "mix" || !text(claims.member) || !claims.member ||
      !Number.isFinite(claims.expires) || claims.expires * 1000 <= nowMs) return null;
  if (text(key.public_key) && text(claims.public_key) && claims.public_key !== key.public_key) return null;
  return { root: stored.root, namespace: stored.namespace, member: claims.member };
}

// The view of a stored "mix-view" record when its scope is exactly this identity's.
export function matchingRetainedMix(stored, identity) {
  if (!stored || !identity || !text(stored.scope)) return null;
  if (stored.scope !== JSON.stringify([identity.root, identity.namespace, identity.member])) return null;
  const view = stored.state;
  if (!view || view.member !== identity.member || view.device_owner !== identity.member) return null;
  return view;
}

function part(value, limit) {
  return text(value) ? cut(value.trim(), limit) : "";
}

function joined(parts, limit) {
  return cut(parts.filter((item) => item !== "").join(" · "), limit);
}

function modeOf(instrument, tuning, notes, pedal) {
  return { label: joined([part(instrument, 1600), part(tuning, 1600), part(notes, 1600)], 240), pedal: part(pedal, 100) };
}

function dropOf(drop) {
  const d = objectOf(drop);
  if (!d || !part(d.instrument, 1600) || !part(d.base_tuning, 1600) || !part(d.target_tuning, 1600) || !part(d.pedal, 100)) {
    return { label: "", pedal: "" };
  }
  return { label: joined([part(d.instrument, 1600), part(d.base_tuning, 1600), part(d.target_tuning, 1600), part(d.notes, 1600)], 240),
    pedal: part(d.pedal, 100) };
}

function ownLine(member, player) {
  return joined([member, part(player.instrument, 1600), part(player.tuning, 1600), part(player.pedal, 100)
    ? "Drop-pedaal: " + part(player.pedal, 100) : "", part(player.notes, 1600)], 240);
}

function guitarDisplay(guitar, member) {
  if (!guitar) return { setup: "", players: null };
  if (guitar.intro) return { setup: INTRO, players: null };
  const players = {};
  let own = null;
  const list = objectOf(guitar.players);
  if (list) {
    const names = Object.keys(list);
    if (names.length <= 2) {
      names.forEach((name) => {
        const player = objectOf(list[name]);
        if (!player || !name.trim()) return;
        players[name] = { switch: modeOf(player.instrument, player.tuning, player.notes, player.pedal), drop: dropOf(player.drop) };
        if (name === member) own = player;
      });
    }
  } else if (text(guitar.member) && guitar.member.trim()) {
    players[guitar.member] = { switch: modeOf(guitar.instrument, guitar.tuning, guitar.notes, guitar.pedal), drop: { label: "", pedal: "" } };
    if (guitar.member === member) own = guitar;
  }
  return { setup: own ? ownLine(member, own) : "", players: Object.keys(players).length > 0 ? players : null };
}

function colourWord(song) {
  const ui = objectOf(song.ui_fields);
  const word = ui && Array.isArray(ui.Kleur) ? ui.Kleur[0] : ui && ui.Kleur;
  return text(word) ? word.trim().toLowerCase() : "";
}

// The offline view {song, device_owner, song_display} of the library's current song for
// `member`; null when the state has no current song that can be shown.
export function librarySongView(state, member) {
  if (!state || typeof state !== "object" || !Array.isArray(state.songs) || state.current === undefined || state.current === null ||
      !text(member) || !member) return null;
  const song = state.songs.find((entry) => entry && entry.id === state.current);
  if (!song || !text(song.title)) return null;
  const sources = objectOf(song.source_fields) || {};
  const own = objectOf(sources["veltra.presentation.v1"]) || {};
  const guitar = objectOf(sources["veltra.guitar.v1"]);
  const tuning = text(own.tuning) && own.tuning ? own.tuning : (WORD_TUNINGS[colourWord(song)] || "");
  let color = "";
  if (TITLE_COLORS.indexOf(own.titleColor) >= 0) color = own.titleColor;
  else if (own.titleColor !== "none") color = TUNING_COLORS[tuning] || "";
  const guitarColor = GUITAR_COLORS.indexOf(own.guitarTitleColor) >= 0 ? own.guitarTitleColor : "white";
  const label = TUNING_LABELS[tuning] || (text(own.tuningLabel) ? cut(own.tuningLabel.trim(), 48) : "");
  const setup = guitarDisplay(guitar, member);
  const display = { color, guitar_color: guitarColor, guitar_setup: setup.setup,
    bass_setup: joined([part(song.key, 240), label], 240) };
  if (setup.players) display.guitar_players = setup.players;
  return { song: cut(song.title.replace(CONTROL, " ").trim(), 240), device_owner: member, song_display: display };
}

// The page storage as the library sync of the mix web app sees it: the Tavendro bridge grant it
// asks for is the member's own mix grant.
function mixStorageView(storage) {
  const key = (name) => (name === "bridge-tavendro" ? "bridge-mix" : name);
  return {
    get: (name) => storage.get(key(name)),
    cas: (name, generation, value) => storage.cas(key(name), generation, value),
    update: (name, change) => storage.update(key(name), change),
    identity: () => storage.identity(),
  };
}

function readOnlyCloud(Cloud) {
  return class extends Cloud {
    async configuration() {
      const configuration = await super.configuration();
      if (configuration) configuration.readOnly = true;
      return configuration;
    }

    fetch(configuration, path, options, limit) {
      if (options && options.method && options.method !== "GET") return Promise.reject(new Error(texts.readOnly));
      return super.fetch(configuration, path, options, limit);
    }
  };
}

function moduleBase() {
  const script = document.getElementById("mixModule");
  return script && script.src ? script.src : document.baseURI;
}

// Loads the Tavendro web app's library core from the online host with the library queue and
// the sync: {Core, Library, Cloud}.
async function defaultLoader() {
  const base = moduleBase();
  const core = await import(new URL("../tavendro/wasm/veltra_browser_core.js", base).href);
  if (typeof core.default === "function") await core.default();
  const loaded = await Promise.all([import(new URL("storage.js", base).href), import(new URL("cloud.js", base).href),
    import(new URL("../tavendro/presentation-ui.js", base).href)]);
  return { Core: core.BrowserCore, Library: loaded[0].Library, Cloud: loaded[1].Cloud };
}

// `mode` is "online" or "local" (nothing runs in local mode); `onChange(result)` hears every
// refresh result {identity, view, source, error}; `loader` replaces the loading of the library.
export function createMixOffline(storage, connection, mode, onChange, loader) {
  let identity = null;
  let parts = null;
  let loading = null;
  let version = 0;
  let queue = Promise.resolve();
  let stopped = false;
  const online = mode !== "local";

  function load() {
    if (parts) return Promise.resolve(parts);
    if (!loading) {
      loading = Promise.resolve((loader || defaultLoader)()).then((modules) => {
        const view = mixStorageView(storage);
        const library = new modules.Library(view, modules.Core);
        const Cloud = readOnlyCloud(modules.Cloud);
        parts = { library, cloud: new Cloud(view, library, modules.Core) };
        return parts;
      });
      loading.catch(() => { loading = null; });
    }
    return loading;
  }

  async function currentIdentity() {
    const key = await storage.identity();
    identity = authenticatedMixIdentity(await storage.get("bridge-mix"), key, Date.now());
    return identity;
  }

  async function run(mine) {
    const who = await currentIdentity();
    if (!who) return { identity: null, view: null, source: "none", error: texts.signIn };
    let error = "";
    let modules;
    try {
      modules = await load();
    } catch (failure) {
      return { identity: who, view: null, source: "none", error: texts.unavailable };
    }
    if (mine === version && !(await modules.cloud.sync())) error = modules.cloud.status().error;
    const state = await modules.library.state();
    const view = librarySongView(state, who.member);
    if (!view && state && state.current !== undefined && state.current !== null) error = error || texts.missingSong;
    return { identity: who, view, source: view ? "library" : "none", error };
  }

  function refresh() {
    if (!online || stopped) return Promise.resolve(null);
    const mine = ++version;
    const result = queue.then(() => run(mine)).catch((failure) => ({ identity, view: null, source: "none",
      error: failure && failure.message ? failure.message : String(failure) }));
    queue = result.then(() => {}, () => {});
    return result.then((answer) => {
      if (mine === version && !stopped && typeof onChange === "function") onChange(answer);
      return answer;
    });
  }

  async function initialize(retained) {
    if (!online) return null;
    return matchingRetainedMix(retained, await currentIdentity());
  }

  function stop() {
    stopped = true;
    version += 1;
    if (parts) {
      parts.cloud.suspend(true);
      parts.library.enrollmentPause(true);
    }
  }

  return { identity: () => identity, initialize, refresh, stop };
}
