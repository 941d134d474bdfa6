"use strict";
// VeltraStableControls.html: renders generated control markup into a container in place. An
// element that keeps its position and key (data-ch, data-master, an option's text) is patched,
// never replaced, so the control under a finger keeps its focus, pointer capture and listeners.
// The same markup in the same context, into a container nothing but the page's paint and its
// control locks touched since, changes nothing but what a patch would put back (a live input
// value, a control's disabled flag), so the still screen is neither restyled nor laid out again
// at every read.
(function () {
  if (window.VeltraStableControls) return;
  const contexts = new WeakMap();
  const rendered = new WeakMap();
  // What the page's own paint sets on rendered controls after each render (fill heights,
  // fader widths, fitted names, the fader's accessible value), and the disabled flag, which the
  // page turns on and off around each render and the same markup puts back as it was.
  const PAINTED = new Set(["style", "aria-valuenow", "aria-valuemin", "aria-valuemax", "aria-valuetext", "disabled"]);
  const CONTROLS = "input, button, select, textarea";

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

  const painted = (changes) => changes.every((change) => change.type === "attributes" && PAINTED.has(change.attributeName));

  // Whether the container was left as its last render made it, but for what the paint sets.
  function untouched(last) {
    if (!painted(last.watch.takeRecords())) last.touched = true;
    return !last.touched && last.children.length === last.container.childNodes.length &&
      last.children.every((node, index) => node === last.container.childNodes[index]);
  }

  function html(container, markup, context) {
    const wantedContext = context === undefined ? "" : String(context);
    const text = String(markup);
    const last = rendered.get(container);
    if (last && last.markup === text && contexts.get(container) === wantedContext && untouched(last)) {
      for (const [control, value, disabled] of last.controls) {
        if (control.disabled !== disabled) control.disabled = disabled;
        if (control.tagName === "INPUT" && control.value !== value) control.value = value;
      }
      return;
    }
    if (last) last.watch.disconnect();
    const template = document.createElement("template");
    template.innerHTML = text;
    const wanted = Array.from(template.content.querySelectorAll(CONTROLS), (control) => [control.value, control.hasAttribute("disabled")]);
    const nodes = Array.from(template.content.childNodes);
    if (contexts.has(container) && contexts.get(container) !== wantedContext) container.replaceChildren(...nodes);
    else reconcile(container, nodes);
    contexts.set(container, wantedContext);
    const controls = Array.from(container.querySelectorAll(CONTROLS));
    if (controls.length !== wanted.length) {
      rendered.delete(container);
      return;
    }
    const now = {
      container, markup: text, children: Array.from(container.childNodes), touched: false,
      controls: controls.map((control, index) => [control, wanted[index][0], wanted[index][1]]),
    };
    now.watch = new MutationObserver((changes) => {
      if (!painted(changes)) now.touched = true;
    });
    now.watch.observe(container, { subtree: true, childList: true, attributes: true, characterData: true });
    rendered.set(container, now);
  }

  window.VeltraStableControls = { html };
})();
