"use strict";
// A hostile device on the band Wi-Fi and one member's runaway phone against the real program,
// while the band's phones come and go. From one address (127.0.0.2): 200 connections that send
// their request head one byte every 3 s and 200 TLS hellos to the online port that do the same,
// each reconnecting soon after it is closed. On one member's cookie (from 127.0.0.3): 16 sockets
// that pipeline "state" reads and 16 upgrades that never sign in, each opening again when it
// ends. Meanwhile 20 new phones of the other members, each from an address of its own, load the
// page, are admitted and read "state"; four of them stay, and one drops its socket and comes
// back. Then a logout flood without a session. The figures go to the test's diagnostics.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { execFile } = require("node:child_process");
const { RealDevice, onlinePort, required } = require("../harness/real-app");
const { request, connectSocket } = require("../harness/lan-client");
const { healthProbe, LocalPhone, stateFrame, readState, now } = require("../harness/hostile");

const ATTACKER = "127.0.0.2";
const RUNAWAY = "127.0.0.3";
const FLOODER = "127.0.0.4";
const SLOW_CONNECTIONS = 200;
const RUNAWAY_SOCKETS = 16;
const NEW_PHONES = 20;
const KEPT_PHONES = 4;
const SHARE = 8;
const MEMBERS = ["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"];
const RUNAWAY_MEMBER = "Velko";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const device = new RealDevice();
const PORT = Number(new URL(device.origin).port);
const ONLINE_PORT = onlinePort();
const HOST = "127.0.0.1:" + PORT;
const PAGE = { Host: HOST, Origin: "http://" + HOST };
// The page's own deadline for a socket to the online port.
const ONLINE_SOCKET_MS = 10000;

// A phone of the band network from `from`, signed in on `cookie` when one is given.
function phoneFrom(from, cookie) {
  const phone = new LocalPhone({ port: PORT, from });
  phone.cookie = cookie;
  return phone;
}

// Runs `open` again and again until `running()` is false, `pause` ms after each end.
async function again(running, pause, open) {
  while (running()) {
    await open().catch(() => {});
    await sleep(pause);
  }
}

// A connection that sends `first` and then one byte every 3 s, and never finishes.
function slow(port, first, byte, stats, running) {
  return again(running, 500, () => new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port, localAddress: ATTACKER });
    let drip = null;
    stats.opened += 1;
    socket.on("connect", () => {
      socket.write(first);
      drip = setInterval(() => socket.write(byte), 3000);
    });
    const stop = setInterval(() => { if (!running()) socket.destroy(); }, 500);
    socket.on("error", () => {});
    socket.on("close", () => {
      clearInterval(drip);
      clearInterval(stop);
      stats.closed += 1;
      resolve();
    });
  }));
}

// The first bytes of a TLS ClientHello that announces 512 bytes.
const HELLO_START = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]);

// The server's established connections on `port` from `peer` that a process holds; a socket
// in both of two looks 200 ms apart is one the server keeps (not one it is just refusing).
function held(port, peer) {
  const look = () => new Promise((resolve) => {
    execFile("ss", ["-tnpH", "state", "established"], (error, out) => {
      const seen = new Set();
      for (const line of error ? [] : out.split("\n")) {
        const fields = line.trim().split(/\s+/);
        if (fields.length < 5 || !line.includes("users:")) continue;
        const [local, remote] = [fields[2], fields[3]];
        if (local.endsWith(":" + port) && remote.startsWith(peer + ":")) seen.add(remote);
      }
      resolve(seen);
    });
  });
  return look().then(async (first) => {
    await sleep(200);
    const second = await look();
    return Array.from(first).filter((remote) => second.has(remote)).length;
  });
}

function localStore() {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const at = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(at);
      else if (entry.name === "local-web.json") found.push(at);
    }
  };
  walk(required("KORVALA_NATIVE_DATA"));
  assert.equal(found.length, 1, "one local-web.json: " + JSON.stringify(found));
  return found[0];
}

