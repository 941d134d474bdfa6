"use strict";
// VeltraSupport and the card "Diagnose en hulp": this Mac's diagnostic report on request, its
// upload for help at home after a confirmation, and the consent cards for band devices that ask
// for it. Polling only lists waiting requests; it never sends, starts or installs anything.
// Every call goes through the desktop command "support_api".
(function () {
  if (window.VeltraSupport) return;

  const POLL_MS = 3000;
  const INVALID = "Ongeldige diagnosevraag.";
  const UNAVAILABLE = "Diagnose is in dit venster niet beschikbaar.";
  const UNRECOGNISED = "Het antwoord op de diagnosevraag is niet herkend.";
  const EXPIRED = "Verzoek is verlopen of al beantwoord. Er is niets opnieuw verstuurd.";
  const CONTROL = /[\u0000-\u001f\u007f]/;

  const shell = window.__VELTRA_SHELL__;
  const hasShell = !!(shell && shell.core && typeof shell.core.invoke === "function");
  // The host of the maker's origin, the program's build setting handed over by the shell.
  const ORIGIN = shell && shell.app && shell.app.settings && typeof shell.app.settings.serviceOrigin === "string"
    ? shell.app.settings.serviceOrigin : "";
  const HOST = ORIGIN.replace(/^https:\/\//, "");

  function support(input) {
    if (!hasShell) return Promise.reject(UNAVAILABLE);
    return shell.core.invoke("support_api", { input });
  }

  const errorText = (error) => window.korvalaErrorText(error, UNAVAILABLE);

  function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value) &&
      Object.prototype.toString.call(value) === "[object Object]";
  }

  // A diagnosis question of the assistant: exactly {detail, device}.
  function validate(question) {
    if (!isPlainObject(question)) return false;
    const keys = Object.keys(question).sort();
    if (keys.length !== 2 || keys[0] !== "detail" || keys[1] !== "device") return false;
    if (question.detail !== "status" && question.detail !== "diagnose") return false;
    const device = question.device;
    return typeof device === "string" && Array.from(device).length <= 100 && !CONTROL.test(device);
  }

  function request(question) {
    if (!validate(question) || question.detail !== "diagnose") return Promise.reject(INVALID);
    return question.device !== "" ? support({ op: "remote", device: question.device }) : support({ op: "diagnose" });
  }

  // ---- the web app's own diagnosis -------------------------------------------------------
  const LOG_LIMIT = 30;
  const LOG_CHARS = 300;
  const HIDDEN = "[weggefilterd]";
  const FILTERS = [
    /\b(?:wachtwoord|password|passwd|code|token|secret|geheim|ticket|cookie|sleutel|key)\b\s*[:=]\s*\S+/gi,
    /\b[a-z][a-z0-9+.-]*:\/\/\S+/gi,
    /[^\s@]+@[^\s@]+\.[^\s@]+/g,
    /\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b/g,
    /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi,
    /\b[0-9a-f]{16,}\b/gi,
    /[A-Za-z0-9_\-+/=]{24,}/g,
    /\b\d{6,}\b/g,
  ];
  const logs = [];

  function filtered(text) {
    let out = String(text);
    for (const pattern of FILTERS) out = out.replace(pattern, HIDDEN);
    return Array.from(out).slice(0, LOG_CHARS).join("");
  }

  // Keeps an error text of the page for a later diagnosis, already filtered.
  function remember(error) {
    const text = typeof error === "string" ? error : String((error && error.message) || error);
    if (text.trim() === "") return;
    logs.push(filtered(text));
    while (logs.length > LOG_LIMIT) logs.shift();
  }

  function pageVersion() {
    const meta = document.querySelector('meta[name="veltra-app-version"]');
    const content = meta ? meta.getAttribute("content") : null;
    return typeof content === "string" && /^\d+\.\d+\.\d+$/.test(content) ? content : null;
  }

  // The diagnosis of this web page, built from the tool set's "app_status" answer `raw`.
  function webReport(raw) {
    const status = isPlainObject(raw) ? raw : {};
    const web = window.VeltraWeb && typeof window.VeltraWeb === "object" ? window.VeltraWeb.supportStatus : null;
    const band = !!(web && web.band_connected === true);
    const named = typeof status.app === "string" && status.app.toLowerCase().indexOf("korvala") === 0;
    const network = {};
    if (typeof status.direct_internet === "boolean") network.direct_internet = status.direct_internet;
    const mixer = {};
    if (typeof status.connected_according_to_app === "boolean") mixer.connected = status.connected_according_to_app;
    const entries = logs.slice();
    if (web && typeof web.error === "string" && web.error !== "") entries.push(filtered(web.error));
    return {
      protocol: "veltra-diagnose-1",
      member: "",
      generated_at: Math.floor(Date.now() / 1000),
      apps: [{
        app: named ? "korvala" : "tavendro",
        version: pageVersion(),
        platform: "web",
        available: true,
        network,
        mixer,
        recorder: {},
        ruvo: { status: band ? "Verbonden met de band" : "Niet verbonden met de band" },
        logs: entries.slice(-LOG_LIMIT),
      }],
    };
  }

  window.VeltraSupport = { validate, request, webReport, remember };

  if (!hasShell || window.VeltraWeb) return;

  const active = new Map();
  let pendingBusy = false;
  const panel = { status: null, report: null, send: null };

  function element(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (className) node.className = className;
    return node;
  }

  function button(text) {
    const node = element("button", text);
    node.type = "button";
    return node;
  }

  function sleeping() {
    return !!(window.VeltraActivity && window.VeltraActivity.sleeping);
  }

  function showReport() {
    support({ op: "diagnose" }).then(function (report) {
      if (!isPlainObject(report)) {
        panel.status.textContent = UNRECOGNISED;
        return;
      }
      panel.report.textContent = JSON.stringify(report, null, 2);
      panel.report.hidden = false;
      panel.status.textContent = "";
    }, function (error) {
      panel.status.textContent = errorText(error);
    });
  }

  function sendReport() {
    const question = "Diagnose naar " + HOST + " sturen? Alleen versies, verbindingsstatus en gefilterde fouten. " +
      "Geen songteksten of toegangscodes. Dit gebruikt zo nodig de mobiele Stavlo. " +
      "Tavendro kan hiervoor op de achtergrond starten.";
    if (!window.confirm(question)) return;
    panel.status.textContent = "Diagnose versturen…";
    panel.send.disabled = true;
    support({ op: "send" }).then(function () {
      panel.status.textContent = "Diagnose opgeslagen voor hulp thuis.";
    }, function (error) {
      panel.status.textContent = errorText(error);
    }).then(function () {
      panel.send.disabled = false;
    });
  }

  function buildPanel(host) {
    const card = element("details", undefined, "vlt-app-updates");
    card.id = "supportPanel";
    card.appendChild(element("summary", "Diagnose en hulp"));
    card.appendChild(element("p", "Bekijk de verbindingen en versies. DIAGNOSE STUREN bewaart de diagnose op " + HOST +
      " voor hulp thuis; er worden geen mixerinstellingen gewijzigd."));
    panel.status = element("p", "", "support-status");
    panel.status.setAttribute("role", "status");
    panel.report = element("pre", "", "support-report");
    panel.report.hidden = true;
    const view = button("DIAGNOSE BEKIJKEN");
    panel.send = button("DIAGNOSE STUREN");
    view.addEventListener("click", showReport);
    panel.send.addEventListener("click", sendReport);
    card.append(panel.status, panel.report, view, panel.send);
    host.appendChild(card);
  }

  // ---- consent requests of other band devices ------------------------------------------

  // The requests of a "pending" answer, or null when the answer is not one.
  function requestsOf(answer) {
    let list = answer;
    if (isPlainObject(answer)) list = answer.requests === undefined ? [] : answer.requests;
    if (!Array.isArray(list)) return null;
    const out = [];
    for (const entry of list) {
      if (!isPlainObject(entry)) continue;
      const id = entry.request_id !== undefined ? entry.request_id : entry.id;
      if (typeof id !== "string" || id === "") continue;
      const member = entry.member !== undefined ? entry.member : entry.requester_member;
      out.push({ id, member: typeof member === "string" && member.trim() !== "" ? member : "Beheer" });
    }
    return out;
  }

  function buildCard(item) {
    const card = element("section", undefined, "ruvo-card support-consent");
    card.setAttribute("role", "alertdialog");
    card.setAttribute("aria-label", "Diagnoseverzoek");
    card.dataset.requestId = item.id;
    card.appendChild(element("h3", item.member + " vraagt de diagnose van dit toestel"));
    card.appendChild(element("p", "Versies, verbindingen en recente fouten. Geen songteksten, adressen of toegangscodes. " +
      "Alleen na STUREN gaat dit naar het vragende bandtoestel."));
    const yes = button("STUREN");
    const no = button("NIET NU");
    const outcome = element("p", "", "support-outcome");
    outcome.setAttribute("role", "status");
    yes.addEventListener("click", function () { answer(item.id, card, true); });
    no.addEventListener("click", function () { answer(item.id, card, false); });
    card.append(yes, no, outcome);
    document.body.appendChild(card);
    return card;
  }

  function answer(id, card, send) {
    for (const node of card.querySelectorAll("button")) node.disabled = true;
    support({ op: "answer", request_id: id, send }).then(function () {
      card.remove();
      if (active.get(id) === card) active.delete(id);
    }, function () {
      card.querySelector(".support-outcome").textContent = EXPIRED;
    });
  }

  function poll() {
    if (pendingBusy || document.hidden || sleeping()) return;
    pendingBusy = true;
    support({ op: "pending" }).then(function (answered) {
      const listed = requestsOf(answered);
      if (!listed) return;  // not a list: like a failed poll, the cards stay
      const ids = new Set();
      for (const item of listed) {
        ids.add(item.id);
        if (!active.has(item.id)) active.set(item.id, buildCard(item));
      }
      for (const [id, card] of active) {
        if (ids.has(id)) continue;
        card.remove();
        active.delete(id);
      }
    }, function () {
      // The companion app may be closed: nothing to show, nothing to change.
    }).then(function () {
      pendingBusy = false;
    });
  }

  function start() {
    const host = document.getElementById("settingsWorkspace") || document.getElementById("config") ||
      document.getElementById("settingsPanel");
    if (!host) return;
    buildPanel(host);
    const settings = document.getElementById("settingsPanel");
    if (settings && window.VeltraMixerSettings && typeof window.VeltraMixerSettings.refresh === "function") {
      window.VeltraMixerSettings.refresh(settings);
    }
    setInterval(poll, POLL_MS);
    document.addEventListener("visibilitychange", function () { if (!document.hidden) poll(); });
    poll();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
