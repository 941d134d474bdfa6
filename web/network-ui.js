"use strict";
// The mixer search of the connection panel: starts the app's search once per wake, reads its
// status every 1500 ms while the page is idle and visible, lists the found mixers and fills the
// address field unless the user typed one.
(function () {
  if (typeof window.initKorvalaNetwork === "function") return;

  const TICK_MS = 1500;
  const SEARCHING = "Zoekt automatisch op dit netwerk…";

  const errorText = window.korvalaErrorText;

  window.initKorvalaNetwork = function (options) {
    const $ = (id) => document.getElementById(id);
    const api = options.api;
    const read = options.read;
    const isBusy = typeof options.isBusy === "function" ? options.isBusy : () => false;
    const found = $("foundMixers");
    const status = $("networkDiscoveryStatus");
    const again = $("networkSearchAgain");
    const address = $("x32Ip");

    let starting = false;
    let started = false;
    let polling = false;
    let mixers = [];
    let autoMixer = "";
    let mixerKey = "";
    // Whether the app's last answer reported a search at all: a cancel on the start-up screen
    // stops it on the app side while this page still counts it as started.
    let appSearching = false;

    const sleeping = () => !!window.VeltraActivity && window.VeltraActivity.sleeping === true;

    function show(answer) {
      const startup = window.initKorvalaStartup;
      mixers = startup.mixersOf(answer);
      appSearching = !!answer && typeof answer === "object" && answer.started === true;
      const key = JSON.stringify(mixers);
      if (key !== mixerKey) {
        mixerKey = key;
        startup.fillMixers(found, mixers, "Kies je mixer", "Nog geen mixer gevonden");
      }
      if (found.value !== "" && (address.value === "" || address.value === autoMixer)) {
        address.value = found.value;
        autoMixer = found.value;
      }
      const reported = answer && typeof answer === "object" && typeof answer.error === "string" ? answer.error : "";
      if (reported) status.textContent = reported;
      else if (!answer || answer.completed !== true || answer.searching === true) status.textContent = SEARCHING;
      else status.textContent = mixers.length + " " + (mixers.length === 1 ? "mixer" : "mixers") + " gevonden";
      paint();
    }

    function paint() {
      again.disabled = isBusy();
    }

    async function start() {
      if (started || starting) return;
      starting = true;
      try {
        const answer = await api("network/start");
        show(answer);
        started = true;
      } catch (failure) {
        status.textContent = errorText(failure);
      } finally {
        starting = false;
      }
    }

    async function readStatus() {
      if (polling) return;
      polling = true;
      try {
        show(await api("network/status"));
      } catch (failure) {
        status.textContent = errorText(failure);
      } finally {
        polling = false;
      }
    }

    function tick() {
      if (sleeping() || !started || polling || document.hidden || !read() || isBusy()) return Promise.resolve();
      return readStatus();
    }

    async function searchAgain() {
      if (isBusy()) return;
      if (!started || !appSearching) {
        // Nothing runs on the app side (never started here, or stopped since): start anew.
        started = false;
        await start();
        if (!started) return;
      } else {
        try {
          await api("network/rescan");
        } catch (failure) {
          status.textContent = errorText(failure);
          return;
        }
      }
      await readStatus();
    }

    found.addEventListener("change", function () {
      if (found.value === "") return;
      address.value = found.value;
      autoMixer = found.value;
    });
    address.addEventListener("input", function () {
      autoMixer = "";
      found.value = "";
    });
    address.addEventListener("keydown", function (event) {
      if (event.key !== "Enter") return;
      event.preventDefault();
      address.blur();
    });
    again.addEventListener("click", searchAgain);
    window.addEventListener("veltra-wake", function () {
      if (!started) return;
      started = false;
      start();
    });
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) tick();
    });
    setInterval(tick, TICK_MS);

    return { start, tick, render: paint };
  };
})();
