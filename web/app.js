"use strict";
// The page controller: one page-wide state record, the call discipline of `api` (session,
// token and activity epoch), the state read every 3 s, the notice box, the connection pill and
// banner, the settings panel, pairing at start-up, and the creation of every feature module.
// Each job is a section holding its own state and timers; the end of the script builds the
// sections and the feature modules in their fixed order and wires them together.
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
    unreachable: "OFFLINE · Korvala antwoordt niet. Bediening is uitgeschakeld tot de app weer antwoordt.",
  };
  // A periodic read still unanswered at this many further poll ticks (two whole poll periods)
  // means the app does not answer.
  const STALLED_TICKS = 2;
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
  const presentation = window.VeltraMixerPresentation;
  const dbText = presentation.dbText;
  const escapeMarkup = presentation.escape;
  // The level text of a moving control: its number is patched in place, so a drag changes one
  // text node per input rather than building the read-out anew.
  const showLevel = presentation.fader.showLevel;
  const errorText = window.korvalaErrorText;
  // Tab from the last of a panel's controls goes to its first, Shift+Tab from the first to its last.
  const keepTabInside = window.korvalaKeepTabInside;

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

  // ---- the shell -----------------------------------------------------------------------
  function hasInvoke() {
    return !!(shell && shell.core && typeof shell.core.invoke === "function");
  }
  function invoke(command, args) {
    if (!hasInvoke()) return Promise.reject(new Error(TEXT.noShell));
    return shell.core.invoke(command, args);
  }

  // ---- writes that leave an unchanged element alone --------------------------------------
  // The action queue repaints the pill and the user controls with every fader send, 25 times a
  // second during a drag: writing the same text, flag or value again would still queue mutation
  // records and a style pass for the frame the moving fader needs.
  function setText(element, text) {
    if (!element) return;
    const value = String(text);
    const only = element.firstChild;
    if (only && only === element.lastChild && only.nodeType === 3) {
      if (only.nodeValue !== value) only.nodeValue = value;
    } else if (element.firstChild || value !== "") {
      element.textContent = value;
    }
  }
  function setProperty(element, name, value) {
    if (element && element[name] !== value) element[name] = value;
  }
  // A render runs at every read of the view, nearly always with the texts it shows already: a
  // text is written only where it changed, so a still window is not laid out and painted again.
  function paintText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  const CONTROLS = "button, input, select, textarea";
  function setControls(root, enabled) {
    if (!root) return;
    const list = root.matches && root.matches(CONTROLS) ? [root] : Array.from(root.querySelectorAll(CONTROLS));
    for (const control of list) control.disabled = !enabled;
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

  // ---- the page-wide state record --------------------------------------------------------
  // What the sections share: the pairing and the view, the counters that retire calls and reads
  // made under an older session or view, the action queue's counts, the open panels, the held
  // fader and whether the app answers its reads. What only one section uses lives in it.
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
    unreachable: false,
  };
  // The feature modules, created in their fixed order at the end of the script.
  const modules = {};
  const read = () => state.data;
  const stateQuery = () => (state.member ? "?member=" + encodeURIComponent(state.member) : "");

  // ---- notice box ----------------------------------------------------------------------
  // One timer serves every notice: each notice cancels the timer of the one before.
  function createNotice() {
    let timer = null;
    return function notice(message, error) {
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
      clearTimeout(timer);
      timer = setTimeout(function () {
        if (!box.querySelector("details[open]")) box.classList.add("hidden");
      }, NOTICE_MS);
    };
  }

  // ---- the page-wide call --------------------------------------------------------------
  // `onSessionFailure` logs the page out: the app refused a call whose session and token are
  // still the page's own.
  function createApi({ onSessionFailure }) {
    function memberOf(query) {
      const text = typeof query === "string" ? query.replace(/^\?/, "") : "";
      if (!text) return null;
      return new URLSearchParams(text).get("member");
    }
    function sessionFailure(text) {
      return text.indexOf("Sessie verlopen") >= 0 || text.indexOf("Koppel de app") >= 0;
    }

    return async function api(path, body, query) {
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
        if (state.session === session && state.token === token && sessionFailure(text)) onSessionFailure();
        throw new Error(text);
      }
      if (state.session !== session || state.token !== token || activity.epoch !== epoch || activity.sleeping) {
        throw new Error(TEXT.changed);
      }
      return answer;
    };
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
    } else if (view && !state.unreachable) {
      online = view.connected === true;
      if (online) text = view.emulator === true ? "EMULATOR" : "X32 LIVE";
    }
    pill.classList.toggle("online", online);
    pill.classList.toggle("offline", !online);
    setText(label, text);
    const banner = $("offlineBanner");
    const unreachable = !!view && state.unreachable && !activity.sleeping;
    const show = unreachable || (!!view && view.fixture_controls !== true && view.connected !== true);
    if (show) setText(banner.querySelector("span"), unreachable ? TEXT.unreachable : TEXT.offline);
    banner.classList.toggle("hidden", !show);
  }

  // ---- state reads ---------------------------------------------------------------------
  // The periodic read, the read after an action and the 3 s poll that starts them, with the
  // count of poll ticks that the periodic read under way has stayed unanswered.
  function createReads({ api, notice, render, userControls }) {
    let stalledTicks = 0;

    // A field being typed in keeps its view: text inputs and text areas. A range, a check box or
    // a select keeps the focus after it was used (a fader after a mouse drag), which must not
    // stop the surface from following the app.
    const TEXT_INPUTS = ["text", "search", "email", "url", "tel", "password", "number"];
    function editingField() {
      const focused = document.activeElement;
      if (!focused) return false;
      if (focused.tagName === "TEXTAREA" || focused.isContentEditable) return true;
      return focused.tagName === "INPUT" && TEXT_INPUTS.includes(String(focused.type).toLowerCase());
    }

    // Whether the app answered a read. A failed read (the app gone or refusing) or one left
    // unanswered takes the pill off live, shows the banner and switches the mix controls off
    // until a read succeeds; the page's own call texts (sleep, a lapsed or changed session) say
    // nothing about the app.
    function appAnswered(answered, error) {
      if (!answered) {
        const text = errorText(error);
        if (text === TEXT.paused || text === TEXT.lapsed || text === TEXT.changed) return;
      }
      const was = state.unreachable;
      state.unreachable = !answered;
      if (was === state.unreachable || !state.data) return;
      connectionStatus();
      if (state.unreachable) lockSurface(state.data);
    }
    // Called by the poll: a periodic read that is still out after STALLED_TICKS ticks.
    function watchRead() {
      stalledTicks = state.refreshing ? stalledTicks + 1 : 0;
      if (stalledTicks >= STALLED_TICKS && !state.unreachable) appAnswered(false, "");
    }

    async function refresh() {
      if (state.initializing || !state.token || state.starting || state.pending > 0 || state.debounce.size > 0 ||
          state.refreshing || state.switchingMember || state.switchingUser) return;
      state.refreshing = true;
      stalledTicks = 0;
      const session = state.session;
      const readEpoch = state.readEpoch;
      try {
        const answer = await api("state", undefined, stateQuery());
        if (session !== state.session || readEpoch !== state.readEpoch || state.pending > 0 || state.switchingMember) return;
        const recovered = state.unreachable;
        state.unreachable = false;
        if (!state.dragging && (recovered || !editingField())) {
          state.data = answer;
          render();
        } else if (state.data && answer && typeof answer === "object") {
          for (const key of ["connected", "emulator", "live_error", "soundcheck", "beheer_device", "bridge_role"]) {
            state.data[key] = answer[key];
          }
          connectionStatus();
          userControls();
          call(modules.soundcheck, "render");
        }
      } catch (error) {
        if (session === state.session && !state.switchingUser) {
          appAnswered(false, error);
          notice(errorText(error), true);
        }
      } finally {
        state.refreshing = false;
        stalledTicks = 0;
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
        state.unreachable = false;
        state.data = answer;
        render();
      } catch (error) {
        if (session === state.session) {
          appAnswered(false, error);
          notice(errorText(error), true);
        }
      }
    }

    // The poll reads the view while the page is paired and, while it is not, has `unpaired`
    // try to pair it.
    function poll(unpaired) {
      setInterval(function () {
        if (activity.sleeping) return;
        watchRead();
        if (state.token) refresh();
        else unpaired();
      }, POLL_MS);
    }

    return { refresh, refreshAfterAction, poll };
  }

  // ---- the shared member profile -------------------------------------------------------
  // The member-profile controller once its module has loaded (none before or without it), and
  // the 3 s timer that has it observe the view.
  function createMemberProfile({ api }) {
    let personal = null;

    // The A/B mixes of the current song from the shared member profile, when it is the device
    // owner's own confirmed profile and the view shows the owner's own mix; else none.
    function slots(view) {
      if (!personal || !view || view.member !== view.device_owner) return null;
      const current = call(personal, "current");
      if (!current || typeof current !== "object" || current.revision === null || current.revision === undefined) return null;
      if (current.member !== undefined && current.member !== view.device_owner) return null;
      const found = call(personal, "profilesFor", view.song);
      return found && typeof found === "object" ? found : {};
    }
    async function shareSaved(body, answer) {
      const view = state.data;
      if (!personal || typeof personal.saveSlot !== "function" || !view || body.member !== view.device_owner) return;
      const saved = await api("state", {}, "?member=" + encodeURIComponent(body.member));
      const savedSlots = saved && saved.profile_slots;
      if (!saved || saved.song !== (answer && answer.song) || saved.member !== body.member || !savedSlots ||
          !savedSlots[body.slot]) return;
      await personal.saveSlot(saved.song, body.slot, savedSlots[body.slot]);
    }

    function load({ onChange }) {
      import("./member-profile-ui.js").then(function (ui) {
        if (!ui || typeof ui.initNativeMixMemberProfile !== "function") return;
        personal = ui.initNativeMixMemberProfile({ api, read, onChange });
        if (typeof ui.mountProfileStatus === "function") ui.mountProfileStatus($("settingsPanel"), personal);
        Promise.resolve(call(personal, "ready")).catch(function () { /* ignored */ });
        setInterval(function () {
          if (state.data && !state.switchingUser) Promise.resolve(call(personal, "observe")).catch(function () { /* ignored */ });
        }, POLL_MS);
      }, function () { /* the page runs without the shared profile slots */ });
    }

    return { slots, shareSaved, load };
  }

  // ---- action queue and edit pacing ---------------------------------------------------
  // Every write of the mix surface is one action in this queue, so the app sees the user's
  // changes one at a time and in order; continuous controls go through the edit pacer, which
  // sends a moving control at most once per 40 ms. The view is read again once the queue and
  // the pacer are empty and no fader is held.
  function createActions({ api, notice, profile, reads, userControls }) {
    let queue = Promise.resolve();
    // An edit was scheduled while a fader was held; the pointer's release reads the view.
    let heldEdits = false;

    const edits = new window.VeltraParameterEdits({
      pending: state.debounce,
      send(command, ticket) {
        act(command.path, command.body, null, ticket);
      },
    });

    function act(path, body, msg, parameter) {
      if (state.switchingUser) return Promise.resolve();
      if (!parameter) edits.flush();
      let sent = body;
      if (path === "profile/save" || path === "profile/load") {
        sent = Object.assign({}, body, { song: state.data ? state.data.song : null });
        const slots = path === "profile/load" ? profile.slots(state.data) : null;
        if (slots && slots[body.slot] && typeof slots[body.slot] === "object") sent.snapshot = slots[body.slot];
      }
      const session = state.session;
      state.readEpoch += 1;
      state.pending += 1;
      $("memberSelect").disabled = true;
      userControls();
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
          if (path === "profile/save") await profile.shareSaved(sent, answer);
          if (msg) notice(typeof msg === "function" ? msg(answer) : msg, false);
        } catch (error) {
          if (session === state.session) notice(errorText(error), true);
        } finally {
          state.pending -= 1;
          state.busy = state.pending > 0;
          userControls();
        }
        if (state.pending === 0 && state.debounce.size === 0 && !state.dragging) await reads.refreshAfterAction();
      });
      queue = job.catch(function () { /* each action reports its own failure */ });
      return job;
    }

    // A read under way was asked before this edit: its answer must not paint the old value over
    // the edit while it waits in the pacer.
    function scheduleEdit(key, path, body) {
      if (state.dragging) heldEdits = true;
      state.readEpoch += 1;
      edits.schedule(key, { path, body });
    }
    // A pointer released anywhere ends a drag: the unsent edits go at once, and when the drag's
    // edits have all been answered already, the view is read now.
    function releasePointer() {
      const wasHeld = state.dragging && heldEdits;
      state.dragging = false;
      heldEdits = false;
      edits.flush();
      if (wasHeld && state.pending === 0 && state.debounce.size === 0) reads.refreshAfterAction();
    }
    window.addEventListener("pointerup", releasePointer);
    window.addEventListener("pointercancel", releasePointer);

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

    return { act, scheduleEdit, edits, listenApi };
  }

  // ---- mix surface editing ------------------------------------------------------------
  // The strips' faders, pans and buttons, the master cards, the personal master and the
  // profile and tool buttons, all written through the action queue.
  function installMixEditing({ api, actions, notice, needAdmin, render }) {
    const { act, scheduleEdit } = actions;
    const clampLevel = (db) => Math.min(10, Math.max(-90, db));
    const viewMember = () => (state.data && typeof state.data.member === "string" ? state.data.member : "");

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
          send.level_db = presentation.sendStep(send.level_db, delta);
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
      if (!needAdmin()) return;
      const on = !(state.data && state.data.duck_active === true);
      const question = on
        ? "Vergrendel eerst alle vijf apps en zet daarna de andere kanalen tijdelijk zachter?"
        : "Herstel alle vijf mixen en geef daarna de apps weer vrij?";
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
  }

  // ---- painting the mix surface ----------------------------------------------------------
  // Mix controls work with a mixer or in simulation, and only while the app answers.
  const simulated = (view) => !!view && !state.unreachable && (view.connected === true || view.fixture_controls === true);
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
    paintText($("busBadge"), "STEREO BUS " + String(mix.bus) + " / " + String(mix.right_bus));
    for (const [id, slot] of [["loadA", "A"], ["loadB", "B"]]) {
      const button = $(id);
      button.setAttribute("aria-label", "Laad " + slot + "-mix");
      button.setAttribute("aria-pressed", String(active === slot));
      paintText(button, active === slot ? slot + " \u2713" : slot);
      button.classList.toggle("primary", active === slot);
    }
    paintText($("activeProfileLabel"), active
      ? active + (view.profile_dirty === true ? " aangepast" : " actief")
      : (slots.A || slots.B ? "Handmatige mix" : "Bewaar eerst A / B"));
    const masterButton = $("masterButton");
    paintText(masterButton, (view.temporary_view === true ? "Volume " + member : "Mijn volume") + " · " + dbText(levelOf(mix)) + " dB");
    masterButton.disabled = duck || busy || !simulated(view);
    masterButton.setAttribute("aria-expanded", String(state.masterOpen));
    $("personalMasterPanel").classList.toggle("hidden", !state.masterOpen);
    paintText($("personalMasterName"), member + " · stereo " + String(mix.bus) + "/" + String(mix.right_bus));
    presentation.fader.paint($("personalMasterRange"), levelOf(mix));
    showLevel($("personalMasterValue"), levelOf(mix), false);
    for (const id of ["personalMasterRange", "personalMasterUp", "personalMasterDown"]) $(id).disabled = duck;
    paintText($("profileHint"), slots.A
      ? "A/B-profielen beschikbaar voor dit nummer"
      : "Bewaar A of B om dit nummerprofiel vast te leggen");
    $("undoButton").disabled = view.undo_available !== true || busy;
    const lock = view.band_lock && typeof view.band_lock === "object" ? view.band_lock.phase : null;
    paintText($("listenButton"), lock === "preparing" ? "LUISTERSTAND: WACHT OP 5 APPS"
      : lock === "securing" ? "HERSTELKOPIE: WACHT OP 5 APPS"
        : view.duck_pending === true ? "HERSTEL LUISTERSTAND"
          : "GROEPSLUISTERSTAND: " + (duck ? "AAN" : "UIT"));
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
    // Each button is set once to its state: turning it on and off again within one render would
    // restyle and repaint it at every read of a still view.
    const needs = { loadActive: slots.A, loadA: slots.A, loadB: slots.B, basicLoad: slots.A };
    for (const id of ["saveA", "saveB", "loadA", "loadB", "basicLoad", "loadActive", "drumsDown", "drumsUp"]) {
      const off = duck || busy || (id in needs && !needs[id]);
      if ($(id).disabled !== off) $(id).disabled = off;
    }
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

  // ---- settings panel and personal master panel ------------------------------------------
  function paintDialogs() {
    $("adminConnection").classList.toggle("hidden", !state.settingsOpen);
    $("settingsPanel").classList.toggle("hidden", !state.settingsOpen);
    $("modalBackdrop").classList.toggle("hidden", !(state.settingsOpen || state.masterOpen));
    document.body.style.overflow = state.settingsOpen || state.masterOpen ? "hidden" : "";
  }
  function installDialogs({ render }) {
    function setMaster(open) {
      state.masterOpen = open;
      if (state.data) render();
      else paintDialogs();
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
      keepTabInside(event, Array.from(this.querySelectorAll("button, input")).filter((el) => !el.disabled));
    });

    function setSettings(open) {
      state.settingsOpen = open;
      if (state.data) render();
      else paintDialogs();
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
      keepTabInside(event, Array.from(this.querySelectorAll("button, input, select, textarea, summary"))
        .filter((el) => !el.disabled && el.getClientRects().length > 0 && reachable(el)));
    });
    $("modalBackdrop").addEventListener("click", function () {
      const wasMaster = state.masterOpen;
      state.settingsOpen = false;
      state.masterOpen = false;
      if (state.data) render();
      else paintDialogs();
      (wasMaster ? $("masterButton") : $("settingsButton")).focus();
    });
  }

  // ---- users, roles and views ----------------------------------------------------------
  // Whether a rights check runs and its last text, and the member list last put into the
  // member select.
  function createUsers({ api, notice, edits, reads, render }) {
    let checkingRights = false;
    let rightsMessage = "";
    let memberKey = "";
    const userName = (role) => (role === "admin" ? "Beheer" : role);
    const ownerName = (view) =>
      view && typeof view.device_owner === "string" && view.device_owner !== "" ? view.device_owner : "nog niet gekozen";
    const manages = (view) => !!view && (view.beheer_device === true || view.bridge_role === "admin");
    const inRecovery = (view) =>
      !!view && (view.duck_active === true || view.idle_recovery === true || !!(view.iem && view.iem.blocked === true));
    function viewLocked() {
      return state.pending > 0 || state.debounce.size > 0 || state.dragging || state.switchingMember || state.switchingUser;
    }
    function needAdmin() {
      if (state.role === "admin") return true;
      notice("Deze bediening is alleen beschikbaar voor beheer.", true);
      return false;
    }

    // The switch-user select offers the roster of the pair form, then Beheer.
    function prepareSwitchSelect() {
      const entries = Array.from($("pinInput").options).map(function (source) {
        const option = document.createElement("option");
        option.value = source.value;
        option.textContent = source.textContent;
        return option;
      });
      const admin = document.createElement("option");
      admin.value = "admin";
      admin.textContent = "Beheer · alle monitoren";
      $("switchUserSelect").replaceChildren(...entries, admin);
    }

    function userControls() {
      const view = state.data;
      if (!view || typeof view !== "object") return;
      const locked = viewLocked();
      const recovery = inRecovery(view);
      const managing = manages(view);
      const select = $("switchUserSelect");
      const adminChoice = select.querySelector('option[value="admin"]');
      if (adminChoice) {
        setProperty(adminChoice, "hidden", !managing);
        setProperty(adminChoice, "disabled", !managing);
      }
      const access = $("deviceAccessMode");
      setProperty(access, "value", state.role === "admin" ? "admin" : "member");
      setProperty(access.querySelector('option[value="admin"]'), "disabled", !managing);
      setProperty(access, "disabled", locked || recovery || !!(view.soundcheck && view.soundcheck.fence === true));
      setProperty($("refreshDeviceRights"), "disabled", checkingRights || locked);
      setText($("deviceRightsStatus"), rightsMessage || (managing ? "Dit toestel mag Beheer gebruiken."
        : "Dit toestel heeft lidtoegang. Beheerrechten worden gecontroleerd voor jouw toestel-ID."));
      setText($("currentUser"), "Vaste gebruiker: " + ownerName(view) + " · Weergave: " + userName(state.role || ""));
      setProperty(select, "value", state.userChoice || state.role || "");
      setProperty(select, "disabled", locked || recovery);
      setProperty($("switchUserButton"), "disabled", locked || recovery || select.value === "" || select.value === state.role);
      const own = $("ownMixButton");
      setProperty(own, "hidden", view.temporary_view !== true);
      setProperty(own, "disabled", locked || recovery);
      let status;
      if (state.switchingUser) status = "Mixweergave wisselen…";
      else if (recovery) status = "Keer eerst terug naar je eigen mix.";
      else {
        status = (managing ? "Dit toestel heeft Beheerrechten. "
          : "Dit toestel heeft lidtoegang. Er zijn hier geen Beheerrechten opgeslagen. ") +
          "Deze keuze toont en bedient de andere mix. Je hoort je eigen mix tot je IEM-meeluisteren aanzet.";
      }
      setText($("switchUserStatus"), status);
    }

    // Takes over the token, role and view of a switch made here or by the assistant.
    function takeView(answer) {
      edits.clear();
      state.token = answer.token;
      state.role = answer.role;
      state.userChoice = answer.role;
      state.member = null;
      state.dragging = false;
      state.group = "all";
      state.data = answer.state;
      call(modules.iem, "reset");
      writeStorage(TOKEN_KEY, answer.token);
      writeStorage(ROLE_KEY, answer.role);
    }
    const switchAnswer = (answer) => !!answer && typeof answer.token === "string" && typeof answer.role === "string" &&
      !!answer.state && typeof answer.state === "object";

    async function switchView(role) {
      if (viewLocked() || typeof role !== "string" || role === "" || role === state.role) return;
      if (role === "admin" && !manages(state.data)) return;
      state.session += 1;
      state.readEpoch += 1;
      const session = state.session;
      state.switchingUser = true;
      render();
      try {
        const answer = await api("user/switch", { role });
        if (session !== state.session) return;
        if (!switchAnswer(answer)) throw new Error("De mixweergave gaf geen geldig antwoord");
        takeView(answer);
        state.masterOpen = false;
        state.settingsOpen = false;
        document.body.classList.remove("basic-mode");
        notice("Mixweergave: " + userName(answer.role) + ". Vaste gebruiker blijft " + ownerName(answer.state) + ".", false);
      } catch (error) {
        if (session === state.session) notice(errorText(error), true);
      } finally {
        if (session === state.session) {
          state.switchingUser = false;
          render();
          if (!state.settingsOpen) $("settingsButton").focus();
        }
      }
    }

    function memberControl(view) {
      const select = $("memberSelect");
      select.classList.toggle("hidden", view.can_manage !== true);
      if (view.can_manage !== true) return;
      const members = Array.isArray(view.members) ? view.members.filter((name) => typeof name === "string") : [];
      const key = JSON.stringify(members);
      if (key !== memberKey) {
        memberKey = key;
        select.replaceChildren(...members.map(function (name) {
          const option = document.createElement("option");
          option.value = name;
          option.textContent = name;
          return option;
        }));
      }
      const changing = state.pending > 0 || state.debounce.size > 0 || state.switchingMember || state.switchingUser;
      select.value = changing && state.member ? state.member : (typeof view.member === "string" ? view.member : "");
      select.disabled = changing;
    }

    async function changeMember(select) {
      const shown = state.data && typeof state.data.member === "string" ? state.data.member : "";
      if (state.pending > 0 || state.debounce.size > 0 || state.switchingMember) {
        select.value = shown;
        return;
      }
      const previous = state.member;
      const session = state.session;
      state.readEpoch += 1;
      const epoch = state.readEpoch;
      state.member = select.value;
      state.switchingMember = true;
      render();
      const current = () => session === state.session && epoch === state.readEpoch;
      try {
        const answer = await api("state", undefined, stateQuery());
        if (current()) state.data = answer;
      } catch (error) {
        if (current()) {
          state.member = previous;
          notice(errorText(error), true);
        }
      } finally {
        // An action queued meanwhile moves the read epoch on; the change still ends here.
        if (session === state.session) {
          state.switchingMember = false;
          render();
        }
      }
    }

    async function refreshDeviceRights() {
      if (checkingRights) return;
      checkingRights = true;
      rightsMessage = "Toestelrechten online controleren…";
      userControls();
      try {
        const answer = await invoke("onboarding_suite", { action: "refresh-rights", body: {} });
        const checked = !!answer && answer.checked === true;
        const beheer = !!answer && answer.beheer === true;
        if (checked) rightsMessage = beheer ? "Beheer bevestigd voor dit toestel." : "Dit toestel heeft online Gebruiker-toegang.";
        else rightsMessage = "Online controle niet beschikbaar; de opgeslagen rechten blijven gelden.";
        if (checked && !beheer) {
          state.member = null;
          state.userChoice = null;
        }
        if (state.token) await reads.refreshAfterAction();
      } catch (error) {
        rightsMessage = "Online controle niet gelukt. De opgeslagen rechten blijven gelden; probeer later opnieuw.";
      } finally {
        checkingRights = false;
        userControls();
      }
    }

    $("switchUserSelect").addEventListener("change", function () {
      state.userChoice = this.value === "admin" && !manages(state.data) ? null : this.value;
      userControls();
    });
    $("switchUserButton").addEventListener("click", () => switchView($("switchUserSelect").value));
    $("ownMixButton").addEventListener("click", () => switchView(state.data && state.data.device_owner));
    $("deviceAccessMode").addEventListener("change", function () {
      switchView(this.value === "admin" ? "admin" : state.data && state.data.device_owner);
      userControls();
    });
    $("refreshDeviceRights").addEventListener("click", refreshDeviceRights);
    $("memberSelect").addEventListener("change", function () { changeMember(this); });
    window.addEventListener("korvala-ruvo-switch", function (event) {
      const detail = event.detail;
      if (!switchAnswer(detail)) return;
      state.session += 1;
      state.readEpoch += 1;
      takeView(detail);
      render();
    });

    return { needAdmin, prepareSwitchSelect, userControls, memberControl, switchView, refreshDeviceRights };
  }

  // ---- mixer connection panel ----------------------------------------------------------
  // Whether the last render saw the mix live, which the scene tick follows.
  function createConnectionPanel({ act, notice, needAdmin }) {
    const SCENE_FIRST = "Bevestig eerst dat de juiste scène op de X32 geladen is.";
    const addressField = () => $("x32Ip").value.trim();
    let sceneLive = false;

    function texts(view) {
      let label = "Geen mixer verbonden";
      if (view.live_error) {
        label = "Verbinding geblokkeerd. Bediening staat uit.";
      } else if (view.connected === true) {
        const info = view.live_info && typeof view.live_info === "object" ? view.live_info : {};
        if (view.emulator === true) label = "Lokale emulator verbonden";
        else if (typeof info.label === "string" && info.label !== "") label = info.label;
        else if (typeof info.model_name === "string" && info.model_name !== "") label = info.model_name;
        else label = "X32 verbonden";
      }
      $("connectionLabel").textContent = label;
      $("connectionDetails").classList.toggle("hidden", !view.live_error);
      $("connectionError").textContent = view.live_error ? String(view.live_error) : "";
    }

    // One line of the scene details: a bold caption, then the value as text.
    function sceneLine(caption, value) {
      const line = document.createElement("div");
      const bold = document.createElement("strong");
      bold.textContent = caption;
      line.append(bold, " " + value);
      return line;
    }
    function sceneDetails(view) {
      const scene = view.scene && typeof view.scene === "object" ? view.scene : null;
      const box = $("sceneDetails");
      if (!scene) {
        box.replaceChildren();
        return;
      }
      const text = (value) => (value === undefined || value === null ? "" : String(value));
      const buses = Array.isArray(scene.buses) ? scene.buses.filter((bus) => bus && typeof bus === "object") : [];
      const drums = scene.groups && Array.isArray(scene.groups.Drums) ? scene.groups.Drums : [];
      const aux = scene.aux_outputs && typeof scene.aux_outputs === "object" ? scene.aux_outputs : {};
      box.replaceChildren(
        sceneLine("Scène:", text(scene.name) + " · routing " + text(scene.routing_mode)),
        sceneLine("Monitorbussen:", buses.map((bus) =>
          text(bus.member) + " " + text(bus.left) + "/" + text(bus.right) + " (" + text(bus.name) + ")").join(" · ")),
        sceneLine("Drumgroep:", drums.map((channel) => "CH " + text(channel)).join(", ")),
        sceneLine("Aux 5/6:", text(aux["5"]) + " / " + text(aux["6"])));
    }

    function controls(view) {
      const disconnect = $("disconnectButton");
      disconnect.hidden = false;
      $("connectButton").disabled = state.pending > 0;
      disconnect.disabled = state.pending > 0;
      // While the mix is live the app has checked the loaded scene, whichever screen connected,
      // so the tick shows it; when the connection ends the next connect asks for it again.
      const live = view.connected === true;
      if (live !== sceneLive) {
        $("confirmScene").checked = live;
        sceneLive = live;
      }
      sceneDetails(view);
    }

    function recovery(view) {
      const available = view.checked_recovery_available === true;
      $("recoveryPanel").classList.toggle("hidden", !available);
      if (!available) return;
      const imported = !!view.recovery && typeof view.recovery === "object" && view.recovery.imported === true;
      $("checkedRecoveryTitle").textContent = imported
        ? "Luisterstand herstellen na verlies van beheer" : "Luisterstand herstellen bij ontbrekende app";
      $("checkedRecoveryIntro").textContent = imported
        ? "Herstelpunt ontvangen uit een app. Houd het oude beheer en andere mixerbediening gesloten. Korvala controleert alle vijf monitoren voordat herstel begint."
        : "Voor het oorspronkelijke beheerapparaat met een bewaard herstelpunt. Sluit andere mixerbediening tijdens herstel. Afwijkende standen worden niet overschreven.";
      const lock = view.band_lock && typeof view.band_lock === "object" ? view.band_lock : null;
      if (imported && lock && lock.live === true && typeof lock.id === "string" && lock.id !== state.lastImportedRecovery) {
        if (typeof lock.host === "string") $("x32Ip").value = lock.host;
        $("confirmScene").checked = false;
        state.lastImportedRecovery = lock.id;
      }
      const status = $("recoveryStatus");
      status.classList.toggle("error", !!view.live_error);
      if (view.live_error) status.textContent = String(view.live_error);
      else if (state.pending > 0) status.textContent = "Herstel wordt gecontroleerd…";
      else status.textContent = "Herstelpunt bewaard. Bediening blijft vergrendeld totdat het herstel is gecontroleerd.";
      $("recoverButton").disabled = state.pending > 0;
    }

    // A connection and a recovery both need the loaded scene confirmed and the user's yes.
    async function confirmedCall(path, question, done) {
      if (!$("confirmScene").checked) {
        notice(SCENE_FIRST, true);
        return;
      }
      const ok = await window.korvalaAsk(question);
      if (!ok) return;
      const host = addressField();
      act(path, { host, confirm: true }, done);
    }
    $("connectButton").addEventListener("click", () => confirmedCall("live/connect",
      "Verbind live met de X32? Korvala controleert model en stereokoppelingen en leest de actuele namen, kleuren en mixstanden uit.",
      "X32 gecontroleerd en live verbonden."));
    $("disconnectButton").addEventListener("click", () =>
      act("live/disconnect", {}, "Mixerverbinding verbroken."));
    $("recoverButton").addEventListener("click", function () {
      if (!needAdmin()) return;
      confirmedCall("live/recover",
        "Herstel de oorspronkelijke vijf monitormixes terwijl een app ontbreekt? Sluit andere mixerbediening. Bij afwijkende standen stopt het herstel en blijft de bediening vergrendeld.",
        "Oorspronkelijke mixes gecontroleerd en hersteld. Offline apps komen vrij zodra ze beheer opnieuw bereiken.");
    });

    return { texts, controls, recovery };
  }

  // ---- song link section ---------------------------------------------------------------
  function createSongLink({ act }) {
    function paint(view) {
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
        if (link.error) paintText(status, String(link.error));
        else if (link.last_song) paintText(status, "Tavendro verbonden · " + String(link.last_song) + ".");
        else paintText(status, "Koppeling staat aan. Open VELTRA Tavendro op dit apparaat.");
      } else {
        paintText(status, link.can_start === false
          ? "De titel komt via de bestaande bandverbinding binnen, of de luisterstand is vergrendeld."
          : "Nummerkoppeling uit.");
      }
    }

    $("startRuvodezoru").addEventListener("click", () =>
      act("ruvodezoru/automatic", {}, "Verbinding met Tavendro ingeschakeld."));
    $("stopRuvodezoru").addEventListener("click", () =>
      act("ruvodezoru/stop", {}, "Verbinding met Tavendro gepauzeerd."));

    return { paint };
  }

  // ---- pairing, log-out and onboarding -------------------------------------------------
  // Whether a pairing of `acceptEnrolledUser` is under way.
  function createPairing({ api, edits, reads, refreshDeviceRights }) {
    let enrolling = false;

    function storeSession(answer) {
      if (!answer || typeof answer.token !== "string" || typeof answer.role !== "string") {
        throw new Error("Koppelen gaf geen geldig antwoord");
      }
      if (!writeStorage(TOKEN_KEY, answer.token) || !writeStorage(ROLE_KEY, answer.role)) {
        throw new Error("Lokale opslag van de koppeling mislukt");
      }
      state.token = answer.token;
      state.role = answer.role;
      pairError("");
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
        // A refusal that arrives once another path has paired belongs to no pair screen any more.
        if (!state.token) pairError(errorText(error));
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
      state.unreachable = false;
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
        refreshDeviceRights();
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

    // From page load to the first render. The pair button stays off until the attempt ends.
    async function startUp() {
      const pairButton = $("pairForm").querySelector("button[type=submit]");
      pairButton.disabled = true;
      try {
        await api("bootstrap");
        await adopt();
        const role = roleOf(await api("bootstrap"));
        if (role) {
          $("pinInput").value = role;
          storeSession(await api("pair", { pin: role }));
          state.initializing = false;
          await reads.refresh();
          refreshDeviceRights();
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

    $("pairForm").addEventListener("submit", function (event) {
      event.preventDefault();
      acceptEnrolledUser();
    });

    return { logout, acceptEnrolledUser, startUp };
  }

  // ---- render --------------------------------------------------------------------------
  // The one place where the view reaches the page, in a fixed order of steps.
  function createPainting({ notice, profile, users, connection, songLink }) {
    // These panels switch their own controls on and off; the bank's page buttons follow its
    // scroll position, set by the bank after every render.
    const SELF_MANAGED = ["sceneBackups", "nativeWebBridge", "customTheme", "ruvoAdminLog", "identityPanel"];
    const BANK_BUTTONS = ["bankPrev", "bankNext"];
    function enableSurface() {
      const app = $("app");
      for (const control of app.querySelectorAll(CONTROLS)) {
        if (SELF_MANAGED.some((id) => { const panel = $(id); return panel && panel.contains(control); })) continue;
        if (BANK_BUTTONS.includes(control.id)) continue;
        control.disabled = false;
      }
    }

    function render() {
      const view = state.data;
      if (!view || typeof view !== "object") return;
      const shared = profile.slots(view);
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
      users.userControls();
      call(modules.songs, "update");
      call(modules.recorder, "update", JSON.stringify([state.session, state.role, view.song]));
      songLink.paint(view);
      const song = typeof view.song === "string" && view.song !== "" ? view.song : "—";
      paintText($("songTitle"), song);
      paintText($("basicSong"), song);
      call(window.VeltraMixerPresentation, "song", view);
      call(window.VeltraMixerPresentation, "member", $("memberTitle"), view);
      connectionStatus();
      connection.texts(view);
      users.memberControl(view);
      $("listenButton").classList.toggle("hidden", !(view.can_manage === true && view.global_listen_available === true));
      const warning = $("storageWarning");
      const warningText = typeof view.storage_warning === "string" ? view.storage_warning : "";
      paintText(warning, warningText);
      warning.classList.toggle("hidden", warningText === "");
      paintText($("statusText"), view.connected === true
        ? "Actuele X32-standen worden uitgelezen"
        : "Geen waarden naar X32 gestuurd");
      paintDialogs();
      renderMix(view);
      connection.controls(view);
      call(modules.network, "render");
      const peer = view.peer;
      const peerError = peer && peer.available !== false && peer.error && peer.retrying !== true ? String(peer.error) : undefined;
      if (peerError !== undefined && peerError !== state.lastPeerError) notice(peerError, true);
      state.lastPeerError = peerError;
      lockSurface(view);
      connection.recovery(view);
      if (state.switchingUser) setControls($("app"), false);
      call(modules.iem, "update");
      call(modules.soundcheck, "render");
      call(modules.startmix, "render");
    }

    return { render };
  }

  // ---- page events ---------------------------------------------------------------------
  function installPageEvents({ notice, edits, reads }) {
    window.addEventListener("veltra-idle", function () {
      state.session += 1;
      state.dragging = false;
      edits.clear();
      connectionStatus();
    });
    window.addEventListener("veltra-wake", () => { reads.refresh(); });
    window.addEventListener("korvala-ruvo-sent", function (event) {
      if (event.detail) notice(String(event.detail), false);
    });
  }

  // ---- modules, in their fixed order ---------------------------------------------------
  function startModules({ api, notice, reads, actions, users, render }) {
    const { refresh, refreshAfterAction } = reads;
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
    modules.iem = window.initIemListening({
      read,
      settings: $("settingsPanel"),
      surface: $("app"),
      onReturnView() { return users.switchView(state.data && state.data.device_owner); },
      refresh: refreshAfterAction,
      online: () => !activity.sleeping,
      isBusy: () => state.pending > 0 || state.debounce.size > 0 || state.dragging || state.switchingUser || state.switchingMember,
      closeSettings() {
        state.settingsOpen = false;
        render();
      },
      api: actions.listenApi,
    });
    // The start-mix card belongs inside the guided soundcheck panel; without that panel the page
    // creates the card itself.
    if (!modules.soundcheck && typeof window.initStartmix === "function") {
      modules.startmix = window.initStartmix({ api, read, settings: $("settingsPanel"), refresh: refreshAfterAction, notice });
    }
    window.VeltraMixerTheme.init($("settingsPanel"));
  }

  // The cards created once the document is loaded: identity, web bridge, then the settings
  // layout that files every card existing by then into its group.
  function startLoadedModules({ api }) {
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
  }

  // ---- building the page ---------------------------------------------------------------
  // The callbacks handed from here to a section made before the section they call run only on
  // a page event or after an answer of the app: by then the whole script has run.
  const notice = createNotice();
  const api = createApi({ onSessionFailure: () => pairing.logout() });
  const profile = createMemberProfile({ api });
  const reads = createReads({ api, notice, render: () => painting.render(), userControls: () => users.userControls() });
  const actions = createActions({ api, notice, profile, reads, userControls: () => users.userControls() });
  const users = createUsers({ api, notice, edits: actions.edits, reads, render: () => painting.render() });
  installMixEditing({ api, actions, notice, needAdmin: users.needAdmin, render: () => painting.render() });
  installDialogs({ render: () => painting.render() });
  const connection = createConnectionPanel({ act: actions.act, notice, needAdmin: users.needAdmin });
  const songLink = createSongLink({ act: actions.act });
  const pairing = createPairing({ api, edits: actions.edits, reads, refreshDeviceRights: users.refreshDeviceRights });
  const painting = createPainting({ notice, profile, users, connection, songLink });
  installPageEvents({ notice, edits: actions.edits, reads });

  startModules({ api, notice, reads, actions, users, render: painting.render });
  users.prepareSwitchSelect();
  const quick = $("quickProfiles");
  quick.insertBefore($("loadB"), $("activeProfileLabel"));
  quick.insertBefore($("loadA"), $("loadB"));
  setControls($("app"), false);
  startLoadedModules({ api });
  profile.load({ onChange() { if (state.data && !state.dragging) painting.render(); } });
  reads.poll(pairing.acceptEnrolledUser);
  pairing.startUp();
})();
