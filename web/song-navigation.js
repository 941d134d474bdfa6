"use strict";
// Song navigation: the two titles of the song bar become controls for the set list of the
// Tavendro app on this Mac (a picker, a swipe over the song bar, the arrow keys). Every step is
// a read, a prepare that yields a one-use ticket and one execute, through the desktop command
// `ruvo_tool`; the page only asks, Tavendro leads the set list.
(function () {
  const READ_MS = 2000;
  const VIEW_MS = 4500;
  const HINT = "Kies een nummer · veeg links voor volgende, rechts voor vorige";
  const CHANGED_BEFORE = "Toestel of gebruiker veranderd; kies opnieuw.";
  const CHANGED_AFTER = "Toestel of gebruiker veranderd; controleer de nummerkeuze.";

  const proofOf = (view) => JSON.stringify(view ? view.proof : null);

  // ---- the calls and when the titles are controls ------------------------------------------
  // `nav` is the state the sections share: the last view Tavendro answered, the identity it was
  // read under, when, and whether a step is under way. A call goes out only while the page is
  // shown and awake, and its answer counts only when the device and user stayed the same.
  function createAccess(nav, options) {
    const shell = window.__VELTRA_SHELL__;
    const asleep = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);
    const supported = () => !!options.available() && !document.hidden && !asleep();
    function enabled() {
      const view = nav.view;
      return supported() && !nav.busy && !!view && view.enabled === true && nav.identity === options.identity() &&
        Date.now() - nav.readAt < VIEW_MS && Array.isArray(view.songs) && view.songs.length > 0;
    }
    async function tool(body) {
      const identity = options.identity();
      if (!supported() || identity !== options.identity()) throw new Error(CHANGED_BEFORE);
      const answer = await shell.core.invoke("ruvo_tool", { target: "tavendro", token: options.token(), body });
      if (!supported() || identity !== options.identity()) throw new Error(CHANGED_AFTER);
      return answer;
    }
    return { supported, enabled, tool };
  }

  // ---- the song picker ---------------------------------------------------------------------
  // A modal list of the set list with a search field; a chosen song goes to `onSong` with the
  // proof of the view the list was made from.
  function createPicker(nav, access, options) {
    let picker = null;

    function close(message) {
      if (!picker) return;
      const open = picker;
      picker = null;
      open.backdrop.remove();
      document.body.style.overflow = open.overflow;
      if (open.focus && document.contains(open.focus)) open.focus.focus();
      if (message) options.notice(message, true);
    }

    function build() {
      const backdrop = document.createElement("div");
      backdrop.className = "confirm-backdrop song-picker-backdrop";
      const dialog = document.createElement("section");
      dialog.className = "action-confirm song-picker";
      dialog.setAttribute("role", "dialog");
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-labelledby", "songPickerTitle");
      const heading = document.createElement("h2");
      heading.id = "songPickerTitle";
      heading.textContent = "Nummer kiezen · leider";
      const intro = document.createElement("p");
      intro.textContent = "Het gekozen nummer wordt het huidige nummer voor de band.";
      const search = document.createElement("input");
      search.type = "search";
      search.placeholder = "Zoek een nummer";
      search.setAttribute("aria-label", "Zoek een nummer");
      const list = document.createElement("div");
      list.className = "song-picker-list";
      const closeButton = document.createElement("button");
      closeButton.type = "button";
      closeButton.className = "confirm-cancel";
      closeButton.textContent = "SLUITEN";
      dialog.append(heading, intro, search, list, closeButton);
      backdrop.append(dialog);
      return { backdrop, dialog, search, list, closeButton };
    }

    function fill(parts, view, highlighted, proof, onSong) {
      const { list, search } = parts;
      list.replaceChildren();
      const needle = search.value.trim().toLowerCase();
      for (const song of view.songs) {
        if (!String(song.title).toLowerCase().includes(needle)) continue;
        const button = document.createElement("button");
        button.type = "button";
        button.dataset.song = song.id;
        button.dataset.index = String(song.index);
        button.textContent = (song.index + 1) + ". " + song.title;
        if (song.index === view.current_index) button.setAttribute("aria-current", "true");
        if (song.index === highlighted) button.classList.add("song-picker-focus");
        button.addEventListener("click", () => onSong(song, proof));
        list.append(button);
      }
      if (!list.firstChild) {
        const empty = document.createElement("p");
        empty.textContent = "Geen nummers gevonden.";
        list.append(empty);
      }
    }

    function open(fromNext, onSong) {
      if (!access.enabled() || picker) return;
      const view = nav.view;
      const parts = build();
      const { backdrop, dialog, search, list, closeButton } = parts;
      const count = view.songs.length;
      const highlighted = (((Number(view.current_index) + (fromNext ? 1 : 0)) % count) + count) % count;
      const proof = proofOf(view);
      const refill = () => fill(parts, view, highlighted, proof, onSong);
      refill();
      search.addEventListener("input", refill);
      closeButton.addEventListener("click", () => close());
      backdrop.addEventListener("click", (event) => { if (event.target === backdrop) close(); });
      dialog.addEventListener("keydown", (event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          close();
        } else if (event.key === "Tab") {
          window.korvalaKeepTabInside(event, Array.from(dialog.querySelectorAll("input, button")));
        }
      });
      picker = { backdrop, overflow: document.body.style.overflow, focus: document.activeElement, proof };
      document.body.style.overflow = "hidden";
      document.body.append(backdrop);
      closeButton.focus();
      const focusButton = list.querySelector(".song-picker-focus");
      if (focusButton && focusButton.scrollIntoView) focusButton.scrollIntoView({ block: "nearest" });
    }

    return {
      open, close,
      get isOpen() { return picker !== null; },
      // The proof of the view an open picker shows, else null.
      get proof() { return picker ? picker.proof : null; },
    };
  }

  // ---- the titles as controls --------------------------------------------------------------
  // The song bar and its two titles carry the control roles exactly while navigation is
  // possible; an open picker whose list or leader changed is closed.
  function createTitleBar(bar, titles, nav, access, picker) {
    function update() {
      const on = access.enabled();
      bar.classList.toggle("song-navigation-enabled", on);
      for (const title of titles) {
        if (on) {
          title.setAttribute("role", "button");
          title.setAttribute("tabindex", "0");
          title.setAttribute("aria-haspopup", "dialog");
          title.setAttribute("title", HINT);
        } else {
          for (const name of ["role", "tabindex", "aria-haspopup", "title"]) title.removeAttribute(name);
        }
      }
      if (picker.isOpen && (!on || picker.proof !== proofOf(nav.view))) {
        picker.close("Nummerlijst of leider veranderd; open de nummerkeuze opnieuw.");
      }
    }
    // A view that no longer holds (page hidden, app asleep): the titles stop being controls.
    function drop() {
      nav.view = null;
      picker.close();
      update();
    }
    return { update, drop };
  }

  // ---- the reads ---------------------------------------------------------------------------
  // The set list is read every READ_MS, one read at a time and none while a step runs. Holds
  // the module's timer.
  function createReads(nav, access, titleBar, options) {
    let reading = false;
    async function read() {
      if (!access.supported()) {
        nav.view = null;
        titleBar.update();
        return;
      }
      if (reading || nav.busy) return;
      reading = true;
      const identity = options.identity();
      try {
        const view = await access.tool({ op: "read", tool: "korvala_song_control", input: {} });
        nav.view = view;
        nav.identity = identity;
        nav.readAt = Date.now();
      } catch (error) {
        nav.view = null;
      }
      reading = false;
      titleBar.update();
    }
    function schedule() {
      setTimeout(() => { read().finally(schedule); }, READ_MS);
    }
    return { read, schedule };
  }

  // ---- a step --------------------------------------------------------------------------------
  // "song", "next" or "previous": prepare with the view's proof, execute its ticket, then the
  // page's state and the set list are read again.
  function createSteps(nav, access, picker, titleBar, reads, options) {
    async function change(action, id, index, proof) {
      if (!access.enabled() || proofOf(nav.view) !== (proof === undefined ? proofOf(nav.view) : proof)) return;
      const view = nav.view;
      picker.close();
      nav.busy = true;
      titleBar.update();
      try {
        const identity = options.identity();
        const prepared = await access.tool({ op: "prepare", tool: "korvala_song_control",
          input: { action, id: action === "song" ? id : "", index: action === "song" ? index : null, proof: view.proof } });
        if (identity !== options.identity()) throw new Error("Gebruiker veranderd; nummerkeuze vervallen.");
        await access.tool({ op: "execute", ticket: prepared && prepared.ticket });
        await options.refresh();
      } catch (error) {
        options.notice(window.korvalaErrorText(error), true);
      }
      nav.busy = false;
      nav.view = null;
      titleBar.update();
      reads.read();
    }
    return { change };
  }

  // ---- clicks, keys and swipes on the song bar -----------------------------------------------
  // A click or Enter opens the picker (a click just after a swipe does not); the arrow keys
  // step; a sideways swipe of 56 px steps, an upright move cancels it.
  function listenGestures(bar, titles, nav, access, picker, steps, options) {
    let swipe = null;
    let clickPause = 0;
    const chooseSong = (song, proof) => steps.change("song", song.id, song.index, proof);

    titles.forEach((title, position) => {
      title.addEventListener("click", () => {
        if (Date.now() < clickPause) return;
        picker.open(position === 1, chooseSong);
      });
      title.addEventListener("keydown", (event) => {
        if (!access.enabled() || event.repeat || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          picker.open(position === 1, chooseSong);
        } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
          event.preventDefault();
          steps.change(event.key === "ArrowRight" ? "next" : "previous");
        }
      });
    });

    bar.addEventListener("pointerdown", (event) => {
      const inside = event.target.closest && event.target.closest(".song-title-wrap, .next-song");
      if (!event.isPrimary) {
        swipe = null;
        return;
      }
      if (!inside || event.button !== 0 || !access.enabled() || picker.isOpen) {
        swipe = null;
        return;
      }
      swipe = { x: event.clientX, y: event.clientY, id: event.pointerId, proof: proofOf(nav.view),
        identity: options.identity(), cancelled: false };
    });
    document.addEventListener("pointerdown", (event) => { if (!event.isPrimary) swipe = null; }, true);
    bar.addEventListener("pointermove", (event) => {
      if (!swipe || event.pointerId !== swipe.id || swipe.cancelled) return;
      const dx = Math.abs(event.clientX - swipe.x);
      const dy = Math.abs(event.clientY - swipe.y);
      if (dy > 18 && dy > dx) {
        swipe.cancelled = true;
        clickPause = Date.now() + 500;
      } else if (dx > 18 && dx > 1.4 * dy) {
        event.preventDefault();
      }
    });
    bar.addEventListener("pointercancel", () => { swipe = null; });
    bar.addEventListener("pointerup", (event) => {
      const done = swipe;
      if (!done || event.pointerId !== done.id) return;
      swipe = null;
      const moved = event.clientX - done.x;
      const dy = Math.abs(event.clientY - done.y);
      if (done.cancelled || Math.abs(moved) < 56 || Math.abs(moved) < 1.4 * dy) return;
      clickPause = Date.now() + 600;
      if (done.identity !== options.identity()) return;
      steps.change(moved < 0 ? "next" : "previous", "", null, done.proof);
    });
  }

  window.initKorvalaSongNavigation = function initKorvalaSongNavigation(options) {
    const bar = document.querySelector(".songbar");
    const titles = [document.getElementById("songTitle"), document.getElementById("nextSongTitle")];
    if (!bar || !titles[0] || !titles[1]) return { update() {} };
    const nav = { view: null, readAt: 0, identity: null, busy: false };
    const access = createAccess(nav, options);
    const picker = createPicker(nav, access, options);
    const titleBar = createTitleBar(bar, titles, nav, access, picker);
    const reads = createReads(nav, access, titleBar, options);
    const steps = createSteps(nav, access, picker, titleBar, reads, options);
    listenGestures(bar, titles, nav, access, picker, steps, options);

    document.addEventListener("visibilitychange", () => {
      if (document.hidden) titleBar.drop();
      else reads.read();
    });
    // Asleep the app refuses every call: the titles stop being controls at once, not at the next read.
    window.addEventListener("veltra-idle", () => titleBar.drop());
    reads.schedule();
    return { update: titleBar.update };
  };
})();
