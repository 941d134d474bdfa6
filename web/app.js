"use strict";
// The page controller: one page-wide state record, the call discipline of `api` (session,
// token and activity epoch), the state read every 3 s, the notice box, the connection pill and
// banner, the settings panel, pairing at start-up, and the creation of every feature module.
(function () {
  const $ = (id) => document.getElementById(id);
  const shell = window.__VELTRA_SHELL__;

  const TOKEN_KEY = "korvala.token";
  const ROLE_KEY = "korvala.role";
  const POLL_MS = 3000;
  const NOTICE_MS = 5500;
  const NOTICE_LIMIT = 180;
  const TEXT = {
    paused: "App gepauzeerd na zes uur; tik om verder te gaan.",
    lapsed: "Bediening vervallen; bedien opnieuw.",
    changed: "Sessie is intussen gewijzigd.",
    noShell: "Open Korvala als zelfstandige app.",
    offline: "OFFLINE · Geen mixer verbonden. Faders staan onderaan; bediening is uitgeschakeld.",
  };
  const ONBOARDING_MEMBERS = ["Vrosk", "Zeft", "Velko", "Dirvo-Kast", "Tolvane"];

  const required = ["VeltraMixerPresentation", "VeltraActivity", "initKorvalaNetwork", "initRuvo", "VeltraRuvoMix",
    "initKorvalaRecorder", "initKorvalaStartup", "initKorvalaSongNavigation", "initSceneBackups", "initIemListening",
    "VeltraMixerTheme", "VeltraParameterEdits"];
  const missing = required.filter((name) => !window[name]);
  if (missing.length > 0) {
    console.error("Korvala kan niet starten: " + missing.join(", ") + " ontbreekt");
    return;
  }
  const activity = window.VeltraActivity;

  const state = {
    token: readStorage(TOKEN_KEY),
    role: readStorage(ROLE_KEY),
    member: null,
    data: null,
    initializing: true,
    busy: false,
    debounce: new Map(),
    group: "all",
    settingsOpen: false,
    pending: 0,
    refreshing: false,
    masterOpen: false,
    session: 0,
    switchingMember: false,
    switchingUser: false,
    userChoice: null,
    readEpoch: 0,
    starting: false,
    dragging: false,
    lastRuvoNotice: undefined,
    lastPeerError: undefined,
    lastImportedRecovery: undefined,
  };
  let enrolling = false;
  let noticeTimer = null;
  let personal = null;

  // ---- local storage, always inside a guard --------------------------------------------
  function readStorage(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (error) {
      return null;
    }
  }
  function writeStorage(key, value) {
    try {
      window.localStorage.setItem(key, value);
      return true;
    } catch (error) {
      return false;
    }
  }
  function removeStorage(key) {
    try {
      window.localStorage.removeItem(key);
    } catch (error) {
      /* a failing storage counts as empty */
    }
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function hasInvoke() {
    return !!(shell && shell.core && typeof shell.core.invoke === "function");
  }
  function invoke(command, args) {
    if (!hasInvoke()) return Promise.reject(new Error(TEXT.noShell));
    return shell.core.invoke(command, args);
  }
  function memberOf(query) {
    const text = typeof query === "string" ? query.replace(/^\?/, "") : "";
    if (!text) return null;
    return new URLSearchParams(text).get("member");
  }
  function sessionFailure(text) {
    return text.indexOf("Sessie verlopen") >= 0 || text.indexOf("Koppel de app") >= 0;
  }

  // ---- the page-wide call --------------------------------------------------------------
  async function api(path, body, query) {
    const session = state.session;
    const token = state.token;
    const epoch = activity.epoch;
    if (activity.sleeping) throw new Error(TEXT.paused);
    await activity.ready;
    if (state.session !== session || state.token !== token || activity.epoch !== epoch || activity.sleeping) {
      throw new Error(TEXT.lapsed);
    }
    if (!hasInvoke()) throw new Error(TEXT.noShell);
    let answer;
    try {
      answer = await shell.core.invoke("app_api", {
        path,
        body: body === undefined ? null : body,
        token: token === null || token === undefined ? null : token,
        member: memberOf(query),
      });
    } catch (error) {
      const text = errorText(error);
      if (state.session === session && state.token === token && sessionFailure(text)) logout();
      throw new Error(text);
    }
    if (state.session !== session || state.token !== token || activity.epoch !== epoch || activity.sleeping) {
      throw new Error(TEXT.changed);
    }
    return answer;
  }

  const read = () => state.data;
  const stateQuery = () => (state.member ? "?member=" + encodeURIComponent(state.member) : "");

  // ---- notice box ----------------------------------------------------------------------
  function notice(message, error) {
    const box = $("notice");
    const text = String(message);
    const line = document.createElement("span");
    box.replaceChildren(line);
    if (Array.from(text).length <= NOTICE_LIMIT) {
      line.textContent = text;
    } else {
      line.textContent = error ? "Actie geblokkeerd. Bekijk de details." : "Bekijk het resultaat bij Details.";
      const details = document.createElement("details");
      const summary = document.createElement("summary");
      summary.textContent = "Details";
      const full = document.createElement("p");
      full.textContent = text;
      details.append(summary, full);
      box.appendChild(details);
    }
    box.classList.toggle("error", !!error);
    box.classList.remove("hidden");
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(function () {
      if (!box.querySelector("details[open]")) box.classList.add("hidden");
    }, NOTICE_MS);
  }

  // ---- connection pill and offline banner ----------------------------------------------
  function connectionStatus() {
    const pill = $("connectionPill");
    const label = pill.querySelector("span");
    const view = state.data;
    let online = false;
    let text = "NIET VERBONDEN";
    if (activity.sleeping) {
      text = "GEPAUZEERD";
    } else if (view) {
      online = view.connected === true;
      if (online) text = view.emulator === true ? "EMULATOR" : "X32 LIVE";
    }
    pill.classList.toggle("online", online);
    pill.classList.toggle("offline", !online);
    label.textContent = text;
    const banner = $("offlineBanner");
    const show = !!view && view.fixture_controls !== true && view.connected !== true;
    if (show) banner.querySelector("span").textContent = TEXT.offline;
    banner.classList.toggle("hidden", !show);
  }

  // ---- controls ------------------------------------------------------------------------
  const CONTROLS = "button, input, select, textarea";
  const SELF_MANAGED = ["sceneBackups", "nativeWebBridge", "customTheme", "ruvoAdminLog"];
  // Regions whose features are not on this page yet: their controls stay off so that nothing
  // looks as if it worked.
  const NOT_YET = ["userSettings", "adminConnection", "recoveryPanel"];

  function setControls(root, enabled) {
    if (!root) return;
    const list = root.matches && root.matches(CONTROLS) ? [root] : Array.from(root.querySelectorAll(CONTROLS));
    for (const control of list) control.disabled = !enabled;
  }
  function enableSurface() {
    const app = $("app");
    for (const control of app.querySelectorAll(CONTROLS)) {
      if (SELF_MANAGED.some((id) => { const panel = $(id); return panel && panel.contains(control); })) continue;
      control.disabled = false;
    }
    for (const id of NOT_YET) setControls($(id), false);
  }

  // ---- modules that may be missing -----------------------------------------------------
  function call(target, method) {
    const args = Array.prototype.slice.call(arguments, 2);
    if (!target || typeof target[method] !== "function") return undefined;
    try {
      return target[method].apply(target, args);
    } catch (error) {
      console.warn(error);
      return undefined;
    }
  }

  // ---- render --------------------------------------------------------------------------
  function songLink(view) {
    const link = view.ruvodezoru;
    if (!link || typeof link !== "object") return;
    const status = $("ruvodezoruStatus");
    const start = $("startRuvodezoru");
    const stop = $("stopRuvodezoru");
    if (link.available === false) {
      status.textContent = typeof link.error === "string" ? link.error : "";
      start.disabled = true;
      stop.disabled = true;
      return;
    }
    const enabled = link.enabled === true;
    start.disabled = enabled || link.can_start === false;
    stop.disabled = !enabled;
    if (enabled) {
      if (link.error) status.textContent = String(link.error);
      else if (link.last_song) status.textContent = "Tavendro verbonden · " + String(link.last_song) + ".";
      else status.textContent = "Koppeling staat aan. Open VELTRA Tavendro op dit apparaat.";
    } else {
      status.textContent = link.can_start === false
        ? "De titel komt via de bestaande bandverbinding binnen, of de luisterstand is vergrendeld."
        : "Nummerkoppeling uit.";
    }
  }

  function dialogs() {
    $("adminConnection").classList.toggle("hidden", !state.settingsOpen);
    $("settingsPanel").classList.toggle("hidden", !state.settingsOpen);
    $("modalBackdrop").classList.toggle("hidden", !(state.settingsOpen || state.masterOpen));
    document.body.style.overflow = state.settingsOpen || state.masterOpen ? "hidden" : "";
  }

  function render() {
    const view = state.data;
    if (!view || typeof view !== "object") return;
    const shared = profileSlots(view);
    if (shared) view.profile_slots = shared;
    if (typeof view.role === "string") state.role = view.role;
    call(modules.ruvo, "render");
    const ruvoNotice = view.ruvo_notice;
    if (ruvoNotice && ruvoNotice.id && ruvoNotice.member === view.device_owner && ruvoNotice.id !== state.lastRuvoNotice) {
      state.lastRuvoNotice = ruvoNotice.id;
      notice(String(ruvoNotice.text), false);
    }
    if (state.role) writeStorage(ROLE_KEY, state.role);
    call(modules.scenes, "render");
    call(modules.ruvoLog, "render");
    enableSurface();
    call(modules.songs, "update");
    call(modules.recorder, "update", JSON.stringify([state.session, state.role, view.song]));
    songLink(view);
    const song = typeof view.song === "string" && view.song !== "" ? view.song : "—";
    $("songTitle").textContent = song;
    $("basicSong").textContent = song;
    call(window.VeltraMixerPresentation, "song", view);
    call(window.VeltraMixerPresentation, "member", $("memberTitle"), view);
    connectionStatus();
    call(modules.network, "render");
    $("connectionDetails").classList.toggle("hidden", !view.live_error);
    $("connectionError").textContent = view.live_error ? String(view.live_error) : "";
    $("recoveryPanel").classList.toggle("hidden", view.checked_recovery_available !== true);
    $("memberSelect").classList.toggle("hidden", view.can_manage !== true);
    $("listenButton").classList.toggle("hidden", !(view.can_manage === true && view.global_listen_available === true));
    $("ownMixButton").hidden = view.temporary_view !== true;
    const warning = $("storageWarning");
    const warningText = typeof view.storage_warning === "string" ? view.storage_warning : "";
    warning.textContent = warningText;
    warning.classList.toggle("hidden", warningText === "");
    $("statusText").textContent = view.connected === true
      ? "Actuele X32-standen worden uitgelezen"
      : "Geen waarden naar X32 gestuurd";
    dialogs();
    renderMix(view);
    const peer = view.peer;
    const peerError = peer && peer.available !== false && peer.error && peer.retrying !== true ? String(peer.error) : undefined;
    if (peerError !== undefined && peerError !== state.lastPeerError) notice(peerError, true);
    state.lastPeerError = peerError;
    lockSurface(view);
    if (state.switchingUser) setControls($("app"), false);
    call(modules.iem, "update");
    call(modules.soundcheck, "render");
    call(modules.startmix, "render");
  }

  // ---- state reads ---------------------------------------------------------------------
  function editingField() {
    const focused = document.activeElement;
    return !!focused && (focused.tagName === "INPUT" || focused.tagName === "SELECT" || focused.tagName === "TEXTAREA");
  }

  async function refresh() {
    if (state.initializing || !state.token || state.starting || state.pending > 0 || state.debounce.size > 0 ||
        state.refreshing || state.switchingMember || state.switchingUser) return;
    state.refreshing = true;
    const session = state.session;
    const readEpoch = state.readEpoch;
    try {
      const answer = await api("state", undefined, stateQuery());
      if (session !== state.session || readEpoch !== state.readEpoch || state.pending > 0 || state.switchingMember) return;
      if (!state.dragging && !editingField()) {
        state.data = answer;
        render();
      } else if (state.data && answer && typeof answer === "object") {
        for (const key of ["connected", "emulator", "live_error", "soundcheck", "beheer_device", "bridge_role"]) {
          state.data[key] = answer[key];
        }
        connectionStatus();
        call(modules.soundcheck, "render");
      }
    } catch (error) {
      if (session === state.session && !state.switchingUser) notice(errorText(error), true);
    } finally {
      state.refreshing = false;
    }
  }

  async function refreshAfterAction() {
    if (!state.token) return;
    const session = state.session;
    const readEpoch = state.readEpoch;
    try {
      const answer = await api("state", undefined, stateQuery());
      if (session !== state.session || readEpoch !== state.readEpoch || state.pending > 0 || state.switchingMember) return;
      if (state.dragging || state.debounce.size > 0) return;
      state.data = answer;
      render();
    } catch (error) {
      if (session === state.session) notice(errorText(error), true);
    }
  }

  // ---- action queue and edit pacing ---------------------------------------------------
  // Every write of the mix surface is one action in this queue, so the app sees the user's
  // changes one at a time and in order; continuous controls go through the edit pacer, which
  // sends a moving control at most once per 40 ms. The view is read again once the queue and
  // the pacer are empty and no fader is held.
  let queue = Promise.resolve();
  let heldEdits = false;
  function act(path, body, msg, parameter) {
    if (state.switchingUser) return Promise.resolve();
    if (!parameter) edits.flush();
    let sent = body;
    if (path === "profile/save" || path === "profile/load") {
      sent = Object.assign({}, body, { song: state.data ? state.data.song : null });
      const slots = path === "profile/load" ? profileSlots(state.data) : null;
      if (slots && slots[body.slot] && typeof slots[body.slot] === "object") sent.snapshot = slots[body.slot];
    }
    const session = state.session;
    state.readEpoch += 1;
    state.pending += 1;
    $("memberSelect").disabled = true;
    const job = queue.then(async function () {
      state.busy = true;
      try {
        if (state.session !== session) return;
        let answer;
        if (parameter) {
          let ran = false;
          answer = await edits.run(parameter, () => state.session === session, () => {
            ran = true;
            return api(path, sent);
          });
          if (!ran) return;
        } else {
          answer = await api(path, sent);
        }
        if (path === "profile/save") await shareSavedSlot(sent, answer);
        if (msg) notice(typeof msg === "function" ? msg(answer) : msg, false);
      } catch (error) {
        if (session === state.session) notice(errorText(error), true);
      } finally {
        state.pending -= 1;
        state.busy = state.pending > 0;
      }
      if (state.pending === 0 && state.debounce.size === 0 && !state.dragging) await refreshAfterAction();
    });
    queue = job.catch(function () { /* each action reports its own failure */ });
    return job;
  }

  const edits = new window.VeltraParameterEdits({
    pending: state.debounce,
    send(command, ticket) {
      act(command.path, command.body, null, ticket);
    },
  });
  function scheduleEdit(key, path, body) {
    if (state.dragging) heldEdits = true;
    edits.schedule(key, { path, body });
  }
  // A pointer released anywhere ends a drag: the unsent edits go at once, and when the drag's
  // edits have all been answered already, the view is read now.
  function releasePointer() {
    const wasHeld = state.dragging && heldEdits;
    state.dragging = false;
    heldEdits = false;
    edits.flush();
    if (wasHeld && state.pending === 0 && state.debounce.size === 0) refreshAfterAction();
  }
  window.addEventListener("pointerup", releasePointer);
  window.addEventListener("pointercancel", releasePointer);

  // ---- mix surface editing ------------------------------------------------------------
  const presentation = window.VeltraMixerPresentation;
  const dbText = presentation.dbText;
  const escapeMarkup = presentation.escape;
  const clampLevel = (db) => Math.min(10, Math.max(-90, db));
  const viewMember = () => (state.data && typeof state.data.member === "string" ? state.data.member : "");
  const simulated = (view) => !!view && (view.connected === true || view.fixture_controls === true);

  // The A/B mixes of the current song from the shared member profile, when it is the device
  // owner's own confirmed profile and the view shows the owner's own mix; else none.
  function profileSlots(view) {
    if (!personal || !view || view.member !== view.device_owner) return null;
    const current = call(personal, "current");
    if (!current || typeof current !== "object" || current.revision === null || current.revision === undefined) return null;
    if (current.member !== undefined && current.member !== view.device_owner) return null;
    const slots = call(personal, "profilesFor", view.song);
    return slots && typeof slots === "object" ? slots : {};
  }
  async function shareSavedSlot(body, answer) {
    const view = state.data;
    if (!personal || typeof personal.saveSlot !== "function" || !view || body.member !== view.device_owner) return;
    const saved = await api("state", {}, "?member=" + encodeURIComponent(body.member));
    const slots = saved && saved.profile_slots;
    if (!saved || saved.song !== (answer && answer.song) || saved.member !== body.member || !slots || !slots[body.slot]) return;
    await personal.saveSlot(saved.song, body.slot, slots[body.slot]);
  }

  function showLevel(element, db, small) {
    if (!element) return;
    if (!small) {
      element.textContent = dbText(db) + " dB";
      return;
    }
    const unit = document.createElement("small");
    unit.textContent = " dB";
    element.replaceChildren(dbText(db), unit);
  }
  function sendOf(channel) {
    const mix = state.data.mix && typeof state.data.mix === "object" ? state.data.mix : (state.data.mix = {});
    if (!mix.sends || typeof mix.sends !== "object") mix.sends = {};
    const send = mix.sends[channel] && typeof mix.sends[channel] === "object" ? mix.sends[channel]
      : (mix.sends[channel] = { level_db: -90, pan: 0, on: true });
    return send;
  }
  function previewMaster(db) {
    if (state.data && state.data.mix && typeof state.data.mix === "object") state.data.mix.master_db = db;
    presentation.fader.paint($("personalMasterRange"), db);
    showLevel($("personalMasterValue"), db, false);
  }

  $("channelGrid").addEventListener("input", function (event) {
    const input = event.target;
    const strip = input instanceof HTMLInputElement ? input.closest(".channel-card") : null;
    if (!strip || !state.data) return;
    const action = input.getAttribute("data-action");
    const ch = strip.getAttribute("data-ch");
    const member = viewMember();
    const numeric = /^[0-9]+$/.test(ch || "");
    if (action === "level") {
      const db = presentation.fader.read(input);
      if (ch === "drums") {
        showLevel(strip.querySelector("[data-value]"), db, false);
        scheduleEdit(member + "drums", "mix/group", { member, group: "Drums", level_db: db });
      } else if (strip.hasAttribute("data-fx")) {
        showLevel(strip.querySelector("[data-value]"), db, false);
        scheduleEdit(member + ch, "mix/fx", { fx: Number(strip.getAttribute("data-fx")), patch: { level_db: db } });
      } else if (numeric) {
        sendOf(ch).level_db = db;
        showLevel(strip.querySelector("[data-value]"), db, true);
        scheduleEdit(member + ch + "level", "mix/send", { member, channel: Number(ch), patch: { level_db: db } });
      }
    } else if (action === "pan" && numeric && !strip.hasAttribute("data-fx")) {
      const pan = Number(input.value);
      if (!Number.isFinite(pan)) return;
      sendOf(ch).pan = pan;
      presentation.panPreview(strip, pan);
      scheduleEdit(member + ch + "pan", "mix/send", { member, channel: Number(ch), patch: { pan } });
    }
  });
  $("channelGrid").addEventListener("click", function (event) {
    const button = event.target instanceof Element ? event.target.closest("button[data-action]") : null;
    const strip = button ? button.closest(".channel-card") : null;
    if (!strip || !state.data || button.disabled) return;
    const action = button.getAttribute("data-action");
    if (action !== "mute" && action !== "up" && action !== "down") return;
    const ch = strip.getAttribute("data-ch");
    const member = viewMember();
    const delta = action === "up" ? 1 : -1;
    if (strip.hasAttribute("data-fx")) {
      const fx = Number(strip.getAttribute("data-fx"));
      const sends = state.data.fx && state.data.fx.sends;
      const send = sends && typeof sends === "object" ? sends[ch] : null;
      const patch = action === "mute" ? { on: !(send && send.on === true) } : { delta_db: delta };
      act("mix/fx", { fx, patch });
    } else if (ch === "drums") {
      if (action !== "mute") act("mix/group", { member, group: "Drums", delta_db: delta });
    } else if (/^[0-9]+$/.test(ch || "")) {
      const send = sendOf(ch);
      if (action === "mute") {
        send.on = !(send.on === true);
        act("mix/send", { member, channel: Number(ch), patch: { on: send.on } });
      } else {
        send.level_db = clampLevel((Number.isFinite(send.level_db) ? send.level_db : -90) + delta);
        showLevel(strip.querySelector("[data-value]"), send.level_db, true);
        act("mix/send", { member, channel: Number(ch), patch: { delta_db: delta } });
      }
    }
  });
  function holdFader(event) {
    if (event.target instanceof HTMLInputElement && event.target.type === "range") state.dragging = true;
  }
  $("channelGrid").addEventListener("pointerdown", holdFader);
  $("personalMasterRange").addEventListener("pointerdown", holdFader);
  $("masterFaders").addEventListener("pointerdown", holdFader);
  $("personalMasterRange").addEventListener("input", function () {
    if (!state.data) return;
    const db = presentation.fader.read(this);
    previewMaster(db);
    scheduleEdit(viewMember() + "master", "mix/master", { target_member: viewMember(), db });
  });
  $("masterFaders").addEventListener("input", function (event) {
    const input = event.target;
    const target = input instanceof HTMLInputElement ? input.getAttribute("data-master") : null;
    if (!target || !state.data) return;
    const db = presentation.fader.read(input);
    const cardEl = input.closest(".master-card");
    showLevel(cardEl && cardEl.querySelector(".master-value"), db, false);
    scheduleEdit(target + "output", "mix/master", { target_member: target, db });
  });
  function stepMaster(delta) {
    if (!state.data) return;
    const mix = state.data.mix || {};
    previewMaster(clampLevel((Number.isFinite(mix.master_db) ? mix.master_db : -90) + delta));
    act("mix/master", { target_member: viewMember(), delta_db: delta });
  }
  $("personalMasterUp").addEventListener("click", () => stepMaster(1));
  $("personalMasterDown").addEventListener("click", () => stepMaster(-1));

  function setMaster(open) {
    state.masterOpen = open;
    if (state.data) render();
    else dialogs();
    (open ? $("closeMaster") : $("masterButton")).focus();
  }
  $("masterButton").addEventListener("click", () => setMaster(true));
  $("closeMaster").addEventListener("click", () => setMaster(false));
  $("personalMasterPanel").addEventListener("keydown", function (event) {
    if (event.key === "Escape") {
      event.preventDefault();
      setMaster(false);
      return;
    }
    if (event.key !== "Tab") return;
    const items = Array.from(this.querySelectorAll("button, input")).filter((el) => !el.disabled);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });

  // Profile and tool buttons.
  const signed = (value) => (value > 0 ? "+" : "") + value.toFixed(1);
  function saveSlot(slot) {
    act("profile/save", { member: viewMember(), slot }, (answer) =>
      "Mix " + String(answer && answer.slot) + " bewaard voor " + String(answer && answer.song) + ".");
  }
  async function loadSlot(slot, question, verified, plain) {
    const member = viewMember();
    if (!(await window.korvalaAsk(question(member)))) return;
    act("profile/load", { member, slot }, (answer) => (answer && answer.verified === true ? verified : plain));
  }
  const loadQuestion = (slot) => (member) => "Laad " + slot + "-mix voor " + member + "? De huidige mix wordt vervangen.";
  $("saveA").addEventListener("click", () => saveSlot("A"));
  $("saveB").addEventListener("click", () => saveSlot("B"));
  for (const [id, slot] of [["loadA", "A"], ["loadB", "B"], ["loadActive", "A"]]) {
    $(id).addEventListener("click", () => loadSlot(slot, loadQuestion(slot),
      "Profiel geladen en teruggelezen van de X32.", "Mixprofiel geladen."));
  }
  $("basicLoad").addEventListener("click", function () {
    if (!state.data || !slotsOf(state.data).A) return;
    loadSlot("A", (member) => "Laad de A-mix voor " + member + "? De huidige mix wordt vervangen.",
      "A-mix geladen en teruggelezen van de X32.", "A-mix geladen.");
  });
  $("undoButton").addEventListener("click", () => act("mix/undo", { member: viewMember() }, "Vorige mixactie teruggezet."));
  function drums(delta) {
    act("mix/group", { member: viewMember(), group: "Drums", delta_db: delta }, (answer) =>
      answer && answer.changed === true
        ? "Drums " + signed(Number(answer.delta_db)) + " dB. Balans behouden."
        : "Drums niet gewijzigd: stil of fadergrens bereikt.");
  }
  $("drumsDown").addEventListener("click", () => drums(-1));
  $("drumsUp").addEventListener("click", () => drums(1));
  $("listenButton").addEventListener("click", async function () {
    if (state.role !== "admin") {
      notice("Deze bediening is alleen beschikbaar voor beheer.", true);
      return;
    }
    const on = !(state.data && state.data.duck_active === true);
    const question = on
      ? "Vergrendel eerst alle vijf dorizuds en zet daarna de andere kanalen tijdelijk zachter?"
      : "Herstel alle vijf mixen en geef daarna de dorizuds weer vrij?";
    if (!(await window.korvalaAsk(question))) return;
    act("mix/duck", { active: on, duck_db: -26 }, (answer) => {
      if (answer && answer.pending) return "Wachten tot alle vijf apps hun bediening hebben vergrendeld.";
      if (answer && answer.active) {
        return "Luisterstand actief: overige bronnen staan op ongeveer 5% van hun niveau. Eigen microfoons worden waar mogelijk iets versterkt.";
      }
      return "Oorspronkelijke mixen hersteld.";
    });
  });
  $("compareButton").addEventListener("click", async function () {
    try {
      const answer = await api("profile/compare", { member: viewMember(), slot: "A" });
      const lines = [];
      for (const entry of Array.isArray(answer && answer.differences) ? answer.differences : []) {
        if (!entry || typeof entry !== "object") continue;
        const parts = [];
        if (Number.isFinite(entry.level_db) && entry.level_db !== 0) parts.push(signedNumber(entry.level_db) + " dB");
        if (Number.isFinite(entry.pan) && entry.pan !== 0) parts.push("pan " + signedNumber(entry.pan));
        if (typeof entry.on === "boolean" && entry.on !== entry.saved_on) parts.push(entry.on ? "aan" : "uit");
        lines.push(String(entry.name) + ": " + parts.join(", "));
      }
      const master = answer && Number.isFinite(answer.master_db) ? answer.master_db : 0;
      if (Math.abs(master) >= 0.05) lines.push("Uitgang: " + signedNumber(master) + " dB");
      notice(lines.length > 0 ? "Verschil met A: " + lines.join(" · ") : "Huidige mix is gelijk aan A.", false);
    } catch (error) {
      notice(errorText(error), true);
    }
  });
  function signedNumber(value) {
    return (value > 0 ? "+" : "") + String(value);
  }
  $("channelGroups").addEventListener("click", function (event) {
    const button = event.target instanceof Element ? event.target.closest("button[data-group]") : null;
    if (!button) return;
    state.group = button.getAttribute("data-group");
    if (state.data) render();
  });

  // The listen-along panel's calls: every path but the choices is an action of its own kind.
  async function listenApi(path, body, query) {
    if (path === "iem/choices") return api(path, body, query);
    state.readEpoch += 1;
    edits.clear();
    state.pending += 1;
    try {
      const answer = await api(path, body, query);
      if (answer && typeof answer === "object" && typeof answer.view_role === "string") {
        state.role = answer.view_role;
        state.userChoice = answer.view_role;
        state.member = null;
      }
      if (path === "iem/start") notice("Je hoort en bedient " + String(body && body.target) + " via je eigen IEM.", false);
      else if (path === "iem/stop" || path === "iem/recover") notice("Je eigen mix is terug.", false);
      return answer;
    } finally {
      state.pending -= 1;
    }
  }

  // ---- painting the mix surface ----------------------------------------------------------
  function slotsOf(view) {
    return view.profile_slots && typeof view.profile_slots === "object" ? view.profile_slots : {};
  }
  function mixOf(view, member) {
    if (member === view.member && view.mix && typeof view.mix === "object") return view.mix;
    if (view.mixes && typeof view.mixes === "object" && view.mixes[member]) return view.mixes[member];
    const scene = view.scene && view.scene.mixes;
    return scene && typeof scene === "object" && scene[member] ? scene[member] : {};
  }
  const levelOf = (mix) => (mix && Number.isFinite(mix.master_db) ? mix.master_db : -90);
  function renderMix(view) {
    const member = typeof view.member === "string" ? view.member : "";
    const mix = view.mix && typeof view.mix === "object" ? view.mix : {};
    const slots = slotsOf(view);
    const active = view.active_slot === "A" || view.active_slot === "B" ? view.active_slot : null;
    const busy = state.pending > 0;
    const duck = view.duck_active === true;
    const blocked = !!(view.iem && view.iem.blocked);
    const song = typeof view.song === "string" ? view.song : "";
    $("busBadge").textContent = "STEREO BUS " + String(mix.bus) + " / " + String(mix.right_bus);
    for (const [id, slot] of [["loadA", "A"], ["loadB", "B"]]) {
      const button = $(id);
      button.setAttribute("aria-label", "Laad " + slot + "-mix");
      button.setAttribute("aria-pressed", String(active === slot));
      button.textContent = active === slot ? slot + " \u2713" : slot;
      button.classList.toggle("primary", active === slot);
    }
    $("activeProfileLabel").textContent = active
      ? active + (view.profile_dirty === true ? " aangepast" : " actief")
      : (slots.A || slots.B ? "Handmatige mix" : "Bewaar eerst A / B");
    const masterButton = $("masterButton");
    masterButton.textContent = (view.temporary_view === true ? "Volume " + member : "Mijn volume") + " · " + dbText(levelOf(mix)) + " dB";
    masterButton.disabled = duck || busy || !simulated(view);
    masterButton.setAttribute("aria-expanded", String(state.masterOpen));
    $("personalMasterPanel").classList.toggle("hidden", !state.masterOpen);
    $("personalMasterName").textContent = member + " · stereo " + String(mix.bus) + "/" + String(mix.right_bus);
    presentation.fader.paint($("personalMasterRange"), levelOf(mix));
    showLevel($("personalMasterValue"), levelOf(mix), false);
    for (const id of ["personalMasterRange", "personalMasterUp", "personalMasterDown"]) $(id).disabled = duck;
    $("profileHint").textContent = slots.A
      ? "A/B-profielen beschikbaar voor dit nummer"
      : "Bewaar A of B om dit nummerprofiel vast te leggen";
    $("undoButton").disabled = view.undo_available !== true || busy;
    const lock = view.band_lock && typeof view.band_lock === "object" ? view.band_lock.phase : null;
    $("listenButton").textContent = lock === "preparing" ? "LUISTERSTAND: WACHT OP 5 APPS"
      : lock === "securing" ? "HERSTELKOPIE: WACHT OP 5 APPS"
        : view.duck_pending === true ? "HERSTEL LUISTERSTAND"
          : "GROEPSLUISTERSTAND: " + (duck ? "AAN" : "UIT");
    const fx = view.fx && typeof view.fx === "object" ? view.fx : {};
    const fxButton = document.querySelector('#channelGroups [data-group="fx"]');
    fxButton.disabled = fx.available !== true;
    fxButton.hidden = false;
    fxButton.title = typeof fx.error === "string" && fx.error ? fx.error
      : "FX en USB samples naar de mix van " + member + (member !== view.device_owner ? " · wijzigingen zijn ook daar hoorbaar" : "");
    for (const button of $("channelGroups").querySelectorAll("button[data-group]")) {
      button.setAttribute("aria-pressed", String(button.getAttribute("data-group") === state.group));
    }
    const grid = $("channelGrid");
    const bank = modules.bank;
    call(bank, "scope", JSON.stringify([state.session, member, song, state.group]));
    if (!(bank && bank.reordering)) {
      const list = presentation.channels(view, state.group);
      const markup = list.map((ch) => presentation.card(ch, view, duck, presentation.icon(ch))).join("");
      window.VeltraStableControls.html(grid, markup, JSON.stringify([member, song, state.group, blocked]));
      grid.style.setProperty("--strips", String(Math.min(5, Math.max(1, list.length))));
      call(bank, "update", JSON.stringify([member, state.group]));
    }
    const buses = view.scene && Array.isArray(view.scene.buses) ? view.scene.buses : [];
    const cards = (Array.isArray(view.members) ? view.members : []).filter((m) => typeof m === "string").map(function (m) {
      const own = mixOf(view, m);
      const bus = buses.find((b) => b && b.member === m);
      const name = escapeMarkup(m);
      return '<article class="master-card" data-master="' + name + '" data-xcolor="' + presentation.xcolor(bus && bus.color) + '">' +
        "<strong>" + name + '</strong><span class="bus-small">BUS ' + escapeMarkup(String(own.bus)) + "/" +
        escapeMarkup(String(own.right_bus)) + '</span><span class="master-value">' + dbText(levelOf(own)) + " dB</span>" +
        '<div class="fader-well"><span class="fader-slot" aria-hidden="true"><span class="fader-fill"></span></span>' +
        presentation.fader.scale() + '<input class="level-range" type="range" min="0" max="100" step="any" data-master="' +
        name + '" value="' + presentation.fader.position(levelOf(own)) + '" aria-label="' + name + ' monitor master"' +
        ((view.can_manage === true || m === member) && !duck ? "" : " disabled") + "></div></article>";
    }).join("");
    window.VeltraStableControls.html($("masterFaders"), cards, JSON.stringify([member, song, blocked]));
    presentation.fader.paintAll(Array.from($("masterFaders").querySelectorAll("input[data-master]"),
      (input) => [input, levelOf(mixOf(view, input.getAttribute("data-master")))]));
    for (const id of ["saveA", "saveB", "loadA", "loadB", "basicLoad", "loadActive", "drumsDown", "drumsUp"]) {
      $(id).disabled = duck || busy;
    }
    $("loadActive").disabled = $("loadActive").disabled || !slots.A;
    $("loadA").disabled = $("loadA").disabled || !slots.A;
    $("loadB").disabled = $("loadB").disabled || !slots.B;
    $("basicLoad").disabled = $("basicLoad").disabled || !slots.A;
    if (state.switchingMember || state.switchingUser) {
      setControls(grid, false);
      for (const id of ["masterButton", "quickProfiles", "mixExtras", "masterFaders", "loadActive", "basicLoad"]) setControls($(id), false);
    }
    $("listenButton").disabled = busy;
  }
  // After the rest of the page: the basic or mix view, and the controls that stay off without a
  // mixer or for FX strips that cannot be operated now.
  function lockSurface(view) {
    const basic = document.body.classList.contains("basic-mode");
    $("basicView").classList.toggle("hidden", !basic);
    $("mixView").classList.toggle("hidden", basic);
    if (!simulated(view)) {
      const offline = ".level-range, .pan-range, .step-button, .mute-button, [data-master], #saveA, #saveB, #loadA, #loadB, " +
        "#loadActive, #basicLoad, #undoButton, #compareButton, #drumsDown, #drumsUp, #listenButton, #masterButton, " +
        "#personalMasterRange, #personalMasterUp, #personalMasterDown";
      for (const control of $("app").querySelectorAll(offline)) control.disabled = true;
    }
    const editable = presentation.fxEditable(view);
    for (const control of $("channelGrid").querySelectorAll(".channel-card[data-fx] [data-control]")) {
      if (!editable || control.closest('[data-unavailable="true"]')) control.disabled = true;
    }
  }

  // ---- pairing, log-out and onboarding -------------------------------------------------
  function storeSession(answer) {
    if (!answer || typeof answer.token !== "string" || typeof answer.role !== "string") {
      throw new Error("Koppelen gaf geen geldig antwoord");
    }
    if (!writeStorage(TOKEN_KEY, answer.token) || !writeStorage(ROLE_KEY, answer.role)) {
      throw new Error("Lokale opslag van de koppeling mislukt");
    }
    state.token = answer.token;
    state.role = answer.role;
  }
  function roleOf(boot) {
    return boot && typeof boot.device_role === "string" && boot.device_role !== "" ? boot.device_role : null;
  }
  function pairError(text) {
    $("pairError").textContent = text;
  }
  async function adopt() {
    try {
      await invoke("onboarding_suite", { action: "adopt", body: {} });
    } catch (error) {
      pairError(errorText(error));
    }
  }

  function logout() {
    call(modules.startup, "reset");
    state.session += 1;
    state.readEpoch += 1;
    state.switchingMember = false;
    state.switchingUser = false;
    state.userChoice = null;
    state.member = null;
    state.data = null;
    state.masterOpen = false;
    state.settingsOpen = false;
    state.dragging = false;
    document.body.style.overflow = "";
    edits.clear();
    removeStorage(TOKEN_KEY);
    removeStorage(ROLE_KEY);
    state.token = null;
    state.role = null;
    $("startupScreen").classList.add("hidden");
    $("pairScreen").classList.remove("hidden");
    $("app").classList.add("hidden");
    connectionStatus();
  }

  async function acceptEnrolledUser() {
    if (state.token || state.initializing || activity.sleeping || enrolling) return;
    enrolling = true;
    try {
      let role = roleOf(await api("bootstrap"));
      if (!role) {
        await adopt();
        role = roleOf(await api("bootstrap"));
        if (!role) return;
      }
      state.initializing = true;
      document.body.classList.remove("needs-band-onboarding");
      $("pinInput").value = role;
      storeSession(await api("pair", { pin: role }));
      const box = document.querySelector(".vlt-onboarding");
      if (box) box.remove();
      await call(modules.startup, "begin");
    } catch (error) {
      pairError(errorText(error));
    } finally {
      state.initializing = false;
      enrolling = false;
    }
  }

  function onboardingBox() {
    if (document.querySelector(".vlt-onboarding")) return;
    document.body.classList.add("needs-band-onboarding");
    const box = document.createElement("div");
    box.className = "vlt-onboarding";
    const heading = document.createElement("h2");
    heading.textContent = "Aanmelden bij VELTRA";
    const intro = document.createElement("p");
    intro.textContent = "Kies je naam en vul het bandwachtwoord in. Korvala neemt je naam waar mogelijk automatisch van Tavendro over.";
    const form = document.createElement("form");
    const nameLabel = document.createElement("label");
    nameLabel.textContent = "Je naam";
    const name = document.createElement("select");
    const empty = document.createElement("option");
    empty.value = "";
    empty.textContent = "Kies je naam";
    name.appendChild(empty);
    for (const member of ONBOARDING_MEMBERS) {
      const option = document.createElement("option");
      option.value = member;
      option.textContent = member;
      name.appendChild(option);
    }
    nameLabel.appendChild(name);
    const passwordLabel = document.createElement("label");
    passwordLabel.textContent = "Bandwachtwoord";
    const password = document.createElement("input");
    password.type = "password";
    password.required = true;
    password.placeholder = "Bandwachtwoord";
    password.setAttribute("aria-label", "Bandwachtwoord");
    password.autocomplete = "current-password";
    passwordLabel.appendChild(password);
    const submit = document.createElement("button");
    submit.type = "submit";
    submit.className = "primary";
    submit.textContent = "AANMELDEN";
    form.append(nameLabel, passwordLabel, submit);
    const status = document.createElement("p");
    status.setAttribute("role", "status");
    box.append(heading, intro, form, status);
    $("pairForm").after(box);

    form.addEventListener("submit", async function (event) {
      event.preventDefault();
      if (!name.value) {
        status.textContent = "Kies je naam.";
        return;
      }
      submit.disabled = true;
      status.textContent = "Bandtoegang controleren…";
      try {
        await invoke("onboarding_suite", { action: "login", body: { member: name.value, password: password.value } });
        password.value = "";
        await acceptEnrolledUser();
        if (state.token) box.remove();
      } catch (error) {
        password.value = "";
        status.textContent = errorText(error);
      } finally {
        submit.disabled = false;
      }
    });
  }

  // ---- settings panel ------------------------------------------------------------------
  function setSettings(open) {
    state.settingsOpen = open;
    if (state.data) render();
    else dialogs();
    (open ? $("closeSettings") : $("settingsButton")).focus();
  }
  $("settingsButton").addEventListener("click", () => setSettings(!state.settingsOpen));
  $("closeSettings").addEventListener("click", () => setSettings(false));
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && state.settingsOpen) setSettings(false);
  });
  $("settingsPanel").addEventListener("keydown", function (event) {
    if (event.key !== "Tab") return;
    // Content of a closed details card can keep its boxes (Chromium) but takes no focus.
    const reachable = (el) => {
      for (let box = el.parentElement && el.parentElement.closest("details"); box;
        box = box.parentElement && box.parentElement.closest("details")) {
        const summary = el.closest("summary");
        if (!box.open && !(summary && summary.parentElement === box)) return false;
      }
      return true;
    };
    const items = Array.from(this.querySelectorAll("button, input, select, textarea, summary"))
      .filter((el) => !el.disabled && el.getClientRects().length > 0 && reachable(el));
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });
  $("modalBackdrop").addEventListener("click", function () {
    const wasMaster = state.masterOpen;
    state.settingsOpen = false;
    state.masterOpen = false;
    if (state.data) render();
    else dialogs();
    (wasMaster ? $("masterButton") : $("settingsButton")).focus();
  });

  $("startRuvodezoru").addEventListener("click", () =>
    act("ruvodezoru/automatic", {}, "Verbinding met Tavendro ingeschakeld."));
  $("stopRuvodezoru").addEventListener("click", () =>
    act("ruvodezoru/stop", {}, "Verbinding met Tavendro gepauzeerd."));

  $("pairForm").addEventListener("submit", function (event) {
    event.preventDefault();
    acceptEnrolledUser();
  });

  window.addEventListener("veltra-idle", function () {
    state.session += 1;
    state.dragging = false;
    edits.clear();
    connectionStatus();
  });
  window.addEventListener("veltra-wake", () => { refresh(); });
  window.addEventListener("korvala-ruvo-sent", function (event) {
    if (event.detail) notice(String(event.detail), false);
  });

  // ---- modules, in their fixed order ---------------------------------------------------
  const modules = {};
  modules.bank = window.VeltraMixerPresentation.bank($("channelGrid"), $("bankPrev"), $("bankNext"), $("bankLabel"), {
    onChange() { if (state.data) render(); },
    onNotice: notice,
  });
  activity.start((path) => invoke("app_api", { path }));
  modules.network = window.initKorvalaNetwork({ api, read, isBusy: () => state.busy || state.pending > 0 });
  if (window.VeltraRuvoCore && shell && shell.core && typeof shell.core.Channel === "function") {
    modules.ruvo = window.initRuvo({
      read,
      adapter: {
        tools: window.VeltraRuvoMix.tools({ api, read }),
        token: () => state.token,
        identity: () => (state.data && state.token ? JSON.stringify([state.data.device_owner, state.role]) : null),
        allowed: () => !!state.token && !!state.data && !state.initializing,
      },
    });
  }
  if (typeof window.initRuvoAdminLog === "function") {
    modules.ruvoLog = window.initRuvoAdminLog({ api, read, container: $("settingsPanel") });
  }
  modules.recorder = window.initKorvalaRecorder({
    api,
    read,
    available: () => !!state.data && !!state.token && !state.starting && !state.switchingUser && !activity.sleeping,
    connection: $("connectionPill"),
    settings: $("settingsPanel"),
    notice,
    configure: true,
    canControl: () => !!state.data && state.data.beheer_device === true,
  });
  modules.startup = window.initKorvalaStartup({
    api,
    read,
    onBegin() {
      state.starting = true;
      state.readEpoch += 1;
    },
    async onRefresh() {
      state.data = await api("state", undefined, stateQuery());
      render();
    },
    async onReady(options) {
      state.starting = false;
      $("pairScreen").classList.add("hidden");
      $("app").classList.remove("hidden");
      render();
      if (!(options && options.offline)) await call(modules.network, "start");
    },
  });
  modules.songs = window.initKorvalaSongNavigation({
    available: () => !!state.data && !!state.token && !state.initializing && !state.starting && !state.busy &&
      !state.switchingUser && !state.switchingMember && state.pending === 0 && state.debounce.size === 0 &&
      !state.dragging && !state.settingsOpen,
    identity: () => JSON.stringify([state.session, state.token, state.role, state.data && state.data.device_owner]),
    token: () => state.token,
    notice,
    refresh,
  });
  $("settingsPanel").appendChild($("adminConnection"));
  if (typeof window.initSoundcheck === "function") {
    modules.soundcheck = window.initSoundcheck({ api, read, settings: $("settingsPanel"), refresh, notice });
  }
  modules.scenes = window.initSceneBackups({ api, read, container: $("settingsPanel"), refresh });
  // Back from a temporary view to the device owner's own mix: only the view changes.
  async function returnToOwnView() {
    const owner = state.data && typeof state.data.device_owner === "string" ? state.data.device_owner : "";
    if (!owner || owner === state.role || state.pending > 0 || state.debounce.size > 0 || state.dragging ||
        state.switchingMember || state.switchingUser) return;
    state.session += 1;
    state.readEpoch += 1;
    state.switchingUser = true;
    const session = state.session;
    render();
    try {
      const answer = await api("user/switch", { role: owner });
      if (session !== state.session) return;
      edits.clear();
      if (!answer || typeof answer.token !== "string" || typeof answer.role !== "string" || !answer.state ||
          typeof answer.state !== "object") throw new Error("Ongeldig antwoord bij het wisselen van mix");
      state.token = answer.token;
      state.role = answer.role;
      state.userChoice = answer.role;
      state.member = null;
      state.dragging = false;
      state.data = answer.state;
      writeStorage(TOKEN_KEY, answer.token);
      writeStorage(ROLE_KEY, answer.role);
      call(modules.iem, "reset");
      const fixed = typeof answer.state.device_owner === "string" && answer.state.device_owner !== ""
        ? answer.state.device_owner : "nog niet gekozen";
      notice("Mixweergave: " + (answer.role === "admin" ? "Beheer" : answer.role) + ". Vaste gebruiker blijft " + fixed + ".", false);
    } finally {
      if (session === state.session) {
        state.switchingUser = false;
        render();
      }
    }
  }
  modules.iem = window.initIemListening({
    read,
    settings: $("settingsPanel"),
    surface: $("app"),
    onReturnView: returnToOwnView,
    refresh: refreshAfterAction,
    online: () => !activity.sleeping,
    isBusy: () => state.pending > 0 || state.debounce.size > 0 || state.dragging || state.switchingUser || state.switchingMember,
    closeSettings() {
      state.settingsOpen = false;
      render();
    },
    api: listenApi,
  });
  // The start-mix card belongs inside the guided soundcheck panel; without that panel the page
  // creates the card itself.
  if (!modules.soundcheck && typeof window.initStartmix === "function") {
    modules.startmix = window.initStartmix({ api, read, settings: $("settingsPanel"), refresh: refreshAfterAction, notice });
  }
  window.VeltraMixerTheme.init($("settingsPanel"));

  const quick = $("quickProfiles");
  quick.insertBefore($("loadB"), $("activeProfileLabel"));
  quick.insertBefore($("loadA"), $("loadB"));
  setControls($("app"), false);
  const pairButton = $("pairForm").querySelector("button[type=submit]");
  pairButton.disabled = true;

  document.addEventListener("DOMContentLoaded", function () {
    if (typeof window.initKorvalaIdentity === "function") {
      modules.identity = window.initKorvalaIdentity({
        container: $("settingsPanel"),
        invoke: (command, args) => invoke(command, args),
        onComplete: () => window.location.reload(),
      });
    }
  });
  document.addEventListener("DOMContentLoaded", function () {
    if (typeof window.initWebBridge === "function") {
      modules.bridge = window.initWebBridge({ api, container: $("settingsPanel"), service: "mix", read });
    }
    call(window.VeltraMixerSettings, "init", $("settingsPanel"));
  });

  import("./member-profile-ui.js").then(function (profile) {
    if (!profile || typeof profile.initNativeMixMemberProfile !== "function") return;
    personal = profile.initNativeMixMemberProfile({
      api,
      read,
      onChange() { if (state.data && !state.dragging) render(); },
    });
    if (typeof profile.mountProfileStatus === "function") profile.mountProfileStatus($("settingsPanel"), personal);
    Promise.resolve(call(personal, "ready")).catch(function () { /* ignored */ });
    setInterval(function () {
      if (state.data && !state.switchingUser) Promise.resolve(call(personal, "observe")).catch(function () { /* ignored */ });
    }, POLL_MS);
  }, function () { /* the page runs without the shared profile slots */ });

  // ---- start-up ------------------------------------------------------------------------
  async function startUp() {
    try {
      await api("bootstrap");
      await adopt();
      const role = roleOf(await api("bootstrap"));
      if (role) {
        $("pinInput").value = role;
        storeSession(await api("pair", { pin: role }));
        state.initializing = false;
        await refresh();
        await call(modules.startup, "begin");
      } else {
        removeStorage(TOKEN_KEY);
        removeStorage(ROLE_KEY);
        state.token = null;
        state.role = null;
        onboardingBox();
      }
    } catch (error) {
      pairError(errorText(error));
    } finally {
      state.initializing = false;
      pairButton.disabled = false;
    }
  }

  setInterval(function () {
    if (activity.sleeping) return;
    if (state.token) refresh();
    else acceptEnrolledUser();
  }, POLL_MS);

  startUp();
})();
