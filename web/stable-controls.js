"use strict";
// VeltraStableControls.html: renders generated control markup into a container in place. An
// element that keeps its position and key (data-ch, data-master, an option's text) is patched,
// never replaced, so the control under a finger keeps its focus, pointer capture and listeners.
// The same markup in the same context, into a container nothing but the page's paint and its
// control locks touched since, changes nothing but what a patch would put back (a live input
// value, a control's disabled flag), so the still screen is neither restyled nor laid out again
// at every read. Markup given as one part per element patches only the parts that changed.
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

  // The controls under `root` beside the value and disabled flag their markup gives them.
  function controlsOf(root, wanted) {
    const controls = Array.from(root.querySelectorAll(CONTROLS));
    if (controls.length !== wanted.length) return null;
    return controls.map((control, index) => [control, wanted[index][0], wanted[index][1]]);
  }
  const wantedOf = (root) => Array.from(root.querySelectorAll(CONTROLS), (control) => [control.value, control.hasAttribute("disabled")]);
  function parse(text) {
    const template = document.createElement("template");
    template.innerHTML = text;
    return template.content;
  }

  // Once touched, the container is reconciled in full at its next render, so nothing more
  // needs watching: a held fader's every move would otherwise queue records for nobody.
  function watch(now) {
    now.watch = new MutationObserver((changes) => {
      if (painted(changes)) return;
      now.touched = true;
      now.watch.disconnect();
    });
    now.watch.observe(now.container, { subtree: true, childList: true, attributes: true, characterData: true });
  }

  // Markup given as parts, one element each (a strip per part), where only some parts changed
  // since a render nothing else touched: only those elements are patched, so an answer that
  // moves one strip does not walk every strip's markup.
  function patchParts(last, parts, text) {
    if (!last.parts || last.parts.length !== parts.length) return false;
    const changed = [];
    for (let i = 0; i < parts.length; i += 1) {
      if (parts[i] === last.parts[i]) continue;
      const content = parse(parts[i]);
      if (content.childNodes.length !== 1 || content.firstChild.nodeType !== 1) return false;
      changed.push([i, content.firstChild, wantedOf(content)]);
    }
    if (!untouched(last)) return false;
    for (const [i, next, wanted] of changed) {
      const old = last.children[i];
      let node = old;
      if (old.nodeName !== next.nodeName || keyOf(old) !== keyOf(next)) {
        last.container.replaceChild(next, old);
        node = next;
      } else {
        patchElement(old, next);
      }
      const controls = controlsOf(node, wanted);
      if (!controls) return false;
      last.children[i] = node;
      last.partControls[i] = controls;
    }
    // The patch's own changes are this render, not a touch from elsewhere.
    last.watch.takeRecords();
    last.parts = parts;
    last.markup = text;
    last.controls = last.partControls.flat();
    return true;
  }

  // What a patch would put back on every control of the last render.
  function restore(last) {
    for (const [control, value, disabled] of last.controls) {
      if (control.disabled !== disabled) control.disabled = disabled;
      if (control.tagName === "INPUT" && control.value !== value) control.value = value;
    }
  }

  // `markup` is a text, or an array of texts with one element each.
  function html(container, markup, context) {
    const wantedContext = context === undefined ? "" : String(context);
    const parts = Array.isArray(markup) ? markup.map(String) : null;
    const text = parts ? parts.join("") : String(markup);
    const last = rendered.get(container);
    const sameContext = contexts.get(container) === wantedContext;
    if (last && last.markup === text && sameContext && untouched(last)) {
      restore(last);
      return;
    }
    if (last && parts && sameContext && patchParts(last, parts, text)) {
      restore(last);
      return;
    }
    if (last) last.watch.disconnect();
    rendered.delete(container);
    const contents = parts ? parts.map(parse) : [parse(text)];
    const single = !!parts && contents.every((content) => content.childNodes.length === 1 && content.firstChild.nodeType === 1);
    const wanted = contents.map(wantedOf);
    const nodes = contents.flatMap((content) => Array.from(content.childNodes));
    if (contexts.has(container) && !sameContext) container.replaceChildren(...nodes);
    else reconcile(container, nodes);
    contexts.set(container, wantedContext);
    const roots = single ? Array.from(container.childNodes) : [container];
    const partControls = roots.map((root, index) => controlsOf(root, wanted[index]));
    if (roots.length !== wanted.length || partControls.some((controls) => !controls)) return;
    const now = {
      container, markup: text, parts: single ? parts : null, children: Array.from(container.childNodes), touched: false,
      partControls, controls: partControls.flat(),
    };
    watch(now);
    rendered.set(container, now);
  }

  window.VeltraStableControls = { html };
})();
