"use strict";
// VeltraParameterEdits: paces continuous edits per parameter. The first input of a burst sets
// the deadline (later inputs of the burst only replace the value), a queued request that a
// newer value overtook is dropped unsent and the newer value takes its turn, and two requests
// for one key start at least `interval` ms apart.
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
      // A request that waits in `run` for its key's interval, by key: woken by the first input
      // that comes once the interval has passed.
      this.waiting = new Map();
    }

    schedule(key, command) {
      this.generation += 1;
      const parameter = { key, generation: this.generation };
      this.latest.set(key, this.generation);
      const existing = this.pending.get(key);
      if (existing) {
        existing.command = command;
        existing.parameter = parameter;
        // An input that comes after the deadline sends the edit now: its timer, as late as the
        // page is busy, would run after this input anyway.
        if (this.now() >= existing.dueAt) this.due(key, existing);
        this.wake(key);
        return;
      }
      const wait = this.deadline(key);
      const edit = { command, parameter, timer: null, flush: null, dueAt: this.now() + wait };
      edit.flush = () => this.due(key, edit);
      edit.timer = this.later(edit.flush, wait);
      this.pending.set(key, edit);
      this.wake(key);
    }

    // A request of `key` that waits in `run` goes on once the interval since the key's last
    // start has passed. A busy page runs its timers late, after the frames that carry the
    // finger's moves: the first move after the interval lets it go instead.
    wake(key) {
      const waiting = this.waiting.get(key);
      const last = this.started.get(key);
      if (waiting && last !== undefined && this.now() - last >= this.interval) waiting();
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

    // A timer can fire a little before the interval since the last start has passed (the timer
    // and the clock round apart). Sent then, the request would wait in `run`, the next input
    // would overtake it there and it would be dropped: a lost beat. The edit stays pending for
    // the rest of the interval instead, taking the newer inputs as before.
    due(key, edit) {
      if (this.pending.get(key) !== edit) return;
      const last = this.started.get(key);
      const left = last === undefined ? 0 : this.interval - (this.now() - last);
      if (left > 0) {
        this.cancel(edit.timer);
        edit.timer = this.later(edit.flush, left);
        return;
      }
      this.flushEdit(key, edit);
    }

    flushEdit(key, edit) {
      if (this.pending.get(key) !== edit) return;
      this.cancel(edit.timer);
      this.pending.delete(key);
      this.send(edit.command, edit.parameter);
    }

    // The pending edit of `key` leaves the pacer unsent, for a caller that sends it itself:
    // answers its command and ticket, or null when none is pending.
    take(key) {
      const edit = this.pending.get(key);
      if (!edit) return null;
      this.cancel(edit.timer);
      this.pending.delete(key);
      return { command: edit.command, parameter: edit.parameter };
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
        await new Promise((resolve) => {
          const done = () => {
            this.cancel(timer);
            if (this.waiting.get(ticket.key) === done) this.waiting.delete(ticket.key);
            resolve();
          };
          const timer = this.later(done, wait);
          this.waiting.set(ticket.key, done);
        });
        if (!this.valid(ticket, permitted)) {
          // A newer value of the key came while this one waited: the turn is the newer one's,
          // now, not a whole interval after its input.
          const newer = this.pending.get(ticket.key);
          if (newer && this.latest.get(ticket.key) !== ticket.generation) this.flushEdit(ticket.key, newer);
          return undefined;
        }
      }
      this.started.set(ticket.key, this.now());
      return operation();
    }
  }

  window.VeltraParameterEdits = VeltraParameterEdits;
})();
