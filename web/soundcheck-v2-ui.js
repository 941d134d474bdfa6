"use strict";
// The advice round's card: Beheer edits the target profiles and the measuring steps, saves
// them and starts a round (shown and driven in the guided soundcheck's overlay), reads the
// recording computer's approximate input meters and reads, starts and stops the USB reference
// tone. The advice service decides everything; this card only collects, sends and shows.
(function () {
  if (typeof window.initSoundcheckV2 === "function") return;

  const KINDS = [
    ["continu", "Continu (zang / instrument)"],
    ["lijn", "Lijn"],
    ["slag", "Slag"],
    ["bekken", "Bekken"],
  ];
  const CELLS = [["level_db", "Doel dBFS", -60, -6], ["peak_db", "Piekplafond", -60, -3], ["tolerance_db", "Marge dB", 0.5, 6]];
  const LIMITS = [
    ["max_step_db", "Maximaal advies per stap (dB)", 0.5, 12, 0.5],
    ["max_steps", "Maximaal aantal stappen", 1, 3, 1],
    ["iem_attenuation_db", "IEM-demping · nu niet actief (dB)", -30, -10, 0.5],
    ["limiter_threshold_db", "IEM-limiter · nu niet actief (dBFS)", -24, -3, 0.5],
    ["limiter_release_ms", "Limiter-release · nu niet actief (ms)", 50, 1000, 1],
    ["more_me_db", "Meer mij: eigen bronnen extra (dB)", 0, 6, 0.5],
  ];
  const NAME_CHARS = 48;
  const READ_AGAIN_MS = 1000;
  const TEXT = {
    noConfig: "Open eerst de doelen en meetstappen.",
    check: "Controleer ",
    pair: "Kies voor beide stereokanalen dezelfde speler en hetzelfde meettype.",
    playerFor: "Kies een speler en aanwijzing voor ",
    noStep: "Kies minstens één meetstap.",
    noModel: "Verbind eerst de mixer en lees de configuratie opnieuw.",
    saved: "V2-doelen en meetstappen bewaard.",
    noMeters: "Nog geen Reaper-ingangsmeters.",
    playAsk: "Start de USB-referentietoon gedurende 24 seconden? De toon kan in je in-ears hoorbaar zijn via je bestaande " +
      "USB-niveau. Zet je ontvanger zelf zachter. Er worden geen mixerinstellingen veranderd.",
  };

  const isObject = (value) => !!value && typeof value === "object" && !Array.isArray(value);
  const text = (value) => (typeof value === "string" ? value : "");
  const errorText = window.korvalaErrorText;
  const channelName = (n) => (n > 32 ? "Aux " + (n - 32) : "CH " + n);
  const oneDecimal = (value) => (Number.isFinite(value) ? value.toFixed(1) : "—");

  const { element, select, labelled, checkLine } = window.korvalaBuild;
  const button = (verb, caption, extra) => element("button", { type: "button", "data-v2": verb, text: caption, ...(extra || {}) });
  const field = (key, low, high, step, value) => element("input", {
    type: "number", "data-v2-field": key, min: String(low), max: String(high), step: String(step),
    value: Number.isFinite(value) ? String(value) : "",
  });
  const bold = (caption) => element("strong", { text: caption });

  // A number typed into `input`, finite and inside [low, high]; otherwise NaN.
  function numberIn(input, low, high) {
    const raw = String(input.value).trim();
    const value = raw === "" ? NaN : Number(raw);
    return Number.isFinite(value) && value >= low && value <= high ? value : NaN;
  }

  // ---- the card ---------------------------------------------------------------------------
  // The form's place, the meters of the recording computer, the reference tone's buttons and
  // status, the round's line and the error line.
  function buildCard(settings) {
    const form = element("div", { id: "scV2Config", hidden: true });
    const reaper = element("div", { id: "scV2Reaper", role: "status" });
    const playButton = button("reference-play", "START REFERENTIETOON", { disabled: true });
    const stopButton = button("reference-stop", "STOP REFERENTIETOON", { disabled: true });
    const reference = element("p", { id: "scV2Reference", role: "status" });
    const runInfo = element("p", { id: "scV2RunInfo", role: "status" });
    const failure = element("p", { id: "scV2Error", role: "alert" });
    const card = element("details", { id: "soundcheckV2Panel", className: "settings-card hidden" }, [
      element("summary", { text: "Soundcheck v2 · vaste doelen" }),
      element("div", { className: "soundcheck-body" }, [
        element("p", { text: "Speel per ingang ongeveer 15 seconden. Soundcheck meet en toont voorstellen. Gain, trim en " +
          "in-earvolume blijven ongewijzigd. Automatisch afstellen is nog niet beschikbaar." }),
        element("p", {}, [bold("Elke mixer heeft een eigen basis."), " Een andere basis wordt nooit vanzelf gekozen."]),
        button("configure", "DOELEN EN MEETSTAPPEN"),
        form,
        element("hr"),
        element("h3", { text: "Reaper-ingangen" }),
        element("p", { text: "USB 1–16: ruw · 17–24: samples · 25–32: zaal-wet. De meters zijn benaderend; het gemiddelde " +
          "is meteractiviteit over 1 seconde, geen exacte audio-RMS." }),
        button("meters", "LEES REAPER-INGANGEN"),
        reaper,
        element("hr"),
        element("h3", { text: "USB-referentietoon" }),
        element("p", {}, ["Zet ", bold("QZV_REFERENTIE_-20dBFS.wav"), " in ", bold("VELTRA-Samples"), " op de stick. Stereo, " +
          "48 kHz / 24 bit, 24 seconden, gemiddeld −20 dBFS. De toon kan via je bestaande USB-luisterstand hoorbaar zijn."]),
        element("div", { className: "settings-actions" }, [button("reference-status", "LEES USB-STATUS"), playButton, stopButton]),
        reference, runInfo, failure,
      ]),
    ]);
    if (settings) settings.appendChild(card);
    return { card, form, reaper, playButton, stopButton, reference, runInfo, failure };
  }

  // ---- who may use the card -----------------------------------------------------------------
  // Beheer, not following another device, and not while another device leads the soundcheck.
  function createAccess(read) {
    const state = () => {
      const value = typeof read === "function" ? read() : null;
      return isObject(value) ? value : null;
    };
    function allowed() {
      const data = state();
      if (!data || data.role !== "admin" || (isObject(data.peer) && data.peer.mode === "follow")) return false;
      const view = isObject(data.soundcheck) ? data.soundcheck : {};
      return !(view.active === true && view.controller === false);
    }
    const sleeping = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);
    return { allowed, sleeping };
  }

  // ---- the configuration form ---------------------------------------------------------------
  function profileSet(id, profile) {
    const types = isObject(profile.types) ? profile.types : {};
    const rows = KINDS.filter(([kind]) => isObject(types[kind])).map(([kind, label]) => element("tr", {}, [
      element("th", { text: label }),
      ...CELLS.map(([key, caption, low, high]) => element("td", { "data-label": caption },
        [field(id + "." + kind + "." + key, low, high, 0.5, types[kind][key])])),
    ]));
    const table = element("table", {}, [
      element("thead", {}, [element("tr", {}, ["Meettype", "Doel dBFS", "Piekplafond", "Marge dB"].map((h) => element("th", { text: h })))]),
      element("tbody", {}, rows),
    ]);
    return element("fieldset", {}, [element("legend", { text: text(profile.name) || id }), element("div", { className: "sc-v2-table" }, [table])]);
  }

  function stepSet(step, index, targets, playerSelect) {
    const channels = Array.isArray(step.channels) ? step.channels.filter(Number.isFinite) : [];
    const own = isObject(targets[String(channels[0])]) ? targets[String(channels[0])] : {};
    const instruction = element("textarea", { "data-step": "instruction", maxlength: "200" });
    instruction.value = text(step.instruction);
    const peak = element("input", { type: "number", "data-step": "peak", min: "-30", max: "-3", step: "0.5",
      value: Number.isFinite(own.peak_db) ? String(own.peak_db) : "" });
    const parts = [
      element("legend", { text: text(step.name) + " · " + channels.map(channelName).join(" / ") }),
      checkLine(element("input", { type: "checkbox", "data-step": "enabled", checked: true }), " Meenemen"),
      checkLine(element("input", { type: "checkbox", "data-step": "optional", checked: step.optional === true }),
        " Optioneel: zonder signaal stil overslaan"),
      labelled("Wie speelt?", playerSelect({ "data-step": "player" }, "Testbron / kies speler", text(step.player))),
      labelled("Meettype", select({ "data-step": "kind" }, KINDS, text(step.kind))),
      labelled("Aanwijzing", instruction),
      labelled("Kanaalcorrectie dB ", field("offset", -12, 12, 0.5, Number.isFinite(own.offset_db) ? own.offset_db : 0)),
      labelled("Eigen piekplafond (leeg = profiel)", peak),
    ];
    if (channels.length === 1 && channels[0] % 2 === 1) {
      parts.push(checkLine(element("input", { type: "checkbox", "data-step": "pair" }), " Samen met de volgende ingang als stereopaar"));
    }
    return element("fieldset", { "data-v2-step": String(index) }, parts);
  }

  // `module` is the state the sections share: the layout and members the form was built from,
  // the connected model, an action under way, which background reads were asked for, and the
  // reference tone's last status. The form holds the target profiles, the limits and the steps.
  function createConfigForm(module, form, api) {
    function playerSelect(props, empty, chosen) {
      const names = module.members.map((name) => [name, name]);
      if (chosen && !module.members.includes(chosen)) names.push([chosen, chosen]);
      return select(props, [["", empty], ...names], chosen || "");
    }

    function buildForm() {
      const config = module.config;
      const settingsOf = config.settings;
      const profiles = isObject(settingsOf.profiles) ? settingsOf.profiles : {};
      const targets = isObject(settingsOf.channels) ? settingsOf.channels : {};
      const steps = Array.isArray(config.steps) ? config.steps : [];
      const ids = Object.keys(profiles);
      const drummer = playerSelect({ id: "scV2Drummer" }, "Kies speler", "");
      const limits = element("fieldset", {}, [
        element("legend", { text: "Grenzen voor Beheer" }),
        ...LIMITS.map(([key, caption, low, high, step]) => labelled(caption, field(key, low, high, step, settingsOf[key]))),
        element("p", { text: "Deze adviesronde past de instellingen voor demping en limiter niet toe." }),
      ]);
      form.replaceChildren(
        labelled("Doelprofiel", select({ id: "scV2Profile" },
          ids.map((id) => [id, text(isObject(profiles[id]) ? profiles[id].name : "") || id]), "rehearsal")),
        labelled("Werkwijze", select({ id: "scV2Mode" },
          [["advice", "Advies met live ingangen"], ["virtual_trim", "Virtuele soundcheck · alleen trimadvies"]], "advice")),
        checkLine(element("input", { type: "checkbox", id: "scV2Foh" }), " FOH aangesloten · doe deze check vóór de FOH-soundcheck"),
        checkLine(element("input", { type: "checkbox", id: "scV2NewBasis" }),
          " Nieuwe basis voorbereiden voor " + (module.modelName || "de verbonden mixer")),
        element("p", { text: "Deze keuze geldt alleen voor deze adviesronde. Er wordt nog geen nieuwe basis opgeslagen. Zonder " +
          "vinkje krijg je alleen advies bij de actieve basis voor dit model. Bij een ander model kun je alleen meten en tonen." }),
        ...ids.filter((id) => isObject(profiles[id])).map((id) => profileSet(id, profiles[id])),
        limits,
        element("p", { text: "GP-50 heeft nog geen bevestigde ingang. Voeg die pas als optionele stap toe zodra de aansluiting vaststaat." }),
        labelled("Speler voor alle drums", drummer),
        ...steps.map((step, index) => stepSet(isObject(step) ? step : {}, index, targets, playerSelect)),
        element("div", { className: "settings-actions" }, [button("save", "BEWAAR DOELEN EN STAPPEN"), button("start", "START V2-ADVIESRONDE")]),
      );
      form.hidden = false;
      drummer.addEventListener("change", function () {
        for (const set of form.querySelectorAll("fieldset[data-v2-step]")) {
          const kind = set.querySelector('[data-step="kind"]').value;
          if (kind === "slag" || kind === "bekken") set.querySelector('[data-step="player"]').value = drummer.value;
        }
      });
    }

    // The layout as the form holds it; any field out of its range fails the whole collection.
    function collect() {
      if (!isObject(module.config)) throw new Error(TEXT.noConfig);
      const config = JSON.parse(JSON.stringify(module.config));
      const settingsOf = config.settings;
      for (const input of form.querySelectorAll("[data-v2-field]")) {
        const key = input.dataset.v2Field;
        if (key === "offset") continue;
        const value = numberIn(input, Number(input.min), Number(input.max));
        if (!Number.isFinite(value)) throw new Error(TEXT.check + key);
        const parts = key.split(".");
        if (parts.length === 3) settingsOf.profiles[parts[0]].types[parts[1]][parts[2]] = value;
        else settingsOf[key] = value;
      }
      const sets = Array.from(form.querySelectorAll("fieldset[data-v2-step]"));
      const steps = [];
      if (!isObject(settingsOf.channels)) settingsOf.channels = {};
      for (let i = 0; i < sets.length; i += 1) {
        const set = sets[i];
        const pick = (name) => set.querySelector('[data-step="' + name + '"]');
        if (!pick("enabled").checked) continue;
        const stored = config.steps[Number(set.dataset.v2Step)];
        const step = { ...stored, channels: (stored.channels || []).slice(), optional: pick("optional").checked,
          player: pick("player").value, kind: pick("kind").value, instruction: pick("instruction").value.trim() };
        const pair = pick("pair");
        if (pair && pair.checked) {
          const next = sets[i + 1];
          const other = next ? config.steps[Number(next.dataset.v2Step)] : null;
          const nextPick = (name) => next.querySelector('[data-step="' + name + '"]');
          if (!next || !nextPick("enabled").checked || !Array.isArray(other.channels) || other.channels.length !== 1 ||
              other.channels[0] !== step.channels[0] + 1 || nextPick("player").value !== step.player ||
              nextPick("kind").value !== step.kind) {
            throw new Error(TEXT.pair);
          }
          step.channels.push(other.channels[0]);
          step.name = Array.from(text(stored.name) + " / " + text(other.name)).slice(0, NAME_CHARS).join("");
          i += 1;
        }
        if (!step.instruction || (step.channels.some((n) => n <= 32) && !step.optional && !step.player)) {
          throw new Error(TEXT.playerFor + text(step.name));
        }
        const offset = numberIn(set.querySelector('[data-v2-field="offset"]'), -12, 12);
        if (!Number.isFinite(offset)) throw new Error(TEXT.check + "kanaalcorrectie");
        const peakText = String(pick("peak").value).trim();
        const peak = peakText === "" ? null : numberIn(pick("peak"), -30, -3);
        if (peak !== null && !Number.isFinite(peak)) throw new Error(TEXT.check + "piekplafond");
        for (const channel of step.channels) {
          settingsOf.channels[String(channel)] = { offset_db: offset, kind: step.kind, peak_db: peak };
        }
        steps.push(step);
      }
      if (steps.length === 0) throw new Error(TEXT.noStep);
      config.steps = steps;
      return config;
    }

    async function save() {
      const config = collect();
      await api("soundcheck/v2/config/save", { confirm: true, config });
      module.config = config;
    }
    return { build: buildForm, save };
  }

  // ---- the recording computer's meters and the reference tone ------------------------------
  function createReadouts(module, parts) {
    const { reaper, reference, playButton, stopButton } = parts;

    function drawReaper(answer) {
      const view = isObject(answer) ? answer : {};
      if (view.available !== true) {
        reaper.replaceChildren(element("p", { text: text(view.reason) || TEXT.noMeters }));
        return;
      }
      const tracks = Array.isArray(view.tracks) ? view.tracks.filter(isObject) : [];
      const rows = tracks.map((track) => element("tr", {}, [
        element("th", { text: String(track.input) + " · " + text(track.group) + " / " + text(track.track) }),
        element("td", { text: track.available === true ? oneDecimal(track.peak_dbfs_estimate) : "—" }),
        element("td", { text: track.available === true && track.complete === true ? oneDecimal(track.average_dbfs_estimate) : "meten…" }),
      ]));
      reaper.replaceChildren(
        element("p", { text: text(view.reason) }),
        element("div", { className: "sc-v2-table" }, [element("table", {}, [
          element("thead", {}, [element("tr", {}, ["USB / spoor", "Piek ≈ dBFS", "Gemiddeld ≈ dBFS"].map((h) => element("th", { text: h })))]),
          element("tbody", {}, rows),
        ])]),
      );
    }

    function drawReference(answer) {
      if (answer !== undefined) module.reference = isObject(answer) ? answer : {};
      const view = module.reference || {};
      let line = "";
      if (module.reference) {
        if (view.pending === true) line = "Quenmar verwerkt de opdracht voor de referentietoon…";
        else if (view.playing === true) line = "Referentietoon speelt · geen mixerinstellingen gewijzigd";
        else if (text(view.error)) line = text(view.error);
        else if (view.connected !== true) line = "Quenmar niet verbonden";
        else if (view.can_play === true) line = "USB klaar voor de referentietoon";
        else line = "USB bezet of bevestiging in Quenmar nodig";
      }
      reference.textContent = line;
      playButton.disabled = module.busy || view.can_play !== true;
      stopButton.disabled = module.busy || view.playing !== true;
    }

    return { drawReaper, drawReference };
  }

  // ---- the background reads -----------------------------------------------------------------
  // Once asked for, the meters and the tone's status are read again every READ_AGAIN_MS while
  // the card is open, shown and allowed. Holds the card's timer.
  function createBackgroundReads(module, parts, access, readouts, api) {
    let timer = null;
    let reading = false;

    function schedule() {
      clearTimeout(timer);
      timer = null;
      if (!(module.metersWanted || module.referenceWanted) || !parts.card.open || document.hidden || !access.allowed()) return;
      timer = setTimeout(backgroundRead, READ_AGAIN_MS);
    }
    async function backgroundRead() {
      timer = null;
      if (reading || !parts.card.open || document.hidden || !access.allowed() || access.sleeping()) {
        schedule();
        return;
      }
      reading = true;
      try {
        if (module.metersWanted) {
          try { readouts.drawReaper(await api("soundcheck/v2/reaper", {})); } catch (error) { parts.failure.textContent = errorText(error); }
        }
        if (module.referenceWanted) {
          try { readouts.drawReference(await api("soundcheck/v2/reference/status", {})); } catch (error) { parts.failure.textContent = errorText(error); }
        }
      } finally {
        reading = false;
        schedule();
      }
    }

    return { schedule };
  }

  // ---- the actions ---------------------------------------------------------------------------
  // One action at a time by its button's verb; a failure shows in the error line and as a
  // notice, and the background reads are planned again after each.
  function createActions(module, parts, configForm, readouts, reads, options) {
    const { api, refresh, notice } = options;
    const { form, failure } = parts;

    const ACTIONS = {
      async configure() {
        const answer = await api("soundcheck/v2/config", {});
        if (!isObject(answer) || !isObject(answer.config) || !isObject(answer.config.settings)) {
          throw new Error("Onverwacht antwoord van de adviesronde; er is niets gewijzigd.");
        }
        module.config = answer.config;
        module.members = Array.isArray(answer.members) ? answer.members.filter((name) => typeof name === "string") : [];
        module.model = text(answer.model) || null;
        module.modelName = text(answer.model_name) || null;
        configForm.build();
      },
      async save() {
        await configForm.save();
        notice(TEXT.saved, false);
      },
      async start() {
        await configForm.save();
        const body = {
          confirm: true,
          profile: form.querySelector("#scV2Profile").value,
          mode: form.querySelector("#scV2Mode").value,
          foh: form.querySelector("#scV2Foh").checked,
          stagebox_preamps: false,
        };
        if (form.querySelector("#scV2NewBasis").checked) {
          if (!module.model) throw new Error(TEXT.noModel);
          body.new_basis_model = module.model;
        }
        await api("soundcheck/v2/start", body);
        if (typeof refresh === "function") await refresh();
      },
      async meters() {
        module.metersWanted = true;
        readouts.drawReaper(await api("soundcheck/v2/reaper", {}));
      },
      async "reference-status"() {
        module.referenceWanted = true;
        readouts.drawReference(await api("soundcheck/v2/reference/status", {}));
      },
      async "reference-play"() {
        if (!window.confirm(TEXT.playAsk)) return;
        module.referenceWanted = true;
        readouts.drawReference(await api("soundcheck/v2/" + "reference/play", { confirm: true }));
      },
      async "reference-stop"() {
        module.referenceWanted = true;
        readouts.drawReference(await api("soundcheck/v2/" + "reference/stop", { confirm: true }));
      },
    };

    async function run(verb) {
      if (module.busy || !ACTIONS[verb]) return;
      failure.textContent = "";
      module.busy = true;
      try {
        await ACTIONS[verb]();
      } catch (error) {
        const message = errorText(error);
        failure.textContent = message;
        notice(message, true);
      } finally {
        module.busy = false;
        reads.schedule();
      }
    }

    return { run };
  }

  window.initSoundcheckV2 = function (options) {
    const module = { config: null, members: [], model: null, modelName: null, busy: false,
      metersWanted: false, referenceWanted: false, reference: null };
    const parts = buildCard(options.settings);
    const { card, runInfo } = parts;
    const access = createAccess(options.read);
    const configForm = createConfigForm(module, parts.form, options.api);
    const readouts = createReadouts(module, parts);
    const reads = createBackgroundReads(module, parts, access, readouts, options.api);
    const actions = createActions(module, parts, configForm, readouts, reads, options);

    card.addEventListener("click", function (event) {
      const source = event.target.closest("[data-v2]");
      if (!source || !card.contains(source) || source.disabled) return;
      actions.run(source.dataset.v2);
    });
    card.addEventListener("toggle", reads.schedule);
    document.addEventListener("visibilitychange", reads.schedule);

    function render(status) {
      card.classList.toggle("hidden", !access.allowed());
      const view = isObject(status) ? status : {};
      if (isObject(view.automatic)) {
        const windows = Number.isFinite(view.automatic.window) ? view.automatic.window : 0;
        runInfo.textContent = "Adviesronde · " + text(view.automatic.profile) + " · " + windows + " / 3 meetvensters · " +
          (view.advice_allowed === true ? "passende modelbasis" : "alleen meten en tonen") + " · niets toegepast.";
      } else {
        runInfo.textContent = "";
      }
    }

    return { render };
  };
})();