test("a hostile address and a runaway member's phone do not keep the band's phones out", { timeout: 10 * 60 * 1000 }, async (t) => {
  let attacking = true;
  const running = () => attacking;
  const heads = { opened: 0, closed: 0 };
  const hellos = { opened: 0, closed: 0 };
  const runaway = { reads: 0, refused: 0, sockets: 0, silent: 0 };
  const attacks = [];
  for (let i = 0; i < SLOW_CONNECTIONS; i += 1) {
    attacks.push(slow(PORT, "GET / HTTP/1.1\r\nHost: " + HOST + "\r\nX-Slow: ", "a", heads, running));
    attacks.push(slow(ONLINE_PORT, HELLO_START, Buffer.from([0]), hellos, running));
  }

  // The runaway member: its sockets pipeline reads, four at a time each; its silent upgrades
  // never sign in.
  const cookie = await phoneFrom(RUNAWAY).admit(device.ticket(RUNAWAY_MEMBER));
  for (let i = 0; i < RUNAWAY_SOCKETS; i += 1) {
    attacks.push(again(running, 500, async () => {
      const socket = await phoneFrom(RUNAWAY, cookie).session().catch((error) => { runaway.refused += 1; throw error; });
      runaway.sockets += 1;
      await new Promise((resolve) => {
        socket.onframe = (frame) => {
          if (frame.type === "reply") runaway.reads += 1;
          if (running()) socket.send(stateFrame(socket));
          else socket.close();
        };
        for (let n = 0; n < 4; n += 1) socket.send(stateFrame(socket));
        const watch = setInterval(() => { if (socket.closed || !running()) { clearInterval(watch); socket.close(); resolve(); } }, 200);
      });
    }));
    attacks.push(again(running, 500, async () => {
      const socket = await connectSocket({ port: PORT, from: RUNAWAY, headers: { ...PAGE, Cookie: cookie } });
      if (socket.refused) return;
      runaway.silent += 1;
      while (!socket.closed && running()) await socket.next(500);
      socket.close();
    }));
  }

  // What the attacker's address holds on each port, looked at every second.
  const share = { local: 0, online: 0 };
  const looking = (async () => {
    while (running()) {
      share.local = Math.max(share.local, await held(PORT, ATTACKER));
      share.online = Math.max(share.online, await held(ONLINE_PORT, ATTACKER));
      await sleep(800);
    }
  })();
  await sleep(5000);

  const others = MEMBERS.filter((member) => member !== RUNAWAY_MEMBER);
  const phones = [];
  const kept = [];
  const probes = [];
  for (let i = 0; i < NEW_PHONES; i += 1) {
    const member = others[i % others.length];
    const from = "127.0.1." + (i + 1);
    // Each step of the way in has the page's own deadline: the admission 10 s, the socket 7 s,
    // the state 12 s.
    const phone = phoneFrom(from);
    phone.member = member;
    const joined = await phone.join(device.ticket(member));
    phone.ms = joined.ms;
    if (joined.error) phone.error = joined.error;
    phones.push(phone);
    if (phone.socket && kept.length < KEPT_PHONES && !phone.error) {
      // A phone that stays reads on every two seconds, as its page does.
      kept.push(phone);
      phone.reading = (async () => {
        while (!phone.stopped) {
          await readState(phone.socket).catch((error) => { if (!phone.stopped) phone.lost = error.message; });
          await sleep(2000);
        }
      })();
    } else if (phone.socket) {
      phone.socket.close();
    }
    if (i % 2 === 0) {
      const probed = await healthProbe({ port: ONLINE_PORT, from: "127.0.2." + (i + 1), timeoutMs: ONLINE_SOCKET_MS });
      probes.push(probed.error ? null : probed.ms);
    }
    await sleep(1000);
  }

  // One of the phones that stayed drops its socket (a Wi-Fi roam) and comes back on its cookie.
  const back = kept[0];
  let returned = { error: "no phone stayed" };
  if (back) {
    back.stopped = true;
    await back.reading;
    back.socket.close();
    await sleep(500);
    const started = now();
    try {
      const socket = await phoneFrom(back.from, back.cookie).session();
      await readState(socket);
      returned = { ms: now() - started };
      socket.close();
    } catch (error) {
      returned = { error: error.message, ms: now() - started };
    }
  }

  attacking = false;
  await Promise.all(attacks);
  await looking;
  for (const stay of kept) {
    stay.stopped = true;
    await stay.reading;
    stay.socket.close();
  }

  // A logout flood without a session: four requests at a time, 400 in all.
  const store = localStore();
  const before = fs.statSync(store);
  const logouts = { ok: 0, other: [] };
  await Promise.all([0, 1, 2, 3].map(async () => {
    for (let n = 0; n < 100; n += 1) {
      const answer = await request({ port: PORT, from: FLOODER, method: "POST", path: "/local/logout", headers: PAGE, body: "" });
      if (answer.status === 200) logouts.ok += 1;
      else logouts.other.push(answer.status);
    }
  }));
  const after = fs.statSync(store);

  // A phone is kept out when its page would give up at one of its steps. How long the phones
  // took is a figure of the run (its diagnostics), not a verdict: on a machine busy with the rest
  // of the suite it varies several times over.
  const good = phones.filter((phone) => !phone.error);
  const times = phones.filter((phone) => !phone.error).map((phone) => phone.ms).sort((a, b) => a - b);
  const probeTimes = probes.filter((ms) => ms !== null).sort((a, b) => a - b);
  t.diagnostic("new phones served " + good.length + " of " + NEW_PHONES + ", times ms " + JSON.stringify(times) +
    ", failures " + JSON.stringify(phones.filter((phone) => phone.error).map((phone) => phone.member + ": " + phone.error)));
  t.diagnostic("phone back after dropping its socket " + JSON.stringify(returned) + ", kept phones lost " +
    JSON.stringify(kept.filter((stay) => stay.lost).map((stay) => stay.lost)));
  t.diagnostic("health probes " + probeTimes.length + " of " + probes.length + ", ms " + JSON.stringify(probeTimes));
  t.diagnostic("attacker held at most " + share.local + " local and " + share.online + " online connections; slow heads opened " +
    heads.opened + ", slow hellos opened " + hellos.opened);
  t.diagnostic("runaway member: " + runaway.sockets + " sockets signed in, " + runaway.silent + " silent upgrades, " +
    runaway.refused + " refused, " + runaway.reads + " reads answered");
  t.diagnostic("logouts answered 200: " + logouts.ok + " of 400");

  assert.ok(heads.opened >= SLOW_CONNECTIONS && hellos.opened >= SLOW_CONNECTIONS, "the attack ran");
  assert.ok(good.length >= NEW_PHONES - 1, good.length + " of " + NEW_PHONES + " new phones read state");
  assert.ok(returned.ms !== undefined && !returned.error, "the phone came back: " + JSON.stringify(returned));
  assert.ok(probeTimes.length >= probes.length - 1, "health probes answered: " + probeTimes.length + " of " + probes.length);
  assert.ok(share.local <= SHARE && share.online <= SHARE, "the attacker's share: " + JSON.stringify(share));
  assert.deepEqual(logouts.other, []);
  assert.equal(after.ino, before.ino, "local-web.json was replaced by a logout that changed nothing");
  assert.equal(after.mtimeMs, before.mtimeMs);
});
