"use strict";
// Hostile devices and new phones on the band network against the real program's two ports (see
// page-tests/real/run.sh), each from a loopback address of its own (all of 127.0.0.0/8 is
// loopback): crowds that hold connections and open a new one as soon as the program closes one,
// and the phones whose way in is timed against them.
const crypto = require("node:crypto");
const { fork } = require("node:child_process");
const net = require("node:net");
const tls = require("node:tls");
const { request, connectSocket } = require("./lan-client");

const now = () => Number(process.hrtime.bigint() / 1000000n);

// What a crowd's connections do once they are connected.
const KINDS = {
  // TCP connections that say nothing.
  silent: { tls: false },
  // A plain request head sent one byte a second, never finished.
  "slow-head": { tls: false, drip: true },
  // TLS handshakes finished, then silence.
  "tls-silent": { tls: true },
  // TLS handshakes finished, then a request head one byte a second.
  "tls-drip": { tls: true, drip: true },
};

// `share` connections from each of `addresses` to `port`, of `kind`: each one opened again at
// once when it ends. The crowd runs in a process of its own, so that its connections do not hold
// up the phones of the test. `stop()` ends them all and resolves, once the process has ended,
// with the crowd's figures; it rejects when the process ended without sending them.
function crowd(options) {
  if (!KINDS[options.kind]) throw new Error("no crowd of kind " + options.kind);
  const child = fork(__filename, [JSON.stringify(options)], { stdio: ["ignore", "inherit", "inherit", "ipc"] });
  // The figures are the process's one message, sent before it exits. Its exit may be seen before
  // that message is read; "close" comes once it has exited and its channel has closed, after
  // every message it sent.
  const figures = new Promise((resolve, reject) => {
    child.on("message", resolve);
    child.on("close", (code, signal) => reject(new Error("the crowd ended without its figures: " + (signal || code))));
  });
  figures.catch(() => {});  // a crowd that died is told by stop()
  const ended = new Promise((resolve) => child.on("close", resolve));
  return {
    stop: async () => {
      child.send("stop");
      const [stats] = await Promise.all([figures, ended]);
      return stats;
    },
  };
}

// The crowd's own process: runs until told to stop, then sends its figures and ends.
function runCrowd({ port, addresses, share, kind, host }) {
  const how = KINDS[kind];
  const stats = { opened: 0, closed: 0, handshakes: 0 };
  let running = true;
  const open = new Set();
  const head = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
  const one = (from) => new Promise((resolve) => {
    const socket = how.tls
      ? tls.connect({ host: "127.0.0.1", port, localAddress: from, rejectUnauthorized: false })
      : net.connect({ host: "127.0.0.1", port, localAddress: from });
    open.add(socket);
    stats.opened += 1;
    let drip = null;
    const started = () => {
      if (how.tls) stats.handshakes += 1;
      if (!how.drip) return;
      let at = 0;
      drip = setInterval(() => { socket.write(at < head.length ? head[at] : "a"); at += 1; }, 1000);
    };
    socket.on(how.tls ? "secureConnect" : "connect", started);
    socket.on("error", () => {});
    socket.on("close", () => {
      clearInterval(drip);
      open.delete(socket);
      stats.closed += 1;
      resolve();
    });
  });
  const loops = [];
  for (const from of addresses) {
    for (let i = 0; i < share; i += 1) {
      loops.push((async () => {
        while (running) {
          await one(from);
          // A connection refused at once is opened again on the next turn of the event loop.
          await new Promise((resolve) => setImmediate(resolve));
        }
      })());
    }
  }
  process.on("message", async () => {
    running = false;
    for (const socket of open) socket.destroy();
    await Promise.all(loops);
    process.send(stats, () => process.exit(0));
  });
}

// `count` loopback addresses of their own: 127.<block>.<n>.<m>.
function addresses(block, count) {
  return Array.from({ length: count }, (_, i) => "127." + block + "." + (1 + Math.floor(i / 250)) + "." + (1 + (i % 250)));
}

