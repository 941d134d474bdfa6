"use strict";
// VeltraMixerTheme: the page's appearance (dark, light or the member's own palette), kept per
// member in local storage, applied as custom properties on the root and a theme class on the
// body, with the settings card "Uiterlijk" that also hosts the song colour and song information
// choices. Song and channel colours are not part of the theme.
(function () {
  if (window.VeltraMixerTheme && typeof window.VeltraMixerTheme.profileForOwner === "function") return;

  const KEY = "korvala.theme.v2";
  const MEMBERS_KEY = KEY + ".members";
  const LEGACY_KEY = "korvala.theme";
  const CHOICES = ["dark", "light", "custom"];
  const FIELDS = ["bg", "panel", "text", "accent"];
  const PALETTES = {
    dark: { bg: "#101317", panel: "#171c21", text: "#eff2f4", accent: "#ffad21" },
    light: { bg: "#f4f5f7", panel: "#ffffff", text: "#1c2730", accent: "#ae5900" },
  };
  const FIELD_LABELS = [["bg", "Achtergrond"], ["panel", "Vlakken"], ["text", "Tekst"], ["accent", "Accent"]];

  function isRecord(value) {
    return !!value && typeof value === "object" && !Array.isArray(value);
  }
  function validColor(value) {
    return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value);
  }
  function readJson(key) {
    try {
      return JSON.parse(window.localStorage.getItem(key));
    } catch (error) {
      return null;
    }
  }
  function writeJson(key, value) {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
    } catch (error) {
      // the theme stays in the page
    }
  }

  // A copy of `custom` where every valid colour of `from` replaced its entry.
  function mergeColors(custom, from) {
    const result = Object.assign({}, custom);
    if (!isRecord(from)) return result;
    for (const field of FIELDS) {
      if (Object.prototype.hasOwnProperty.call(from, field) && validColor(from[field])) result[field] = from[field];
    }
    return result;
  }
  function normalize(value) {
    if (!isRecord(value)) return { choice: "dark", custom: Object.assign({}, PALETTES.dark) };
    return {
      choice: CHOICES.includes(value.choice) ? value.choice : "dark",
      custom: mergeColors(PALETTES.dark, value.custom),
    };
  }
  function profileForOwner(member) {
    const members = readJson(MEMBERS_KEY);
    const entry = isRecord(members) && typeof member === "string" &&
      Object.prototype.hasOwnProperty.call(members, member) ? members[member] : null;
    return normalize(entry);
  }

  // ---- colour arithmetic ---------------------------------------------------------------
  function bytes(color) {
    return [1, 3, 5].map((at) => parseInt(color.slice(at, at + 2), 16));
  }
  function hex(values) {
    return "#" + values.map((value) => value.toString(16).padStart(2, "0")).join("");
  }
  function blend(a, b, t) {
    const from = bytes(a);
    const to = bytes(b);
    return hex(from.map((value, i) => Math.floor(value * (1 - t) + to[i] * t + 0.5)));
  }
  function luminance(color) {
    const [r, g, b] = bytes(color).map((value) => {
      const c = value / 255;
      return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }

  let current = { choice: "dark", custom: Object.assign({}, PALETTES.dark) };
  let owner = "";
  let controls = null;

  function profile() {
    return { choice: current.choice, custom: Object.assign({}, current.custom) };
  }

  function show() {
    if (!controls) return;
    controls.select.value = current.choice;
    const custom = current.choice === "custom";
    controls.block.classList.toggle("hidden", !custom);
    for (const input of controls.inputs) {
      input.value = current.custom[input.dataset.color].toLowerCase();
      input.disabled = !custom;
    }
  }

  function apply() {
    const palette = current.choice === "custom" ? current.custom : PALETTES[current.choice];
    const root = document.documentElement;
    root.dataset.theme = current.choice;
    root.style.colorScheme = current.choice === "light" ? "light" : "dark";
    const body = document.body;
    if (body) {
      body.classList.remove("stage", "ember", "daylight");
      body.classList.toggle("daylight", current.choice === "light");
      body.classList.toggle("custom-theme", current.choice === "custom");
      body.classList.toggle("stage", current.choice === "dark");
    }
    root.style.setProperty("--bg", palette.bg);
    root.style.setProperty("--panel", palette.panel);
    root.style.setProperty("--text", palette.text);
    root.style.setProperty("--accent", palette.accent);
    root.style.setProperty("--panel2", blend(palette.panel, palette.text, 0.06));
    root.style.setProperty("--line", blend(palette.bg, palette.text, 0.24));
    root.style.setProperty("--muted", blend(palette.text, palette.bg, 0.25));
    root.style.setProperty("--on-accent", luminance(palette.accent) > 0.179 ? "#15191b" : "#ffffff");
    show();
    if (owner !== "") {
      const stored = readJson(MEMBERS_KEY);
      const members = isRecord(stored) ? stored : {};
      members[owner] = profile();
      writeJson(MEMBERS_KEY, members);
    } else {
      writeJson(KEY, profile());
    }
  }

  function edited() {
    apply();
    window.dispatchEvent(new CustomEvent("veltra-preference-edit", {
      detail: { app: "mix", field: "theme", value: profile() },
    }));
  }

  function applyProfile(value) {
    current = normalize(value);
    apply();
  }

  function setOwner(member) {
    if (typeof member !== "string" || member === "" || member === owner) return;
    owner = member;
    applyProfile(profileForOwner(member));
  }

  function build(container) {
    const section = document.createElement("details");
    section.id = "appearancePanel";
    const summary = document.createElement("summary");
    summary.textContent = "Uiterlijk";
    const label = document.createElement("label");
    label.append("Thema");
    const select = document.createElement("select");
    select.id = "themeChoice";
    for (const [value, caption] of [["dark", "Donker · vast"], ["light", "Licht · vast"], ["custom", "Eigen thema"]]) {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = caption;
      select.appendChild(option);
    }
    label.appendChild(select);
    const block = document.createElement("div");
    block.id = "customTheme";
    block.className = "hidden";
    const inputs = FIELD_LABELS.map(([field, caption]) => {
      const fieldLabel = document.createElement("label");
      fieldLabel.append(caption);
      const input = document.createElement("input");
      input.type = "color";
      input.dataset.color = field;
      fieldLabel.appendChild(input);
      block.appendChild(fieldLabel);
      input.addEventListener("input", () => {
        if (!validColor(input.value)) return;
        current.custom[field] = input.value;
        edited();
      });
      return input;
    });
    const note = document.createElement("p");
    note.className = "small-note";
    note.textContent = "Thema hoort bij je eigen profiel. Song- en kanaalkleuren blijven herkenbaar.";
    section.append(summary, label, block, note);
    container.appendChild(section);
    select.addEventListener("change", () => {
      if (!CHOICES.includes(select.value)) return;
      current.choice = select.value;
      edited();
    });
    controls = { select, block, inputs };
    // The page turns every control off while it starts or switches views and turns them on
    // again, all but these inputs; they follow the choice whenever the card is opened.
    section.addEventListener("toggle", show);
    queueMicrotask(show);
    if (window.VeltraSongColors) window.VeltraSongColors.mount(section, "songColorView");
    if (window.VeltraSongInfo) window.VeltraSongInfo.mount(section, "songInfoView");
  }

  function init(container) {
    if (controls) return;
    let choice = "dark";
    let custom = Object.assign({}, PALETTES.dark);
    try {
      if (window.localStorage.getItem(LEGACY_KEY) === "daylight") choice = "light";
    } catch (error) {
      // a storage that fails counts as empty
    }
    const stored = readJson(KEY);
    if (isRecord(stored)) {
      if (CHOICES.includes(stored.choice)) choice = stored.choice;
      custom = mergeColors(custom, stored.custom);
    }
    current = { choice, custom };
    if (container) build(container);
    window.VeltraMixerTheme.applyProfile = applyProfile;
    window.VeltraMixerTheme.setOwner = setOwner;
    apply();
  }

  window.VeltraMixerTheme = { init, profile, profileForOwner };
})();
