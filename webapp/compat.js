"use strict";
// VeltraCompat: runs before every other script of the band web app. Fills in what older
// browsers lack (randomUUID, Object.hasOwn, replaceChildren, modal dialogs), shows the start-up
// error box, and keeps the mixer controls off until the mix screen has read a mix.
(function () {
  if (window.VeltraCompat) return;

  // The maker's online web origin, filled in when the files are built into the program; never
  // taken from the address or the browser storage.
  var ONLINE_WEB_ORIGIN = "@VELTRA_WEB_ORIGIN@";

  function onlineOrigin() {
    return /^https:\/\/[A-Za-z0-9.-]+(:[0-9]+)?$/.test(ONLINE_WEB_ORIGIN) ? ONLINE_WEB_ORIGIN : "";
  }

  function localMode() {
    return window.location.protocol === "http:" && window.VELTRA_LOCAL_MIX === true;
  }

  // Where "/appcontrole/" lives: the band device serves no such page, so a local page links to
  // the online web origin.
  function controlUrl() {
    if (!localMode()) return window.location.origin + "/appcontrole/";
    var origin = onlineOrigin();
    return origin ? origin + "/appcontrole/" : "";
  }

  function copyData(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function showError(error) {
    var box = document.getElementById("webStartupError");
    if (!box) {
      box = document.createElement("p");
      box.id = "webStartupError";
      box.setAttribute("role", "alert");
      box.className = "web-startup-error";
      (document.body || document.documentElement).insertBefore(box, (document.body || document.documentElement).firstChild);
    }
    var message = error && typeof error === "object" && "message" in error ? error.message : error;
    box.textContent = "De webapp kon niet volledig starten: " + String(message) +
      ". Vernieuw de pagina terwijl je internet hebt. Je opgeslagen gegevens blijven bewaard.";
    var href = controlUrl();
    if (href) {
      var link = document.createElement("a");
      link.href = href;
      link.rel = "noreferrer";
      link.textContent = " OPEN APPCONTROLE";
      box.appendChild(link);
    }
  }

  function guarded(step) {
    try {
      step();
    } catch (error) {
      showError(error);
    }
  }

  // ---- missing operations ------------------------------------------------------------------
  guarded(function () {
    if (window.crypto && typeof window.crypto.getRandomValues === "function" && typeof window.crypto.randomUUID !== "function") {
      var randomUUID = function () {
        var bytes = window.crypto.getRandomValues(new Uint8Array(16));
        bytes[6] = (bytes[6] & 15) | 64;
        bytes[8] = (bytes[8] & 63) | 128;
        var hex = "";
        for (var i = 0; i < 16; i += 1) hex += (bytes[i] + 256).toString(16).slice(1);
        return hex.slice(0, 8) + "-" + hex.slice(8, 12) + "-" + hex.slice(12, 16) + "-" + hex.slice(16, 20) + "-" + hex.slice(20);
      };
      Object.defineProperty(window.crypto, "randomUUID", { value: randomUUID, configurable: true, writable: true });
    }
  });
  guarded(function () {
    if (typeof Object.hasOwn !== "function") {
      Object.defineProperty(Object, "hasOwn", {
        value: function (object, key) { return Object.prototype.hasOwnProperty.call(Object(object), key); },
        configurable: true, writable: true,
      });
    }
    if (typeof Element.prototype.replaceChildren !== "function") {
      Object.defineProperty(Element.prototype, "replaceChildren", {
        value: function () {
          while (this.firstChild) this.removeChild(this.firstChild);
          for (var i = 0; i < arguments.length; i += 1) {
            var child = arguments[i];
            this.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
          }
        },
        configurable: true, writable: true,
      });
    }
  });

  // ---- dialog fallback -----------------------------------------------------------------------
  var nativeDialogs = typeof window.HTMLDialogElement === "function" &&
    typeof window.HTMLDialogElement.prototype.showModal === "function";
  var openDialog = null;

  function focusables(dialog) {
    return Array.prototype.filter.call(dialog.querySelectorAll("button, input, select, a[href], textarea"), function (el) {
      return !el.disabled && el.getClientRects().length > 0;
    });
  }

  function fallback(dialog) {
    if (dialog.__veltraCompat) return;
    dialog.__veltraCompat = true;
    dialog.classList.add("compat-dialog");
    dialog.setAttribute("role", "dialog");
    var returnTo = null;
    var backdrop = null;
    Object.defineProperty(dialog, "open", {
      configurable: true,
      get: function () { return dialog.hasAttribute("open"); },
    });
    dialog.showModal = function () {
      if (dialog.hasAttribute("open")) return;
      if (openDialog && openDialog !== dialog) openDialog.close();
      returnTo = document.activeElement;
      backdrop = document.createElement("div");
      backdrop.className = "compat-dialog-backdrop";
      dialog.parentNode.insertBefore(backdrop, dialog);
      dialog.setAttribute("open", "");
      dialog.setAttribute("aria-modal", "true");
      document.body.classList.add("compat-modal-open");
      openDialog = dialog;
      var first = focusables(dialog)[0];
      if (first) first.focus();
    };
    dialog.show = dialog.showModal;
    dialog.close = function () {
      if (!dialog.hasAttribute("open")) return;
      dialog.removeAttribute("open");
      dialog.removeAttribute("aria-modal");
      if (backdrop && backdrop.parentNode) backdrop.parentNode.removeChild(backdrop);
      backdrop = null;
      document.body.classList.remove("compat-modal-open");
      if (openDialog === dialog) openDialog = null;
      if (returnTo && document.contains(returnTo) && typeof returnTo.focus === "function") returnTo.focus();
      returnTo = null;
      dialog.dispatchEvent(new Event("close"));
    };
  }

  function installDialogs() {
    if (nativeDialogs) return;
    Array.prototype.forEach.call(document.querySelectorAll("dialog"), fallback);
    if (installDialogs.watching || !document.body) return;
    installDialogs.watching = true;
    new MutationObserver(function (changes) {
      changes.forEach(function (change) {
        Array.prototype.forEach.call(change.addedNodes, function (node) {
          if (!(node instanceof Element)) return;
          if (node.tagName === "DIALOG") fallback(node);
          Array.prototype.forEach.call(node.querySelectorAll("dialog"), fallback);
        });
      });
    }).observe(document.body, { childList: true, subtree: true });
    document.addEventListener("keydown", function (event) {
      if (!openDialog) return;
      if (event.key === "Escape") {
        event.preventDefault();
        openDialog.close();
      } else if (event.key === "Tab") {
        event.preventDefault();
        var list = focusables(openDialog);
        if (list.length === 0) return;
        var at = list.indexOf(document.activeElement);
        var next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
        list[next].focus();
      }
    }, true);
  }

  window.VeltraCompat = { copyData: copyData, showError: showError, installDialogs: installDialogs, onlineOrigin: onlineOrigin,
    localMode: localMode };

  // ---- what the desktop page's panel scripts expect of the page ------------------------------
  // The recorder, start-mix and listen-along panels are the desktop page's modules; there its
  // compatibility layer gives them the element builders and the failure text, here this one does.
  function element(tag, props, children) {
    var node = document.createElement(tag);
    Object.keys(props || {}).forEach(function (key) {
      var value = props[key];
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else if (key === "checked" || key === "disabled" || key === "hidden") node[key] = !!value;
      else if (key === "value") node.value = value;
      else node.setAttribute(key, value);
    });
    (children || []).forEach(function (child) { node.append(child); });
    return node;
  }
  if (!window.korvalaBuild) {
    window.korvalaBuild = {
      element: element,
      select: function (props, options, chosen) {
        var node = element("select", props);
        options.forEach(function (option) { node.append(element("option", { value: option[0], text: option[1] })); });
        if (chosen !== undefined && options.some(function (option) { return option[0] === chosen; })) node.value = chosen;
        return node;
      },
      labelled: function (caption, control) { return element("label", {}, [caption, control]); },
      checkLine: function (control, caption) { return element("label", {}, [control, caption]); },
    };
  }
  // A rejection's own text, or the message of the Error that carries it (never "Error: " before it).
  if (!window.korvalaErrorText) {
    window.korvalaErrorText = function (error, fallback) {
      var text = typeof error === "string" ? error : error && typeof error.message === "string" ? error.message : null;
      if (text !== null && (text !== "" || fallback === undefined)) return text;
      return fallback !== undefined ? fallback : String(error);
    };
  }

  // ---- errors that end the start-up ------------------------------------------------------------
  window.addEventListener("error", function (event) {
    var target = event.target;
    if (target && target.tagName === "SCRIPT") {
      if (target.type === "module" && /(^|\/)mix\.js$/.test(target.getAttribute("src") || "")) {
        showError(new Error("Browsercode kon niet worden geladen"));
      }
      return;
    }
    if (event.message) showError(event.error && event.error.message ? event.error : event.message);
  }, true);
  window.addEventListener("unhandledrejection", function (event) {
    showError(event.reason === undefined || event.reason === null ? "Opstarten onderbroken" : event.reason);
  });

  function ready() {
    guarded(installDialogs);
    Array.prototype.forEach.call(document.querySelectorAll("[data-control]"), function (el) { el.disabled = true; });
    var settings = document.getElementById("settings");
    var dialog = document.getElementById("settingsDialog");
    var close = document.getElementById("closeSettings");
    if (settings && dialog) settings.onclick = function () { if (!dialog.open) dialog.showModal(); };
    if (close && dialog) close.onclick = function () { dialog.close(); };
    if (!nativeDialogs) document.body.classList.add("legacy-browser");
  }
  // The page loads this script after its markup, so every dialog and control is there already.
  ready();
})();
