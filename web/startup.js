"use strict";
// The start-up screen: searches the local network for the mixer, connects to the chosen one
// with the full check of mixer, scene and current mix, or opens the page offline. Every
// asynchronous step carries the screen generation it was started under and stops as soon as a
// retry, a cancel, a new opening or a reset has moved it on.
(function () {
  if (typeof window.initKorvalaStartup === "function") return;

  const LONG_TEXT = 180;
  const POLL_MS = 750;
  const FIRST_POLL_MS = 250;
  const TEXT = {
    searching: "Zoekt op dit netwerk…",
    choose: "Kies de mixer en verbind.",
    none: "Geen mixer gevonden. Controleer de wifi en of de mixer aanstaat. Probeer opnieuw of annuleer om offline te openen.",
    failedSummary: "De mixercontrole is niet geslaagd. Bekijk de details, probeer opnieuw of open offline.",
    checking: "Mixer, scène en actuele mix worden gecontroleerd…",
    notConfirmed: "De mixerverbinding is niet bevestigd.",
    connectFailed: "Verbinding niet gelukt: ",
    offline: "Offline openen…",
    offlineFailed: "Offline openen niet gelukt: ",
    stillConnected: "Mixer is nog verbonden; probeer opnieuw.",
  };

  const textOf = (value) => (typeof value === "string" ? value : "");
  const isView = (value) => !!value && typeof value === "object";
  const errorText = window.korvalaErrorText;

  // The found mixers of a search status, reduced to the fields the page shows; entries without
  // an address are left out.
  function mixersOf(status) {
    const list = status && typeof status === "object" && Array.isArray(status.mixers) ? status.mixers : [];
    const mixers = [];
    for (const entry of list) {
      if (!entry || typeof entry !== "object" || textOf(entry.host) === "") continue;
      mixers.push({
        host: entry.host,
        label: textOf(entry.label),
        model_name: textOf(entry.model_name),
        model: textOf(entry.model),
        firmware: textOf(entry.firmware),
      });
    }
    return mixers;
  }

  function mixerLabel(mixer) {
    if (mixer.label) return mixer.label;
    const parts = [mixer.model_name || mixer.model, mixer.host, mixer.firmware ? "firmware " + mixer.firmware : ""];
    return parts.filter((part) => part !== "").join(" · ");
  }

  // Rebuilds a mixer select: an empty first entry, then one entry per mixer. The previous
  // choice stays when that host is still listed; otherwise a single mixer is chosen by itself.
  function fillMixers(select, mixers, foundText, noneText) {
    const previous = select.value;
    const first = document.createElement("option");
    first.value = "";
    first.textContent = mixers.length > 0 ? foundText : noneText;
    const entries = [first];
    for (const mixer of mixers) {
      const option = document.createElement("option");
      option.value = mixer.host;
      option.textContent = mixerLabel(mixer);
      entries.push(option);
    }
    select.replaceChildren(...entries);
    if (previous !== "" && mixers.some((mixer) => mixer.host === previous)) select.value = previous;
    else select.value = mixers.length === 1 ? mixers[0].host : "";
  }

  function initKorvalaStartup(options) {
    const $ = (id) => document.getElementById(id);
    const api = options.api;
    const read = options.read;
    const onBegin = typeof options.onBegin === "function" ? options.onBegin : function () {};
    const screen = $("startupScreen");
    const select = $("startupMixer");
    const status = $("startupStatus");
    const diagnostics = $("startupDiagnostics");
    const detail = $("startupErrorDetail");
    const connectButton = $("startupConnect");
    const retryButton = $("startupRetry");
    const cancelButton = $("startupCancel");

    let generation = 0;
    let open = false;
    let busy = false;
    let timer = null;
    let selectionKey = "";
    let error = "";
    let operation = Promise.resolve();

    const current = (captured) => open && captured === generation;

    function message(text) {
      const value = String(text);
      if (Array.from(value).length > LONG_TEXT) {
        detail.textContent = value;
        diagnostics.classList.remove("hidden");
        status.textContent = TEXT.failedSummary;
      } else {
        status.textContent = value;
        detail.textContent = "";
        diagnostics.classList.add("hidden");
      }
    }

    function buttons() {
      select.disabled = busy;
      retryButton.disabled = busy;
      connectButton.disabled = busy || select.value === "";
      cancelButton.disabled = false;
    }

    function stopTimer() {
      clearTimeout(timer);
      timer = null;
    }
    function pollLater(captured, ms) {
      stopTimer();
      timer = setTimeout(() => poll(captured), ms);
    }

    function show(answer) {
      const mixers = mixersOf(answer);
      const key = JSON.stringify(mixers);
      if (key !== selectionKey) {
        selectionKey = key;
        fillMixers(select, mixers, "Kies je mixer", "Geen mixer gevonden");
      }
      if (!busy) {
        const reported = answer && typeof answer === "object" ? textOf(answer.error) : "";
        let text;
        if (error) text = error;
        else if (reported) text = reported;
        else if (!answer || answer.completed !== true || answer.searching === true) text = TEXT.searching;
        else text = mixers.length > 0 ? TEXT.choose : TEXT.none;
        message(text);
      }
      buttons();
    }

    async function poll(captured) {
      timer = null;
      if (!current(captured) || busy) return;
      try {
        const answer = await api("network/status");
        if (current(captured)) show(answer);
      } catch (failure) {
        if (current(captured)) message(errorText(failure));
      }
      if (current(captured) && !busy) pollLater(captured, POLL_MS);
    }

    async function scan(captured) {
      error = "";
      message(TEXT.searching);
      try {
        const answer = await api("network/start");
        if (!current(captured)) return;
        show(answer);
        await api("network/rescan");
      } catch (failure) {
        if (current(captured)) {
          error = errorText(failure);
          message(error);
        }
      }
      if (current(captured)) {
        pollLater(captured, FIRST_POLL_MS);
        buttons();
      }
    }

    function close() {
      open = false;
      screen.classList.add("hidden");
    }

    async function begin() {
      generation += 1;
      const captured = generation;
      open = true;
      busy = false;
      stopTimer();
      error = "";
      selectionKey = "";
      onBegin();
      $("app").classList.add("hidden");
      $("pairScreen").classList.add("hidden");
      screen.classList.remove("hidden");
      const searching = document.createElement("option");
      searching.value = "";
      searching.textContent = "Zoeken…";
      select.replaceChildren(searching);
      diagnostics.open = false;
      buttons();
      // A page that holds no view yet (paired again after a log-out, or its first read failed)
      // asks the app first: a mixer the app is still connected to opens the surface without a
      // new search. A failed read leaves the decision to the search.
      if (!isView(read())) {
        try {
          await options.onRefresh();
        } catch (failure) {
          /* searched for below */
        }
        if (!current(captured)) return;
      }
      const view = read();
      if (isView(view) && (view.connected === true || view.fixture_controls === true)) {
        close();
        await options.onReady();
        return;
      }
      await scan(captured);
    }

    function retry() {
      if (!open || busy) return;
      stopTimer();
      generation += 1;
      scan(generation);
    }

    function connect() {
      if (!open || busy || select.value === "") return operation;
      const captured = generation;
      const host = select.value;
      busy = true;
      stopTimer();
      buttons();
      message(TEXT.checking);
      operation = (async function () {
        try {
          await api("live/startup", { host, confirm: true });
          if (!current(captured)) return;
          await options.onRefresh();
          if (!current(captured)) return;
          const view = read();
          if (!view || view.connected !== true) throw new Error(TEXT.notConfirmed);
          close();
          await options.onReady();
        } catch (failure) {
          if (current(captured)) {
            error = TEXT.connectFailed + errorText(failure);
            message(error);
          }
        } finally {
          if (current(captured)) {
            busy = false;
            buttons();
            pollLater(captured, POLL_MS);
          }
        }
      })();
      return operation;
    }

    async function cancel() {
      if (!open) return;
      generation += 1;
      const captured = generation;
      busy = true;
      stopTimer();
      message(TEXT.offline);
      buttons();
      cancelButton.disabled = true;
      try {
        await operation;
        if (!current(captured)) return;
        await api("live/disconnect", {});
        await api("network/stop");
        if (!current(captured)) return;
        await options.onRefresh();
        if (!current(captured)) return;
        const view = read();
        if (view && view.connected === true) throw new Error(TEXT.stillConnected);
        busy = false;
        close();
        await options.onReady({ offline: true });
      } catch (failure) {
        if (current(captured)) {
          busy = false;
          error = errorText(failure);
          status.textContent = TEXT.offlineFailed + error;
          detail.textContent = "";
          diagnostics.classList.add("hidden");
          buttons();
        }
      }
    }

    select.addEventListener("change", buttons);
    connectButton.addEventListener("click", connect);
    retryButton.addEventListener("click", retry);
    cancelButton.addEventListener("click", cancel);
    $("offlineReconnect").addEventListener("click", () => { begin(); });

    return {
      begin,
      isOpen: () => open,
      reset() {
        generation += 1;
        open = false;
        busy = false;
        stopTimer();
        screen.classList.add("hidden");
      },
    };
  }

  // The connection panel lists the mixers exactly as this screen does.
  initKorvalaStartup.mixersOf = mixersOf;
  initKorvalaStartup.fillMixers = fillMixers;
  window.initKorvalaStartup = initKorvalaStartup;
})();