// A new phone's health probe of the online port from `from`: {ms} when "/v1/health" answered,
// {ms, error} when not within `timeoutMs`. The listener's admission is what is looked at, not
// its certificate.
function healthProbe({ port, from, timeoutMs }) {
  return new Promise((resolve) => {
    const started = now();
    const socket = tls.connect({ host: "127.0.0.1", port, localAddress: from, rejectUnauthorized: false });
    let text = "";
    let why = "closed";
    const timer = setTimeout(() => { why = "no answer within " + timeoutMs + " ms"; socket.destroy(); }, timeoutMs);
    socket.on("secureConnect", () => socket.write("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    socket.on("data", (data) => { text += data.toString("utf8"); });
    socket.on("error", (error) => { why = error.code || error.message; });
    socket.on("close", () => {
      clearTimeout(timer);
      const served = text.startsWith("HTTP/1.1 200") && text.includes("veltra-browser-1");
      resolve(served ? { ms: now() - started } : { ms: now() - started, error: why });
    });
  });
}

// A band member's phone on the local port as its page goes: the page, the admission of its
// ticket, the session socket and a "state" read, from `from`. Each step has the page's own
// deadline: 10 s for the admission, 7 s for the socket to be ready, 12 s for the state.
class LocalPhone {
  constructor({ port, from }) {
    this.port = port;
    this.from = from;
    this.host = "127.0.0.1:" + port;
    this.page = { Host: this.host, Origin: "http://" + this.host };
  }

  async admit(ticket, timeoutMs = 10000) {
    const answer = await request({ port: this.port, from: this.from, method: "POST", path: "/local/session",
      headers: { ...this.page, "Content-Type": "application/json" }, body: JSON.stringify({ ticket }), timeoutMs });
    if (answer.status !== 200) throw new Error("admission " + answer.status + " " + answer.body);
    this.cookie = String(answer.headers["set-cookie"][0]).split(";")[0];
    return this.cookie;
  }

  // A signed-in session socket on the phone's cookie, ready within `timeoutMs`.
  async session(timeoutMs = 7000) {
    const until = now() + timeoutMs;
    const socket = await connectSocket({ port: this.port, from: this.from, headers: { ...this.page, Cookie: this.cookie }, timeoutMs });
    if (socket.refused) throw new Error("upgrade " + socket.refused.status + " " + socket.refused.text);
    const challenge = await socket.next(Math.max(1, until - now()));
    if (!challenge || challenge.type !== "challenge") throw new Error("challenge " + JSON.stringify(challenge));
    socket.send({ type: "auth-local" });
    const ready = await socket.next(Math.max(1, until - now()));
    if (!ready || ready.type !== "ready") throw new Error("ready " + JSON.stringify(ready));
    socket.epoch = ready.epoch;
    socket.seq = 0;
    return socket;
  }

  // The whole way in: {ms, steps} when served, {ms, error} when a step missed its deadline.
  async join(ticket) {
    const started = now();
    const steps = {};
    try {
      const page = await request({ port: this.port, from: this.from, path: "/", headers: { Host: this.host } });
      if (page.status !== 200) throw new Error("page " + page.status);
      steps.page = now() - started;
      await this.admit(ticket);
      steps.admitted = now() - started;
      this.socket = await this.session();
      steps.ready = now() - started;
      await readState(this.socket);
      return { ms: now() - started, steps };
    } catch (error) {
      return { ms: now() - started, steps, error: error.message };
    }
  }
}

function stateFrame(socket) {
  socket.seq += 1;
  return { id: crypto.randomUUID(), path: "state", body: {}, context: null, epoch: socket.epoch, seq: socket.seq };
}

// One "state" read on a signed-in socket: its reply's value (frames between are passed over),
// within the page's 12 s.
async function readState(socket, timeoutMs = 12000) {
  const frame = stateFrame(socket);
  socket.send(frame);
  const until = now() + timeoutMs;
  for (;;) {
    const next = await socket.next(Math.max(1, until - now()));
    if (!next) throw new Error("no reply to state within " + timeoutMs + " ms");
    if (next.type === "reply" && next.id === frame.id) {
      if (next.ok !== true) throw new Error("state: " + next.error);
      return next.value;
    }
    if (next.type === "error") throw new Error("session ended: " + next.error);
  }
}

module.exports = { crowd, addresses, healthProbe, LocalPhone, stateFrame, readState, now };

if (require.main === module) runCrowd(JSON.parse(process.argv[2]));
