"use strict";
// VeltraParameterEdits: paces continuous edits per parameter. The first input of a burst sets
// the deadline (later inputs of the burst only replace the value), a queued request that a
// newer value overtook is dropped unsent, and two requests for one key start at least
// `interval` ms apart.
(function () {
  if (window.VeltraParameterEdits) return;

  class VeltraParameterEdits {
    constructor(options) {
      const o = options || {};
      if (typeof o.send !== "function") throw new TypeError("send ontbreekt");
      this.send = o.send;
      this.pending = o.pending instanceof Map ? o.pending : new Map();
      this.interval = Number.isFinite(o.interval) ? o.interval : 40;
      this.now = typeof o.now === "function" ? o.now : () => performance.now();
      this.later = typeof o.later === "function" ? o.later : (fn, ms) => setTimeout(fn, ms);
      this.cancel = typeof o.cancel === "function" ? o.cancel : (id) => clearTimeout(id);
      this.generation = 0;
      this.latest = new Map();
      this.started = new Map();
    }

    schedule(key, command) {
      this.generation += 1;
      const parameter = { key, generation: this.generation };
      this.latest.set(key, this.generation);
      const existing = this.pending.get(key);
      if (existing) {
        existing.command = command;
        existing.parameter = parameter;
        return;
      }
      const edit = { command, parameter, timer: null, flush: null };
      edit.flush = () => this.flushEdit(key, edit);
      edit.timer = this.later(edit.flush, this.deadline(key));
      this.pending.set(key, edit);
    }

    // The first input of a burst is due `interval` ms later; a burst that follows a request of
    // the same key started less than `interval` ago is due `interval` ms after that start. Input
    // arrives once per frame, so counting from the input instead would stretch every beat of a
    // moving fader by up to a frame (40 ms becomes 50 ms at 60 frames a second).
    deadline(key) {
      const last = this.started.get(key);
      const since = last === undefined ? Infinity : this.now() - last;
      return since >= 0 && since < this.interval ? this.interval - since : this.interval;
    }

    flushEdit(key, edit) {
      if (this.pending.get(key) !== edit) return;
      this.cancel(edit.timer);
      this.pending.delete(key);
      this.send(edit.command, edit.parameter);
    }

    flush() {
      for (const [key, edit] of Array.from(this.pending)) this.flushEdit(key, edit);
    }

    clear() {
      for (const edit of this.pending.values()) this.cancel(edit.timer);
      this.pending.clear();
      this.latest.clear();
    }

    valid(ticket, allowed) {
      return !!ticket && allowed() && this.latest.get(ticket.key) === ticket.generation;
    }

    async run(ticket, allowed, operation) {
      const permitted = typeof allowed === "function" ? allowed : () => true;
      if (!this.valid(ticket, permitted)) return undefined;
      const last = this.started.get(ticket.key);
      const wait = last === undefined ? 0 : this.interval - (this.now() - last);
      if (wait > 0) {
        await new Promise((resolve) => this.later(resolve, wait));
        if (!this.valid(ticket, permitted)) return undefined;
      }
      this.started.set(ticket.key, this.now());
      return operation();
    }
  }

  window.VeltraParameterEdits = VeltraParameterEdits;
})();
