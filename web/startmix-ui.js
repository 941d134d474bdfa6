"use strict";
// The start-mix card: each member reads and loads the own start mix A "Balans" or B "Meer mij";
// Beheer edits the band-wide start-mix settings, generates both variants and loads them for
// several members at once. The start-mix service decides everything; a load always goes
// through its preview, a confirmation and the preview's one-time ticket.
(function () {
  if (typeof window.initStartmix === "function") return;

  const GROUPS = [
    ["own_vocal", "Eigen zang"],
    ["own_instrument", "Eigen instrument"],
    ["vocal", "Andere zang"],
    ["kick", "Kick"],
    ["snare", "Snare"],
    ["tom", "Toms"],
    ["cymbal", "Hihat / overheads"],
    ["bass", "Bas"],
    ["guitar", "Gitaren"],
    ["sample", "Samples / lijnbronnen"],
    ["fx", "Effectretour"],
  ];
  const LABELS = new Map(GROUPS);
  const OWN = ["own_vocal", "own_instrument"];
  const MODELS = [["X32RACK", "X32 Rack"], ["X32P", "X32 Producer · thuis testen"]];
  const TEXT = {
    intro: "Een startpunt voor je in-ears. A = Balans, B = Meer mij. Je bewaarde A/B-profielen per nummer blijven behouden.",
    ready: "Kies een opgeslagen startmix. Je andere profielen blijven behouden.",
    noMember: "Kies eerst je vaste bandlidnaam.",
    noConfig: "Open eerst de startmixinstellingen.",
    badValue: "Controleer de startmixwaarden.",
    badAnswer: "Onverwacht antwoord van de startmixfunctie; er is niets gewijzigd.",
    saved: "Startmixinstellingen bewaard.",
    generated: "Startmix A en B klaargezet; nummerprofielen behouden.",
    loaded: "Startmix geladen; nummerprofielen behouden.",
    undoAsk: "Laatste startmixwijziging ongedaan maken? Standen die buiten Korvala zijn gewijzigd, blijven behouden.",
    undone: "Startmix ongedaan gemaakt.",
  };

  const isObject = (value) => !!value && typeof value === "object" && !Array.isArray(value);
  const text = (value) => (typeof value === "string" ? value : "");
  const errorText = window.korvalaErrorText;

  const { element, select, labelled, checkLine } = window.korvalaBuild;
  const button = (sm, caption, extra) => element("button", { type: "button", "data-sm": sm, text: caption, ...(extra || {}) });
  const numberInput = (props, value) => element("input", { type: "number", ...props, value: String(value) });

  // A number of an input inside its range; anything else fails the collection.
  function bounded(input, low, high) {
    const raw = String(input.value).trim();
    const value = raw === "" ? NaN : Number(raw);
    if (!Number.isFinite(value) || value < low || value > high) throw new Error(TEXT.badValue);
    return value;
  }

  const isAdmin = (data) => data.role === "admin" && !(isObject(data.peer) && data.peer.mode === "follow");
  const ownerOf = (data) => text(data.device_owner) || text(data.member);
  const plansOf = (value) => (Array.isArray(value && value.plans) ? value.plans.filter(isObject) : []);

  // ---- the card ---------------------------------------------------------------------------
  // The member's buttons, the status line, Beheer's part with its form, and the error line.
  function buildCard(settings) {
    const identity = element("p", { id: "smIdentity" });
    const readButton = button("state", "LEES MIJN STARTMIXEN");
    const loadA = button("load", "LAAD STARTMIX A · BALANS", { "data-slot": "A", disabled: true });
    const loadB = button("load", "LAAD STARTMIX B · MEER MIJ", { "data-slot": "B", disabled: true });
    const undo = button("undo", "STARTMIX ONGEDAAN MAKEN", { disabled: true });
    const status = element("p", { id: "smStatus", role: "status" });
    const form = element("div", { id: "smConfig", hidden: true });
    const admin = element("div", { id: "smAdmin", hidden: true }, [button("configure", "STARTMIXEN INSTELLEN · BEHEER"), form]);
    const failure = element("p", { id: "smError", role: "alert" });
    const card = element("details", { id: "startmixPanel", className: "settings-card" }, [
      element("summary", { text: "Startmix · Balans / Meer mij" }),
      element("div", { className: "soundcheck-body" }, [
        element("p", { text: TEXT.intro }), identity,
        element("div", { className: "settings-actions" }, [readButton, loadA, loadB, undo]),
        status, admin, failure,
      ]),
    ]);
    if (settings) settings.appendChild(card);
    return { card, identity, loadA, loadB, undo, status, form, admin, failure };
  }

  // ---- whom a request is for ------------------------------------------------------------------
  // The page's view, the member chosen in Beheer's form or else the device's owner, the model
  // chosen for preparing without a mixer, and the read of that member's start-mix state.
  function createRequests(options, form) {
    const { api, read } = options;
    const view = () => {
      const value = typeof read === "function" ? read() : null;
      return isObject(value) ? value : {};
    };
    const formOpen = () => !form.hidden && !!form.querySelector("#smMember");
    function workingMember() {
      const chosen = formOpen() ? form.querySelector("#smMember").value : "";
      return chosen || ownerOf(view());
    }
    function memberBody(fields) {
      const member = workingMember();
      if (!member) throw new Error(TEXT.noMember);
      return { member, ...(fields || {}) };
    }
    const modelChoice = () => {
      const chosen = form.querySelector("#smModel");
      return chosen ? chosen.value : undefined;
    };
    async function readState(withModel) {
      const body = memberBody();
      const model = withModel === false ? undefined : modelChoice();
      if (model) body.model = model;
      const answer = await api("startmix/state", body);
      if (!isObject(answer)) throw new Error(TEXT.badAnswer);
      return answer;
    }
    return { view, memberBody, modelChoice, readState };
  }

  // ---- showing the start-mix state --------------------------------------------------------
  // `module` is the state the sections share: a request under way, the last start-mix state,
  // and the settings, members and destinations Beheer's form was built from.
  function createStateView(module, parts, requests, options) {
    const { identity, loadA, loadB, undo, status, form } = parts;
    const available = typeof options.available === "function" ? options.available : () => true;
    const view = requests.view;

    // Run at every answer of the mix: a button is written only when its state changes.
    function buttons() {
      const current = isObject(module.current) ? module.current : {};
      const plans = plansOf(current);
      const data = view();
      const shut = available() !== true || (isObject(data.soundcheck) && data.soundcheck.fence === true);
      const set = (control, off) => {
        if (control && control.disabled !== !!off) control.disabled = !!off;
      };
      for (const control of [loadA, loadB]) {
        const plan = plans.find((entry) => entry.slot === control.dataset.slot);
        set(control, shut || module.busy || current.can_apply !== true || !plan || plan.stored !== true ||
          !!plan.destination_error);
      }
      set(undo, shut || module.busy || current.can_undo !== true);
      set(form.querySelector("[data-sm=all]"), shut || module.busy);
    }

    function show(value) {
      if (value !== null && value !== undefined) module.current = value;
      const current = isObject(module.current) ? module.current : null;
      if (current) {
        const model = text(current.model);
        identity.textContent = [text(current.member), model ? "model " + model : "geen mixer"].filter(Boolean).join(" · ");
        const blocked = plansOf(current).find((plan) => typeof plan.destination_error === "string" && plan.destination_error);
        let line = TEXT.ready;
        if (isObject(current.recovery) && typeof current.recovery.message === "string") line = current.recovery.message;
        else if (blocked) line = blocked.destination_error;
        else if (current.can_apply !== true) line = text(current.release_gate);
        status.textContent = line;
      }
      buttons();
    }

    return { buttons, show };
  }

  // ---- the settings form (Beheer) ---------------------------------------------------------
  function levelRow(key, pair) {
    const cells = [element("th", { text: LABELS.get(key) || key })];
    for (const variant of [0, 1]) {
      const input = numberInput({ min: "-60", max: "6", step: "0.5", "data-level": key, "data-variant": String(variant),
        "aria-label": (LABELS.get(key) || key) + (variant === 0 ? " A Balans" : " B Meer mij") }, pair[variant]);
      if (variant === 1 && OWN.includes(key)) input.disabled = true;
      cells.push(element("td", {}, [input]));
    }
    return element("tr", {}, cells);
  }

  function sourceFieldset(source, index, members) {
    const kind = source.kind === "ch" ? "CH " : source.kind === "auxin" ? "Aux " : "FX-retour ";
    const groups = GROUPS.filter(([key]) => !OWN.includes(key));
    const group = text(source.group);
    if (group && !groups.some(([key]) => key === group)) groups.push([group, LABELS.get(group) || group]);
    const owner = text(source.owner);
    const owners = [["", "Niemand / gedeelde bron"], ...members.map((name) => [name, name])];
    if (owner && !members.includes(owner)) owners.push([owner, owner]);
    return element("fieldset", { "data-source": String(index) }, [
      element("legend", { text: kind + String(source.number) }),
      checkLine(element("input", { type: "checkbox", "data-enabled": "", checked: source.enabled === true }), " Gebruiken"),
      labelled("Soort", select({ "data-group": "" }, groups, group)),
      labelled("Eigen bron van", select({ "data-owner": "" }, owners, owner)),
      labelled("Pan voor anderen (−100 links, +100 rechts)",
        numberInput({ min: "-100", max: "100", step: "1", "data-pan": "" }, Number.isFinite(source.pan) ? source.pan : 0)),
    ]);
  }

  function destinationLine(destination) {
    const member = text(destination.member);
    const blocked = destination.blocked === true;
    const box = element("input", { type: "checkbox", "data-member": "", value: member, checked: !blocked, disabled: blocked });
    const bus = String(destination.bus);
    const pair = destination.right_bus !== undefined && destination.right_bus !== destination.bus
      ? "/" + String(destination.right_bus) : " mono";
    return checkLine(box, " " + member + " · bus " + bus + pair +
      (blocked ? " · bus 1 is ButtKicker; IEM-bestemming eerst bevestigen" : ""));
  }

  // Beheer's form: the levels of A and B per group, the extra of "Meer mij", the master, the
  // members' roles, who plays which source, and the destinations for loading several members.
  function createSettingsForm(module, form, requests, options, onMember) {
    const view = requests.view;

    // Typing the extra or an own A level moves both own B levels with it.
    function followOwn() {
      const more = Number(form.querySelector("#smMore").value);
      for (const key of OWN) {
        const a = form.querySelector('[data-level="' + key + '"][data-variant="0"]');
        const b = form.querySelector('[data-level="' + key + '"][data-variant="1"]');
        if (a && b) b.value = String(Number(a.value) + more);
      }
    }

    function buildForm(answer) {
      if (!isObject(answer) || !isObject(answer.config) || !isObject(answer.config.levels) ||
          !Array.isArray(answer.config.sources) || !Array.isArray(answer.members) || !Array.isArray(answer.destinations)) {
        throw new Error(TEXT.badAnswer);
      }
      const config = answer.config;
      for (const pair of Object.values(config.levels)) {
        if (!Array.isArray(pair) || pair.length !== 2) throw new Error(TEXT.badAnswer);
      }
      module.config = config;
      module.members = answer.members.filter((name) => typeof name === "string");
      module.destinations = answer.destinations.filter(isObject);
      const members = module.members;
      const owner = ownerOf(view());
      const roles = isObject(config.roles) ? config.roles : {};

      const memberChoice = select({ id: "smMember" }, members.map((name) => [name, name]), owner);
      const modelChoice = select({ id: "smModel" }, MODELS, text(answer.model));
      const levels = element("table", {}, [
        element("thead", {}, [element("tr", {}, [element("th", { text: "Bron" }), element("th", { text: "A Balans" }),
          element("th", { text: "B Meer mij" })])]),
        element("tbody", {}, Object.entries(config.levels).map(([key, pair]) => levelRow(key, pair))),
      ]);
      const more = numberInput({ id: "smMore", min: "0", max: "6", step: "0.5" }, config.more_me_db);
      const master = numberInput({ id: "smMaster", min: "-30", max: "-10", step: "0.5" }, config.master_db);
      const roleSets = members.map((name) => {
        const role = isObject(roles[name]) ? roles[name] : {};
        return element("fieldset", { "data-role": name }, [
          element("legend", { text: name }),
          checkLine(element("input", { type: "checkbox", "data-drummer": "", checked: role.drummer === true }), " Drummer"),
          checkLine(element("input", { type: "checkbox", "data-bassist": "", checked: role.bassist === true }), " Bassist"),
        ]);
      });
      const sources = element("details", {}, [element("summary", { text: "Wie speelt welke bron? · panning" }),
        ...config.sources.map((source, index) => sourceFieldset(isObject(source) ? source : {}, index, members))]);
      const loading = element("fieldset", {}, [
        element("legend", { text: "Startmixen laden · Beheer" }),
        ...module.destinations.map(destinationLine),
        labelled("Variant", select({ id: "smAllSlot" }, [["A", "A · Balans"], ["B", "B · Meer mij"]], "A")),
        checkLine(element("input", { type: "checkbox", id: "smRoom", checked: true }), " Zaalkanalen 1–16 op de podium-X32 op 0 dB zetten"),
        button("all", "LAAD GESELECTEERDE STARTMIXEN"),
      ]);
      form.replaceChildren(
        labelled("Jouw mix / bekijken als Beheer", memberChoice),
        labelled("Model voor klaarzetten zonder verbonden mixer", modelChoice),
        element("p", { text: "Een verbonden mixer bepaalt het model. Andere modelbestanden blijven behouden." }),
        element("div", { className: "sc-v2-table" }, [levels]),
        labelled("Meer mij: eigen bronnen extra (dB)", more),
        labelled("Busmaster bij start (dB)", master),
        element("p", { text: "Eigen zang blijft de luidste bron. Drummer: kick, snare en bas +3 dB; bassist: kick +3 dB." }),
        ...roleSets,
        sources,
        element("div", { className: "settings-actions" }, [button("save", "BEWAAR STARTMIXINSTELLINGEN"),
          button("generate", "ZET STARTMIX A EN B KLAAR")]),
        element("p", { text: "Klaarzetten bewaart alleen de startmixen. Het verandert nog geen faders." }),
        loading,
      );
      form.hidden = false;
      memberChoice.addEventListener("change", onMember);
      more.addEventListener("input", followOwn);
      for (const key of OWN) {
        const a = form.querySelector('[data-level="' + key + '"][data-variant="0"]');
        if (a) a.addEventListener("input", followOwn);
      }
    }

    function collect() {
      if (!isObject(module.config)) throw new Error(TEXT.noConfig);
      const config = JSON.parse(JSON.stringify(module.config));
      for (const input of form.querySelectorAll("[data-level]")) {
        const key = input.dataset.level;
        const variant = Number(input.dataset.variant);
        // The own groups' B level is always A plus the extra, set below.
        if (variant === 1 && OWN.includes(key)) continue;
        if (!Array.isArray(config.levels[key])) throw new Error(TEXT.badValue);
        config.levels[key][variant] = bounded(input, -60, 6);
      }
      config.master_db = bounded(form.querySelector("#smMaster"), -30, -10);
      config.more_me_db = bounded(form.querySelector("#smMore"), 0, 6);
      for (const key of OWN) {
        if (Array.isArray(config.levels[key])) config.levels[key][1] = config.levels[key][0] + config.more_me_db;
      }
      const roles = isObject(config.roles) ? config.roles : {};
      for (const set of form.querySelectorAll("fieldset[data-role]")) {
        roles[set.dataset.role] = {
          drummer: set.querySelector("[data-drummer]").checked,
          bassist: set.querySelector("[data-bassist]").checked,
        };
      }
      config.roles = roles;
      for (const set of form.querySelectorAll("fieldset[data-source]")) {
        const source = config.sources[Number(set.dataset.source)];
        if (!isObject(source)) continue;
        source.enabled = set.querySelector("[data-enabled]").checked;
        source.group = set.querySelector("[data-group]").value;
        const owner = set.querySelector("[data-owner]").value;
        source.owner = owner === "" ? null : owner;
        source.pan = bounded(set.querySelector("[data-pan]"), -100, 100);
      }
      return config;
    }

    async function save() {
      const config = collect();
      module.config = config;
      await options.api("startmix/config/save", { confirm: true, config });
    }
    return { build: buildForm, save };
  }

  // ---- the actions ---------------------------------------------------------------------------
  // One action at a time by its button's name; a load always goes through its preview, a
  // confirmation and the preview's ticket. A failure shows in the error line and as a notice.
  function createActions(module, parts, requests, stateView, settingsForm, options) {
    const { api, refresh, notice } = options;
    const { form, failure } = parts;
    const { show } = stateView;
    const { readState, memberBody, modelChoice } = requests;
    const save = settingsForm.save;

    async function load(preview) {
      if (!isObject(preview)) throw new Error(TEXT.badAnswer);
      if (preview.can_apply !== true) throw new Error(text(preview.release_gate) || TEXT.badAnswer);
      if (typeof preview.ticket !== "string" || preview.ticket === "") throw new Error(TEXT.badAnswer);
      if (!window.confirm(text(preview.confirmation))) return;
      await api("startmix/load", { confirm: true, ticket: preview.ticket });
      if (typeof refresh === "function") await refresh();
      show(await readState(false));
      notice(TEXT.loaded, false);
    }

    const ACTIONS = {
      async configure() { settingsForm.build(await api("startmix/config", {})); },
      async state() { show(await readState()); },
      async save() {
        await save();
        notice(TEXT.saved, false);
      },
      async generate() {
        await save();
        await api("startmix/generate", { confirm: true, model: modelChoice() });
        notice(TEXT.generated, false);
        show(await readState());
      },
      async load(source) { await load(await api("startmix/prepare", memberBody({ slot: source.dataset.slot }))); },
      async all() {
        const members = Array.from(form.querySelectorAll("input[data-member]"))
          .filter((box) => box.checked && !box.disabled).map((box) => box.value);
        await load(await api("startmix/all/prepare", {
          members,
          slot: form.querySelector("#smAllSlot").value,
          room_unity: form.querySelector("#smRoom").checked,
        }));
      },
      async undo() {
        if (!window.confirm(TEXT.undoAsk)) return;
        const answer = await api("startmix/undo", { confirm: true });
        if (typeof refresh === "function") await refresh();
        show(await readState());
        notice(isObject(answer) && typeof answer.message === "string" && answer.message ? answer.message : TEXT.undone, false);
      },
    };

    async function run(name, source) {
      if (module.busy || !ACTIONS[name]) return;
      failure.textContent = "";
      module.busy = true;
      stateView.buttons();
      try {
        await ACTIONS[name](source);
      } catch (error) {
        const message = errorText(error);
        failure.textContent = message;
        notice(message, true);
        if (name === "load" || name === "all" || name === "undo") {
          try {
            show(await readState());
          } catch (ignored) {
            /* the failure above is what the member needs to see */
          }
        }
      } finally {
        module.busy = false;
        show(null);
      }
    }

    return { run };
  }

  window.initStartmix = function (options) {
    const module = { busy: false, current: null, config: null, members: [], destinations: [] };
    const parts = buildCard(options.settings);
    const { card, admin } = parts;
    const requests = createRequests(options, parts.form);
    const stateView = createStateView(module, parts, requests, options);
    const settingsForm = createSettingsForm(module, parts.form, requests, options, () => actions.run("state"));
    const actions = createActions(module, parts, requests, stateView, settingsForm, options);

    card.addEventListener("click", function (event) {
      const source = event.target.closest("[data-sm]");
      if (!source || !card.contains(source) || source.disabled) return;
      actions.run(source.dataset.sm, source);
    });
    card.addEventListener("toggle", function () {
      if (card.open && ownerOf(requests.view())) actions.run("state");
    });

    function render() {
      const data = requests.view();
      const adminView = isAdmin(data);
      const cardHidden = !ownerOf(data) && !adminView;
      if (card.hidden !== cardHidden) card.hidden = cardHidden;
      if (admin.hidden !== !adminView) admin.hidden = !adminView;
      stateView.buttons();
    }

    render();
    return { render };
  };
})();
