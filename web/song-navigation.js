"use strict";
// Song navigation: the two titles of the song bar become controls for the set list of the
// Tavendro app on this Mac (a picker, a swipe over the song bar, the arrow keys). Every step is
// a read, a prepare that yields a one-use ticket and one execute, through the desktop command
// `ruvo_tool`; the page only asks, Tavendro leads the set list.
window.initKorvalaSongNavigation = function initKorvalaSongNavigation(options) {
  const bar = document.querySelector(".songbar");
  const titles = [document.getElementById("songTitle"), document.getElementById("nextSongTitle")];
  if (!bar || !titles[0] || !titles[1]) return { update() {} };
  const shell = window.__VELTRA_SHELL__;
  const READ_MS = 2000;
  const VIEW_MS = 4500;
  const HINT = "Kies een nummer · veeg links voor volgende, rechts voor vorige";
  const CHANGED_BEFORE = "Toestel of gebruiker veranderd; kies opnieuw.";
  const CHANGED_AFTER = "Toestel of gebruiker veranderd; controleer de nummerkeuze.";
  const nav = { view: null, readAt: 0, identity: null, reading: false, busy: false, picker: null, swipe: null, clickPause: 0 };

  const asleep = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);
  const supported = () => !!options.available() && !document.hidden && !asleep();
  const proofOf = (view) => JSON.stringify(view ? view.proof : null);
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

  function closePicker(message) {
    const picker = nav.picker;
    if (!picker) return;
    nav.picker = null;
    picker.backdrop.remove();
    document.body.style.overflow = picker.overflow;
    if (picker.focus && document.contains(picker.focus)) picker.focus.focus();
    if (message) options.notice(message, true);
  }

  function update() {
    const on = enabled();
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
    if (nav.picker && (!on || nav.picker.proof !== proofOf(nav.view))) {
      closePicker("Nummerlijst of leider veranderd; open de nummerkeuze opnieuw.");
    }
  }

  async function read() {
    if (!supported()) {
      nav.view = null;
      update();
      return;
    }
    if (nav.reading || nav.busy) return;
    nav.reading = true;
    const identity = options.identity();
    try {
      const view = await tool({ op: "read", tool: "korvala_song_control", input: {} });
      nav.view = view;
      nav.identity = identity;
      nav.readAt = Date.now();
    } catch (error) {
      nav.view = null;
    }
    nav.reading = false;
    update();
  }
  function schedule() {
    setTimeout(() => { read().finally(schedule); }, READ_MS);
  }

  async function change(action, id, index, proof) {
    if (!enabled() || proofOf(nav.view) !== (proof === undefined ? proofOf(nav.view) : proof)) return;
    const view = nav.view;
    closePicker();
    nav.busy = true;
    update();
    try {
      const identity = options.identity();
      const prepared = await tool({ op: "prepare", tool: "korvala_song_control",
        input: { action, id: action === "song" ? id : "", index: action === "song" ? index : null, proof: view.proof } });
      if (identity !== options.identity()) throw new Error("Gebruiker veranderd; nummerkeuze vervallen.");
      await tool({ op: "execute", ticket: prepared && prepared.ticket });
      await options.refresh();
    } catch (error) {
      options.notice(window.korvalaErrorText(error), true);
    }
    nav.busy = false;
    nav.view = null;
    update();
    read();
  }

  function openPicker(fromNext) {
    if (!enabled() || nav.picker) return;
    const view = nav.view;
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
    const close = document.createElement("button");
    close.type = "button";
    close.className = "confirm-cancel";
    close.textContent = "SLUITEN";
    dialog.append(heading, intro, search, list, close);
    backdrop.append(dialog);
    const count = view.songs.length;
    const highlighted = (((Number(view.current_index) + (fromNext ? 1 : 0)) % count) + count) % count;
    const proof = proofOf(view);
    function fill() {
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
        button.addEventListener("click", () => change("song", song.id, song.index, proof));
        list.append(button);
      }
      if (!list.firstChild) {
        const empty = document.createElement("p");
        empty.textContent = "Geen nummers gevonden.";
        list.append(empty);
      }
    }
    fill();
    search.addEventListener("input", fill);
    close.addEventListener("click", () => closePicker());
    backdrop.addEventListener("click", (event) => { if (event.target === backdrop) closePicker(); });
    dialog.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        closePicker();
      } else if (event.key === "Tab") {
        window.korvalaKeepTabInside(event, Array.from(dialog.querySelectorAll("input, button")));
      }
    });
    nav.picker = { backdrop, overflow: document.body.style.overflow, focus: document.activeElement, proof };
    document.body.style.overflow = "hidden";
    document.body.append(backdrop);
    close.focus();
    const focusButton = list.querySelector(".song-picker-focus");
    if (focusButton && focusButton.scrollIntoView) focusButton.scrollIntoView({ block: "nearest" });
  }

  titles.forEach((title, position) => {
    title.addEventListener("click", () => {
      if (Date.now() < nav.clickPause) return;
      openPicker(position === 1);
    });
    title.addEventListener("keydown", (event) => {
      if (!enabled() || event.repeat || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        openPicker(position === 1);
      } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
        event.preventDefault();
        change(event.key === "ArrowRight" ? "next" : "previous");
      }
    });
  });

  bar.addEventListener("pointerdown", (event) => {
    const inside = event.target.closest && event.target.closest(".song-title-wrap, .next-song");
    if (!event.isPrimary) {
      nav.swipe = null;
      return;
    }
    if (!inside || event.button !== 0 || !enabled() || nav.picker) {
      nav.swipe = null;
      return;
    }
    nav.swipe = { x: event.clientX, y: event.clientY, id: event.pointerId, proof: proofOf(nav.view),
      identity: options.identity(), cancelled: false };
  });
  document.addEventListener("pointerdown", (event) => { if (!event.isPrimary) nav.swipe = null; }, true);
  bar.addEventListener("pointermove", (event) => {
    const swipe = nav.swipe;
    if (!swipe || event.pointerId !== swipe.id || swipe.cancelled) return;
    const dx = Math.abs(event.clientX - swipe.x);
    const dy = Math.abs(event.clientY - swipe.y);
    if (dy > 18 && dy > dx) {
      swipe.cancelled = true;
      nav.clickPause = Date.now() + 500;
    } else if (dx > 18 && dx > 1.4 * dy) {
      event.preventDefault();
    }
  });
  bar.addEventListener("pointercancel", () => { nav.swipe = null; });
  bar.addEventListener("pointerup", (event) => {
    const swipe = nav.swipe;
    if (!swipe || event.pointerId !== swipe.id) return;
    nav.swipe = null;
    const moved = event.clientX - swipe.x;
    const dy = Math.abs(event.clientY - swipe.y);
    if (swipe.cancelled || Math.abs(moved) < 56 || Math.abs(moved) < 1.4 * dy) return;
    nav.clickPause = Date.now() + 600;
    if (swipe.identity !== options.identity()) return;
    change(moved < 0 ? "next" : "previous", "", null, swipe.proof);
  });

  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      nav.view = null;
      closePicker();
      update();
    } else {
      read();
    }
  });
  // Asleep the app refuses every call: the titles stop being controls at once, not at the next read.
  window.addEventListener("veltra-idle", () => {
    nav.view = null;
    closePicker();
    update();
  });
  schedule();
  return { update };
};
