"use strict";
// VeltraStableControls.html: renders generated control markup into a container in place. An
// element that keeps its position and key (data-ch, data-master, an option's text) is patched,
// never replaced, so the control under a finger keeps its focus, pointer capture and listeners.
(function () {
  if (window.VeltraStableControls) return;
  const contexts = new WeakMap();

  function keyOf(node) {
    if (node.nodeType !== 1) return "";
    if (node.hasAttribute("data-ch")) return "ch:" + node.getAttribute("data-ch");
    if (node.hasAttribute("data-master")) return "master:" + node.getAttribute("data-master");
    if (node.tagName === "OPTION") return "option:" + node.textContent;
    return "";
  }

  function patchElement(old, wanted) {
    for (const attribute of Array.from(old.attributes)) {
      if (!wanted.hasAttribute(attribute.name)) old.removeAttribute(attribute.name);
    }
    for (const attribute of Array.from(wanted.attributes)) {
      if (old.getAttribute(attribute.name) !== attribute.value) old.setAttribute(attribute.name, attribute.value);
    }
    reconcile(old, Array.from(wanted.childNodes));
    if (old.tagName === "INPUT" && old.value !== wanted.value) old.value = wanted.value;
  }

  function reconcile(parent, wanted) {
    wanted.forEach(function (next, index) {
      const old = parent.childNodes[index];
      if (!old) {
        parent.appendChild(next);
        return;
      }
      if (old.nodeType !== next.nodeType || old.nodeName !== next.nodeName || keyOf(old) !== keyOf(next)) {
        parent.replaceChild(next, old);
        return;
      }
      if (old.nodeType === 3 || old.nodeType === 8) {
        if (old.nodeValue !== next.nodeValue) old.nodeValue = next.nodeValue;
        return;
      }
      if (old.nodeType === 1) patchElement(old, next);
    });
    while (parent.childNodes.length > wanted.length) parent.removeChild(parent.lastChild);
  }

  function html(container, markup, context) {
    const wantedContext = context === undefined ? "" : String(context);
    const template = document.createElement("template");
    template.innerHTML = String(markup);
    const nodes = Array.from(template.content.childNodes);
    if (contexts.has(container) && contexts.get(container) !== wantedContext) container.replaceChildren(...nodes);
    else reconcile(container, nodes);
    contexts.set(container, wantedContext);
  }

  window.VeltraStableControls = { html };
})();
