"use strict";
// VeltraMixerPresentation: the presentation of the personal mix. The page's fader travel and
// its dB scale, the markup of a channel strip, the strips of a channel group, channel colours
// and icons, the pan read-out, and the fader bank (a sideways scrolling row with paging, the
// touch gesture lock, held pan controls and fitted names). It keeps no mix state and calls
// nothing native: levels leave the page only as dB.
(function () {
  if (window.VeltraMixerPresentation && window.VeltraMixerPresentation.fader) return;

  const MIN_DB = -90;
  const MAX_DB = 10;
  const INFINITY_TEXT = "\u2212\u221e";
  const COLORS = ["off", "red", "green", "yellow", "blue", "purple", "cyan", "white"];
  const GROUPS = { vocals: "Zang", instruments: "Band", drums: "Drums", fx: "FX" };
  const DRUM_ICONS = { 17: "kick", 18: "snare", 19: "hihat", 20: "tom", 21: "tom", 22: "floor", 23: "overhead", 24: "overhead" };
  const KEY_STEPS = { ArrowUp: 0.5, ArrowRight: 0.5, ArrowDown: -0.5, ArrowLeft: -0.5, PageUp: 5, PageDown: -5 };
  const PAN_KEYS = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown"];
  const GESTURE_SLOP = 9;
  // Fits remembered per bank: a band's names in the few widths a phone or window shows them.
  const MAX_FITS = 512;
  const THUMB = 30;

  // ---- numbers and texts ---------------------------------------------------------------
  const finite = (value) => typeof value === "number" && Number.isFinite(value);
  const clampDb = (db) => Math.min(MAX_DB, Math.max(MIN_DB, finite(db) ? db : MIN_DB));
  // Nearest half dB; a tie rounds up, towards +∞.
  const halfDb = (db) => Math.round(db * 2) / 2;

  function escapeText(value) {
    return String(value).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
  }
  // One decimal with the ordinary hyphen-minus; silence reads "−∞".
  function dbText(db) {
    const value = finite(db) ? db : MIN_DB;
    if (value <= MIN_DB) return INFINITY_TEXT;
    if (Math.abs(value) < 0.05) return "0.0";
    return value.toFixed(1);
  }
  function panText(pan) {
    const value = Math.round(finite(pan) ? pan : 0);
    if (value === 0) return "Midden";
    return (value < 0 ? "L " : "R ") + Math.abs(value);
  }

  // ---- fader travel --------------------------------------------------------------------
  function position(db) {
    const level = clampDb(db);
    return level <= -50 ? (level + 90) / 2 : 20 + (level + 50) * 4 / 3;
  }
  function dbAt(pos) {
    const p = Math.min(100, Math.max(0, finite(pos) ? pos : 0));
    return p <= 20 ? MIN_DB + 2 * p : -50 + (p - 20) * 3 / 4;
  }
  // ---- the mixer's send grid -----------------------------------------------------------------
  // The mixer keeps a send on 161 positions of its travel: 3 dB apart below -60 dB, 1 dB up to
  // -30 dB, then half and quarter dB. A "+" or "−" lands where the app writes the step: at least
  // one position away in its direction, so from −∞ on the first position above it.
  function gridAt(db) {
    const d = clampDb(db);
    const x = d <= MIN_DB ? 0 : d < -60 ? (d + 90) / 480 : d < -30 ? (d + 70) / 160 : d < -10 ? (d + 50) / 80 : (d + 30) / 40;
    return Math.floor(x * 160 + 0.5);
  }
  function gridDb(k) {
    if (k <= 0) return MIN_DB;
    if (k >= 80) return k / 4 - 30;
    if (k >= 40) return k / 2 - 50;
    if (k >= 10) return k - 70;
    return 3 * k - 90;
  }
  function sendStep(db, step) {
    const from = clampDb(db);
    const target = clampDb(from + step);
    const at = gridAt(from);
    if (!step || gridAt(target) !== at) return target;
    return gridDb(Math.min(160, Math.max(0, at + Math.sign(step))));
  }

  // The inner height of the input's fader well, or null when there is nothing to lay out.
  // Each measured well is watched and its inner height kept until the well changes size: a
  // fader read at every input of a drag is then laid out without reading the page's geometry,
  // which would force a layout between the range's own move and the writes of the paint.
  const inners = new WeakMap();
  const watched = new WeakSet();
  const watcher = typeof window.ResizeObserver === "function"
    ? new ResizeObserver(function (entries) {
      for (const entry of entries) {
        inners.delete(entry.target);
        if (entry.target.isConnected) continue;
        watcher.unobserve(entry.target);
        watched.delete(entry.target);
      }
    })
    : null;
  function wellOf(input) {
    if (!input || !document.body.classList.contains("native-rotate-faders")) return null;
    return input.closest(".fader-well");
  }
  function measure(input) {
    const well = wellOf(input);
    if (!well || well.clientHeight <= 0) return null;
    const style = window.getComputedStyle(well);
    const inner = well.clientHeight - (parseFloat(style.paddingTop) || 0) - (parseFloat(style.paddingBottom) || 0);
    if (watcher) {
      if (!watched.has(well)) {
        watched.add(well);
        watcher.observe(well);
      }
      inners.set(well, inner);
    }
    return inner;
  }
  function known(input) {
    const well = wellOf(input);
    if (!well) return null;
    return inners.has(well) ? inners.get(well) : measure(input);
  }
  function fit(input, inner) {
    if (inner !== null) input.style.setProperty("width", Math.max(30, inner) + "px", "important");
  }
  function layout(input) {
    fit(input, measure(input));
  }
  function paint(input, db) {
    if (!input) return;
    layout(input);
    show(input, db);
  }
  // Paints many faders: every well is measured before any fader changes, so the page is laid
  // out once, not once per fader.
  function paintAll(pairs) {
    const inner = pairs.map(([input]) => measure(input));
    pairs.forEach(([input, db], i) => {
      fit(input, inner[i]);
      show(input, db);
    });
  }
  // A fader is painted at every input of a drag: what already shows is left as it is, so a
  // move costs only the attributes and the fill that changed.
  function setAttr(element, name, value) {
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  }
  // A fill shows its level through one paused animation of its background, moved to the level:
  // each move then restyles the fill from the style it already has, without matching its rules
  // and mixing its colours again, which costs a slowed phone a good part of a frame. The level
  // last shown is kept per fill. Without animations the level goes to `--fill` (0 to 1), and a
  // fill whose inline style the markup's repaint took away is painted again.
  const FILL_FRAMES = [
    { backgroundSize: "100% 0%, 100% 7px", backgroundPosition: "0 100%, 0 100%" },
    { backgroundSize: "100% 100%, 100% 7px", backgroundPosition: "0 100%, 0 calc(0% - 7px)" },
  ];
  const FILL_MS = 1000;
  const fills = new WeakMap();
  const fillLevels = new WeakMap();
  function showFill(fill, shown) {
    if (typeof fill.animate !== "function") {
      if (fills.get(fill) === shown && fill.style.getPropertyValue("--fill")) return;
      fills.set(fill, shown);
      fill.style.setProperty("--fill", shown);
      return;
    }
    let level = fillLevels.get(fill);
    if (!level || level.playState === "idle") {
      level = fill.animate(FILL_FRAMES, { duration: FILL_MS, fill: "both" });
      level.pause();
      fillLevels.set(fill, level);
      fills.delete(fill);
    }
    if (fills.get(fill) === shown) return;
    fills.set(fill, shown);
    level.currentTime = Number(shown) * FILL_MS;
  }
  function show(input, db) {
    const level = clampDb(db);
    const pos = position(level);
    const value = String(pos);
    if (input.value !== value) input.value = value;
    setAttr(input, "aria-valuemin", "-90");
    setAttr(input, "aria-valuemax", "10");
    setAttr(input, "aria-valuenow", String(level));
    setAttr(input, "aria-valuetext", level <= MIN_DB ? INFINITY_TEXT + " dB" : level.toFixed(1) + " dB");
    // The fill keeps its box and paints its level: a moved fader then repaints one box and
    // neither lays out nor changes the page's layers.
    const well = input.closest(".fader-well");
    const fill = well && well.querySelector(".fader-fill");
    if (fill) showFill(fill, String(pos / 100));
  }
  // Called at every input of a drag: the well's kept height lays the fader out.
  function read(input) {
    const level = clampDb(halfDb(dbAt(Number(input.value))));
    fit(input, known(input));
    show(input, level);
    return level;
  }
  // A read-out of a level: the number beside its small unit (`small`), or one plain text. A
  // moved fader rewrites only the number's text, so a drag neither rebuilds the read-out nor
  // lays out its unit again.
  function showLevel(element, db, small) {
    if (!element) return;
    const text = dbText(db);
    if (!small) {
      if (element.textContent !== text + " dB") element.textContent = text + " dB";
      return;
    }
    const number = element.firstChild;
    const unit = element.lastChild;
    if (element.childNodes.length === 2 && number.nodeType === Node.TEXT_NODE && unit.nodeName === "SMALL" &&
        unit.textContent === " dB") {
      if (number.data !== text) number.data = text;
      return;
    }
    const fresh = document.createElement("small");
    fresh.textContent = " dB";
    element.replaceChildren(text, fresh);
  }
  function scale() {
    const marks = ["+10", "0", "\u221220", "\u221240", "\u221250", INFINITY_TEXT];
    return '<span class="fader-scale" aria-hidden="true">' + marks.map((m) => "<span>" + m + "</span>").join("") + "</span>";
  }
  const fader = { position, db: dbAt, layout, paint, paintAll, read, scale, showLevel };

  // ---- channels, colours and icons -----------------------------------------------------
  function xcolor(index) {
    return Number.isInteger(index) && index >= 0 && index <= 15 ? COLORS[index % 8] : "off";
  }
  const isFx = (id) => /^fx[123]$/.test(String(id));
  const sceneOf = (data) => (data && data.scene && typeof data.scene === "object" ? data.scene : {});
  const sendsOf = (data) => (data && data.mix && data.mix.sends && typeof data.mix.sends === "object" ? data.mix.sends : {});
  const list = (value) => (Array.isArray(value) ? value : []);

  function drumStrip() {
    return { channel: "drums", name: "Drums", display_name: "Drums", color: 15, kind: "drum" };
  }
  function drumLevel(data) {
    const groups = sceneOf(data).groups;
    const sends = sendsOf(data);
    let loudest = MIN_DB;
    for (const channel of list(groups && groups.Drums)) {
      const send = sends[String(channel)];
      const level = send && finite(send.level_db) ? send.level_db : MIN_DB;
      if (level > loudest) loudest = level;
    }
    return loudest;
  }
  function fxEditable(data) {
    const fx = data && data.fx;
    if (!fx || fx.available !== true) return false;
    if (typeof fx.can_control === "boolean") return fx.can_control;
    return data.member === data.device_owner;
  }
  function channels(data, group) {
    const key = GROUPS[group] || group;
    const scene = sceneOf(data);
    const fxChannels = list(data && data.fx && data.fx.channels).filter((c) => c && typeof c === "object");
    const sceneChannels = list(scene.channels).filter((c) => c && typeof c === "object");
    let items;
    if (key === "FX") {
      items = fxChannels.slice();
    } else {
      const groups = scene.groups && typeof scene.groups === "object" ? scene.groups : {};
      const members = key === "all" ? null : list(groups[key]);
      items = sceneChannels.filter((c) => members === null || members.includes(c.channel));
      if (key === "Band" && list(groups.Drums).length > 0) items.push(drumStrip());
    }
    const store = window.VeltraChannelOrder && window.VeltraChannelOrder.store;
    if (store && typeof store.arrange === "function") {
      try {
        return store.arrange(items, sceneChannels.concat([drumStrip()], fxChannels));
      } catch (error) {
        return items;
      }
    }
    return items;
  }

  const ICONS = {
    kick: '<circle cx="12" cy="10" r="6.5"/><circle cx="12" cy="10" r="2"/><path d="M8 16l-2 5M16 16l2 5"/>',
    snare: '<ellipse cx="12" cy="8" rx="7" ry="2.5"/><path d="M5 8v5c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5V8M7 10l10 4M17 10L7 14M9 15.5L7 21M15 15.5l2 5.5"/>',
    hihat: '<path d="M4 7h16M5 10h14M12 4v17M9 21h6"/>',
    tom: '<ellipse cx="12" cy="8" rx="6" ry="2.5"/><path d="M6 8v7c0 1.4 2.7 2.5 6 2.5s6-1.1 6-2.5V8M12 4v1.5"/>',
    floor: '<ellipse cx="12" cy="6" rx="6.5" ry="2.5"/><path d="M5.5 6v9c0 1.4 2.9 2.5 6.5 2.5s6.5-1.1 6.5-2.5V6M7 17l-1.5 4M17 17l1.5 4"/>',
    overhead: '<path d="M4 8c4-2.5 12-2.5 16 0M12 7v14M12 12l-6 9M9 21h6"/>',
    mic: '<rect x="9" y="3" width="6" height="10" rx="3"/><path d="M6.5 11a5.5 5.5 0 0 0 11 0M12 16.5V21M8.5 21h7"/>',
    drum: '<ellipse cx="12" cy="8" rx="7" ry="3"/><path d="M5 8v8c0 1.7 3.1 3 7 3s7-1.3 7-3V8"/>',
    strings: '<circle cx="8.5" cy="16" r="4.5"/><circle cx="8.5" cy="16" r="1.2"/><path d="M11.5 13L20 4.5M18 3l3 3"/>',
    fx: '<path d="M2 12h4l2-5 3 10 3-12 3 9 1.5-2H22"/>',
  };
  function iconName(ch) {
    const channel = ch && ch.channel;
    if (DRUM_ICONS[channel]) return DRUM_ICONS[channel];
    const kind = ch && typeof ch.kind === "string" ? ch.kind : "";
    return Object.hasOwn(ICONS, kind) ? kind : "strings";
  }
  function icon(ch) {
    return '<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.5" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + ICONS[iconName(ch)] + "</svg>";
  }

  // ---- one strip -----------------------------------------------------------------------
  function shownName(ch) {
    if (typeof ch.display_name === "string" && ch.display_name !== "") return ch.display_name;
    return typeof ch.name === "string" ? ch.name : String(ch.channel);
  }
  function sendOf(ch, data) {
    const id = String(ch.channel);
    if (id === "drums") return { level_db: drumLevel(data), pan: 0, on: true };
    const sends = isFx(id) ? (data && data.fx && data.fx.sends) || {} : sendsOf(data);
    const send = sends && typeof sends === "object" ? sends[id] : null;
    return {
      level_db: send && finite(send.level_db) ? send.level_db : MIN_DB,
      pan: send && finite(send.pan) ? send.pan : 0,
      on: !(send && send.on === false),
    };
  }
  function card(ch, data, disabled, shape) {
    const id = String(ch.channel);
    const drums = id === "drums";
    const fx = isFx(id);
    const name = escapeText(shownName(ch));
    const send = sendOf(ch, data);
    const level = Math.max(MIN_DB, send.level_db);
    const off = !drums && !send.on;
    const locked = disabled === true || (drums && level <= MIN_DB) || (fx && (!fxEditable(data) || ch.available === false));
    const dis = locked ? " disabled" : "";
    const drawing = shape === undefined ? icon(ch) : String(shape);
    let head = '<article class="channel-card' + (off ? " is-muted" : "") + '" data-ch="' + escapeText(id) + '"' +
      (ch.available === false ? ' data-unavailable="true"' : "") + (fx ? ' data-fx="' + id.slice(2) + '"' : "") +
      ' data-xcolor="' + xcolor(ch.color) + '">';
    let index = id;
    if (drums) index = "GROEP";
    else if (fx) index = data && data.member === data.device_owner ? "EIGEN MIX" : "IEM-MIX";
    head += '<div class="channel-index">' + escapeText(index) + "</div>";
    if (drums || fx) {
      head += '<div class="strip-icon" aria-hidden="true">' + drawing + "</div>";
    } else {
      const pan = panText(send.pan);
      head += '<div class="strip-icon pan-control"><span class="pan-symbol" aria-hidden="true">' + drawing + "</span>" +
        '<span class="pan-directions" aria-hidden="true"><span>L</span><span>R</span></span>' +
        '<input class="pan-range" type="range" min="-100" max="100" step="2" value="' + send.pan + '" data-control' +
        ' data-action="pan" data-kind="pan" aria-label="' + name + ' pan" aria-valuetext="' + pan + '"' + dis + ">" +
        '<span class="pan-position" data-pan aria-hidden="true">' + pan + "</span></div>";
    }
    head += '<div class="channel-name" data-channel-drag tabindex="0" role="button" title="' + name +
      ' · vasthouden en slepen om te verplaatsen" aria-label="' + name +
      ' verplaatsen: vasthouden en slepen, of Alt en pijltje links/rechts"><span class="channel-label">' + name + "</span></div>";
    head += '<div class="fader-well"><span class="fader-slot" aria-hidden="true"><span class="fader-fill"></span></span>' +
      scale() + '<input class="level-range" type="range" min="0" max="100" step="any" value="' + position(level) +
      '" data-control data-action="level" data-kind="level" aria-label="' + name + ' niveau" aria-valuetext="' +
      level.toFixed(1) + ' dB"' + dis + "></div>";
    head += '<div class="db-line"><div class="db-value" data-value>' + dbText(level) + "<small> dB</small></div></div>";
    head += '<button class="step-button" data-control data-action="up" data-step="1" aria-label="' + name +
      ' 1 dB harder"' + dis + ">+</button>";
    head += '<button class="step-button" data-control data-action="down" data-step="-1" aria-label="' + name +
      ' 1 dB zachter"' + dis + ">\u2212</button>";
    if (drums) {
      head += '<div class="group-hint">Balans behouden</div>';
    } else {
      head += '<button class="mute-button' + (off ? " active" : "") + '" data-control data-action="mute" data-mute' +
        ' aria-pressed="' + (off ? "true" : "false") + '" aria-label="' + name + (off ? " aanzetten" : " uitzetten") + '"' +
        dis + ">" + (off ? "Uit" : "Aan") + "</button>";
    }
    return head + "</article>";
  }

  function member(element, data) {
    if (!element) return;
    const viewed = data && data.member;
    const bus = list(sceneOf(data).buses).find((b) => b && b.member === viewed);
    setAttr(element, "data-xcolor", bus ? xcolor(bus.color) : "off");
    if (typeof viewed === "string" && element.textContent !== viewed) element.textContent = viewed;
  }
  function panPreview(strip, pan) {
    if (!strip) return;
    const text = panText(pan);
    const label = strip.querySelector("[data-pan]");
    if (label) label.textContent = text;
    const input = strip.querySelector("input.pan-range");
    if (input) input.setAttribute("aria-valuetext", text);
  }

  // ---- half-dB keys on every level fader -----------------------------------------------
  document.addEventListener("keydown", function (event) {
    const input = event.target;
    if (!(input instanceof HTMLInputElement) || !input.matches("input.level-range") || input.disabled) return;
    let next;
    if (Object.hasOwn(KEY_STEPS, event.key)) next = dbAt(Number(input.value)) + KEY_STEPS[event.key];
    else if (event.key === "Home") next = MIN_DB;
    else if (event.key === "End") next = MAX_DB;
    else return;
    event.preventDefault();
    const present = dbAt(Number(input.value));
    const level = clampDb(halfDb(next));
    if (Math.abs(level - present) < 1e-8) return;
    paint(input, level);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  window.addEventListener("resize", function () {
    const inputs = Array.from(document.querySelectorAll("input.level-range"));
    const inner = inputs.map(measure);
    inputs.forEach((input, i) => fit(input, inner[i]));
  });

  // ---- the fader bank: fitted names ---------------------------------------------------
  // The strip names of one bank, each shrunk (and at last wrapped) until it fits its box; the
  // fits are remembered by name and box.
  function createNameFits(grid) {
    const fits = new Map();

    // Names shrink until they fit; a remembered fit is applied again without measuring.
    function fitted(label, box, avail) {
      if (label.scrollWidth > avail + 0.25) return false;
      const outer = box.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(label);
      for (const line of range.getClientRects()) {
        if (line.left < outer.left - 0.25 || line.right > outer.right + 0.25 ||
            line.top < outer.top - 0.25 || line.bottom > outer.bottom + 0.25) return false;
      }
      return true;
    }
    // A fit depends only on the name and its box: a name shown again under the same text, box
    // and font size takes its remembered fit, in whichever strip it stands, without measuring.
    function applyFit(text, fit) {
      const size = fit.size + "px";
      const wrap = fit.wrap ? "normal" : "nowrap";
      if (text.style.fontSize !== size) text.style.fontSize = size;
      if (text.style.whiteSpace !== wrap) text.style.whiteSpace = wrap;
    }
    function measureFit(text, box, base, avail) {
      let size = base;
      text.style.whiteSpace = "nowrap";
      text.style.fontSize = size + "px";
      while (text.scrollWidth > avail && size > 9) {
        size = Math.max(9, size - 0.5);
        text.style.fontSize = size + "px";
      }
      if (text.scrollWidth <= avail) return { size, wrap: false };
      size = base;
      text.style.whiteSpace = "normal";
      text.style.fontSize = size + "px";
      while (!fitted(text, box, avail) && size > 7) {
        size = Math.max(7, size - 0.5);
        text.style.fontSize = size + "px";
      }
      return { size, wrap: true };
    }
    // Every box is read before any name is written, so a render lays the page out once; only a
    // name never fitted in its box is measured, which lays it out at each step of its shrinking.
    function fitNames() {
      const names = [];
      for (const box of grid.querySelectorAll(".channel-name")) {
        const text = box.querySelector(".channel-label");
        if (!text) continue;
        const base = parseFloat(window.getComputedStyle(box).fontSize) || 14;
        const avail = Math.max(1, Math.ceil(box.getBoundingClientRect().width) - 2);
        names.push({ box, text, base, avail, key: JSON.stringify([avail, box.clientHeight, base, text.textContent]) });
      }
      const unknown = names.filter((name) => !fits.has(name.key));
      for (const name of names) {
        if (fits.has(name.key)) applyFit(name.text, fits.get(name.key));
      }
      if (fits.size + unknown.length > MAX_FITS) fits.clear();
      for (const name of unknown) {
        if (!fits.has(name.key)) fits.set(name.key, measureFit(name.text, name.box, name.base, name.avail));
        else applyFit(name.text, fits.get(name.key));
      }
    }

    return { fitNames };
  }

  // ---- the fader bank: paging ----------------------------------------------------------
  // The bank's page read-out ("1–8 / 24") and its previous and next buttons, kept in step with
  // the scroll position; the buttons scroll by one width of the bank.
  function createPaging(grid, prev, next, label, names) {
    const strips = () => Array.from(grid.children).filter((el) => el.matches(".channel-card"));

    function navigate() {
      names.fitNames();
      const all = strips();
      const count = all.length;
      const width = count > 0 ? all[0].getBoundingClientRect().width || 1 : 1;
      const stride = count > 1 ? Math.max(1, all[1].getBoundingClientRect().left - all[0].getBoundingClientRect().left) : width;
      const gap = Math.max(0, stride - width);
      const visible = Math.max(1, Math.round((grid.clientWidth + gap) / stride));
      const first = Math.max(0, Math.min(Math.round(grid.scrollLeft / stride), count - visible));
      // Run after every render: a bank that did not move is left as it is.
      if (label) {
        const text = count > 0 ? (first + 1) + "\u2013" + Math.min(count, first + visible) + " / " + count : "";
        if (label.textContent !== text) label.textContent = text;
        if (label.parentElement) label.parentElement.classList.toggle("hidden", count <= visible);
      }
      const atStart = grid.scrollLeft <= 1;
      const atEnd = grid.scrollLeft + grid.clientWidth >= grid.scrollWidth - 2;
      if (prev && prev.disabled !== atStart) prev.disabled = atStart;
      if (next && next.disabled !== atEnd) next.disabled = atEnd;
    }
    function page(direction) {
      const left = grid.scrollLeft + direction * grid.clientWidth;
      try {
        grid.scrollTo({ left, behavior: "smooth" });
      } catch (error) {
        grid.scrollLeft = left;
      }
    }
    grid.addEventListener("scroll", navigate, { passive: true });
    window.addEventListener("resize", navigate);
    if (prev) prev.addEventListener("click", () => page(-1));
    if (next) next.addEventListener("click", () => page(1));

    return { navigate };
  }

  // ---- the fader bank: held pan controls -----------------------------------------------
  // The class shows the hold, the value is the range's own: a pan range held by the pointer or
  // by its keys carries "is-panning" on its control until it is let go.
  function createPanHold(grid) {
    let held = null;

    function release() {
      if (!held) return;
      const control = held.input.closest(".pan-control");
      if (control) control.classList.remove("is-panning");
      held = null;
    }
    function hold(input, kind, pointer) {
      if (held && (held.input !== input || held.kind !== kind)) release();
      if (!held) held = { input, kind, pointer, keys: new Set() };
      held.pointer = pointer;
      const control = input.closest(".pan-control");
      if (control) control.classList.add("is-panning");
      return held;
    }
    const panInput = (target) => target instanceof HTMLInputElement && target.matches("input.pan-range") && !target.disabled;
    grid.addEventListener("pointerdown", function (event) {
      if (panInput(event.target) && event.isPrimary && event.button === 0) hold(event.target, "pointer", event.pointerId);
    });
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) {
      window.addEventListener(type, function (event) {
        if (held && held.kind === "pointer" && held.pointer === event.pointerId) release();
      }, true);
    }
    grid.addEventListener("keydown", function (event) {
      if (!panInput(event.target) || !PAN_KEYS.includes(event.key)) return;
      hold(event.target, "keyboard", null).keys.add(event.key);
    });
    grid.addEventListener("keyup", function (event) {
      if (!held || held.kind !== "keyboard" || held.input !== event.target) return;
      held.keys.delete(event.key);
      if (held.keys.size === 0) release();
    });
    grid.addEventListener("focusout", function (event) {
      if (held && held.input === event.target) release();
    });
    window.addEventListener("blur", release);
    document.addEventListener("visibilitychange", function () {
      if (document.hidden) release();
    });

    return {
      release,
      // After a render: a held range that went away or was disabled is let go, else its class
      // is set again on the control the render may have made anew.
      renew() {
        if (!held) return;
        if (!held.input.isConnected || held.input.disabled) release();
        else {
          const control = held.input.closest(".pan-control");
          if (control) control.classList.add("is-panning");
        }
      },
    };
  }

  // ---- the fader bank: the gesture lock ------------------------------------------------
  // Touch and pen on a level fader: the first clear move picks the axis; upright moves the
  // fader by the finger's travel, sideways leaves the bank to scroll.
  function createFaderLock(grid) {
    let gesture = null;

    const levelInput = (target) => target instanceof HTMLInputElement && target.matches("input.level-range") && !target.disabled;
    grid.addEventListener("pointerdown", function (event) {
      if (event.pointerType !== "touch" && event.pointerType !== "pen") return;
      if (gesture) {
        letGo();
        return;
      }
      if (!levelInput(event.target)) return;
      const input = event.target;
      event.preventDefault();
      const value = Number(input.value);
      gesture = {
        input, pointer: event.pointerId, x: event.clientX, y: event.clientY, start: value, current: value,
        scroll: grid.scrollLeft, axis: null, travel: Math.max(1, input.getBoundingClientRect().height - THUMB),
      };
      try {
        input.setPointerCapture(event.pointerId);
      } catch (error) {
        /* a pointer that is gone ends on its own */
      }
    });
    grid.addEventListener("pointermove", function (event) {
      if (!gesture || event.pointerId !== gesture.pointer) return;
      event.preventDefault();
      const dx = event.clientX - gesture.x;
      const dy = event.clientY - gesture.y;
      if (gesture.axis === null) {
        if (Math.abs(dx) < GESTURE_SLOP && Math.abs(dy) < GESTURE_SLOP) return;
        if (Math.abs(dx) > 1.2 * Math.abs(dy)) gesture.axis = "x";
        else if (Math.abs(dy) > 1.2 * Math.abs(dx)) gesture.axis = "y";
        else return;
      }
      if (gesture.axis !== "y") return;
      // The browser hands a held finger's moves over once a frame, the newest position with
      // them: the fader follows at once, without asking for a frame of its own.
      gesture.dy = dy;
      follow(gesture);
    });
    function follow(held) {
      const level = clampDb(halfDb(dbAt(held.start - held.dy / held.travel * 100)));
      const pos = position(level);
      if (pos === held.current) return;
      held.current = pos;
      held.input.value = String(pos);
      held.own = true;
      try {
        held.input.dispatchEvent(new Event("input", { bubbles: true }));
      } finally {
        held.own = false;
      }
    }
    // A finger let go or taken over leaves the fader where its last move put it.
    function letGo() {
      gesture = null;
    }
    // The range follows a touch by itself too, laying the page out at every move to find the
    // touched point: a fader the finger holds upright follows the gesture alone.
    grid.addEventListener("touchmove", function (event) {
      if (gesture && gesture.axis === "y" && event.cancelable) event.preventDefault();
    }, { passive: false });
    grid.addEventListener("input", function (event) {
      if (!gesture || event.target !== gesture.input || gesture.own) return;
      // The range's own jump to the touched point: undone before any handler sees it.
      gesture.input.value = String(gesture.current);
      event.stopImmediatePropagation();
    }, true);
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) {
      grid.addEventListener(type, function (event) {
        if (gesture && event.pointerId === gesture.pointer) letGo();
      });
    }
  }

  // ---- the fader bank ------------------------------------------------------------------
  function bank(grid, prev, next, label, options) {
    const o = options || {};
    const onChange = typeof o.onChange === "function" ? o.onChange : () => {};
    const onNotice = typeof o.onNotice === "function" ? o.onNotice : () => {};
    const order = window.VeltraChannelOrder && typeof window.VeltraChannelOrder.attach === "function"
      ? window.VeltraChannelOrder.attach(grid, { onChange, onNotice })
      : null;
    const paging = createPaging(grid, prev, next, label, createNameFits(grid));
    const pan = createPanHold(grid);
    createFaderLock(grid);
    let lastKey;
    let frame = 0;

    return {
      get reordering() { return !!(order && order.busy); },
      scope(key) { if (order && typeof order.scope === "function") order.scope(key); },
      cancel() { if (order && typeof order.cancel === "function") order.cancel(); },
      update(key) {
        if (key !== lastKey) {
          grid.scrollLeft = 0;
          pan.release();
        }
        lastKey = key;
        paintAll(Array.from(grid.querySelectorAll("input.level-range"), (input) => [input, dbAt(Number(input.value))]));
        pan.renew();
        cancelAnimationFrame(frame);
        frame = requestAnimationFrame(paging.navigate);
      },
      refresh: paging.navigate,
    };
  }

  // ---- the song bar --------------------------------------------------------------------
  // The song bar follows the member's song-colour and song-information preferences; the
  // song-information script paints it and repaints it when a preference changes.
  function song(data, memberName) {
    const info = window.VeltraSongInfo;
    if (info && typeof info.paint === "function") info.paint(data, memberName);
  }

  window.VeltraMixerPresentation = {
    fader, channels, card, bank, icon, xcolor, member, panPreview, fxEditable, drumLevel, song, dbText, panText, sendStep,
    escape: escapeText,
  };
})();
