"use strict";
// The assistant's tool router: decides whether a proposed tool call runs at once, needs a
// confirmation card or is unavailable, checks its input and carries it out through the local
// apps. Only the card's confirmation consumes a prepared action; nothing is retried.
(function () {
  if (window.VeltraRuvoShared) return;

  const CARD_MS = 45000;
  const EXPIRED = "Voorstel verlopen of verbinding/gebruiker gewijzigd. Niets uitgevoerd.";
  const CARD_ONLY = "Alleen uitvoeren via de bevestigingskaart.";
  const READS = { read_setlist: "tavendro", read_agenda: "tavendro", read_my_mix: "korvala", read_mixer: "korvala" };
  const CARDS = { propose_my_mix_change: "korvala", setlist_navigation: "tavendro", follow_song: "tavendro" };

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const CONTROL = /[\u0000-\u001f\u007f]/;
  const shortText = (value, max) => typeof value === "string" && Array.from(value).length <= max && !CONTROL.test(value);
  const reasonValid = (value) => shortText(value, 300) && value.trim() !== "";
  const whole = (value) => Number.isInteger(value);
  const between = (value, low, high) => typeof value === "number" && Number.isFinite(value) && value >= low && value <= high;
  const sameFields = (input, fields) => {
    const keys = Object.keys(input);
    return keys.length === fields.length && fields.every((field) => keys.includes(field));
  };

  function mixChangeValid(input) {
    const { kind, channel, value } = input;
    if (!reasonValid(input.reason) || typeof value !== "number" || !Number.isFinite(value) || !whole(channel)) return false;
    const send = channel >= 17 && channel <= 32;
    switch (kind) {
      case "my_volume": return channel === 0 && between(value, -90, 10);
      case "fx_level": return (channel === 1 || channel === 2) && between(value, -90, 10);
      case "send_level": return send && between(value, -90, 10);
      case "pan": return send && whole(value) && value % 2 === 0 && between(value, -100, 100);
      case "channel_on": return send && (value === 0 || value === 1);
      default: return false;
    }
  }

  // Each tool: its exact fields, the rule on them and the problem text.
  const RULES = {
    app_status: [["detail", "device"], (i) => (i.detail === "status" || i.detail === "diagnose") && shortText(i.device, 100) &&
      (i.detail !== "status" || i.device === ""), "Ongeldige status- of diagnosevraag."],
    read_my_mix: [[], () => true, "Geen velden verwacht."],
    sync_now: [[], () => true, "Geen velden verwacht."],
    read_setlist: [["scope"], (i) => ["huidig_nummer", "huidige_setlijst", "alle_setlijsten"].includes(i.scope),
      "Ongeldige setlijstweergave."],
    read_agenda: [["days"], (i) => whole(i.days) && i.days >= 1 && i.days <= 120, "Kies 1 t/m 120 dagen."],
    read_mixer: [["section", "channel"], (i) => ["channels", "channel", "fx", "routing"].includes(i.section) && whole(i.channel) &&
      (i.section === "channel" ? i.channel >= 1 && i.channel <= 32 : i.channel === 0), "Ongeldige mixerleesvraag."],
    follow_song: [["enabled", "reason"], (i) => (i.enabled === true || i.enabled === false) && reasonValid(i.reason),
      "Ongeldige volgkeuze."],
    setlist_navigation: [["action", "id", "reason"], (i) => ["next", "previous", "song", "set"].includes(i.action) &&
      shortText(i.id, 100) && ((i.action !== "next" && i.action !== "previous") || i.id === "") && reasonValid(i.reason),
    "Ongeldige nummerkeuze."],
    propose_my_mix_change: [["kind", "channel", "value", "reason"], mixChangeValid, "Ongeldige persoonlijke mixwijziging."],
  };

  function validate(name, input) {
    const rule = RULES[name];
    if (!rule) return window.VeltraRuvoCore.validate(name, input);
    if (!isObject(input)) return "Object verwacht.";
    const [fields, fits, problem] = rule;
    return sameFields(input, fields) && fits(input) ? null : problem;
  }

  const asText = (answer) => (typeof answer === "string" ? answer : JSON.stringify(answer === undefined ? null : answer));
  const errorText = (error) => (typeof error === "string" ? error : String((error && error.message) || error));
  const errorResult = (content) => ({ content, is_error: true });
  // An answer with its own content is a tool result already; any other becomes its JSON text.
  const resultOf = (answer) => (isObject(answer) && typeof answer.content === "string" ? answer : { content: asText(answer) });
  const smallLocal = (name, input) => name === "set_display_setting" || name === "sync_now" ||
    (name === "reconnect" && !(isObject(input) && input.target === "mixer"));

  function tools({ base, request, identity = () => "", web = false }) {
    const native = base && base.native;
    const pending = new WeakMap();
    const beheer = (name, input) => !!native && native.supports(name, input);

    function local(name, input) {
      // The web app offers only its tool set's own tools: read tools, nothing that changes anything.
      if (web) return base && typeof base.local === "function" ? base.local(name, input) : "unavailable";
      if (beheer(name, input)) return native.local(name, input);
      if (smallLocal(name, input)) return "run";
      if (name === "app_status" || READS[name]) return "run";
      if (CARDS[name]) return "card";
      return base && typeof base.local === "function" ? base.local(name, input) : "unavailable";
    }

    function routerValidate(name, input) {
      if (beheer(name, input)) return native.validate(name, input);
      return validate(name, input);
    }

    async function appStatus() {
      const both = {};
      for (const target of ["tavendro", "korvala"]) {
        try {
          both[target] = await request(target, { op: "read", tool: "app_status", input: {} });
        } catch (error) {
          both[target] = { available: false, error: errorText(error) };
        }
      }
      return { content: JSON.stringify(both) };
    }

    async function runOnWeb(call) {
      const { name, input } = call;
      if (name === "app_status" && input.detail === "diagnose") {
        if (input.device !== "") return errorResult("Een webdiagnose gaat alleen over deze webapp.");
        const support = window.VeltraSupport;
        if (!support || typeof support.webReport !== "function") return errorResult("Diagnose is nog niet gereed.");
        const status = await base.run({ name: "app_status", input: { detail: "status", device: "" } });
        if (status && status.is_error === true) return status;
        let raw = null;
        try { raw = JSON.parse(status.content); } catch (error) { raw = null; }
        return { content: asText(support.webReport(raw)) };
      }
      return resultOf(await base.run(call));
    }

    async function run(call) {
      const { name, input } = call;
      if (beheer(name, input)) return native.run(call);
      const problem = validate(name, input);
      if (problem) return errorResult(problem);
      if (web) return runOnWeb(call);
      if (CARDS[name] || name === "reconnect" && input.target === "mixer") return errorResult(CARD_ONLY);
      if (name === "sync_now" || name === "reconnect") {
        return resultOf(await request("tavendro", { op: "small", tool: name, input }));
      }
      if (name === "app_status" && input.detail === "diagnose") {
        const support = window.VeltraSupport;
        if (!support || typeof support.request !== "function") return errorResult("Diagnose is nog niet gereed.");
        return { content: asText(await support.request(input)) };
      }
      if (name === "app_status") return appStatus();
      if (READS[name]) return { content: asText(await request(READS[name], { op: "read", tool: name, input })) };
      return base.run(call);
    }

    async function card(call) {
      const { name, input } = call;
      if (web) return base.card(call);
      if (beheer(name, input)) return native.card(call);
      const problem = validate(name, input);
      if (problem) throw problem;
      const target = CARDS[name];
      if (!target) throw CARD_ONLY;
      const info = await request(target, { op: "prepare", tool: name, input });
      const answer = isObject(info) ? info : {};
      pending.set(call, { target, ticket: answer.ticket, at: Date.now(), identity: identity() });
      return { ticket: answer.ticket, title: answer.title, lines: answer.lines, warnings: answer.warnings, reason: answer.reason };
    }

    async function confirm(call) {
      const { name, input } = call;
      if (web) return base.confirm(call);
      if (beheer(name, input)) return native.confirm(call);
      const card = pending.get(call);
      pending.delete(call);
      if (!card || Date.now() - card.at > CARD_MS || identity() !== card.identity) return errorResult(EXPIRED);
      const problem = validate(name, input);
      if (problem) return errorResult(problem);
      return resultOf(await request(card.target, { op: "execute", ticket: card.ticket }));
    }

    return { local, validate: routerValidate, run, card, confirm, web };
  }

  window.VeltraRuvoShared = Object.freeze({ tools, validate });
})();
