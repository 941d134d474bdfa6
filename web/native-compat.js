"use strict";
// Runs first in the body: body classes for the web view at hand, the page functions that older
// web views lack, modal behaviour for dialog elements without their own, and the length of the
// rotated faders, and the small helpers the page's scripts share. A web view that has a function
// keeps its own.
(function () {
  if (window.__veltraNativeCompat) return;
  window.__veltraNativeCompat = true;

  const body = document.body;
  const legacy = typeof Object.hasOwn !== "function" || typeof window.structuredClone !== "function";
  // Every level fader of the desktop window is the rotated horizontal slider: WebKit web views
  // (the Mac's and the Linux window's) cannot draw an upright range input that moves its thumb,
  // and the Linux window says "Linux" rather than "Macintosh" but draws the same page (it carries
  // the shell's interface object from the first script on). A plain Chromium page stays upright.
  const agent = String(navigator.userAgent);
  const shell = window.__VELTRA_SHELL__;
  const desktop = !!(shell && shell.core && typeof shell.core.invoke === "function");
  const webkit = agent.indexOf("AppleWebKit") >= 0 && !/Chrome|Chromium/.test(agent);
  const rotate = legacy || desktop || agent.indexOf("Macintosh") >= 0 || webkit;
  if (legacy) body.classList.add("native-legacy-webview");
  if (rotate) body.classList.add("native-rotate-faders");

  // ---- functions supplied where missing ------------------------------------------------
  if (typeof Object.hasOwn !== "function") {
    Object.defineProperty(Object, "hasOwn", {
      value: function (value, key) { return Object.prototype.hasOwnProperty.call(value, key); },
      configurable: true,
      writable: true,
    });
  }
  if (typeof window.structuredClone !== "function") {
    window.structuredClone = function (value) {
      if (value === undefined) return undefined;
      return JSON.parse(JSON.stringify(value));
    };
  }
  if (window.crypto && typeof window.crypto.randomUUID !== "function") {
    Object.defineProperty(window.crypto, "randomUUID", {
      configurable: true,
      writable: true,
      value: function () {
        const bytes = window.crypto.getRandomValues(new Uint8Array(16));
        bytes[6] = (bytes[6] & 15) | 64;
        bytes[8] = (bytes[8] & 63) | 128;
        let hex = "";
        for (const b of bytes) hex += (b < 16 ? "0" : "") + b.toString(16);
        return hex.slice(0, 8) + "-" + hex.slice(8, 12) + "-" + hex.slice(12, 16) + "-" + hex.slice(16, 20) + "-" + hex.slice(20);
      },
    });
  }
  if (typeof Element.prototype.replaceChildren !== "function") {
    Element.prototype.replaceChildren = function () {
      const fragment = document.createDocumentFragment();
      for (const item of arguments) fragment.appendChild(item instanceof Node ? item : document.createTextNode(String(item)));
      while (this.firstChild) this.removeChild(this.firstChild);
      this.appendChild(fragment);
    };
  }

  // ---- supplied modal behaviour for dialog elements ------------------------------------
  const modal = { dialog: null, backdrop: null, returnFocus: null };
  const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]";

  function candidates(dialog) {
    return Array.from(dialog.querySelectorAll(FOCUSABLE));
  }

  function closeDialog(dialog) {
    dialog.removeAttribute("open");
    dialog.removeAttribute("aria-modal");
    if (modal.dialog === dialog) {
      const back = modal.returnFocus;
      modal.dialog = null;
      if (modal.backdrop) modal.backdrop.remove();
      modal.backdrop = null;
      modal.returnFocus = null;
      body.classList.remove("native-compat-modal");
      if (back && back.isConnected && typeof back.focus === "function") back.focus();
    }
    dialog.dispatchEvent(new Event("close"));
  }

  function showDialog(dialog) {
    let back = document.activeElement;
    if (modal.dialog && modal.dialog !== dialog) {
      // The first dialog's focus owner is the one the second returns to.
      back = modal.returnFocus;
      closeDialog(modal.dialog);
    }
    if (dialog.hasAttribute("open")) return;
    modal.returnFocus = back;
    modal.dialog = dialog;
    const backdrop = document.createElement("div");
    backdrop.className = "native-compat-backdrop";
    backdrop.setAttribute("aria-hidden", "true");
    body.appendChild(backdrop);
    modal.backdrop = backdrop;
    dialog.setAttribute("open", "");
    dialog.setAttribute("aria-modal", "true");
    body.classList.add("native-compat-modal");
    const first = candidates(dialog)[0];
    if (first) first.focus();
  }

  function supplyDialog(dialog) {
    if (dialog.__veltraDialog || typeof dialog.showModal === "function") return;
    dialog.__veltraDialog = true;
    dialog.classList.add("native-compat-dialog");
    dialog.setAttribute("role", "dialog");
    Object.defineProperty(dialog, "open", {
      configurable: true,
      get() { return this.hasAttribute("open"); },
      set(value) { if (value) this.setAttribute("open", ""); else this.removeAttribute("open"); },
    });
    dialog.showModal = function () { showDialog(this); };
    dialog.close = function () { closeDialog(this); };
  }

  // The small element builders the panel scripts share: `element(tag, props, children)` with
  // "text", "className", the boolean properties and "value" set as properties and every other
  // key as an attribute; a labelled control; a checkbox line; a select with its options.
  window.korvalaBuild = (function () {
    function element(tag, props, children) {
      const node = document.createElement(tag);
      for (const [key, value] of Object.entries(props || {})) {
        if (key === "text") node.textContent = value;
        else if (key === "className") node.className = value;
        else if (key === "checked" || key === "disabled" || key === "hidden") node[key] = !!value;
        else if (key === "value") node.value = value;
        else node.setAttribute(key, value);
      }
      for (const child of children || []) node.append(child);
      return node;
    }
    function select(props, options, chosen) {
      const node = element("select", props);
      for (const [value, caption] of options) node.append(element("option", { value, text: caption }));
      if (chosen !== undefined && options.some(([value]) => value === chosen)) node.value = chosen;
      return node;
    }
    return {
      element,
      select,
      labelled: (caption, control) => element("label", {}, [caption, control]),
      checkLine: (control, caption) => element("label", {}, [control, caption]),
    };
  })();

  // The text of a failure as the page shows it: a rejection's own text, or the message of the
  // Error that carries it, unchanged (never "Error: " before it). `fallback`, when given, stands
  // for a failure that brings no text.
  window.korvalaErrorText = function (error, fallback) {
    const text = typeof error === "string" ? error : error && typeof error.message === "string" ? error.message : null;
    if (text !== null && (text !== "" || fallback === undefined)) return text;
    return fallback !== undefined ? fallback : String(error);
  };

  // Tab from the last of `items` goes to the first, Shift+Tab from the first to the last. Given a
  // `container`, a focus outside it comes back in at the first (or with Shift at the last).
  window.korvalaKeepTabInside = function (event, items, container) {
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const outside = !!container && !container.contains(document.activeElement);
    if (event.shiftKey && (outside || document.activeElement === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (outside || document.activeElement === last)) {
      event.preventDefault();
      first.focus();
    }
  };

  document.addEventListener("keydown", function (event) {
    const dialog = modal.dialog;
    if (!dialog) return;
    if (event.key === "Escape") {
      event.preventDefault();
      const cancel = new Event("cancel", { cancelable: true });
      const go = dialog.dispatchEvent(cancel);
      if (go && modal.dialog === dialog) closeDialog(dialog);
      return;
    }
    if (event.key !== "Tab") return;
    window.korvalaKeepTabInside(event, candidates(dialog));
  }, true);

  // ---- fader length and legacy mirrors -------------------------------------------------
  const faders = rotate && typeof window.ResizeObserver === "function"
    ? new ResizeObserver(function (entries) {
      for (const entry of entries) {
        const well = entry.target;
        if (!well.isConnected) {
          faders.unobserve(well);
          well.__veltraFader = false;
          continue;
        }
        if (well.clientHeight > 0) well.style.setProperty("--native-fader-length", well.clientHeight + "px");
      }
    })
    : null;

  function scan() {
    for (const dialog of document.querySelectorAll("dialog")) supplyDialog(dialog);
    if (legacy) {
      for (const picker of document.querySelectorAll(".member-picker"))
        picker.classList.toggle("native-single-member", !!picker.querySelector("select.hidden"));
      for (const groups of document.querySelectorAll(".channel-groups"))
        groups.classList.toggle("native-four-groups", !!groups.querySelector("button.hidden"));
      const masters = document.getElementById("masterFaders");
      if (masters) masters.classList.toggle("native-single-master", masters.children.length === 1);
    }
    if (faders) {
      for (const well of document.querySelectorAll(".fader-well")) {
        if (well.__veltraFader) continue;
        well.__veltraFader = true;
        faders.observe(well);
      }
    }
  }

  scan();
  new MutationObserver(scan).observe(body, { childList: true, subtree: true });
})();
