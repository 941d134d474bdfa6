"use strict";
// VeltraMorvendal: the built-in help overlay. Any element with data-morvendal-help opens it;
// it traps the focus, keeps every key away from the page's own handlers while open, and its
// portal link asks the app to open the full help portal in the system browser.
(function () {
  if (window.VeltraMorvendal) return;

  // The full portal lives on the maker's origin, the program's build setting handed over by the shell.
  const SHELL_SETTINGS = window.__VELTRA_SHELL__ && window.__VELTRA_SHELL__.app && window.__VELTRA_SHELL__.app.settings;
  const PORTAL = SHELL_SETTINGS && typeof SHELL_SETTINGS.serviceOrigin === "string" ? SHELL_SETTINGS.serviceOrigin + "/start" : "";
  const state = { overlay: null, dialog: null, closeButton: null, status: null, link: null, returnTo: null, open: false };

  function focusables() {
    if (!state.dialog) return [];
    return Array.from(state.dialog.querySelectorAll("button, a[href], summary, [tabindex='0']"))
      .filter((el) => !el.disabled);
  }

  function invoke(command) {
    const shell = window.__VELTRA_SHELL__;
    if (!shell || !shell.core || typeof shell.core.invoke !== "function") {
      return Promise.reject(new Error("Open Korvala als zelfstandige app."));
    }
    return shell.core.invoke(command, {});
  }

  function openPortal(event) {
    event.preventDefault();
    state.status.textContent = "De browser wordt geopend…";
    invoke("open_morvendal").then(function () {
      state.status.textContent = "Het volledige Morvendal staat in je browser. Daarvoor heb je internet nodig.";
    }, function () {
      state.status.textContent = "De browser kon niet openen. Open " + PORTAL + " zelf. De korte uitleg werkt hieronder.";
    });
  }

  function build() {
    const overlay = document.createElement("div");
    overlay.className = "vlthelp-overlay";
    overlay.hidden = true;
    const dialog = document.createElement("section");
    dialog.className = "vlthelp";
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    dialog.setAttribute("aria-labelledby", "vlthelp-title");
    dialog.tabIndex = -1;

    const heading = document.createElement("div");
    heading.className = "vlthelp-heading";
    const small = document.createElement("small");
    small.textContent = "VELTRA · HULP";
    const title = document.createElement("h2");
    title.id = "vlthelp-title";
    title.textContent = "Morvendal";
    const close = document.createElement("button");
    close.type = "button";
    close.setAttribute("data-help-close", "");
    close.setAttribute("aria-label", "Hulp sluiten");
    close.textContent = "SLUIT";
    heading.append(small, title, close);

    const intro = document.createElement("p");
    intro.className = "vlthelp-intro";
    intro.textContent = "Deze korte uitleg zit in de app en werkt ook zonder internet.";
    const link = document.createElement("a");
    link.className = "vlthelp-online";
    link.href = PORTAL;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    link.textContent = "OPEN VOLLEDIG MORVENDAL ↗";
    const status = document.createElement("p");
    status.className = "vlthelp-status";
    status.setAttribute("role", "status");
    const copy = document.createElement("div");
    copy.className = "vlthelp-copy";
    if (typeof window.VeltraMorvendalContent === "string") {
      copy.innerHTML = window.VeltraMorvendalContent;
    } else {
      const fallback = document.createElement("p");
      fallback.textContent = "Open het volledige Morvendal voor uitleg.";
      copy.appendChild(fallback);
    }
    dialog.append(heading, intro, link, status, copy);
    overlay.appendChild(dialog);
    document.body.appendChild(overlay);

    close.addEventListener("click", closeHelp);
    overlay.addEventListener("click", function (event) { if (event.target === overlay) closeHelp(); });
    link.addEventListener("click", openPortal);
    Object.assign(state, { overlay, dialog, closeButton: close, status, link });
  }

  function openHelp(trigger) {
    if (!state.overlay) build();
    state.returnTo = trigger instanceof Element ? trigger : document.activeElement;
    state.status.textContent = navigator.onLine === false
      ? "Er is geen internetverbinding gemeld. Alle uitleg hieronder blijft beschikbaar."
      : "Voor het volledige Morvendal heb je internet nodig.";
    state.overlay.hidden = false;
    state.open = true;
    document.body.classList.add("vlthelp-open");
    state.closeButton.focus();
  }

  function closeHelp() {
    if (!state.open) return;
    state.open = false;
    state.overlay.hidden = true;
    document.body.classList.remove("vlthelp-open");
    const back = state.returnTo;
    state.returnTo = null;
    if (back && back.isConnected && typeof back.focus === "function") back.focus();
  }

  document.addEventListener("click", function (event) {
    const trigger = event.target instanceof Element ? event.target.closest("[data-morvendal-help]") : null;
    if (!trigger) return;
    event.preventDefault();
    openHelp(trigger);
  });

  // Before every other handler of the page: while the help is open no key reaches the page.
  document.addEventListener("keydown", function (event) {
    if (!state.open) return;
    event.stopImmediatePropagation();
    event.stopPropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      closeHelp();
      return;
    }
    if (event.key !== "Tab") return;
    window.korvalaKeepTabInside(event, focusables(), state.dialog);
  }, true);
  for (const type of ["keyup", "keypress"]) {
    document.addEventListener(type, function (event) { if (state.open) event.stopImmediatePropagation(); }, true);
  }

  document.addEventListener("focusin", function (event) {
    if (state.open && !state.overlay.contains(event.target)) state.closeButton.focus();
  });

  window.VeltraMorvendal = Object.freeze({ open: openHelp, close: closeHelp });
})();
