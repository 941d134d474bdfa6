"use strict";
// The band web app on the real program: the harness side of page-tests/real/run.sh, which runs
// the program, its local server and the simulated mixer in this run's own network namespace and
// names the server's origin and a file of unused local access tickets per member. Phones are
// browser contexts as in ./webapp; the frames a page exchanges with the server are watched from
// the browser's side, and the mixer is asked over OSC what it holds.
const fs = require("node:fs");
const dgram = require("node:dgram");
const { suite, launch } = require("./browser");

// The simulated mixer of run.sh, inside this run's namespace.
const MIXER = { host: "192.168.50.2", port: 10023 };

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + " is not set: run the real-program page tests through ctest (page-tests/real/run.sh)");
  return value;
}

// The local server of the real program, in the shape the phone helpers of ./webapp use.
class RealDevice {
  constructor() {
    this.origin = required("KORVALA_REAL_ORIGIN");
    this.tickets = JSON.parse(fs.readFileSync(required("KORVALA_REAL_TICKETS"), "utf8"));
  }

  // An unused local access ticket of `member`; each is admitted once, so none is handed out twice.
  ticket(member) {
    const left = this.tickets[member] || [];
    if (left.length === 0) throw new Error("no unused ticket of " + member + " left");
    return left.shift();
  }

  // Takes back a ticket of `member` that the program was never shown, to be handed out again.
  unused(member, ticket) {
    (this.tickets[member] = this.tickets[member] || []).unshift(ticket);
  }

  fragment(ticket) {
    return "#local=" + encodeURIComponent(JSON.stringify(ticket));
  }

  stop() {
    return Promise.resolve();
  }
}

// The port of the real program's online server.
function onlinePort() {
  return Number(required("KORVALA_REAL_ONLINE_PORT"));
}

// Whether process `pid` still runs and is the one that started at `since` (clock ticks since
// boot, as /proc gives them): an id the system has handed to another process since does not.
function running(pid, since) {
  let stat;
  try {
    stat = fs.readFileSync("/proc/" + pid + "/stat", "utf8");
  } catch (error) {
    return false;
  }
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return fields[0] !== "Z" && fields[19] === since;
}

// The real program, looked at every 500 ms. `ended` turns true once it has ended, and every
// `sleep(ms)` then ends early; `check()` throws the end of the program's log once it has ended,
// and `whileRunning(work)` answers as `work` does, failing with that log when `work` failed and
// the program has ended. `stop` ends the watch.
function watchProgram() {
  const pid = required("KORVALA_REAL_PID");
  const since = required("KORVALA_REAL_STARTED");
  const log = required("KORVALA_REAL_LOG");
  const sleeping = new Set();
  const program = { ended: false };
  const wakeAll = () => { for (const wake of Array.from(sleeping)) wake(); };
  const timer = setInterval(() => {
    if (running(pid, since)) return;
    clearInterval(timer);
    program.ended = true;
    wakeAll();
  }, 500);
  program.check = () => {
    if (!program.ended && running(pid, since)) return;
    program.ended = true;
    throw new Error("the program ended; its log ends: " + fs.readFileSync(log, "utf8").slice(-1500));
  };
  program.whileRunning = async (work) => {
    try {
      return await work;
    } catch (error) {
      program.check();
      throw error;
    }
  };
  program.sleep = (ms) => new Promise((resolve) => {
    if (program.ended) return resolve();
    const wake = () => { clearTimeout(alarm); sleeping.delete(wake); resolve(); };
    const alarm = setTimeout(wake, ms);
    sleeping.add(wake);
  });
  program.stop = () => { clearInterval(timer); wakeAll(); };
  return program;
}

// Browser and the real program's local server for the tests of one file.
function realSuite() {
  const env = suite();
  env.start = async () => {
    env.device = new RealDevice();
    env.browser = await launch();
  };
  return env;
}

