"use strict";
// korvalaAsk: the page's confirmation dialog. One question at a time: a second call while one
// is open answers false at once. Answers a promise of true (accepted) or false.
(function () {
  if (typeof window.korvalaAsk === "function") return;
  let open = false;

  window.korvalaAsk = function (message, options) {
    if (open) return Promise.resolve(false);
    open = true;
    const acceptLabel = options && typeof options.acceptLabel === "string" ? options.acceptLabel : "DOORGAAN";
    const backdrop = document.createElement("div");
    backdrop.className = "confirm-backdrop";
    const section = document.createElement("section");
    section.className = "action-confirm";
    section.setAttribute("role", "dialog");
    section.setAttribute("aria-modal", "true");
    section.setAttribute("aria-label", "Bevestigen");
    const text = document.createElement("p");
    text.textContent = String(message);
    const actions = document.createElement("div");
    actions.className = "confirm-actions";
    const cancel = document.createElement("button");
    cancel.type = "button";
    cancel.className = "confirm-cancel";
    cancel.textContent = "ANNULEREN";
    const accept = document.createElement("button");
    accept.type = "button";
    accept.className = "primary confirm-accept";
    accept.textContent = acceptLabel;
    actions.append(cancel, accept);
    section.append(text, actions);
    backdrop.appendChild(section);

    const before = document.activeElement;
    const overflow = document.body.style.overflow;
    document.body.appendChild(backdrop);
    document.body.style.overflow = "hidden";
    cancel.focus();

    return new Promise(function (resolve) {
      function answer(value) {
        document.removeEventListener("keydown", onKey, true);
        backdrop.remove();
        document.body.style.overflow = overflow;
        if (before && before.isConnected && typeof before.focus === "function") before.focus();
        open = false;
        resolve(value);
      }
      function onKey(event) {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          answer(false);
        } else if (event.key === "Tab") {
          event.preventDefault();
          event.stopPropagation();
          (document.activeElement === cancel ? accept : cancel).focus();
        }
      }
      document.addEventListener("keydown", onKey, true);
      cancel.addEventListener("click", function () { answer(false); });
      accept.addEventListener("click", function () { answer(true); });
      backdrop.addEventListener("click", function (event) { if (event.target === backdrop) answer(false); });
    });
  };
})();
