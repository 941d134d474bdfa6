"use strict";
// VeltraSongColors: which palette of song colours this device's member reads (bass or guitar),
// kept per member in local storage, plus the band roster with each member's song defaults.
// Guitar players always read the guitar palette. Nothing native is called.
(function () {
  if (window.VeltraSongColors) return;

  const KEY = "veltra.songColorInstrument.v1";
  const UNASSIGNED = "_unassigned";
  const INSTRUMENTS = ["bass", "guitar"];
  // name, default information beside the title, default guitar setting
  const ROSTER = [
    ["Vrosk", "none", "switch"],
    ["Zeft", "guitar", "drop"],
    ["Velko", "guitar", "switch"],
    ["Dirvo-Kast", "bass", "switch"],
    ["Tolvane", "none", "switch"],
  ];

  function rosterEntry(name) {
    if (typeof name !== "string") return null;
    const wanted = name.trim().toLowerCase();
    return ROSTER.find((entry) => entry[0].toLowerCase() === wanted) || null;
  }
  function normalizeMember(name) {
    const entry = rosterEntry(name);
    return entry ? entry[0] : "";
  }
  function defaultInfoMode(name) {
    const entry = rosterEntry(name);
    return entry ? entry[1] : "none";
  }
  function defaultGuitarMode(name) {
    const entry = rosterEntry(name);
    return entry ? entry[2] : "switch";
  }
  function defaultInstrument(name) {
    return defaultInfoMode(name) === "guitar" ? "guitar" : "bass";
  }
  function isRecord(value) {
    return !!value && typeof value === "object" && !Array.isArray(value);
  }

  let member = "";
  let memory = null; // the in-memory copy once a write failed
  const listeners = [];

  function stored() {
    if (memory) return memory;
    try {
      const value = JSON.parse(window.localStorage.getItem(KEY));
      return isRecord(value) ? value : {};
    } catch (error) {
      return {};
    }
  }
  function store(value) {
    if (memory) {
      memory = value;
      return;
    }
    try {
      window.localStorage.setItem(KEY, JSON.stringify(value));
    } catch (error) {
      memory = value;
    }
  }
  function copy(value) {
    return JSON.parse(JSON.stringify(value));
  }
  function slot() {
    return member || UNASSIGNED;
  }
  function guitarMember() {
    return member !== "" && defaultInstrument(member) === "guitar";
  }
  function storedChoice() {
    const record = stored();
    const value = Object.prototype.hasOwnProperty.call(record, slot()) ? record[slot()] : undefined;
    return INSTRUMENTS.includes(value) ? value : undefined;
  }

  function instrument() {
    if (guitarMember()) return "guitar";
    return storedChoice() || defaultInstrument(member);
  }

  function announce() {
    refresh();
    window.dispatchEvent(new Event("veltra-song-colors-changed"));
  }

  function setMember(name) {
    const next = normalizeMember(name);
    if (next === "" || next === member) return;
    member = next;
    announce();
  }

  function setInstrument(value) {
    if (!INSTRUMENTS.includes(value)) return;
    if (guitarMember()) {
      announce();
      return;
    }
    const record = copy(stored());
    record[slot()] = value;
    store(record);
    announce();
    window.dispatchEvent(new CustomEvent("veltra-preference-edit", {
      detail: { field: "colorMode", value, owner: member },
    }));
  }

  function profile() {
    return storedChoice();
  }

  function applyProfile(value) {
    if (member === "") return;
    const record = copy(stored());
    if (INSTRUMENTS.includes(value)) record[member] = value;
    else delete record[member];
    store(record);
    announce();
  }

  function mount(container, id) {
    if (!container || typeof id !== "string" || id === "") return null;
    const existing = document.getElementById(id);
    if (existing) return existing;
    const label = document.createElement("label");
    label.append("Songkleuren");
    const select = document.createElement("select");
    select.id = id;
    select.setAttribute("aria-label", "Songkleuren: bas of gitaar");
    select.setAttribute("aria-describedby", id + "Hint");
    for (const [value, text] of [["bass", "Bas"], ["guitar", "Gitaar"]]) {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = text;
      select.appendChild(option);
    }
    label.appendChild(select);
    const hint = document.createElement("p");
    hint.className = "hint";
    hint.id = id + "Hint";
    container.append(label, hint);
    function show() {
      const locked = guitarMember();
      select.value = instrument();
      select.disabled = locked;
      hint.hidden = !locked;
      hint.textContent = locked ? "Gitaarweergave voor " + member + ". De baskleuren blijven apart bewaard." : "";
    }
    select.addEventListener("change", () => setInstrument(select.value));
    listeners.push(show);
    show();
    return select;
  }

  // Shows the mounted selector again (the page enables its controls at every render; the
  // selector stays locked for a guitar player).
  function refresh() {
    for (const listener of listeners.slice()) listener();
  }

  window.addEventListener("storage", (event) => {
    if (event.key === KEY) announce();
  });

  window.VeltraSongColors = {
    instrument,
    setInstrument,
    setMember,
    profile,
    applyProfile,
    mount,
    refresh,
    defaultInstrument,
    defaultInfoMode,
    defaultGuitarMode,
    normalizeMember,
  };
})();
