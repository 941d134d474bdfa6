"use strict";
// Stand-in of the start-up screen until the mixer search is built: it shows the screen, says
// that searching is not available, and ANNULEREN opens the app offline.
window.initKorvalaStartup = window.initKorvalaStartup || function (options) {
  const $ = (id) => document.getElementById(id);
  let open = false;
  $("startupCancel").addEventListener("click", function () {
    if (!open) return;
    open = false;
    $("startupScreen").classList.add("hidden");
    options.onReady({ offline: true });
  });
  const handle = {
    begin() {
      open = true;
      options.onBegin();
      $("pairScreen").classList.add("hidden");
      $("app").classList.add("hidden");
      $("startupScreen").classList.remove("hidden");
      $("startupMixer").disabled = true;
      $("startupConnect").disabled = true;
      $("startupRetry").disabled = true;
      $("startupStatus").textContent = "Mixers zoeken is in deze versie nog niet beschikbaar. Kies ANNULEREN om offline verder te gaan.";
      return Promise.resolve();
    },
    reset() {
      open = false;
      $("startupScreen").classList.add("hidden");
    },
  };
  $("offlineReconnect").addEventListener("click", function () { handle.begin(); });
  return handle;
};
