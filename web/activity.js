"use strict";
// VeltraActivity: the page's side of the six-hour pause. Reports human gestures with
// "activity/touch" (at most one per 15 s plus one trailing touch), asks "activity/status"
// every 15 s, keeps its own six-hour clock and raises "veltra-idle" / "veltra-wake".
(function () {
  if (window.VeltraActivity) return;

  const LIMIT = 21600000;
  const TOUCH_GAP = 15000;
  const CHECK_EVERY = 15000;

  let last = Date.now();
  let sleeping = false;
  let command = null;
  let sending = null;
  let lastSent = 0;
  let trailing = null;
  let epoch = 0;
  let nativeEpoch = null;

  function change(value) {
    if (sleeping === value) return;
    sleeping = value;
    epoch += 1;
    if (value && trailing !== null) {
      clearTimeout(trailing);
      trailing = null;
    }
    document.body.classList.toggle("app-idle", value);
    window.dispatchEvent(new Event(value ? "veltra-idle" : "veltra-wake"));
  }

  function planTrailing() {
    if (trailing !== null) return;
    const due = Math.max(1, lastSent + TOUCH_GAP - Date.now());
    trailing = setTimeout(function () {
      trailing = null;
      if (!sleeping && Date.now() - last < TOUCH_GAP) touch(true, false);
    }, due);
  }

  async function touch(force, renew) {
    const forced = force === true;
    if (renew !== false) last = Date.now();
    const wasAsleep = sleeping;
    if (!command) {
      change(false);
      return;
    }
    if (sending) {
      change(false);
      try { await sending; } catch (error) { /* a failed touch is tried again at the next gesture */ }
      if (wasAsleep) await touch(true, false);
      return;
    }
    if (!forced && !wasAsleep && Date.now() - lastSent < TOUCH_GAP) {
      planTrailing();
      return;
    }
    if (trailing !== null) {
      clearTimeout(trailing);
      trailing = null;
    }
    lastSent = Date.now();
    const run = command("activity/touch").then(function (answer) {
      const seen = answer && answer.epoch;
      if (Number.isSafeInteger(seen)) {
        if (nativeEpoch !== null && seen !== nativeEpoch && !sleeping) {
          // The app slept and woke meanwhile: replay both so that old work is dropped.
          change(true);
          change(false);
        }
        nativeEpoch = seen;
      }
    }, function () { /* ignored: the page keeps its own state */ });
    sending = run;
    change(false);
    try {
      await run;
    } finally {
      if (sending === run) sending = null;
    }
  }

  async function check() {
    if (sleeping) return;
    if (Date.now() - last >= LIMIT) {
      change(true);
      return;
    }
    if (!command) return;
    try {
      const answer = await command("activity/status");
      if (answer && answer.sleeping === true) change(true);
    } catch (error) {
      /* ignored: the next check asks again */
    }
  }

  function start(fn) {
    command = typeof fn === "function" ? fn : null;
    return touch(true);
  }

  function gesture(event) {
    if (event.isTrusted) touch();
  }
  for (const type of ["pointerdown", "touchstart", "keydown", "wheel"]) {
    document.addEventListener(type, gesture, { capture: true, passive: true });
  }
  document.addEventListener("visibilitychange", function () {
    if (!document.hidden) touch(true);
  });
  // The first show of the page is the load itself, which `start` already reports.
  window.addEventListener("pageshow", function (event) { if (event.persisted) touch(true); });
  setInterval(check, CHECK_EVERY);

  window.VeltraActivity = Object.freeze({
    get sleeping() { return sleeping; },
    // A page may put the activity to sleep for good (the web app's logout); waking stays with
    // the gestures and the page's visibility.
    set sleeping(value) { if (value === true) change(true); },
    get epoch() { return epoch; },
    get ready() { return sending || Promise.resolve(); },
    start,
    touch,
    check,
  });
})();
