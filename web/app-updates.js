"use strict";
// The card "Appversie en updates" and the update notice. Checking only reads the feed's
// metadata through the app; a download starts only after the user confirmed the version and
// size, and the file stays in the update folder for the user to start himself. Nothing here
// installs, opens or restarts anything.
(function () {
  const shell = window.__VELTRA_SHELL__;
  if (!shell || !shell.core || typeof shell.core.invoke !== "function") return;
  if (document.getElementById("appUpdatesPanel")) return;

  // The maker's origin is the program's build setting, handed over by the shell; without one no
  // release is judged safe.
  const settings = (shell.app && shell.app.settings) || {};
  const ORIGIN = typeof settings.serviceOrigin === "string" && /^https:\/\/[^/?#]+$/.test(settings.serviceOrigin)
    ? settings.serviceOrigin : "";
  const HOST = ORIGIN.slice("https://".length);
  const SAFE_NAME = /^[A-Za-z0-9_][A-Za-z0-9_.-]*\.(apk|exe|zip)$/;
  const MINUTE = 60 * 1000;
  const AFTER_ERROR_MS = 10 * MINUTE;
  const AFTER_ANSWER_MS = 6 * 60 * MINUTE;
  const FIRST_CHECK_MS = 8000;
  const CHECK_EVERY_MS = 30 * MINUTE;
  const STATUSES = ["idle", "checking", "current", "available", "unsupported", "downloading", "downloaded", "error"];
  const FAILED = "Update niet beschikbaar";
  const UNRECOGNISED = "Het antwoord van de updatecontrole is niet herkend.";

  const state = {};
  let busy = false;
  let closed = false;
  let dismissed = "";
  let lastCheck = 0;
  let downloaded = null;
  const ui = {};

  function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function safeAddress(url) {
    const prefix = ORIGIN + "/downloads/";
    if (ORIGIN === "" || typeof url !== "string" || !url.startsWith(prefix) || url.includes("..")) return false;
    return SAFE_NAME.test(url.slice(prefix.length));
  }

  function releaseShape(value) {
    return isPlainObject(value) && typeof value.version === "string" && value.version !== "" &&
      typeof value.url === "string" && typeof value.size === "number" && Number.isFinite(value.size) && value.size > 0;
  }

  function release() {
    const candidate = state.release;
    return releaseShape(candidate) && safeAddress(candidate.url) ? candidate : null;
  }

  function megabytes(bytes) {
    return (bytes / 1048576).toFixed(1);
  }

  // Takes the fields the page reads from an answer of the app; an answer that is no object is
  // refused. `authoritative` marks a check's answer: a release it does not name is gone.
  function merge(answer, authoritative) {
    if (!isPlainObject(answer)) throw UNRECOGNISED;
    for (const key of ["app", "platform", "current", "message", "fallback"]) {
      if (typeof answer[key] === "string") state[key] = answer[key];
    }
    if (typeof answer.status === "string" && STATUSES.includes(answer.status)) state.status = answer.status;
    if (answer.release !== undefined || authoritative) state.release = isPlainObject(answer.release) ? answer.release : null;
  }

  function fail(error) {
    state.status = "error";
    state.message = window.korvalaErrorText(error, FAILED);
    busy = false;
    render();
  }

  function statusText(status, current) {
    switch (status) {
      case "checking": return "Controleren op updates…";
      case "current": return "Je hebt de nieuwste versie.";
      case "available": return current ? "Nieuwe versie " + current.version + " beschikbaar." : "";
      case "downloading": return "Update downloaden…";
      case "downloaded": return "Update gedownload.";
      default: return "";
    }
  }

  function render() {
    if (closed || !ui.panel) return;
    const current = release();
    const version = current ? current.version : "";
    const status = state.status || "idle";
    const working = busy || status === "checking" || status === "downloading";
    const available = !!current && status !== "current" && status !== "downloaded";
    let text = state.message ? state.message : statusText(status, current);
    if (status === "available" && current) text += " " + megabytes(current.size) + " MB.";

    ui.detail.textContent = "Versie " + (state.current || "onbekend") + (text ? " · " + text : "");
    ui.noticeText.textContent = text || "Nieuwe versie " + version + " beschikbaar.";
    ui.notice.hidden = !available || (dismissed === version && !working);
    ui.noticeAction.textContent = "UPDATE OPHALEN";
    ui.noticeAction.disabled = working;
    ui.later.hidden = status === "downloading";
    ui.action.textContent = downloaded ? "MAP OPENEN" : "UPDATE OPHALEN";
    ui.action.disabled = working;
    ui.action.hidden = !(available || downloaded);
    ui.check.disabled = working;
    ui.folder.textContent = "DOWNLOADMAP OPENEN";
    ui.folder.disabled = working;
  }

  function checkNow(force) {
    if (closed || busy || document.hidden) return Promise.resolve();
    if (!force) {
      const wait = state.status === "error" ? AFTER_ERROR_MS : AFTER_ANSWER_MS;
      if (lastCheck && Date.now() - lastCheck < wait) return Promise.resolve();
    }
    lastCheck = Date.now();
    busy = true;
    state.status = "checking";
    state.message = "";
    render();
    return shell.core.invoke("app_update_check", { force: !!force }).then(function (answer) {
      merge(answer, true);
      const current = release();
      if (downloaded && (!current || current.version !== downloaded.version)) downloaded = null;
    }).catch(fail).then(function () {
      busy = false;
      render();
    });
  }

  function start() {
    if (busy) return;
    checkNow(true).then(function () {
      const current = release();
      if (!current || state.status !== "available" || busy) return;
      const question = "Update " + current.version + " (" + megabytes(current.size) + " MB) ophalen? " +
        "De download gebruikt ongeveer evenveel internetdata. " +
        "Het bestand wordt rechtstreeks van " + HOST + " via HTTPS opgehaald." +
        " De app controleert vóór gebruik of het bestand compleet en ongewijzigd is. " +
        "Downloaden en bijwerken kan de app sluiten. Doorgaan?";
      if (!window.confirm(question)) return;
      busy = true;
      state.status = "downloading";
      state.message = "Update downloaden…";
      render();
      return shell.core.invoke("app_update_download", { confirmedRelease: current, confirmed: true }).then(function (answer) {
        if (!isPlainObject(answer) || typeof answer.path !== "string" || typeof answer.version !== "string") {
          throw "Het antwoord van de download is niet herkend.";
        }
        downloaded = answer;
        state.status = "downloaded";
        state.message = "Versie " + answer.version + " is gedownload naar " + answer.path +
          ". Kies MAP OPENEN om de map te bekijken; start het bestand zelf.";
      }).catch(fail).then(function () {
        busy = false;
        render();
      });
    });
  }

  function openFolder() {
    shell.core.invoke("app_update_open", {}).catch(fail);
  }

  function button(text) {
    const node = document.createElement("button");
    node.type = "button";
    node.textContent = text;
    return node;
  }

  function paragraph(text) {
    const node = document.createElement("p");
    node.textContent = text;
    return node;
  }

  function buildPanel() {
    const panel = document.createElement("details");
    panel.id = "appUpdatesPanel";
    panel.className = "vlt-app-updates";
    const summary = document.createElement("summary");
    summary.textContent = "Appversie en updates";
    ui.detail = paragraph("");
    ui.detail.setAttribute("role", "status");
    const hint = paragraph("Voor Windows haal je een EXE-bestand op, voor Mac een ZIP-bestand. Na je bevestiging " +
      "bewaart de app het bestand in de map VELTRA Updates. Open die map en start de app zelf; pak op Mac eerst " +
      "het ZIP-bestand uit. De vorige download blijft 30 dagen beschikbaar. Herstel fouten met een nieuwere update.");
    ui.action = button("UPDATE OPHALEN");
    ui.action.hidden = true;
    ui.check = button("CONTROLEER OP UPDATES");
    ui.folder = button("DOWNLOADMAP OPENEN");
    ui.action.addEventListener("click", function () {
      if (downloaded) openFolder();
      else start();
    });
    ui.check.addEventListener("click", function () {
      dismissed = "";
      checkNow(true);
    });
    ui.folder.addEventListener("click", openFolder);
    panel.append(summary, ui.detail, hint, ui.action, ui.check, ui.folder);

    const settings = document.getElementById("settingsPanel");
    const host = document.getElementById("settingsWorkspace") ||
      (settings && settings.querySelector(".settings-content")) || settings ||
      document.getElementById("config") || document.querySelector("main") || document.body;
    host.appendChild(panel);
    ui.panel = panel;
    if (settings && window.VeltraMixerSettings && typeof window.VeltraMixerSettings.refresh === "function") {
      window.VeltraMixerSettings.refresh(settings);
    }
  }

  function buildNotice() {
    const notice = document.createElement("aside");
    notice.className = "vlt-app-update-notice";
    notice.setAttribute("role", "status");
    notice.setAttribute("aria-label", "App-update");
    notice.hidden = true;
    ui.noticeText = document.createElement("span");
    ui.noticeAction = button("UPDATE OPHALEN");
    ui.later = button("LATER");
    ui.noticeAction.addEventListener("click", start);
    ui.later.addEventListener("click", function () {
      const current = release();
      dismissed = current ? current.version : "";
      render();
    });
    notice.append(ui.noticeText, ui.noticeAction, ui.later);
    const header = document.querySelector("body > header, main > header");
    if (header) header.after(notice);
    else document.body.insertBefore(notice, document.body.firstChild);
    ui.notice = notice;
  }

  function begin() {
    buildPanel();
    buildNotice();
    render();
    shell.core.invoke("app_update_info", {}).then(function (answer) {
      merge(answer, false);
      render();
    }).catch(fail);
    setTimeout(function () {
      checkNow(false);
      setInterval(function () { checkNow(false); }, CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
    document.addEventListener("visibilitychange", function () { if (!document.hidden) checkNow(false); });
    window.addEventListener("online", function () {
      if (Date.now() - lastCheck > AFTER_ERROR_MS) checkNow(false);
    });
    window.addEventListener("pagehide", function () { closed = true; });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", begin);
  else begin();
})();
