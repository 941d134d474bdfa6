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

  // ---- the screen's run ------------------------------------------------------------------
  // The state every section shares: the screen generation (a step started under an older one
  // stops), whether the screen is open, whether a connect or cancel is under way, the last
  // error that stands, and the running connect.
  function createRun() {
    return {
      generation: 0,
      open: false,
      busy: false,
      error: "",
      operation: Promise.resolve(),
      current(captured) { return this.open && captured === this.generation; },
      next() {
        this.generation += 1;
        return this.generation;
      },
    };
  }

  // ---- the screen --------------------------------------------------------------------------
  // The status line (a long text goes to the details), the mixer list and the buttons.
  function createScreenView(run, $) {
    const screen = $("startupScreen");
    const select = $("startupMixer");
    const status = $("startupStatus");
    const diagnostics = $("startupDiagnostics");
    const detail = $("startupErrorDetail");
    const connectButton = $("startupConnect");
    const retryButton = $("startupRetry");
    const cancelButton = $("startupCancel");
    let selectionKey = "";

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
      select.disabled = run.busy;
      retryButton.disabled = run.busy;
      connectButton.disabled = run.busy || select.value === "";
      cancelButton.disabled = false;
    }
    // A search status: the mixer list when it changed, and the status line unless a connect
    // or cancel speaks for itself.
    function show(answer) {
      const mixers = mixersOf(answer);
      const key = JSON.stringify(mixers);
      if (key !== selectionKey) {
        selectionKey = key;
        fillMixers(select, mixers, "Kies je mixer", "Geen mixer gevonden");
      }
      if (!run.busy) {
        const reported = answer && typeof answer === "object" ? textOf(answer.error) : "";
        let text;
        if (run.error) text = run.error;
        else if (reported) text = reported;
        else if (!answer || answer.completed !== true || answer.searching === true) text = TEXT.searching;
        else text = mixers.length > 0 ? TEXT.choose : TEXT.none;
        message(text);
      }
      buttons();
    }
    // The screen shown afresh over the page, its list saying it searches.
    function opened() {
      selectionKey = "";
      $("app").classList.add("hidden");
      $("pairScreen").classList.add("hidden");
      screen.classList.remove("hidden");
      const searching = document.createElement("option");
      searching.value = "";
      searching.textContent = "Zoeken…";
      select.replaceChildren(searching);
      diagnostics.open = false;
      buttons();
    }
    function close() {
      run.open = false;
      screen.classList.add("hidden");
    }
    function offlineFailed(text) {
      status.textContent = TEXT.offlineFailed + text;
      detail.textContent = "";
      diagnostics.classList.add("hidden");
      buttons();
    }
    function cancelling() {
      message(TEXT.offline);
      buttons();
      cancelButton.disabled = true;
    }
    return {
      select, connectButton, retryButton, cancelButton,
      message, buttons, show, opened, close, offlineFailed, cancelling,
      hide() { screen.classList.add("hidden"); },
    };
  }

  // ---- the search --------------------------------------------------------------------------
  // Starts the app's mixer search and reads its status every POLL_MS while the screen is open
  // and nothing else runs. Holds the screen's timer.
  function createSearch(run, view, api) {
    let timer = null;

    function stop() {
      clearTimeout(timer);
      timer = null;
    }
    function later(captured, ms) {
      stop();
      timer = setTimeout(() => poll(captured), ms);
    }
    async function poll(captured) {
      timer = null;
      if (!run.current(captured) || run.busy) return;
      try {
        const answer = await api("network/status");
        if (run.current(captured)) view.show(answer);
      } catch (failure) {
        if (run.current(captured)) view.message(errorText(failure));
      }
      if (run.current(captured) && !run.busy) later(captured, POLL_MS);
    }
    async function scan(captured) {
      run.error = "";
      view.message(TEXT.searching);
      try {
        const answer = await api("network/start");
        if (!run.current(captured)) return;
        view.show(answer);
        await api("network/rescan");
      } catch (failure) {
        if (run.current(captured)) {
          run.error = errorText(failure);
          view.message(run.error);
        }
      }
      if (run.current(captured)) {
        later(captured, FIRST_POLL_MS);
        view.buttons();
      }
    }
    return { stop, later, scan };
  }

  // ---- connect and cancel ------------------------------------------------------------------
  // Connect runs the app's full check of mixer, scene and mix on the chosen host and opens the
  // page once the read confirms the connection; cancel ends any connection and the search and
  // opens the page offline.
  function createChoices(run, view, search, options) {
    const api = options.api;
    const read = options.read;

    function connect() {
      if (!run.open || run.busy || view.select.value === "") return run.operation;
      const captured = run.generation;
      const host = view.select.value;
      run.busy = true;
      search.stop();
      view.buttons();
      view.message(TEXT.checking);
      run.operation = (async function () {
        try {
          await api("live/startup", { host, confirm: true });
          if (!run.current(captured)) return;
          await options.onRefresh();
          if (!run.current(captured)) return;
          const state = read();
          if (!state || state.connected !== true) throw new Error(TEXT.notConfirmed);
          view.close();
          await options.onReady();
        } catch (failure) {
          if (run.current(captured)) {
            run.error = TEXT.connectFailed + errorText(failure);
            view.message(run.error);
          }
        } finally {
          if (run.current(captured)) {
            run.busy = false;
            view.buttons();
            search.later(captured, POLL_MS);
          }
        }
      })();
      return run.operation;
    }

    async function cancel() {
      if (!run.open) return;
      const captured = run.next();
      run.busy = true;
      search.stop();
      view.cancelling();
      try {
        await run.operation;
        if (!run.current(captured)) return;
        await api("live/disconnect", {});
        await api("network/stop");
        if (!run.current(captured)) return;
        await options.onRefresh();
        if (!run.current(captured)) return;
        const state = read();
        if (state && state.connected === true) throw new Error(TEXT.stillConnected);
        run.busy = false;
        view.close();
        await options.onReady({ offline: true });
      } catch (failure) {
        if (run.current(captured)) {
          run.busy = false;
          run.error = errorText(failure);
          view.offlineFailed(run.error);
        }
      }
    }
    return { connect, cancel };
  }

  // ---- opening the screen ------------------------------------------------------------------
  // A new opening moves the generation on, shows the screen and, unless the app is still
  // connected to a mixer, searches; a retry searches again.
  function createOpening(run, view, search, options) {
    const read = options.read;
    const onBegin = typeof options.onBegin === "function" ? options.onBegin : function () {};

    async function begin() {
      const captured = run.next();
      run.open = true;
      run.busy = false;
      search.stop();
      run.error = "";
      onBegin();
      view.opened();
      // A page that holds no view yet (paired again after a log-out, or its first read failed)
      // asks the app first: a mixer the app is still connected to opens the surface without a
      // new search. A failed read leaves the decision to the search.
      if (!isView(read())) {
        try {
          await options.onRefresh();
        } catch (failure) {
          /* searched for below */
        }
        if (!run.current(captured)) return;
      }
      const state = read();
      if (isView(state) && (state.connected === true || state.fixture_controls === true)) {
        view.close();
        await options.onReady();
        return;
      }
      await search.scan(captured);
    }
    function retry() {
      if (!run.open || run.busy) return;
      search.stop();
      search.scan(run.next());
    }
    function reset() {
      run.next();
      run.open = false;
      run.busy = false;
      search.stop();
      view.hide();
    }
    return { begin, retry, reset };
  }

  function initKorvalaStartup(options) {
    const $ = (id) => document.getElementById(id);
    const run = createRun();
    const view = createScreenView(run, $);
    const search = createSearch(run, view, options.api);
    const choices = createChoices(run, view, search, options);
    const opening = createOpening(run, view, search, options);

    view.select.addEventListener("change", view.buttons);
    view.connectButton.addEventListener("click", choices.connect);
    view.retryButton.addEventListener("click", opening.retry);
    view.cancelButton.addEventListener("click", choices.cancel);
    $("offlineReconnect").addEventListener("click", () => { opening.begin(); });

    return {
      begin: opening.begin,
      isOpen: () => run.open,
      reset: opening.reset,
    };
  }

  // The connection panel lists the mixers exactly as this screen does.
  initKorvalaStartup.mixersOf = mixersOf;
  initKorvalaStartup.fillMixers = fillMixers;
  window.initKorvalaStartup = initKorvalaStartup;
})();
