"use strict";
// VeltraChannelOrder: the order in which this device shows the channel strips, per member in
// local storage, and the gestures that change it (hold a strip's name and drag it sideways, or
// Alt with the left or right arrow key). Presentation only: channel numbers stay as they are.
(function () {
  if (window.VeltraChannelOrder) return;

  const KEY = "korvala.channel-order.v1";
  const MEMBERS_KEY = KEY + ".members";
  const LIMIT = 128;
  const STORED_LIMIT = 4096;
  const HOLD_MS = 450;
  const SLOP = 9;
  const AFTER_TOUCH_MS = 800;
  const MARGIN = 24;
  const TEXT = {
    saved: "Kanaalvolgorde bewaard op dit apparaat.",
    unsaved: "Volgorde aangepast; bewaren op dit apparaat lukt nu niet.",
    ended: "Verplaatsen beëindigd.",
  };

  const validId = (id) => /^[1-9][0-9]{0,2}$/.test(id) || id === "drums" || /^fx[123]$/.test(id);
  function normalise(ids) {
    const out = [];
    if (!Array.isArray(ids)) return out;
    for (const item of ids) {
      const id = typeof item === "string" || typeof item === "number" ? String(item) : "";
      if (!validId(id) || out.includes(id)) continue;
      out.push(id);
      if (out.length === LIMIT) break;
    }
    return out;
  }
  function parse(text) {
    if (typeof text !== "string") return null;
    try {
      return JSON.parse(text);
    } catch (error) {
      return null;
    }
  }
  const plainObject = (value) => !!value && typeof value === "object" && !Array.isArray(value);

  function createStore(storage) {
    let owner = "";
    let order = [];

    function get(key) {
      if (!storage) return null;
      try {
        return storage.getItem(key);
      } catch (error) {
        return null;
      }
    }
    function members() {
      const value = parse(get(MEMBERS_KEY));
      return plainObject(value) ? value : {};
    }
    // Throws when the storage is missing or refuses the write.
    function write() {
      if (!storage) throw new Error("Geen lokale opslag");
      if (!owner) {
        storage.setItem(KEY, JSON.stringify({ version: 1, ids: order }));
        return;
      }
      const all = members();
      all[owner] = order.slice();
      storage.setItem(MEMBERS_KEY, JSON.stringify(all));
    }

    const stored = get(KEY);
    if (typeof stored === "string" && stored.length < STORED_LIMIT) {
      const value = parse(stored);
      if (plainObject(value) && value.version === 1) order = normalise(value.ids);
    }

    return {
      profile: () => order.slice(),
      applyProfile(ids) {
        order = normalise(Array.isArray(ids) ? ids : []);
        write();
      },
      setOwner(name) {
        if (typeof name !== "string" || name === "" || name === owner) return;
        owner = name;
        const entry = members()[name];
        order = Array.isArray(entry) ? normalise(entry) : [];
      },
      owner: () => owner,
      arrange(items, universe) {
        const seen = Array.isArray(items) ? items : [];
        const all = Array.isArray(universe) ? universe : seen;
        order = normalise(order.concat(all.concat(seen).map((item) => item && item.channel)));
        const place = (item) => {
          const at = order.indexOf(String(item && item.channel));
          return at < 0 ? order.length : at;
        };
        return seen.slice().sort((a, b) => place(a) - place(b));
      },
      save(ids) {
        const wanted = normalise(ids);
        if (!Array.isArray(ids) || wanted.length !== ids.length || wanted.some((id) => !order.includes(id))) return false;
        const next = order.slice();
        let at = 0;
        for (let i = 0; i < next.length; i += 1) {
          if (wanted.includes(next[i])) next[i] = wanted[at++];
        }
        order = next;
        try {
          write();
        } catch (error) {
          return false;
        }
        window.dispatchEvent(new CustomEvent("veltra-preference-edit", {
          detail: { app: "mix", field: "channelOrder", value: order.slice(), owner },
        }));
        return true;
      },
    };
  }

  function pageStorage() {
    try {
      return window.localStorage || null;
    } catch (error) {
      return null;
    }
  }
  const store = createStore(pageStorage());

  // ---- the grid and its status line ---------------------------------------------------
  // Reads the grid's strips and their names, finds the drag handle under a target, and keeps
  // the spoken status line beside the grid.
  function createGridView(grid) {
    const status = document.createElement("span");
    status.className = "channel-order-status";
    status.setAttribute("role", "status");
    status.setAttribute("aria-live", "polite");
    grid.after(status);

    const strips = () => Array.from(grid.children).filter((el) => el.matches(".channel-card[data-ch]"));
    const idOf = (strip) => strip.getAttribute("data-ch");
    function nameOf(strip) {
      const label = strip.querySelector(".channel-label");
      return label && label.textContent !== "" ? label.textContent : idOf(strip);
    }
    function handleOf(target) {
      const handle = target instanceof Element ? target.closest("[data-channel-drag]") : null;
      const strip = handle && handle.closest(".channel-card[data-ch]");
      return strip && strip.parentElement === grid ? { handle, strip } : null;
    }
    function inside(x, y) {
      const box = grid.getBoundingClientRect();
      return x >= box.left - MARGIN && x <= box.right + MARGIN && y >= box.top - MARGIN && y <= box.bottom + MARGIN;
    }
    return {
      grid, strips, idOf, nameOf, handleOf, inside,
      say(text) { status.textContent = text; },
    };
  }

  // ---- saving an order ------------------------------------------------------------------
  // Stores the grid's order as it stands and tells the page whether it was kept; `onChange`
  // runs on the next frame.
  function createSaver(view, onChange, onNotice) {
    return {
      save() {
        const saved = store.save(view.strips().map(view.idOf));
        onNotice(saved ? TEXT.saved : TEXT.unsaved, !saved);
      },
      changed() { requestAnimationFrame(() => onChange()); },
    };
  }

  // ---- the drag of one strip -------------------------------------------------------------
  // One gesture at a time: a hold of HOLD_MS lifts the strip, moves preview the order with a
  // floating label, the edges scroll the grid, and the end keeps or drops the preview. Holds
  // the gesture's timer and its frame.
  function createDrag(view, saver) {
    const grid = view.grid;
    let gesture = null;

    function begin(found, x, y, kind, pointer) {
      gesture = {
        handle: found.handle, strip: found.strip, name: view.nameOf(found.strip), x0: x, y0: y, x, y, kind, pointer,
        scroll: grid.scrollLeft, start: view.strips(), preview: view.strips(), active: false, scrolled: false, timer: 0, frame: 0, label: null,
      };
      gesture.timer = setTimeout(activate, HOLD_MS);
    }
    function activate() {
      const g = gesture;
      if (!g || g.scrolled || g.active) return;
      if (!g.strip.isConnected || document.hidden) return;
      g.active = true;
      g.strip.classList.add("is-channel-moving");
      grid.classList.add("is-ordering-channels");
      const label = document.createElement("div");
      label.className = "channel-drag-preview";
      label.setAttribute("aria-hidden", "true");
      label.textContent = g.name;
      const box = g.strip.getBoundingClientRect();
      label.style.width = Math.max(80, box.width) + "px";
      label.style.borderColor = window.getComputedStyle(g.strip).borderTopColor;
      document.body.appendChild(label);
      g.label = label;
      view.say("Verplaats " + g.name + ". Sleep naar links of rechts; laat los om te bewaren.");
      place();
      g.frame = requestAnimationFrame(tick);
    }
    function place() {
      const g = gesture;
      if (!g || !g.active) return;
      if (g.label) {
        const w = g.label.offsetWidth;
        const h = g.label.offsetHeight;
        g.label.style.left = Math.min(window.innerWidth - w - 4, Math.max(4, g.x - w / 2)) + "px";
        g.label.style.top = Math.min(window.innerHeight - h - 4, Math.max(4, g.y - h / 2)) + "px";
      }
      if (!view.inside(g.x, g.y)) return;
      const others = g.preview.filter((s) => s !== g.strip);
      let at = others.findIndex((s) => {
        const box = s.getBoundingClientRect();
        return box.left + box.width / 2 > g.x;
      });
      if (at < 0) at = others.length;
      const preview = others.slice(0, at).concat([g.strip], others.slice(at));
      if (preview.every((s, i) => s === g.preview[i])) return;
      g.preview = preview;
      const scroll = grid.scrollLeft;
      preview.forEach((s, i) => { s.style.order = String(i); });
      grid.scrollLeft = scroll;
    }
    function tick() {
      const g = gesture;
      if (!g || !g.active) return;
      if (!g.strip.isConnected || grid.getClientRects().length === 0) {
        end(false, true);
        return;
      }
      if (view.inside(g.x, g.y)) {
        const box = grid.getBoundingClientRect();
        const zone = Math.min(36, box.width / 6);
        let step = 0;
        if (g.x < box.left + zone) step = -Math.min(1, (box.left + zone - g.x) / zone);
        else if (g.x > box.right - zone) step = Math.min(1, (g.x - (box.right - zone)) / zone);
        if (step !== 0) {
          grid.scrollLeft += 10 * step;
          place();
        }
      }
      g.frame = requestAnimationFrame(tick);
    }
    function moved(x, y) {
      const g = gesture;
      if (!g) return;
      g.x = x;
      g.y = y;
      if (!g.active) {
        if (Math.abs(x - g.x0) > SLOP || Math.abs(y - g.y0) > SLOP) {
          g.scrolled = true;
          clearTimeout(g.timer);
        }
        return;
      }
      place();
    }
    // Ends the gesture; `accept` keeps the preview order when it changed, `change` runs onChange.
    function end(accept, change) {
      const g = gesture;
      if (!g) return;
      gesture = null;
      clearTimeout(g.timer);
      cancelAnimationFrame(g.frame);
      const changed = g.active && g.preview.some((s, i) => s !== g.start[i]);
      const accepted = accept && changed && view.inside(g.x, g.y) && g.start.every((s) => s.parentElement === grid);
      for (const s of view.strips()) s.style.removeProperty("order");
      if (accepted) {
        const scroll = grid.scrollLeft;
        for (const s of g.preview) grid.appendChild(s);
        grid.scrollLeft = scroll;
        saver.save();
      } else if (g.active) {
        grid.scrollLeft = g.scroll;
      }
      g.strip.classList.remove("is-channel-moving");
      grid.classList.remove("is-ordering-channels");
      if (g.label) g.label.remove();
      if (g.kind === "pointer") {
        try {
          if (grid.hasPointerCapture(g.pointer)) grid.releasePointerCapture(g.pointer);
        } catch (error) {
          /* the pointer is gone already */
        }
      }
      view.say(accepted ? "Kanaal " + g.name + " verplaatst." : TEXT.ended);
      if (change) saver.changed();
    }

    return {
      begin, moved, end,
      get busy() { return gesture !== null; },
      // The running gesture's pointer when it is of this kind, else undefined.
      pointer(kind) { return gesture && gesture.kind === kind ? gesture.pointer : undefined; },
      active: () => gesture !== null && gesture.active,
    };
  }

  // ---- the pointer and the finger ---------------------------------------------------------
  // A mouse or pen press on a handle, or one finger on it, starts a drag; a mouse press just
  // after a touch is the touch's own echo and starts nothing.
  function listenGestures(view, drag) {
    const grid = view.grid;
    let touchAt = -Infinity;
    const ownPointer = (event) => drag.pointer("pointer") === event.pointerId;

    grid.addEventListener("pointerdown", function (event) {
      if (drag.busy || event.pointerType === "touch" || !event.isPrimary || event.button !== 0) return;
      if (performance.now() - touchAt < AFTER_TOUCH_MS) return;
      const found = view.handleOf(event.target);
      if (!found) return;
      event.preventDefault();
      try {
        grid.setPointerCapture(event.pointerId);
      } catch (error) {
        /* capture is a comfort, not a need */
      }
      drag.begin(found, event.clientX, event.clientY, "pointer", event.pointerId);
    });
    grid.addEventListener("pointermove", function (event) {
      if (ownPointer(event)) drag.moved(event.clientX, event.clientY);
    });
    grid.addEventListener("pointerup", function (event) {
      if (ownPointer(event)) {
        drag.moved(event.clientX, event.clientY);
        drag.end(true, true);
      }
    });
    for (const type of ["pointercancel", "lostpointercapture"]) {
      grid.addEventListener(type, function (event) {
        if (ownPointer(event)) drag.end(false, true);
      });
    }
    const ownTouch = (list) => {
      const id = drag.pointer("touch");
      return id === undefined ? undefined : Array.from(list).find((t) => t.identifier === id);
    };
    grid.addEventListener("touchstart", function (event) {
      touchAt = performance.now();
      if (event.touches.length !== 1) {
        if (drag.busy) drag.end(false, true);
        return;
      }
      if (drag.busy) return;
      const found = view.handleOf(event.target);
      if (!found) return;
      const touch = event.touches[0];
      drag.begin(found, touch.clientX, touch.clientY, "touch", touch.identifier);
    }, { passive: true });
    grid.addEventListener("touchmove", function (event) {
      const touch = ownTouch(event.touches);
      if (!touch) return;
      if (drag.active() && event.cancelable) event.preventDefault();
      drag.moved(touch.clientX, touch.clientY);
    }, { passive: false });
    grid.addEventListener("touchend", function (event) {
      const touch = ownTouch(event.changedTouches);
      if (!touch) return;
      drag.moved(touch.clientX, touch.clientY);
      drag.end(true, true);
    });
    grid.addEventListener("touchcancel", () => { if (drag.pointer("touch") !== undefined) drag.end(false, true); });
    grid.addEventListener("contextmenu", (event) => { if (view.handleOf(event.target)) event.preventDefault(); });
    grid.addEventListener("selectstart", (event) => { if (view.handleOf(event.target)) event.preventDefault(); });
  }

  // ---- what ends a drag from outside ------------------------------------------------------
  // Escape, a lost window focus, a resize, the page going idle or hidden drop the drag.
  function listenInterruptions(drag) {
    window.addEventListener("keydown", function (event) {
      if (event.key === "Escape" && drag.busy) {
        event.preventDefault();
        drag.end(false, true);
      }
    });
    window.addEventListener("blur", () => drag.end(false, true));
    window.addEventListener("resize", () => drag.end(false, true));
    window.addEventListener("veltra-idle", () => drag.end(false, true));
    document.addEventListener("visibilitychange", () => { if (document.hidden) drag.end(false, true); });
  }

  // ---- the keyboard -------------------------------------------------------------------------
  // Alt with the left or right arrow on a handle moves its strip one place at once.
  function listenKeys(view, drag, saver) {
    const grid = view.grid;
    grid.addEventListener("keydown", function (event) {
      if (!event.altKey || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
      const found = view.handleOf(event.target);
      if (!found) return;
      event.preventDefault();
      drag.end(false, false);
      const list = view.strips();
      const at = list.indexOf(found.strip);
      const to = at + (event.key === "ArrowLeft" ? -1 : 1);
      if (at < 0 || to < 0 || to >= list.length) return;
      if (to < at) grid.insertBefore(found.strip, list[to]);
      else grid.insertBefore(found.strip, list[to].nextSibling);
      found.handle.focus();
      saver.save();
      view.say("Kanaal " + view.nameOf(found.strip) + " verplaatst.");
      saver.changed();
    });
  }

  // ---- the gestures on one grid --------------------------------------------------------
  function attach(grid, options) {
    const o = options || {};
    const onChange = typeof o.onChange === "function" ? o.onChange : () => {};
    const onNotice = typeof o.onNotice === "function" ? o.onNotice : () => {};
    const view = createGridView(grid);
    const saver = createSaver(view, onChange, onNotice);
    const drag = createDrag(view, saver);
    listenGestures(view, drag);
    listenInterruptions(drag);
    listenKeys(view, drag, saver);
    let lastKey;

    return {
      get busy() { return drag.busy; },
      scope(key) {
        if (key !== lastKey && drag.busy) drag.end(false, false);
        lastKey = key;
      },
      cancel() { drag.end(false, true); },
    };
  }

  window.VeltraChannelOrder = { createStore, store, attach };
})();
