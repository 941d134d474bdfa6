// The listen-along recovery proofs this browser keeps per band and member, so that a member
// whose phone remembers a listen-along the band device forgot can still return the outputs.

const KEY = "mix-iem-recovery";
const LIMIT = 16;

const scopeOf = (target, member) => JSON.stringify([target.root, target.namespace, member]);

export class IemRecovery {
  constructor(storage) {
    this.storage = storage;
    this.entries = {};
  }

  async load() {
    const record = await this.storage.get(KEY);
    this.entries = record && record.entries && typeof record.entries === "object" ? record.entries : {};
    return this.entries;
  }

  has(target, member) {
    return !!target && Object.prototype.hasOwnProperty.call(this.entries, scopeOf(target, member));
  }

  async remember(proof, target, member) {
    if (!proof || proof.listener !== member || typeof proof.id !== "string") {
      throw new Error("IEM-herstelbewijs hoort niet bij jouw mix.");
    }
    const scope = scopeOf(target, member);
    const saved = await this.storage.update(KEY, (old) => {
      const entries = Object.assign({}, old && old.entries);
      if (!Object.prototype.hasOwnProperty.call(entries, scope) && Object.keys(entries).length >= LIMIT) {
        throw new Error("Te veel onafgeronde IEM-koppelingen. Herstel eerst een eerdere mix.");
      }
      const current = entries[scope];
      if (current && current.proof && current.proof.id === proof.id && current.origin === target.id) return old;
      entries[scope] = { proof, origin: target.id };
      return { entries };
    });
    this.entries = saved && saved.entries ? saved.entries : {};
  }

  async clear(proof, target, member) {
    const scope = scopeOf(target, member);
    const saved = await this.storage.update(KEY, (old) => {
      const entries = Object.assign({}, old && old.entries);
      const current = entries[scope];
      if (!current || !proof || !current.proof || current.proof.id !== proof.id) return old;
      delete entries[scope];
      return { entries };
    });
    this.entries = saved && saved.entries ? saved.entries : {};
  }

  // The view as the screen shows it: a stored proof the band device no longer reports keeps the
  // controls off and offers the way back.
  async view(state, target, member) {
    const iem = state && state.iem;
    if (iem && iem.proof) {
      await this.remember(iem.proof, target, member);
      return { state, locked: false };
    }
    const entry = this.entries[scopeOf(target, member)];
    if (!entry) return { state, locked: false };
    const proof = entry.proof;
    const output = proof.output && typeof proof.output === "object" ? proof.output : {};
    const left = Number(output.left);
    const copy = Object.assign({}, state);
    copy.iem = {
      blocked: true, active: false, recovery: true, portable: true, personal: true,
      can_return: !!iem && iem.blocked !== true,
      proof, listener: member, target: proof.target,
      output: (output.bank === "aux" ? "Aux" : "XLR") + " " + left + "/" + (left + 1),
      error: iem ? iem.error || null : "Werk de Korvala-app op het bandtoestel bij om de bewaarde IEM-stand te herstellen.",
    };
    return { state: copy, locked: true };
  }
}