// What `page` sends over its session sockets and gets back, in order: `sockets` (one entry per
// socket the page opened), `sent` request frames ({path, body, context, id, at}), `replies` by
// id, `mostOutstanding` of the request paths in `paced` (a request is outstanding from its
// frame until its reply), and the HTTP requests to "/local/…" as "METHOD /path".
function watchFrames(page, paced) {
  const seen = { sockets: [], sent: [], replies: new Map(), replyAt: new Map(), outstanding: new Set(), mostOutstanding: 0, http: [] };
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.indexOf("/local/") === 0) seen.http.push(request.method() + " " + url.pathname);
  });
  page.on("websocket", (socket) => {
    seen.sockets.push(socket.url());
    socket.on("framesent", (event) => {
      let frame;
      try { frame = JSON.parse(String(event.payload)); } catch (error) { return; }
      if (typeof frame.path !== "string") return;
      seen.sent.push({ path: frame.path, body: frame.body, context: frame.context, id: frame.id, at: Date.now() });
      if (paced && paced.indexOf(frame.path) >= 0) {
        seen.outstanding.add(frame.id);
        seen.mostOutstanding = Math.max(seen.mostOutstanding, seen.outstanding.size);
      }
    });
    socket.on("framereceived", (event) => {
      let frame;
      try { frame = JSON.parse(String(event.payload)); } catch (error) { return; }
      if (frame.type !== "reply") return;
      seen.replies.set(frame.id, frame);
      seen.replyAt.set(frame.id, Date.now());
      seen.outstanding.delete(frame.id);
    });
  });
  seen.frames = (path) => seen.sent.filter((frame) => frame.path === path);
  return seen;
}

// OSC: a text padded with NULs to a multiple of four bytes.
function oscText(text) {
  const bytes = Buffer.from(text + "\0", "utf8");
  return Buffer.concat([bytes, Buffer.alloc((4 - (bytes.length % 4)) % 4)]);
}

// The number the simulated mixer holds at `address` (a query: the address and no arguments), a
// float or an integer as the mixer keeps it.
function mixerValue(address) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    const timer = setTimeout(() => { socket.close(); reject(new Error("the mixer did not answer " + address)); }, 30000);
    socket.on("message", (message) => {
      const name = message.toString("latin1", 0, message.indexOf(0));
      if (name !== address) return;
      const tags = Math.ceil((name.length + 1) / 4) * 4;
      const args = tags + Math.ceil((message.indexOf(0, tags) - tags + 1) / 4) * 4;
      const tag = message.toString("latin1", tags, tags + 2);
      if (tag !== ",f" && tag !== ",i") return;
      clearTimeout(timer);
      socket.close();
      resolve(tag === ",f" ? message.readFloatBE(args) : message.readInt32BE(args));
    });
    socket.send(Buffer.concat([oscText(address), oscText(",")]), MIXER.port, MIXER.host, (error) => {
      if (error) { clearTimeout(timer); socket.close(); reject(error); }
    });
  });
}
// Writes the float `value` at `address` as another client of the mixer would (a hand on the
// console): the program learns of it only by reading.
function mixerWrite(address, value) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    const number = Buffer.alloc(4);
    number.writeFloatBE(value);
    socket.send(Buffer.concat([oscText(address), oscText(",f"), number]), MIXER.port, MIXER.host, (error) => {
      socket.close();
      if (error) reject(error); else resolve();
    });
  });
}

// A fader position (0 to 1) in dB, by the mixer's fader law; -90 is silence.
function faderDb(x) {
  if (x >= 0.5) return 40 * x - 30;
  if (x >= 0.25) return 80 * x - 50;
  if (x >= 0.0625) return 160 * x - 70;
  return x <= 0 ? -90 : 480 * x - 90;
}

// The fader position (0 to 1) of a level in dB, the inverse of `faderDb`.
function faderPosition(db) {
  if (db >= -10) return (db + 30) / 40;
  if (db >= -30) return (db + 50) / 80;
  if (db >= -60) return (db + 70) / 160;
  return db <= -90 ? 0 : (db + 90) / 480;
}

// The level in dB the mixer holds for `member`'s send of `channel` (to the member's left bus).
const BUS = { Tolvane: 1, "Dirvo-Kast": 3, Velko: 5, Vrosk: 9, Zeft: 11 };
async function mixerSendDb(channel, member) {
  const two = (n) => String(n).padStart(2, "0");
  return faderDb(await mixerValue("/ch/" + two(channel) + "/mix/" + two(BUS[member]) + "/level"));
}

// The integer the mixer holds at `address` (a switch, an output's source).
const mixerInt = (address) => mixerValue(address);

module.exports = { realSuite, RealDevice, onlinePort, required, watchFrames, watchProgram, mixerSendDb, mixerInt, mixerValue, mixerWrite, faderDb, faderPosition, BUS, MIXER };
