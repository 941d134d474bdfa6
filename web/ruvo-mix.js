"use strict";
// The assistant tool set of this app: it carries the Beheer tools and refuses every tool that
// neither the router nor the Beheer tools take, so nothing changes outside a confirmation card.
(function () {
  if (window.VeltraRuvoMix) return;

  const READ_ONLY = ["app_status", "read_my_mix", "read_mixer"];
  const REFUSED = "Ruvo leest alleen; gebruik voor wijzigingen de mixerbediening.";

  function validate(name) {
    return READ_ONLY.includes(name) ? null : REFUSED;
  }

  function tools({ api, read }) {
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
