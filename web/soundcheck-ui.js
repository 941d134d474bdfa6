"use strict";
// The guided soundcheck: Beheer's settings card (prepare a new basis, start a check or a meter
// test, list, activate, export and import stored bases) and the overlay that every device shows
// while a run is active (phase, step, player, countdown, signal, whose turn it is; for the
// controlling Beheer device also the meters, input settings, followers and the run buttons).
// The soundcheck services decide every step; the panel sends the user's choice, shows the
// answer and polls the status. It also creates the advice and start-mix cards.
(function () {
  if (typeof window.initSoundcheck === "function") return;

  const TITLES = {
    preparing: "VOORBEREIDEN",
    settings: "INSTELLINGEN VERGELIJKEN",
    finalising: "BASIS CONTROLEREN EN OPSLAAN",
    silence: "IEDEREEN STIL",
    announce: "VOLGENDE MEETSTAP",
    reading: "INSTELLINGEN LEZEN",
    get_ready: "MAAK JE KLAAR",
    measuring: "BEGIN NU · SPEEL",
    analysing: "METING CONTROLEREN",
    result: "UITKOMST",
    paused: "GEPAUZEERD",
    summary: "OVERZICHT",
    done: "AFGEROND",
    aborted: "GESTOPT",
    meters: "METERS TESTEN",
  };
  const KINDS = ["continu", "lijn", "slag", "bekken"];
  const START_VERBS = ["basis/start", "check/start", "meter/start"];
  const CARD_VERBS = ["configure", "list", "activate", "export"];
  const IMPORT_BYTES = 2 * 1024 * 1024;
  const NAME_CHARS = 48;
  const POLL_CONTROLLER_MS = 250;
  const POLL_OTHER_MS = 400;
  const COUNTDOWN_MS = 100;
  const METER_AGE_MS = 2000;
  const REVOKE_MS = 1000;
  const BEGIN_NOW = /(^|[^\p{L}\p{N}])begin\s+nu($|[^\p{L}\p{N}])/iu;
  // The mix surface's controls that a fence switches off (the page controller's next render
  // gives them back their normal state).
  const FENCED = ["#channelGrid input", "#channelGrid button", "#masterFaders input", "#masterButton",
    "#personalMasterPanel input", "#personalMasterPanel button", "#quickProfiles button", ".profile-actions button",
    ".tools-row button", "#memberSelect", "#switchUserSelect", "#switchUserButton", "#disconnectButton", "#listenButton"];
  const TEXT = {
    intro: "Vergelijk jullie ingangen met een vaste referentie. Elk mixermodel heeft een eigen basis. Verbinden kiest nooit " +
      "automatisch een andere basis; op een ander model kun je alleen meten en tonen. Alleen Beheer bedient de soundcheck. " +
      "Gekoppelde bandleden zien wie moet spelen.",
    gate: "Soundcheck meet en geeft advies. Gain en in-earvolume veranderen niet automatisch. Zet je in-earontvanger tijdens " +
      "het testen zelf zachter.",
    fohBefore: "Doe deze check vóór de FOH-soundcheck. Headamp-gain verandert ook het signaal voor FOH.",
    headamp: "De headamp voedt ook FOH en de opname. Op de podium-Rack delen kanalen 17–32 de headamp met 1–16. Als je de " +
      "headamp-gain wijzigt, verandert ook de USB-opname en het ruwe signaal naar FOH. Overleg met FOH voordat je gain wijzigt.",
    notPrepared: "Bereid eerst de meetstappen voor.",
    pairBoth: "Zet beide kanalen van het stereopaar aan.",
    tooLarge: "Bestand te groot.",
    noBases: "Nog geen basis opgeslagen.",
    finished: "Soundcheck afgerond.",
  };

  const isObject = (value) => !!value && typeof value === "object" && !Array.isArray(value);
  const text = (value) => (typeof value === "string" ? value : "");
  const errorText = window.korvalaErrorText;
  const finite = (value) => typeof value === "number" && Number.isFinite(value);
  const db = (value) => (finite(value) ? value.toFixed(1) : "—");
  const seconds = (ms) => (finite(ms) ? (ms / 1000).toFixed(1) : "—");
  const count = (value) => (finite(value) ? String(Math.max(0, Math.round(value))) : "—");

  const { element, select, labelled, checkLine } = window.korvalaBuild;

  const advisory = (value) => text(value.mode).startsWith("automatic_");
  const sleeping = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);

  // ---- Beheer's card -----------------------------------------------------------------------
  // FOH and the basis name, preparing a new basis, starting a check or a meter test, the stored
  // bases and their import, and the card's error line.
  function buildCard(settings) {
    const foh = element("input", { type: "checkbox", id: "scFoh" });
    const fohBefore = element("p", { id: "scFohBefore", text: TEXT.fohBefore, hidden: true });
    const nameInput = element("input", { type: "text", id: "scName", maxlength: "65", value: "Basis sE-mics" });
    const setup = element("div", { id: "scSetup", hidden: true });
    const importInput = element("input", { type: "file", id: "scImport", accept: ".json,application/json" });
    const bases = element("div", { id: "scBases" });
    const scError = element("p", { id: "scError", role: "status" });
    const cardButton = (verb, caption) => element("button", { type: "button", "data-sc": verb, text: caption });
    const card = element("details", { id: "soundcheckPanel", className: "settings-card hidden" }, [
      element("summary", { text: "Soundcheck" }),
      element("div", { className: "soundcheck-body" }, [
        element("p", { text: TEXT.intro }),
        element("p", { className: "sc-gate", text: TEXT.gate }),
        checkLine(foh, " FOH aangesloten"),
        fohBefore,
        element("p", { text: TEXT.headamp }),
        labelled("Naam van de microfoonset / basis", nameInput),
        element("div", { className: "settings-actions" }, [cardButton("configure", "BASIS VOORBEREIDEN"),
          cardButton("check/start", "CHECK STARTEN"), cardButton("meter/start", "METERS TESTEN")]),
        setup,
        element("div", { className: "settings-actions" }, [cardButton("list", "BEWAARDE BASES"),
          element("label", { className: "sc-import" }, ["BASIS IMPORTEREN", importInput])]),
        bases,
        scError,
      ]),
    ]);
    if (settings) settings.appendChild(card);
    return { card, foh, fohBefore, nameInput, setup, importInput, bases, scError };
  }

  // ---- the overlay -------------------------------------------------------------------------
  // One element per line of the overlay, by its id in `o`, shown over the page during a run.
  function buildOverlay() {
    const ids = ["scPosition", "scPlayer", "scInstruction", "scSignal", "scTurn", "scNext"];
    const o = {};
    o.scPhase = element("strong", { id: "scPhase" });
    o.scHide = element("button", { type: "button", id: "scHide", text: "VERBERG" });
    for (const id of ids) o[id] = element("p", { id });
    o.scCurrent = element("h2", { id: "scCurrent" });
    o.scCountdown = element("div", { id: "scCountdown", "aria-live": "off" });
    o.scProgress = element("progress", { id: "scProgress", max: "100", value: "0" });
    o.scSignal.setAttribute("role", "status");
    o.scFollowers = element("div", { id: "scFollowers" });
    o.scFohNotice = element("p", { id: "scFohNotice", className: "sc-gate" });
    o.scMixer = element("p", { id: "scMixer" });
    o.scMessage = element("p", { id: "scMessage", role: "status" });
    o.scSnapshot = element("div", { id: "scSnapshot" });
    o.scMeters = element("div", { id: "scMeters", className: "sc-meters" });
    o.scActions = element("div", { id: "scActions", className: "settings-actions" });
    o.scResults = element("div", { id: "scResults" });
    const overlay = element("section", { id: "soundcheckOverlay", className: "sc-overlay hidden", role: "region", "aria-label": "Soundcheck" }, [
      element("header", {}, [o.scPhase, o.scHide]),
      element("div", { className: "sc-overlay-body" }, ["scPosition", "scCurrent", "scPlayer", "scInstruction", "scCountdown",
        "scProgress", "scSignal", "scTurn", "scNext", "scFollowers", "scFohNotice", "scMixer", "scMessage", "scSnapshot",
        "scMeters", "scActions", "scResults"].map((id) => o[id])),
    ]);
    document.body.appendChild(overlay);
    return { overlay, o };
  }

  // ---- the run as this device sees it ------------------------------------------------------
  // `module` is the state the sections share: the last status of the run, whether an action is
  // under way, the countdown's deadline and the last error. A device controls the run when it
  // is Beheer, not following another device, and not watching a run another device leads.
  function createAccess(module, read) {
    const state = () => {
      const value = typeof read === "function" ? read() : null;
      return isObject(value) ? value : null;
    };
    const view = () => (isObject(module.value) ? module.value : { active: false });
    const active = () => view().active === true;
    function controlling() {
      const data = state();
      if (!data || data.role !== "admin" || (isObject(data.peer) && data.peer.mode === "follow")) return false;
      const value = view();
      return !(value.active === true && value.controller === false);
    }
    return { state, view, active, controlling };
  }

  // ---- the fence ---------------------------------------------------------------------------
  function applyFence(value) {
    const fenced = value.fence === true;
    document.body.classList.toggle("soundcheck-fenced", fenced);
    if (!fenced) return;
    for (const node of document.querySelectorAll(FENCED.join(","))) node.disabled = true;
  }

  // ---- the overlay's lines -----------------------------------------------------------------
  function followerLine(follower, value) {
    const seen = isObject(follower.seen) ? follower.seen : {};
    let status = "verbonden · wacht op ontvangst";
    if (follower.local === true) status = "dit toestel";
    else if (follower.online !== true) status = "geen aanwijzingenverbinding";
    else if (follower.protocol !== 1) status = "oude app · aanwijzing hardop geven";
    else if (seen.run === value.run && Number(seen.rev) >= Number(value.rev)) status = "aanwijzing ontvangen";
    return element("div", { text: text(follower.member) + " · " + status });
  }

  const liveMeters = (value, paused) => Array.isArray(value.meters) && !paused &&
    (!finite(value.meter_age_ms) || value.meter_age_ms <= METER_AGE_MS);

  function diagnostic(result, key) {
    const d = result.diagnostics;
    if (!isObject(d)) return null;
    const kind = text(d.kind);
    const slag = kind === "slag";
    let title = "CH " + (typeof d.channel === "number" || typeof d.channel === "string" ? d.channel : key);
    if (kind) title += " · " + kind;
    if (result.state === "insufficient_signal") title += " · Onvoldoende bruikbaar signaal";
    if (result.state === "meter_traffic") title += " · Onvoldoende meterverkeer";
    const lines = [element("strong", { text: title }),
      element("div", { text: "Gem. meterniveau " + db(d.level_db) + " dBFS · piek " + db(d.peak_db) + " dBFS · " +
        (slag ? "basisdrempel " : "drempel ") + db(d.threshold_db) + " dBFS · ruisvloer " + db(d.noise_db) + " dBFS" }),
      element("div", { text: "Ca. actief boven drempel " + seconds(d.active_ms) + " s van " + seconds(d.observed_ms) +
        " s bruikbare data (beoordeling " + seconds(d.window_ms) + " s)." })];
    if (slag) lines.push(element("div", { text: "Actieve frames " + count(d.active_frames) }));
    else if (d.required_frames > 0) lines.push(element("div", { text: "Meetframes " + count(d.active_frames) + " / " + count(d.required_frames) }));
    if (slag) {
      const hit = finite(d.threshold_db) ? d.threshold_db + 8 : NaN;
      lines.push(element("div", { text: "Slagdrempel " + db(hit) + " dBFS (drempel +8 dB) · slagen " + count(d.hits) + " / 8" }));
    } else if (d.required_hits > 0) {
      lines.push(element("div", { text: "Slagen " + count(d.hits) + " / " + count(d.required_hits) }));
    }
    if (result.state === "meter_traffic") {
      lines.push(element("div", { text: "Ontvangen frames " + count(d.frames) + " · gaten tussen frames " + seconds(d.missing_ms) + " s" }));
    }
    return element("div", { className: "sc-diagnostic" }, lines);
  }

  // `run` holds what every line reads of the status: the page's view, the phase, a lost
  // contact, the current step and its player (and whether that is this device's owner), a pause
  // and whether the player is getting ready.
  function drawStepLines(o, overlay, value, run, controller) {
    const { data, phase, stale, current, player, mine, paused, preparing, step } = run;
    o.scPhase.textContent = stale ? "GEEN CONTACT MET BEHEER" : TITLES[phase] || "SOUNDCHECK";
    o.scPosition.textContent = current && step ? "Stap " + step.index + " / " + step.total : "";
    o.scCurrent.textContent = current ? text(current.name) : "Alle kanalen 17–32";
    overlay.classList.toggle("sc-get-ready", phase === "get_ready" && !paused);
    overlay.classList.toggle("sc-measuring", phase === "measuring" && !paused);

    let playerLine = "";
    if (!paused) {
      if (phase === "silence") playerLine = "IEDEREEN STIL";
      else if (current && preparing) playerLine = (mine ? "JIJ MAAKT JE KLAAR · " : "MAAKT ZICH KLAAR · ") + player;
      else if (current && phase === "analysing") playerLine = "METING WORDT GECONTROLEERD · " + player;
      else if (current && phase === "result") playerLine = "METING KLAAR · " + player;
      else if (current && phase === "measuring") playerLine = (mine ? "JIJ BENT AAN DE BEURT · " : "SPEELT NU · ") + player;
      else if (current) playerLine = player;
    }
    o.scPlayer.textContent = playerLine;

    let instruction = "Iedereen stil, tenzij beheer iemand vraagt te spelen.";
    if (stale) instruction = "Geen contact met beheer. Wacht op beheer.";
    else if (paused && !controller) instruction = "Soundcheck gepauzeerd. Wacht op beheer.";
    else if (paused) instruction = "Gepauzeerd. Hervat de soundcheck om opnieuw te meten.";
    else if (preparing && current) instruction = mine || controller ? "Maak je klaar; nog niet spelen." : "Iedereen stil; " + player + " maakt zich klaar.";
    else if (phase === "silence") instruction = "Iedereen stil.";
    else if (phase === "analysing") instruction = "Stop met spelen. Meting wordt gecontroleerd.";
    else if (phase === "result") instruction = "Meting klaar. Wacht op beheer of de volgende stap.";
    else if (phase === "measuring" && current) instruction = mine || controller ? text(current.instruction) : "Iedereen stil. " + player + " speelt het referentiestuk.";
    o.scInstruction.textContent = instruction;

    let signal = "";
    if (stale) signal = "Geen contact met beheer";
    else if (paused && !controller) signal = "Soundcheck gepauzeerd";
    else if (paused) signal = "Gepauzeerd · geen actuele meting";
    else if (value.signal === "hot") signal = "Signaal te sterk";
    else if (value.signal === "ok") signal = "Signaal ontvangen";
    else if (value.signal === "none") signal = "Nog geen signaal";
    // A run without a current step (the meter test) has no signal of its own: the controlling
    // device then reads its live meters, which "no meter data" would contradict.
    else if ((value.signal === null || value.signal === undefined) && !(controller && !current && liveMeters(value, paused))) {
      signal = "Nog geen metergegevens";
    }
    o.scSignal.textContent = signal;

    let turn = "";
    if (phase === "measuring" && !paused) {
      if (mine) {
        turn = "Jij bent nu aan de beurt.";
      } else if (Array.isArray(value.order) && step && data.device_owner) {
        const from = Number(step.index);
        const later = value.order.slice(from).findIndex((entry) => Array.isArray(entry) && entry[2] === data.device_owner);
        if (later >= 0) turn = "Jij bent over " + (later + 1) + " stap" + (later === 0 ? "" : "pen") + " aan de beurt.";
      }
    }
    o.scTurn.textContent = turn;
  }

  // The followers' reception, the next step, the FOH notice and the mixer line.
  function drawRunInfo(o, value, controller) {
    if (controller && Array.isArray(value.followers)) {
      o.scFollowers.replaceChildren(element("strong", { text: "Aanwijzingen op de toestellen" }),
        ...value.followers.filter(isObject).map((follower) => followerLine(follower, value)));
    } else {
      o.scFollowers.replaceChildren();
    }
    const nextStep = isObject(value.next) ? value.next : null;
    o.scNext.textContent = nextStep ? "Hierna: " + text(nextStep.name) + " · " + text(nextStep.player) : "";
    o.scFohNotice.textContent = text(value.foh_notice);
    const firmware = isObject(value.snapshot) ? text(value.snapshot.firmware) : "";
    const reference = text(value.reference_model_name);
    o.scMixer.textContent = [text(value.model_name), firmware ? "firmware " + firmware : "",
      reference && reference !== text(value.model_name) ? "basis van " + reference : ""].filter(Boolean).join(" · ");
  }

  // The message line: an error, a lost contact, or the service's message with a hint for the
  // controlling device.
  function drawMessage(o, module, value, run, controller) {
    const { phase, stale, step } = run;
    let hint = "";
    if (phase === "result" && !stale) {
      if (!controller) hint = "Wacht op het beheertoestel. Daar wordt de uitkomst gecontroleerd en de volgende stap gekozen.";
      else if (advisory(value)) hint = "";
      else if (value.can_next === false) hint = "Meet deze ingang opnieuw of kies bewust OVERSLAAN.";
      else if (step && Number(step.index) >= Number(step.total)) {
        hint = "Kies NAAR OVERZICHT. Daar kun je " + (value.mode === "basis" ? "de basis opslaan." : "de check afronden.");
      } else hint = "Kies VOLGENDE voor de volgende ingang.";
    }
    let message = text(value.message);
    if (phase !== "measuring" && BEGIN_NOW.test(message)) message = "";
    if (module.error) o.scMessage.textContent = module.error;
    else if (stale) o.scMessage.textContent = "Geen contact met beheer. Wacht tot de verbinding is hersteld.";
    else if (!controller && phase === "result") o.scMessage.textContent = hint;
    else o.scMessage.textContent = [message, hint].filter(Boolean).join(" ");
  }

  // The controlling device's meters, input settings and run buttons, and the results. The run
  // buttons are made anew only when they change.
  function createOverlayDetails(module, o) {
    let lastKey = "";

    function meterCells(value, paused, controller) {
      if (!controller) {
        o.scMeters.hidden = true;
        o.scMeters.replaceChildren();
        return;
      }
      o.scMeters.hidden = false;
      const usable = liveMeters(value, paused);
      const first = finite(value.meter_first_channel) ? value.meter_first_channel : 17;
      const cells = usable ? value.meters : new Array(advisory(value) ? 24 : 16).fill(null);
      const nodes = cells.map((level, i) => {
        const n = first + i;
        const parts = [element("span", { text: n > 32 ? "Aux " + (n - 32) : "CH " + n })];
        if (finite(level)) {
          parts.push(element("meter", { min: "-90", max: "0", low: "-50", high: "-3", optimum: "-18",
            value: String(Math.min(0, Math.max(-90, level))) }), element("small", { text: level.toFixed(1) + " dBFS" }));
        } else {
          parts.push(element("small", { text: "—" }));
        }
        return element("div", { className: "sc-meter" }, parts);
      });
      if (!usable) nodes.push(element("p", { text: paused ? "Geen actuele meting. Hervat om opnieuw te meten." : "Nog geen metergegevens." }));
      o.scMeters.replaceChildren(...nodes);
    }

    function snapshotLines(value, controller) {
      const channels = controller && isObject(value.snapshot) && isObject(value.snapshot.channels) ? value.snapshot.channels : null;
      if (!channels) {
        o.scSnapshot.replaceChildren();
        return;
      }
      const reference = isObject(value.reference_snapshot) && isObject(value.reference_snapshot.channels)
        ? value.reference_snapshot.channels : {};
      const current = isObject(value.current) && Array.isArray(value.current.channels) ? value.current.channels.map(String) : [];
      const keys = Object.keys(channels).filter((key) => value.phase === "settings" || current.includes(key));
      const lines = [];
      for (const key of keys) {
        const c = isObject(channels[key]) ? channels[key] : {};
        const amp = c.headamp === null || c.headamp === undefined ? "digitale bron" : "headamp " + c.headamp + " · gain " + db(c.gain_db) + " dB";
        lines.push(element("div", { text: "CH " + key + " · bron " + c.source + " · " + amp + " · trim " + db(c.trim_db) + " dB · " +
          (c.phantom === true ? "48V aan" : "48V uit") }));
        const b = reference[key];
        if (isObject(b) && JSON.stringify(b) !== JSON.stringify(c)) {
          lines.push(element("div", { className: "sc-basis-line" }, [element("strong", { text: "Basis:" }), " bron " + b.source +
            " · gain " + (b.gain_db === null || b.gain_db === undefined ? "n.v.t." : b.gain_db) + " dB · trim " + b.trim_db + " dB · " +
            (b.phantom === true ? "48V aan" : "48V uit")]));
        }
      }
      o.scSnapshot.replaceChildren(...lines);
    }

    function actionButtons(value, controller, stale) {
      const list = [];
      if (controller && !stale) {
        const phase = value.phase;
        const v2 = advisory(value);
        const step = isObject(value.step) ? value.step : {};
        const choice = !v2 && (phase === "announce" || phase === "result");
        if (phase === "settings") list.push(["settings-continue", "GEZIEN · GA VERDER METEN"]);
        if (!v2 && phase === "result") {
          list.push(["next", Number(step.index) >= Number(step.total) ? "NAAR OVERZICHT" : "VOLGENDE", value.can_next === false]);
        }
        if (choice) {
          list.push(["measure", phase === "result" ? "OPNIEUW METEN" : "START METEN"]);
          list.push(["measure-offline", "TOCH METEN · INSTRUCTIE HARDOP"]);
        }
        if (phase === "paused") list.push(["resume", "HERVATTEN"]);
        if (choice || (v2 && phase === "paused")) list.push(["skip", "OVERSLAAN"]);
        if (value.active === true && !["paused", "summary", "meters"].includes(phase)) list.push(["pause", "PAUZE"]);
        if (phase === "summary") list.push(value.mode === "basis" ? ["basis/accept", "BASIS OPSLAAN"] : ["finish", "AFRONDEN"]);
        if (value.active === true) list.push(["stop", "STOP SOUNDCHECK"]);
      }
      const key = JSON.stringify([list, module.busy]);
      if (key === lastKey) return;
      lastKey = key;
      o.scActions.replaceChildren(...list.map(([verb, caption, off]) =>
        element("button", { type: "button", "data-sc": verb, text: caption, disabled: module.busy || off === true })));
    }

    function results(value) {
      const all = isObject(value.results) ? value.results : {};
      o.scResults.replaceChildren(...Object.keys(all).map((key) => {
        const result = isObject(all[key]) ? all[key] : {};
        const parts = [element("div", {}, [element("strong", { text: "CH " + key }), " · " + text(result.text)])];
        const block = diagnostic(result, key);
        if (block) parts.push(block);
        return element("section", { className: "sc-result" }, parts);
      }));
    }

    return {
      meterCells, snapshotLines, actionButtons, results,
      forgetActions() { lastKey = ""; },
    };
  }

  // ---- drawing the overlay -----------------------------------------------------------------
  // Shows or hides the overlay for a status (hidden by hand until the next run), draws its lines
  // and the countdown, and tells once when a run is done.
  function createOverlayView(module, parts, overlayParts, access, details, notice) {
    const { card } = parts;
    const { overlay, o } = overlayParts;
    let hidden = false;
    let shownRun;
    let lastFinished = null;

    function countdown() {
      const value = access.view();
      if (module.deadline === null) {
        o.scCountdown.textContent = "";
        return;
      }
      const remaining = Math.max(0, module.deadline - performance.now());
      const whole = Math.ceil(remaining / 1000);
      if (value.phase === "get_ready") o.scCountdown.textContent = whole === 0 ? "Wacht op start…" : String(Math.min(3, Math.max(1, whole)));
      else if (value.phase === "measuring") o.scCountdown.textContent = whole === 0 ? "Meting afronden…" : whole + " s spelen";
      else o.scCountdown.textContent = "";
      if (finite(value.phase_ms) && value.phase_ms > 0) o.scProgress.value = 100 * (1 - remaining / value.phase_ms);
    }

    function show(next) {
      const before = shownRun;
      module.value = isObject(next) ? next : { active: false };
      const value = module.value;
      const controller = access.controlling();
      card.classList.toggle("hidden", !controller);
      const visible = !!value.run && value.active === true && value.phase !== "done" && value.phase !== "aborted";
      if (!visible || value.run !== before) hidden = false;
      shownRun = value.run;
      overlay.classList.toggle("hidden", !visible);
      overlay.classList.toggle("sc-collapsed", visible && hidden);
      o.scHide.textContent = hidden ? "TONEN" : "VERBERG";
      applyFence(value);
      if (!visible) {
        module.deadline = null;
        o.scCountdown.textContent = "";
        o.scActions.replaceChildren();
        details.forgetActions();
        if (value.run && value.phase === "done" && value.run !== lastFinished) {
          lastFinished = value.run;
          notice(text(value.message) || TEXT.finished, false);
        }
        return;
      }
      drawRun(value, controller);
    }

    function drawRun(value, controller) {
      const data = access.state() || {};
      const phase = text(value.phase);
      const stale = value.stale === true;
      const current = isObject(value.current) ? value.current : null;
      const player = current ? text(current.player) : "";
      const mine = !!current && !!data.device_owner && data.device_owner === current.player;
      const paused = phase === "paused" || stale;
      const preparing = ["announce", "reading", "get_ready"].includes(phase);
      const step = isObject(value.step) ? value.step : null;
      const run = { data, phase, stale, current, player, mine, paused, preparing, step };
      drawStepLines(o, overlay, value, run, controller);
      drawRunInfo(o, value, controller);
      drawMessage(o, module, value, run, controller);

      module.deadline = null;
      if (!paused && (phase === "get_ready" || phase === "measuring") && finite(value.remaining_ms)) {
        module.deadline = performance.now() + value.remaining_ms;
      }
      o.scProgress.hidden = module.deadline === null && phase !== "preparing";
      if (phase === "preparing") o.scProgress.value = finite(value.progress) ? value.progress : 0;
      else if (module.deadline === null) o.scProgress.value = 0;
      countdown();

      details.meterCells(value, paused, controller);
      details.snapshotLines(value, controller);
      details.actionButtons(value, controller, stale);
      details.results(value);
    }

    return {
      show, countdown,
      toggleHidden() {
        hidden = !hidden;
        show(module.value);
      },
    };
  }

  // ---- polling -----------------------------------------------------------------------------
  // The status is read every POLL_CONTROLLER_MS on the controlling device and POLL_OTHER_MS on
  // the others, while a run is active or the card is open and the page is shown; the countdown
  // ticks every COUNTDOWN_MS. Holds the panel's timers.
  function createPolling(module, parts, overlayParts, access, overlayView, api) {
    const { o } = overlayParts;
    let timer = null;
    let countdownTimer = null;
    let polling = false;

    function schedule() {
      clearTimeout(timer);
      clearInterval(countdownTimer);
      timer = null;
      countdownTimer = null;
      if (!document.hidden && (access.active() || parts.card.open)) {
        timer = setTimeout(poll, access.controlling() ? POLL_CONTROLLER_MS : POLL_OTHER_MS);
        if (access.active() && module.deadline !== null) {
          countdownTimer = setInterval(overlayView.countdown, COUNTDOWN_MS);
          return;
        }
      }
      o.scCountdown.textContent = "";
    }

    async function poll() {
      timer = null;
      if (polling || document.hidden || !access.state() || sleeping() || !(access.active() || parts.card.open)) {
        if (!polling) schedule();
        return;
      }
      polling = true;
      const wasActive = access.active();
      try {
        if (access.controlling() && wasActive) await api("soundcheck/foreground", { visible: true });
        overlayView.show(await api("soundcheck/status"));
      } catch (error) {
        module.error = errorText(error);
        if (wasActive) {
          const kept = { ...access.view() };
          delete kept.meters;
          delete kept.meter_age_ms;
          delete kept.signal;
          overlayView.show(kept);
          o.scMessage.textContent = module.error;
        }
      } finally {
        polling = false;
        schedule();
      }
    }

    document.addEventListener("visibilitychange", function () {
      const visible = !document.hidden;
      if (access.controlling()) Promise.resolve().then(() => api("soundcheck/foreground", { visible })).catch(() => { /* ignored */ });
      if (!visible) {
        clearTimeout(timer);
        timer = null;
        return;
      }
      module.error = null;
      poll();
    });
    parts.card.addEventListener("toggle", schedule);

    return { schedule };
  }

  // ---- the step form of a new basis --------------------------------------------------------
  // The steps, members and model the app proposes, a player and a fixed piece per input, and
  // the steps as the form holds them when the basis run starts.
  function createSetupForm(setup) {
    let proposed = [];
    let members = [];
    let basisModel = null;
    let modelName = null;
    let configured = false;

    function playerSelect(props, chosen) {
      const names = members.map((name) => [name, name]);
      if (chosen && !members.includes(chosen)) names.push([chosen, chosen]);
      return select(props, [["", "Kies speler"], ...names], chosen || "");
    }

    function buildSetup() {
      const drummer = playerSelect({ id: "scDrummer" }, "");
      const stagebox = element("input", { type: "checkbox", id: "scStagebox" });
      const sets = proposed.map((step, index) => {
        const channel = Array.isArray(step.channels) ? step.channels[0] : undefined;
        const instruction = element("textarea", { "data-field": "instruction", maxlength: "200" });
        instruction.value = text(step.instruction);
        const parts = [
          element("legend", { text: "CH " + channel + " · " + text(step.name) }),
          checkLine(element("input", { type: "checkbox", "data-field": "enabled", checked: true }), " Meenemen"),
          labelled("Speler", playerSelect({ "data-field": "player" }, text(step.player))),
          labelled("Meettype", select({ "data-field": "kind" }, KINDS.map((kind) => [kind, kind]), text(step.kind))),
          labelled("Marge (dB)", element("input", { type: "number", "data-field": "tolerance", min: "0.5", max: "6", step: "0.5",
            value: finite(step.tolerance_db) ? String(step.tolerance_db) : "" })),
          labelled("Vast referentiestuk", instruction),
        ];
        if (Number.isInteger(channel) && channel % 2 === 1) {
          parts.push(checkLine(element("input", { type: "checkbox", "data-field": "pair" }), " Samen met CH " + (channel + 1) + " als stereopaar meten"));
        }
        return element("fieldset", { "data-channel": String(channel), "data-index": String(index) }, parts);
      });
      setup.replaceChildren(
        element("p", { text: "Kies voor elke ingang een speler en een vast stukje muziek. Drums één element tegelijk; bepaal voor zang één vast refrein." }),
        checkLine(stagebox, " AES50-bron is een stagebox waarvan je de preamps kunt bedienen"),
        element("p", { text: "Standaard uit. Alleen aanvinken voor een bedienbare stagebox, nooit voor een andere X32. Een FOH-X32 met AES50-ingangen mag geen soundcheck uitvoeren." }),
        labelled("Speler voor alle drumkanalen", drummer),
        ...sets,
        element("button", { type: "button", "data-sc": "basis/start", text: "NIEUWE BASIS VOOR " + (modelName || "VERBONDEN MIXER") }),
      );
      setup.hidden = false;
      drummer.addEventListener("change", function () {
        for (const set of sets) {
          const kind = text(proposed[Number(set.dataset.index)].kind);
          if (kind === "slag" || kind === "bekken") set.querySelector('[data-field="player"]').value = drummer.value;
        }
      });
    }

    function collectSteps() {
      const sets = Array.from(setup.querySelectorAll("fieldset[data-index]"));
      const steps = [];
      for (let i = 0; i < sets.length; i += 1) {
        const set = sets[i];
        const pick = (name) => set.querySelector('[data-field="' + name + '"]');
        if (!pick("enabled").checked) continue;
        const base = proposed[Number(set.dataset.index)];
        const step = { ...base, channels: (Array.isArray(base.channels) ? base.channels : []).slice(), player: pick("player").value,
          kind: pick("kind").value, instruction: pick("instruction").value, tolerance_db: Number(pick("tolerance").value) };
        const pair = pick("pair");
        if (pair && pair.checked) {
          const next = sets[i + 1];
          if (!next || !next.querySelector('[data-field="enabled"]').checked) throw new Error(TEXT.pairBoth);
          const other = proposed[Number(next.dataset.index)];
          step.channels.push(Number(next.dataset.channel));
          step.name = Array.from(text(base.name) + " / " + text(other.name)).slice(0, NAME_CHARS).join("");
          i += 1;
        }
        steps.push(step);
      }
      return steps;
    }

    return {
      load(answer) {
        const data = isObject(answer) ? answer : {};
        proposed = Array.isArray(data.steps) ? data.steps.filter(isObject) : [];
        members = Array.isArray(data.members) ? data.members.filter((name) => typeof name === "string") : [];
        basisModel = typeof data.model === "string" ? data.model : null;
        modelName = text(data.model_name) || null;
        configured = true;
        buildSetup();
      },
      // The fields of "basis/start" the form adds.
      startBody() {
        if (!configured) throw new Error(TEXT.notPrepared);
        const stagebox = setup.querySelector("#scStagebox");
        return { new_basis_model: basisModel, steps: collectSteps(), stagebox_preamps: !!(stagebox && stagebox.checked) };
      },
    };
  }

  // ---- stored bases ------------------------------------------------------------------------
  function saveJsonFile(name, content) {
    const url = URL.createObjectURL(new Blob([content], { type: "application/json" }));
    const link = element("a", { href: url, download: name, hidden: true });
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), REVOKE_MS);
  }

  // The list of stored bases with their buttons, and the import of a basis file.
  function createBasesList(parts, api, notice) {
    const { bases, importInput } = parts;

    function drawBases(answer) {
      const list = isObject(answer) && Array.isArray(answer.bases) ? answer.bases.filter(isObject) : [];
      if (list.length === 0) {
        bases.replaceChildren(element("p", { text: TEXT.noBases }));
        return;
      }
      bases.replaceChildren(...list.map((basis) => {
        const mark = basis.active === true ? " · gekozen" : basis.active_for_model === true ? " · actief voor dit model" : "";
        const id = text(basis.id);
        return element("div", { className: "sc-basis" }, [
          element("strong", { text: text(basis.name) + " · " + text(basis.model_name) + mark }),
          element("button", { type: "button", "data-sc": "activate", "data-basis": id, text: "GEBRUIKEN" }),
          element("button", { type: "button", "data-sc": "export", "data-basis": id, text: "EXPORTEREN" }),
        ]);
      }));
    }

    importInput.addEventListener("change", async function () {
      const file = importInput.files && importInput.files[0];
      try {
        if (!file) return;
        if (file.size > IMPORT_BYTES) throw new Error(TEXT.tooLarge);
        const basis = JSON.parse(await file.text());
        await api("soundcheck/basis/import", { basis });
        drawBases(await api("soundcheck/basis/list"));
      } catch (error) {
        notice(errorText(error), true);
      } finally {
        importInput.value = "";
      }
    });

    return { draw: drawBases };
  }

  // ---- actions -----------------------------------------------------------------------------
  // One action at a time, from the card or the overlay's buttons: the card's own verbs, or a
  // run command to the soundcheck service (the advice service's for an advice run).
  function createActions(module, parts, access, overlayView, polling, setupForm, basesList, options) {
    const { api, refresh, notice } = options;

    async function cardAction(verb, source) {
      if (verb === "configure") {
        setupForm.load(await api("soundcheck/defaults"));
      } else if (verb === "list") {
        basesList.draw(await api("soundcheck/basis/list"));
      } else if (verb === "activate") {
        await api("soundcheck/basis/activate", { id: source.dataset.basis });
        basesList.draw(await api("soundcheck/basis/list"));
      } else if (verb === "export") {
        const basis = await api("soundcheck/basis/export", { id: source.dataset.basis });
        saveJsonFile("VELTRA-soundcheck-" + source.dataset.basis + ".json", JSON.stringify(basis, null, 2));
      }
    }

    function body(verb) {
      const out = { confirm: true };
      if (verb === "measure-offline") out.allow_offline = true;
      if (START_VERBS.includes(verb)) Object.assign(out, { foh: parts.foh.checked, iem_db: 0, name: parts.nameInput.value });
      if (verb === "basis/start") {
        Object.assign(out, setupForm.startBody());
      }
      return out;
    }

    async function execute(verb, source) {
      if (module.busy) return;
      module.busy = true;
      module.error = null;
      for (const node of parts.card.querySelectorAll("[data-sc]")) node.disabled = true;
      overlayView.show(module.value);
      try {
        if (CARD_VERBS.includes(verb)) {
          await cardAction(verb, source);
        } else {
          const sent = body(verb);
          const name = verb === "measure-offline" ? "measure" : verb;
          const prefix = !START_VERBS.includes(verb) && advisory(access.view()) ? "soundcheck/v2/" : "soundcheck/";
          overlayView.show(await api(prefix + name, sent));
          if (typeof refresh === "function") await refresh();
        }
        parts.scError.textContent = "";
      } catch (error) {
        module.error = errorText(error);
        parts.scError.textContent = module.error;
        notice(module.error, true);
        overlayView.show(module.value);
      } finally {
        module.busy = false;
        for (const node of parts.card.querySelectorAll("[data-sc]")) node.disabled = false;
        overlayView.show(module.value);
        polling.schedule();
      }
    }

    function clicked(event) {
      const source = event.target.closest("[data-sc]");
      if (!source || source.disabled) return;
      execute(source.dataset.sc, source);
    }

    return { clicked };
  }

  window.initSoundcheck = function (options) {
    const { api, read, settings, refresh, notice } = options;
    const module = { value: null, busy: false, deadline: null, error: null };
    const parts = buildCard(settings);
    const overlayParts = buildOverlay();
    const { o } = overlayParts;

    // The advice and start-mix cards live inside this panel.
    const args = { api, read, settings, refresh, notice };
    const advice = typeof window.initSoundcheckV2 === "function" ? window.initSoundcheckV2(args) : null;
    const startmix = typeof window.initStartmix === "function" ? window.initStartmix(args) : null;

    const access = createAccess(module, read);
    const details = createOverlayDetails(module, o);
    const overlayView = createOverlayView(module, parts, overlayParts, access, details, notice);
    const polling = createPolling(module, parts, overlayParts, access, overlayView, api);
    const setupForm = createSetupForm(parts.setup);
    const basesList = createBasesList(parts, api, notice);
    const actions = createActions(module, parts, access, overlayView, polling, setupForm, basesList, options);

    parts.card.addEventListener("click", actions.clicked);
    o.scActions.addEventListener("click", actions.clicked);
    parts.foh.addEventListener("change", () => { parts.fohBefore.hidden = !parts.foh.checked; });
    o.scHide.addEventListener("click", overlayView.toggleHidden);

    function render() {
      const data = access.state();
      if (data && isObject(data.soundcheck)) {
        overlayView.show(data.soundcheck);
        polling.schedule();
      } else {
        parts.card.classList.toggle("hidden", !access.controlling());
      }
      if (advice) advice.render(data ? data.soundcheck : undefined);
      if (startmix) startmix.render();
      applyFence(access.view());
    }

    return { render };
  };
})();
