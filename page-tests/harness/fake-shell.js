"use strict";
// The fake page interface object of the desktop shell. In the page, `core.invoke` refuses any
// name outside the desktop commands (as the shell does) and hands the rest to the Node side,
// where per-command handlers answer from the "desktop.json" fixture of the real native side.
// Every call is recorded; a test can hold an answer back and release it later.
const fixture = require("./fixtures/desktop.json");
const { shellSettings } = require("./server");
// The online mix-backup archive's answers of "scene/cloud" (transport, collection, one backup).
const sceneCloud = require("./fixtures/scene-cloud.json");

// Runs in the page (serialised by addInitScript): the shell's interface object.
function installFakeShell(config) {
  const commands = new Set(config.commands);
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor() {
      Object.defineProperty(this, "id", { value: nextChannel++, enumerable: true });
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return { __veltra_channel__: this.id }; }
  }
  // As the shell: the native side's channel messages arrive through script evaluation.
  function deliver(id, message) {
    const channel = channels.get(id);
    if (channel && typeof channel.onmessage === "function") channel.onmessage(message);
  }
  async function invoke(command, args) {
    if (!commands.has(command)) throw config.unknown;
    const text = JSON.stringify(args === undefined ? {} : args);
    // A page-side answer (benchmarks): {ok, value} or undefined to ask the Node side.
    const local = typeof window.__veltraFakeLocal === "function" ? window.__veltraFakeLocal(String(command), text) : undefined;
    const reply = local !== undefined ? local : await window.__veltraFakeDispatch(String(command), text);
    if (reply.ok) return reply.value === undefined ? null : reply.value;
    throw reply.error;
  }
  const shell = {
    core: Object.freeze({ invoke, Channel }),
    app: Object.freeze({ getVersion: () => Promise.resolve(config.version), settings: Object.freeze(config.settings) }),
    __deliver: deliver,
  };
  Object.defineProperty(window, "__VELTRA_SHELL__", { value: Object.freeze(shell), writable: false, configurable: false });
}

const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  return { promise, resolve, reject };
}

class FakeShell {
  constructor() {
    this.fixture = clone(fixture);
    this.sceneCloud = clone(sceneCloud);
    // The page interface object's settings: the built program's, unless a test changes them.
    this.settings = shellSettings();
    this.calls = [];
    this.unhandled = [];
    this.holds = [];
    this.epoch = 0;
    this.handlers = new Map();
    const answers = this.fixture.answers;
    this.onApi("bootstrap", () => clone(answers.bootstrap));
    this.onApi("pair", (args) => ({ ...clone(answers.pair), role: args.body && args.body.pin }));
    this.onApi("state", () => clone(answers.state));
    this.onApi("activity/touch", () => ({ ...clone(answers["activity/touch"]), epoch: this.epoch }));
    this.onApi("activity/status", () => ({ ...clone(answers["activity/status"]), epoch: this.epoch }));
    // The web bridge card reads the bridge every 3 s: by default a fresh bridge without its
    // certificate, switched on.
    this.onApi("bridge/status", () => clone(answers["bridge/status"]));
    // The scene card reads the catalog and asks for the internet route by itself: by default a
    // fresh device with an empty catalog whose online library is not linked in Tavendro.
    this.onApi("scene/list", () => ({ ...clone(answers["scene/list"]), items: [], pending_uploads: 0 }));
    this.onApi("scene/cloud", (args) => {
      if (args.body && args.body.transport === true) return clone(this.sceneCloud.transport);
      throw "Koppel eerst de online bibliotheek in Tavendro";
    });
    // The recording panel polls the recording link and the status lights every second.
    this.onApi("recorder/state", () => clone(answers["recorder/state"]));
    this.onApi("status/lights", () => clone(answers["status/lights"]));
    // A Beheer page tells the soundcheck when it shows or hides, and polls its status while
    // the soundcheck card is open: by default no run.
    this.onApi("soundcheck/foreground", () => clone(answers["soundcheck/foreground"]));
    this.onApi("soundcheck/status", () => clone(answers.state.soundcheck));
    for (const path of ["network/start", "network/status", "network/rescan", "network/stop", "live/disconnect"]) {
      this.onApi(path, () => clone(answers[path]));
    }
    // The member profile probes the online profile once per 15 s while it knows no namespace
    // for the device owner: by default Tavendro has no online library.
    this.onApi("member-profile/cloud", () => { throw this.fixture.api_refusals["member-profile/cloud"].text; });
    this.on("onboarding_suite", () => { throw this.fixture.refusals.onboarding_suite; });
    // The song navigation reads Tavendro's set list every 2 s; the app has no tools link yet.
    this.on("ruvo_tool", () => { throw this.fixture.refusals.ruvo_tool; });
    // The assistant panel asks the service's availability when the page has a session.
    this.on("ruvo_api", () => { throw this.fixture.refusals.ruvo_api; });
    this.on("open_morvendal", () => null);
    // The support and update cards ask at start-up: the consent poll finds no Tavendro, the
    // update card reads its version; a test that opens them gives its own answers.
    this.on("support_api", (args) => {
      if (args.input && args.input.op === "pending") throw this.fixture.refusals.support_api;
      this.unhandled.push("support_api:" + JSON.stringify(args.input));
      throw "Geen antwoord in de test voor support_api";
    });
    this.on("app_update_info", () => clone(answers.app_update_info));
    this.on("app_update_check", () => clone(answers.app_update_check));
  }

