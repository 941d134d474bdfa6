"use strict";
// At most one open details section per level: opening one closes its open siblings of the same
// scope (the nearest details, dialog, element with role "dialog" or the settings panel).
(function () {
  if (window.VeltraDetailsAccordion) return;
  window.VeltraDetailsAccordion = true;

  function scopeOf(details) {
    let node = details.parentElement;
    while (node && node !== document.body) {
      if (node.tagName === "DETAILS" || node.tagName === "DIALOG" || node.getAttribute("role") === "dialog" ||
          node.id === "settingsPanel") return node;
      node = node.parentElement;
    }
    return document.body;
  }

  function closeOthers(opened) {
    if (!opened.open) return;
    const scope = scopeOf(opened);
    for (const other of scope.querySelectorAll("details[open]")) {
      if (other !== opened && scopeOf(other) === scope) other.open = false;
    }
  }

  document.addEventListener("toggle", function (event) {
    const target = event.target;
    if (target && target.tagName === "DETAILS") closeOthers(target);
  }, true);

  // Several sections opened by one script at once: the one opened last stays open.
  new MutationObserver(function (records) {
    for (let i = records.length - 1; i >= 0; i -= 1) {
      const target = records[i].target;
      if (target.tagName === "DETAILS" && target.open) closeOthers(target);
    }
  }).observe(document.documentElement, { attributes: true, attributeFilter: ["open"], subtree: true });

  function firstOnly() {
    const seen = new Set();
    for (const details of document.querySelectorAll("details[open]")) {
      const scope = scopeOf(details);
      if (seen.has(scope)) details.open = false;
      else seen.add(scope);
    }
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", firstOnly);
  else firstOnly();
})();
