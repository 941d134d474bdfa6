"use strict";
// The recording panel: the status lights in the top bar (connection pill, internet, REAPER or
// the REC button, USB recorder) and the "Opnemen" section of the settings panel. Polls once a
// second; only a tap on REC sends a recording command, and a command is never repeated.
(function () {
  const POLL_MS = 1000;
  const LIGHTS_MS = 4000;
  const NOT_READY = "Zet eerst een avond klaar in VELTRA Quenmar en selecteer die in Reaper.";
  const LANDSCAPE = "(orientation:landscape) and (max-height:650px), (orientation:landscape) and (any-pointer:coarse)";

  function el(tag, attrs, text) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function lamp(id, text) {
    const node = el("span", { id, class: "status-lamp is-offline", role: "status" });
    node.append(el("i"), el("span", {}, text));
    return node;
  }

  // The lights are drawn at every poll, nearly always as they are: a node is written only where
  // it changes, so a still bar is not laid out and painted again each second.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setAttr(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }
  function setDisabled(node, disabled) {
    if (node.disabled !== disabled) node.disabled = disabled;
  }
  function setLamp(node, classes, text, title) {
    setAttr(node, "class", "status-lamp " + classes);
    setText(node.lastElementChild, text);
    setAttr(node, "title", title);
    setAttr(node, "aria-label", title);
  }

  // ---- the lights in the top bar -----------------------------------------------------------
  // The connection pill moves into a group with the internet lamp, the REAPER lamp or the REC
  // button, and the USB lamp, placed in the song bar in a low landscape window.
  function buildLights(connection) {
    const lights = el("div", { class: "status-lights", "aria-label": "X32, internet en opnames", role: "group" });
    if (connection && connection.parentNode) connection.parentNode.insertBefore(lights, connection);
    if (connection) lights.append(connection);
    const internetLamp = lamp("internetLamp", "OFFLINE");
    const reaperLamp = lamp("reaperLamp", "REAPER");
    const recordButton = el("button", { id: "recordButton", type: "button", class: "record-button hidden", "aria-pressed": "false" });
    recordButton.append(el("i"), el("span", {}, "REC"));
    const usbLamp = lamp("usbRecordLamp", "USB");
    lights.append(internetLamp, reaperLamp, recordButton, usbLamp);

    function place() {
      const songbar = document.querySelector(".songbar");
      const actions = document.querySelector(".header-actions");
      const landscape = window.matchMedia && window.matchMedia(LANDSCAPE).matches;
      if (landscape && songbar) {
        if (lights.parentNode !== songbar || songbar.lastElementChild !== lights) songbar.append(lights);
      } else if (actions && actions.parentNode && lights.nextElementSibling !== actions) {
        actions.parentNode.insertBefore(lights, actions);
      }
    }

    return { lights, internetLamp, reaperLamp, recordButton, usbLamp, place };
  }

  // ---- the "Opnemen" section of the settings -----------------------------------------------
  // Its status line and, where the page may configure it, the Quenmar address and the search
  // for the recording Mac.
  function buildSection(options) {
    const section = el("details", { id: "recorderPanel" });
    section.append(el("summary", {}, "Opnemen"));
    const status = el("p", { id: "recorderStatus", role: "status" }, "Quenmar-status ophalen…");
    section.append(status, el("p", {}, "Zet eerst de avond klaar in VELTRA Quenmar. De REC-knop bovenin start of stopt een take voor het huidige nummer; hij verandert de schakelaar “Opnemen volgt setlijst” niet."));
    let host = null;
    let hostSave = null;
    let findMac = null;
    let findStatus = null;
    if (options.configure) {
      const label = el("label", {}, "Quenmar-/Mac-adres");
      host = el("input", { id: "recorderHost", type: "text", autocomplete: "off", spellcheck: "false" });
      label.append(host);
      hostSave = el("button", { id: "recorderHostSave", type: "button" }, "ADRES OPSLAAN");
      findMac = el("button", { id: "recorderFindMac", type: "button" }, "ZOEK OPNAME-MAC");
      findStatus = el("p", { id: "recorderFindStatus", role: "status" });
      section.append(label, hostSave, findMac, findStatus);
    }
    if (options.settings) options.settings.append(section);
    return { section, status, host, hostSave, findMac, findStatus };
  }

  // ---- the panel's state -------------------------------------------------------------------
  // What the sections share: the last recorder state and lights with their time, the command
  // under way, the scope's epoch (answers of an older scope are dropped), the network epoch,
  // whether the address is being edited, the last confirmed recordings and an unconfirmed tap.
  function createPanel(options) {
    const panel = {
      state: null, lights: null, lightsAt: 0, busy: false,
      refreshNetwork: false, networkEpoch: 0, epoch: 0, scope: null, editing: false,
      lastRecording: false, lastUsbRecording: false, pendingClick: false,
      available: () => (typeof options.available === "function" ? options.available() : !!options.available),
      canControl: () => (typeof options.canControl === "function" ? options.canControl() : !!options.canControl),
      online: () => !!(panel.state && panel.state.connected === true && panel.available()),
      lightsFresh: () => panel.available() && panel.lights && Date.now() - panel.lightsAt < LIGHTS_MS,
    };
    return panel;
  }

  // ---- the painting ------------------------------------------------------------------------
  // Lamps, REC button and section drawn from the panel's state.
  function createPainter(bar, settings, panel) {
    const { internetLamp, reaperLamp, recordButton, usbLamp } = bar;
    const { status, host, hostSave, findMac, findStatus } = settings;

    function drawUsb() {
      const usb = panel.lightsFresh() ? panel.lights.usb || {} : null;
      const answered = !!(usb && usb.connected === true);
      const ready = answered && usb.mounted === true;
      if (answered) panel.lastUsbRecording = ready && usb.recording === true;
      const unknown = !answered && panel.lastUsbRecording;
      let classes = ready ? "is-ready" : "is-offline";
      if (ready && usb.recording === true) classes += " is-recording";
      if (unknown || (ready && usb.paused === true)) classes += " is-paused";
      let text = "USB";
      if (unknown) text = "USB ?";
      else if (ready && usb.recording === true) text = "USB REC";
      else if (ready && usb.paused === true) text = "USB PAUZE";
      else if (ready && usb.playing === true) text = "USB PLAY";
      let title = "USB-recorder verbonden · stick aanwezig";
      if (unknown) title = "USB-opnamestatus niet bevestigd; de opname kan nog lopen";
      else if (!answered) title = (usb && typeof usb.error === "string" && usb.error) || "USB-recorder niet bereikbaar";
      else if (!ready) title = "Geen USB-stick in de X32";
      else if (usb.recording === true) title = "USB-opname loopt";
      else if (usb.paused === true) title = "USB-opname gepauzeerd";
      else if (usb.playing === true) title = "USB wordt teruggeluisterd";
      setLamp(usbLamp, classes, text, title);
    }

    function drawInternet() {
      const net = panel.lightsFresh() ? panel.lights.internet || {} : {};
      const up = net.online === true;
      const mobile = up && net.route === "mobile_tunnel";
      let title = "Geen bevestigde internetverbinding. De bandwifi kan lokaal nog werken.";
      if (mobile) title = net.mobile_route_recent === true ? "Mobiele verbinding via VELTRA Stavlo · recent bevestigd" : "Mobiele tunnel actief via VELTRA Stavlo";
      else if (up) title = "Internet via wifi of netwerkkabel";
      else if (net.checking === true) title = "Internettoegang controleren";
      setLamp(internetLamp, mobile ? "is-mobile" : (up ? "is-ready" : "is-offline"), mobile ? "MOBIEL" : (up ? "ONLINE" : "OFFLINE"), title);
    }

    function detail() {
      const state = panel.state || {};
      if (state.error) return state.error;
      if (!panel.online()) return "Quenmar niet bereikbaar. Open Quenmar en controleer de verbinding met de Mac.";
      if (state.recording === true) return "Opname loopt" + (typeof state.song === "string" && state.song ? " · " + state.song : "");
      if (state.can_start === true) return "Quenmar klaar · tik REC om het huidige nummer op te nemen.";
      return NOT_READY;
    }

    function draw() {
      bar.place();
      const state = panel.state || {};
      const up = panel.online();
      const control = panel.canControl();
      if (host) {
        setDisabled(host, !control);
        setDisabled(hostSave, !control);
      }
      const recording = up && state.recording === true;
      const waiting = panel.busy || state.busy === true || state.uncertain === true;
      const showButton = control && panel.available() && (
        (up && (state.can_start === true || state.can_stop === true || state.recording === true)) ||
        panel.pendingClick || state.uncertain === true || (panel.lastRecording && !up));
      recordButton.classList.toggle("hidden", !showButton);
      reaperLamp.classList.toggle("hidden", showButton);
      if (!showButton) {
        setLamp(reaperLamp, up ? "is-ready" : "is-offline", "REAPER",
          up ? "Reaper verbonden · zet de avond klaar om te kunnen opnemen" : "Reaper niet bereikbaar");
      }
      drawInternet();
      drawUsb();

      const line = panel.busy || state.busy === true ? "Opdracht bevestigen…" : detail();
      setText(status, line);
      recordButton.classList.toggle("is-recording", recording);
      recordButton.classList.toggle("is-unavailable", !up);
      recordButton.classList.toggle("is-waiting", waiting);
      setAttr(recordButton, "aria-pressed", recording ? "true" : "false");
      setDisabled(recordButton, panel.busy || state.busy === true || !panel.available() || !control);
      let text = "REC";
      if (state.uncertain === true) text = "REC ?";
      else if (recording) text = "STOP";
      else if (panel.lastRecording && !up) text = "REC ?";
      setText(recordButton.lastElementChild, text);
      setAttr(recordButton, "title", line);
      setAttr(recordButton, "aria-label", recording ? "Opname stoppen" : (up && state.can_start === true ? "Opname starten" : "Quenmar-status: " + line));

      if (findStatus) {
        let search = "Op de bandwifi kan het Mac-adres anders zijn. Zoek de opname-Mac; koppel hem eerst in Quenmar als dat nog niet is gedaan.";
        if (state.finding === true) search = "Bekende opname-Mac zoeken en controleren…";
        else if (state.discovery_error) search = state.discovery_error;
        else if (state.mac_name) search = "Opname-Mac gevonden: " + state.mac_name;
        setText(findStatus, search);
        setDisabled(findMac, !control || panel.busy || state.finding === true || state.busy === true ||
          state.uncertain === true || state.recording === true);
        const shownHost = typeof state.host === "string" ? state.host : "";
        if (!panel.editing && host.value !== shownHost) host.value = shownHost;
      }
    }

    return { draw };
  }

  // ---- the reads ---------------------------------------------------------------------------
  // Each poll reads the lights and, unless a command runs, the recorder state, one read of each
  // at a time; an answer from an older scope or network is dropped.
  function createReads(panel, api, painter, notice) {
    const errorText = window.korvalaErrorText;
    let reading = false;
    let lightsReading = false;

    function pollLights() {
      if (lightsReading || document.hidden || !panel.available()) return Promise.resolve();
      lightsReading = true;
      const epoch = panel.epoch;
      const networkEpoch = panel.networkEpoch;
      const body = panel.refreshNetwork ? { refresh: true } : {};
      panel.refreshNetwork = false;
      return api("status/lights", body).then((answer) => {
        if (epoch !== panel.epoch || networkEpoch !== panel.networkEpoch) return;
        panel.lights = answer;
        panel.lightsAt = Date.now();
      }, () => {
        if (epoch === panel.epoch) panel.lights = null;
      }).finally(() => {
        lightsReading = false;
        painter.draw();
      });
    }

    function poll() {
      const lightsDone = pollLights();
      if (reading || panel.busy || document.hidden || !panel.available()) {
        painter.draw();
        return lightsDone;
      }
      reading = true;
      const epoch = panel.epoch;
      const stateDone = api("recorder/state", {}).then((answer) => {
        if (epoch !== panel.epoch) return;
        panel.state = answer;
        if (answer && answer.connected === true) panel.lastRecording = answer.recording === true;
        if (panel.pendingClick && !(answer && answer.busy === true)) {
          panel.pendingClick = false;
          if (answer && answer.error) notice(answer.error, true);
        }
      }, (error) => {
        if (epoch !== panel.epoch) return;
        panel.state = Object.assign({}, panel.state || {}, { connected: false, error: errorText(error) });
      }).finally(() => {
        reading = false;
        painter.draw();
      });
      return Promise.all([stateDone, lightsDone]);
    }
    return { poll };
  }

  // ---- the commands ------------------------------------------------------------------------
  // REC starts or stops a take once per tap; the address and the search for the Mac are sent
  // as they are. Each ends with a fresh poll.
  function createCommands(panel, api, painter, reads, options, notice) {
    const errorText = window.korvalaErrorText;

    async function record() {
      if (panel.busy || !panel.available()) return;
      const state = panel.state;
      if (!state || state.connected !== true || (state.can_start !== true && state.can_stop !== true)) {
        notice((state && state.error) || NOT_READY, true);
        reads.poll();
        return;
      }
      const epoch = panel.epoch;
      const view = options.read() || {};
      panel.busy = true;
      painter.draw();
      try {
        const answer = await api("recorder/control", {
          action: state.can_stop === true ? "stop" : "start", context: state.context, song: view.song,
        });
        if (epoch === panel.epoch) {
          panel.state = answer;
          panel.pendingClick = !!(answer && answer.busy === true);
        }
      } catch (error) {
        if (epoch === panel.epoch) notice(errorText(error), true);
      }
      panel.busy = false;
      painter.draw();
      reads.poll();
    }

    async function simple(path, body) {
      if (panel.busy || !panel.canControl()) return;
      panel.busy = true;
      painter.draw();
      try {
        panel.state = await api(path, body);
        if (path === "recorder/host") panel.editing = false;
      } catch (error) {
        notice(errorText(error), true);
      }
      panel.busy = false;
      painter.draw();
      reads.poll();
    }
    return { record, simple };
  }

  // ---- the wiring ----------------------------------------------------------------------------
  // The buttons, the address field, the section's opening, the network and window events, and
  // the module's one interval.
  function listen(bar, settings, panel, api, painter, reads, commands, notice) {
    const { host, hostSave, findMac, section } = settings;
    const errorText = window.korvalaErrorText;
    if (host) {
      host.addEventListener("focus", () => { panel.editing = true; });
      host.addEventListener("blur", () => { panel.editing = false; painter.draw(); });
    }
    bar.recordButton.addEventListener("click", commands.record);
    if (hostSave) {
      hostSave.addEventListener("click", () => {
        if (host) host.blur();
        commands.simple("recorder/host", { host: host.value });
      });
      findMac.addEventListener("click", () => commands.simple("recorder/find", {}));
    }
    section.addEventListener("toggle", () => {
      if (!section.open) return;
      api("companion/ensure", { app: "quenmar" }).catch((error) => notice(errorText(error), true)).finally(reads.poll);
    });
    function networkChange() {
      panel.networkEpoch += 1;
      panel.refreshNetwork = true;
      panel.lights = null;
      painter.draw();
      reads.poll();
    }
    window.addEventListener("online", networkChange);
    window.addEventListener("offline", networkChange);
    window.addEventListener("resize", bar.place);
    if (window.matchMedia) {
      const query = window.matchMedia(LANDSCAPE);
      if (query.addEventListener) query.addEventListener("change", bar.place);
    }
    document.addEventListener("visibilitychange", reads.poll);
    setInterval(reads.poll, POLL_MS);
  }

  window.initKorvalaRecorder = function initKorvalaRecorder(options) {
    const api = options.api;
    const notice = options.notice || function () {};
    const bar = buildLights(options.connection);
    const settings = buildSection(options);
    const panel = createPanel(options);
    const painter = createPainter(bar, settings, panel);
    const reads = createReads(panel, api, painter, notice);
    const commands = createCommands(panel, api, painter, reads, options, notice);
    listen(bar, settings, panel, api, painter, reads, commands, notice);
    painter.draw();

    return {
      update(key) {
        if (key !== panel.scope) {
          panel.scope = key;
          panel.epoch += 1;
          panel.state = null;
          panel.lights = null;
          panel.lightsAt = 0;
          panel.lastRecording = false;
          panel.lastUsbRecording = false;
          panel.pendingClick = false;
        }
        painter.draw();
        reads.poll();
      },
    };
  };
})();