  get commands() { return this.fixture.commands; }

  // A handler for a desktop command: (args) => value, or throw the rejection text.
  on(command, handler) {
    this.handlers.set(command, handler);
    return this;
  }
  // A handler for one app API path of `app_api`.
  onApi(path, handler) {
    this.handlers.set("app_api:" + path, handler);
    return this;
  }

  // Holds back the next call of `command` (and app API `path`) that arrives; resolves with
  // {args, answer(value), fail(text), release()} once it has arrived.
  hold(command, path) {
    const arrived = deferred();
    this.holds.push({ command, path, arrived });
    return arrived.promise;
  }

  keyOf(command, args) {
    return command === "app_api" ? "app_api:" + args.path : command;
  }

  async run(command, args) {
    const handler = this.handlers.get(this.keyOf(command, args)) || this.handlers.get(command);
    if (!handler) {
      this.unhandled.push(this.keyOf(command, args));
      return { ok: false, error: "Geen antwoord in de test voor " + this.keyOf(command, args) };
    }
    try {
      const value = await handler(args);
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : String(error && error.message) };
    }
  }

  async dispatch(command, text) {
    const args = JSON.parse(text);
    this.calls.push({ command, args });
    const index = this.holds.findIndex((h) => h.command === command && (h.path === undefined || h.path === args.path));
    if (index < 0) return this.run(command, args);
    const [hold] = this.holds.splice(index, 1);
    const reply = deferred();
    hold.arrived.resolve({
      args,
      answer: (value) => reply.resolve({ ok: true, value: value === undefined ? null : value }),
      fail: (error) => reply.resolve({ ok: false, error }),
      release: async () => reply.resolve(await this.run(command, args)),
    });
    return reply.promise;
  }

  // Sends `message` on the page's channel `marker` (the {__veltra_channel__} form of a
  // command's argument), as the shell's native side does.
  async deliver(page, marker, message) {
    await page.evaluate(([id, value]) => window.__VELTRA_SHELL__.__deliver(id, value), [marker.__veltra_channel__, message]);
  }

  // The recorded calls as short names: "bootstrap" for app_api paths, else the command.
  names() {
    return this.calls.map((c) => (c.command === "app_api" ? c.args.path : c.command));
  }
  apiCalls(path) {
    return this.calls.filter((c) => c.command === "app_api" && c.args.path === path);
  }
}

module.exports = { FakeShell, installFakeShell, fixture, sceneCloud };
