"use strict";
// VeltraSongInfo: which information this device's member wants beside the song title (guitar,
// bass or none, and for guitar the guitar change or the drop pedal), kept per member in local
// storage; and the painter of the song bar (title, colours, next song, inline information with
// the drop-pedal lamp). Every text from the view enters the page as element text.
(function () {
  if (window.VeltraSongInfo) return;
  const colors = window.VeltraSongColors;

  const INFO_KEY = "korvala.songInfo.v1";
  const GUITAR_KEY = "korvala.guitarMode.v1";
  const UNASSIGNED = "_unassigned";
  const MODES = ["guitar", "bass", "none"];
  const GUITAR_MODES = ["switch", "drop"];
  const SONG_COLORS = ["blue", "orange", "pink", "purple", "white", "red", "green", "yellow"];
  const INTRO_ONLY = "Intro-opname · geen live gitaarpartij";
  const DROP_PREFIX = "Drop-pedaal:";

  function isRecord(value) {
    return !!value && typeof value === "object" && !Array.isArray(value);
  }
  function text(value) {
    return typeof value === "string" ? value : "";
  }
  function blank(value) {
    return text(value).trim() === "";
  }
  function own(record, key) {
    return isRecord(record) && Object.prototype.hasOwnProperty.call(record, key) ? record[key] : undefined;
  }

  let owner = "";
  let memory = null; // {INFO_KEY: object, GUITAR_KEY: object} once storage failed or held rubbish
  const listeners = [];

  function readAll() {
    if (memory) return memory;
    const found = {};
    let unreadable = false;
    for (const key of [INFO_KEY, GUITAR_KEY]) {
      let value = null;
      try {
        const raw = window.localStorage.getItem(key);
        value = raw === null ? {} : JSON.parse(raw);
      } catch (error) {
        value = null;
      }
      if (isRecord(value)) found[key] = value;
      else {
        found[key] = {};
        unreadable = true;
      }
    }
    if (unreadable) memory = found;
    return found;
  }
  function writeAll(values) {
    if (memory) {
      memory = values;
      return;
    }
    try {
      for (const key of [INFO_KEY, GUITAR_KEY]) window.localStorage.setItem(key, JSON.stringify(values[key]));
    } catch (error) {
      memory = values;
    }
  }
  function copyAll() {
    return JSON.parse(JSON.stringify(readAll()));
  }
  function slot() {
    return owner || UNASSIGNED;
  }
  function storedValue(key, allowed) {
    const value = own(readAll()[key], slot());
    return allowed.includes(value) ? value : undefined;
  }

  function mode() {
    return storedValue(INFO_KEY, MODES) || colors.defaultInfoMode(owner);
  }
  function guitarMode() {
    return storedValue(GUITAR_KEY, GUITAR_MODES) || colors.defaultGuitarMode(owner);
  }

  function announce() {
    for (const listener of listeners.slice()) listener();
    window.dispatchEvent(new Event("veltra-song-info-changed"));
  }

  function setOwner(name) {
    const next = colors.normalizeMember(name);
    if (next === owner) return;
    owner = next;
    announce();
  }

  function choose(key, allowed, field, value) {
    if (!allowed.includes(value)) return;
    const values = copyAll();
    values[key][slot()] = value;
    writeAll(values);
    announce();
    window.dispatchEvent(new CustomEvent("veltra-preference-edit", {
      detail: { app: "mix", field, value, owner },
    }));
  }

  function profile() {
    const result = {};
    const info = storedValue(INFO_KEY, MODES);
    const guitar = storedValue(GUITAR_KEY, GUITAR_MODES);
    if (info) result.songInfo = info;
    if (guitar) result.guitarMode = guitar;
    return result;
  }

  function applyProfile(value) {
    if (owner === "") return;
    const values = copyAll();
    const info = own(value, "songInfo");
    const guitar = own(value, "guitarMode");
    if (MODES.includes(info)) values[INFO_KEY][owner] = info;
    else delete values[INFO_KEY][owner];
    if (GUITAR_MODES.includes(guitar)) values[GUITAR_KEY][owner] = guitar;
    else delete values[GUITAR_KEY][owner];
    writeAll(values);
    announce();
  }

  function selectWith(id, label, options) {
    const select = document.createElement("select");
    select.id = id;
    select.setAttribute("aria-label", label);
    for (const [value, caption] of options) {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = caption;
      select.appendChild(option);
    }
    return select;
  }

  function mount(container, id) {
    if (typeof id !== "string" || id === "") return null;
    const existing = document.getElementById(id);
    if (existing) return existing;
    if (!container) return null;
    const box = document.createElement("div");
    box.className = "song-info-controls";
    const infoLabel = document.createElement("label");
    infoLabel.append("Akkoorden");
    const infoSelect = selectWith(id, "Akkoorden", [["guitar", "Gitaar"], ["bass", "Bas"], ["none", "Geen"]]);
    infoLabel.appendChild(infoSelect);
    const guitarLabel = document.createElement("label");
    guitarLabel.id = id + "GuitarModeLabel";
    guitarLabel.append("Gitaarinstelling");
    const guitarSelect = selectWith(id + "GuitarMode", "Gitaarinstelling",
      [["switch", "Gitaarwissel"], ["drop", "Drop-pedaal"]]);
    guitarLabel.appendChild(guitarSelect);
    box.append(infoLabel, guitarLabel);
    container.appendChild(box);
    function show() {
      infoSelect.value = mode();
      guitarSelect.value = guitarMode();
      guitarLabel.hidden = mode() !== "guitar";
    }
    infoSelect.addEventListener("change", () => choose(INFO_KEY, MODES, "songInfo", infoSelect.value));
    guitarSelect.addEventListener("change", () => choose(GUITAR_KEY, GUITAR_MODES, "guitarMode", guitarSelect.value));
    listeners.push(show);
    show();
    return infoSelect;
  }

  // ---- the song bar ------------------------------------------------------------------------

  function paintColor(element, name) {
    if (!element) return;
    if (SONG_COLORS.includes(name)) element.setAttribute("data-song-color", name);
    else element.removeAttribute("data-song-color");
  }

  // The pedal as a lamp: "uit", "aan" or minus 1 to 12 half tones; null for anything else.
  function lampOf(pedal) {
    const word = pedal.toLowerCase();
    if (word === "uit") return { on: false, lamp: "0", cue: "UIT" };
    if (word === "aan") return { on: true, lamp: "AAN", cue: "AAN" };
    const match = /^[-\u2212]([0-9]+)\s+halve\s+(?:toon|tonen)$/i.exec(pedal);
    if (!match) return null;
    const steps = Number(match[1]);
    if (!(steps >= 1 && steps <= 12)) return null;
    return { on: true, lamp: "-" + steps, cue: "AAN" };
  }

  // What the information owner sees beside the title: {text, pedal, missing}.
  function infoFor(display, infoMode, setting, name) {
    const found = { text: "", pedal: "", missing: false };
    if (infoMode === "bass") {
      found.text = text(display.bass_setup);
      return found;
    }
    if (infoMode !== "guitar") return found;
    const players = own(display, "guitar_players");
    const entry = own(own(players, name), setting);
    if (display.guitar_setup === INTRO_ONLY) {
      found.text = INTRO_ONLY;
    } else if (isRecord(own(players, name)) && isRecord(entry)) {
      found.text = text(entry.label);
      found.pedal = text(entry.pedal);
    } else if (setting === "switch" && !Object.prototype.hasOwnProperty.call(display, "guitar_players") &&
      typeof display.guitar_setup === "string") {
      const parts = display.guitar_setup.split(" · ");
      if (parts[0] === name && name !== "") {
        const rest = parts.slice(1);
        const drops = rest.filter((part) => part.startsWith(DROP_PREFIX));
        if (drops.length === 1) found.pedal = drops[0].slice(DROP_PREFIX.length).trim();
        found.text = rest.filter((part) => !part.startsWith(DROP_PREFIX)).join(" · ");
      }
    }
    if (setting === "drop") found.missing = blank(found.text) || blank(found.pedal);
    return found;
  }

  function dropLamp(pedal, lamp) {
    const state = document.createElement("span");
    state.className = "song-drop-state " + (lamp.on ? "is-on" : "is-off");
    state.setAttribute("role", "img");
    state.setAttribute("aria-label", "Drop-pedaal: " + pedal + " · nummerinstelling");
    const label = document.createElement("span");
    label.className = "song-drop-label";
    label.textContent = "Drop";
    const light = document.createElement("span");
    light.className = "song-drop-lamp";
    light.setAttribute("aria-hidden", "true");
    light.textContent = lamp.lamp;
    const cue = document.createElement("span");
    cue.className = "song-drop-cue";
    cue.textContent = lamp.cue;
    state.append(label, light, cue);
    return state;
  }

  let last = null;
  let painting = false;

  function paint(view, member) {
    last = [view, member];
    if (!isRecord(view)) return;
    painting = true;
    try {
      colors.setMember(typeof member === "string" && member !== "" ? member : view.device_owner);
      setOwner(view.device_owner);
    } finally {
      painting = false;
    }
    colors.refresh();
    const display = isRecord(view.song_display) ? view.song_display : {};
    const guitarPalette = colors.instrument() === "guitar";
    const songColor = guitarPalette ? text(display.guitar_color) || "white" : text(display.color);
    const nextColor = guitarPalette ? text(display.next_guitar_color) || "white" : text(display.next_color);
    const title = document.getElementById("songTitle");
    paintColor(title, songColor);
    paintColor(document.getElementById("basicSong"), songColor);
    const next = document.getElementById("nextSongTitle");
    if (next) {
      next.textContent = text(display.next_title) || "—";
      paintColor(next, nextColor);
    }
    if (!title) return;
    const name = owner || colors.normalizeMember(view.device_owner);
    title.textContent = text(view.song);
    const infoMode = mode();
    const setting = guitarMode();
    const found = infoFor(display, infoMode, setting, name);
    const hasInfo = !blank(found.text) || !blank(found.pedal) || found.missing;
    title.classList.toggle("has-song-info", hasInfo);
    if (!hasInfo) return;
    const pedal = found.pedal.trim();
    const inline = document.createElement("span");
    inline.className = "song-inline-info";
    inline.textContent = " · " + found.text;
    inline.title = found.text + (pedal !== "" ? " · Drop-pedaal: " + pedal : "");
    const dropMissing = infoMode === "guitar" && setting === "drop" && found.missing;
    if (pedal !== "" && !dropMissing) {
      const lamp = lampOf(pedal);
      if (lamp) inline.appendChild(dropLamp(pedal, lamp));
      else {
        const plain = document.createElement("span");
        plain.className = "song-drop-value";
        plain.textContent = " · Drop-pedaal: " + pedal;
        inline.appendChild(plain);
      }
    } else if (found.missing) {
      const missing = document.createElement("span");
      missing.className = "song-drop-missing";
      missing.textContent = (blank(found.text) ? "" : " · ") + "Drop-instelling nog niet ingevuld";
      inline.appendChild(missing);
    }
    paintColor(inline, (infoMode === "guitar" ? text(display.guitar_color) : text(display.color)) || "white");
    title.appendChild(inline);
  }

  function repaint() {
    if (!painting && last) paint(last[0], last[1]);
  }
  window.addEventListener("veltra-song-colors-changed", repaint);
  window.addEventListener("veltra-song-info-changed", repaint);
  window.addEventListener("storage", (event) => {
    if (event.key === null || event.key === INFO_KEY || event.key === GUITAR_KEY) announce();
  });

  window.VeltraSongInfo = {
    mode,
    guitarMode,
    owner: () => owner,
    setOwner,
    setMode: (value) => choose(INFO_KEY, MODES, "songInfo", value),
    setGuitarMode: (value) => choose(GUITAR_KEY, GUITAR_MODES, "guitarMode", value),
    profile,
    applyProfile,
    mount,
    paint,
  };
})();
