"use strict";
// The web bridge card "Webapps op de bandwifi": a link to the band's web app, the switch that
// makes this app available to it, whether the bridge is ready and how many web devices are
// connected, and the list of paired web devices. It reads "bridge/status" when it is created,
// every 3 s, when it is opened and when the page shows again; the reads pause while the app
// sleeps or the page is hidden. Pairing happens in the web app itself, never here.
(function () {
  if (typeof window.initWebBridge === "function") return;

  const READ_EVERY_MS = 3000;
  const TEXT = {
    summary: "Webapps op de bandwifi",
    intro: "Open de webapp, meld je aan met het bandwachtwoord en gebruik dezelfde bandwifi. " +
      "De verbinding wordt automatisch gezocht.",
    link: "Open Korvala in de browser",
    available: " Beschikbaar voor de webapps",
    off: "Webverbinding staat uit.",
    readyPrefix: "Gereed · ",
    readySuffix: " webapparaten verbonden",
    signIn: "Meld deze app aan met het bandwachtwoord. De webverbinding wordt daarna automatisch ingericht.",
  };
  // The maker's web app address is the program's build setting, handed over by the shell.
  const SHELL_SETTINGS = window.__VELTRA_SHELL__ && window.__VELTRA_SHELL__.app && window.__VELTRA_SHELL__.app.settings;
  const WEB_APP_ORIGIN = SHELL_SETTINGS && typeof SHELL_SETTINGS.serviceOrigin === "string" ? SHELL_SETTINGS.serviceOrigin : "";

  const errorText = (error) => (typeof window.korvalaErrorText === "function"
    ? window.korvalaErrorText(error)
    : String(error && error.message ? error.message : error));

  function element(tag, props, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else node.setAttribute(key, value);
    }
    for (const child of children || []) node.append(child);
    return node;
  }

  function statusLine(status) {
    if (!status || status.enabled !== true) return TEXT.off;
    if (status.ready === true) return TEXT.readyPrefix + String(Number(status.clients) || 0) + TEXT.readySuffix;
    if (typeof status.error === "string" && status.error !== "") return status.error;
    return TEXT.signIn;
  }

  function deviceRows(status) {
    const devices = status && Array.isArray(status.devices) ? status.devices : [];
    return devices
      .filter((device) => device && typeof device === "object" && device.revoked !== true)
      .map((device) => {
        const name = typeof device.name === "string" ? device.name : "";
        const member = typeof device.member === "string" && device.member !== "" ? " · " + device.member : "";
        return element("p", { className: "settings-device-row", text: name + member });
      });
  }

  window.initWebBridge = function (options) {
    const api = options.api;
    const container = options.container;
    const app = options.service === "mix" ? "mix" : "tavendro";
    const state = { refreshing: false, again: false, last: null };

    const link = element("a", { href: WEB_APP_ORIGIN + "/apps/" + app + "/", target: "_blank",
      rel: "noopener noreferrer", referrerpolicy: "no-referrer", text: TEXT.link });
    const status = element("p", { id: "webBridgeStatus", role: "status", "aria-live": "polite" });
    const box = element("input", { id: "webBridgeEnabled", type: "checkbox" });
    const devices = element("div", { id: "webBridgeDevices", className: "settings-devices" });
    const panel = element("details", { id: "nativeWebBridge" }, [
      element("summary", { text: TEXT.summary }),
      element("p", { text: TEXT.intro }),
      link,
      status,
      element("label", {}, [box, TEXT.available]),
      devices,
    ]);
    if (container) container.appendChild(panel);

    const sleeping = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);

    function show(answer) {
      state.last = answer;
      box.checked = !!answer && answer.enabled === true;
      status.textContent = statusLine(answer);
      devices.replaceChildren(...deviceRows(answer));
    }

    // One read at a time; `force` (after a switch) queues a read behind one that runs, so the
    // read that follows the switch shows its result.
    async function read(force) {
      if (sleeping() || document.hidden) return;
      if (state.refreshing) {
        if (force === true) state.again = true;
        return;
      }
      state.refreshing = true;
      try {
        show(await api("bridge/status", {}));
      } catch (error) {
        status.textContent = errorText(error);
      } finally {
        state.refreshing = false;
      }
      // The page controller's bulk disabling (during a user switch) reaches this card too, while its
      // re-enabling leaves the card alone: the card enables its own switch again.
      box.disabled = false;
      if (state.again) {
        state.again = false;
        await read(true);
      }
    }

    box.addEventListener("change", async function () {
      try {
        await api("bridge/enable", { enabled: box.checked });
      } catch (error) {
        // The next read sets the box back to the bridge's real state.
        status.textContent = errorText(error);
        return;
      }
      await read(true);
    });
    panel.addEventListener("toggle", function () {
      if (panel.open) read();
    });
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) read();
    });
    setInterval(read, READ_EVERY_MS);
    read();

    return Object.freeze({ read });
  };
})();
