"use strict";
// The assistant tool set of this app: it carries the Beheer tools and refuses every tool that
// neither the router nor the Beheer tools take, so nothing changes outside a confirmation card.
// In the band web app (`web` true) it is the whole tool set: three read tools on the member's
// own web connection, no Beheer tools and no card that could change anything.
(function () {
  if (window.VeltraRuvoMix) return;

  const READ_ONLY = ["app_status", "read_my_mix", "read_mixer"];
  const REFUSED = "Ruvo leest alleen; gebruik voor wijzigingen de mixerbediening.";
  const ROUTING = "Globale routing is niet beschikbaar via de webkoppeling.";
  const NOTHING = "Ruvo verandert niets op de X32.";

  function validate(name) {
    return READ_ONLY.includes(name) ? null : REFUSED;
  }

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const asText = (answer) => (typeof answer === "string" ? answer : JSON.stringify(answer === undefined ? null : answer));

  // What the web app knows of itself from the last view it read; never a live reading.
  function statusOf(view) {
    const known = isObject(view) ? view : {};
    const name = (value) => (typeof value === "string" ? value : null);
    return {
      app: "Korvala",
      source: "app_cache",
      current: false,
      connected_according_to_app: known.connected === true,
      member: name(known.device_owner),
      viewing: name(known.member),
      iem_listening: isObject(known.iem) && known.iem.active === true,
      read_only_assistant: true,
      web: true,
    };
  }

  function webTools({ api, read }) {
    const inspect = (section, channel) => Promise.resolve(api("inspect/read", { section, channel }))
      .then((answer) => ({ content: asText(answer) }));
    async function run(call) {
      const input = isObject(call.input) ? call.input : {};
      if (call.name === "app_status") return { content: JSON.stringify(statusOf(await read())) };
      if (call.name === "read_my_mix") return inspect("mix", 0);
      if (call.name === "read_mixer") {
        if (input.section === "routing") return { content: ROUTING, is_error: true };
        return inspect(input.section, input.channel);
      }
      return { content: REFUSED, is_error: true };
    }
    return {
      native: null,
      validate,
      web: true,
      local: (name) => (READ_ONLY.includes(name) ? "run" : "unavailable"),
      run,
      card: () => Promise.resolve({ title: "Alleen lezen", lines: [NOTHING], warnings: [] }),
      confirm: () => Promise.resolve({ content: NOTHING, is_error: true }),
    };
  }

  function tools({ api, read, web }) {
    if (web === true) return webTools({ api, read });
    const native = typeof window.createRuvoAdminTools === "function" ? window.createRuvoAdminTools({ api, read }) : null;
    const refuse = () => Promise.reject(REFUSED);
    return {
      native,
      validate,
      local: (name) => (READ_ONLY.includes(name) ? "run" : "unavailable"),
      run: async (call) => (READ_ONLY.includes(call.name) ? { content: "(leeg)" } : { content: REFUSED, is_error: true }),
      card: refuse,
      confirm: refuse,
    };
  }

  window.VeltraRuvoMix = Object.freeze({ tools, validate });
})();
