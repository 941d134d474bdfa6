"use strict";
// The floor of the band web app's drag: one upright range that a held finger moves, its
// read-out, and its values paced by the page's own edit pacer and sent as "mix/send" frames
// over a WebSocket, one at a time, each waiting for the answer to the one before, as the web
// app sends them. Nothing else runs on the page: what a drag costs the browser itself.
(function () {
  const range = document.getElementById("level");
  const reading = document.getElementById("reading").firstChild;
  const socket = new WebSocket("ws://" + window.location.host + "/ws");
  const THUMB = 30;
  let nextId = 1;
  let queue = Promise.resolve();
  let waiting = null;
  let answered = null;

  function request(body) {
    return new Promise((resolve) => {
      answered = resolve;
      socket.send(JSON.stringify({ id: nextId++, path: "mix/send", body, context: null }));
    });
  }
  socket.onmessage = () => {
    const done = answered;
    answered = null;
    if (done) done();
  };

  // One waiting edit per key takes the newest value until its turn, behind the answer before it.
  const edits = new window.VeltraParameterEdits({
    send(command, ticket) {
      if (waiting) {
        waiting.command = command;
        waiting.ticket = ticket;
        return;
      }
      const slot = { command, ticket };
      waiting = slot;
      queue = queue.then(() => {
        waiting = null;
        const newest = edits.take("level");
        if (newest) {
          slot.command = newest.command;
          slot.ticket = newest.parameter;
        }
        return edits.run(slot.ticket, () => true, () => request(slot.command.body));
      });
    },
  });

  let held = null;
  range.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    held = { pointer: event.pointerId, y: event.clientY, start: Number(range.value), travel: range.getBoundingClientRect().height - THUMB };
    range.setPointerCapture(event.pointerId);
  });
  range.addEventListener("pointermove", (event) => {
    if (!held || event.pointerId !== held.pointer) return;
    event.preventDefault();
    const value = Math.min(100, Math.max(0, held.start - (event.clientY - held.y) / held.travel * 100));
    const level = Math.round((value <= 20 ? -90 + 2 * value : -50 + (value - 20) * 0.75) * 2) / 2;
    range.value = String(value);
    reading.data = level.toFixed(1);
    edits.schedule("level", { body: { channel: 17, patch: { level_db: level } } });
  });
  range.addEventListener("touchmove", (event) => { if (held && event.cancelable) event.preventDefault(); }, { passive: false });
  for (const type of ["pointerup", "pointercancel"]) {
    range.addEventListener(type, () => {
      held = null;
      edits.flush();
    });
  }
})();
