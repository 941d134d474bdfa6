"use strict";
// Devices with many addresses on the band Wi-Fi against both ports of the real program: 64
// addresses hold eight connections each (their share) and open a new one as soon as the program
// closes one, as connections that say nothing, TLS handshakes followed by silence, request heads
// sent a byte at a time over TLS, and plain slow heads. Meanwhile new phones, each from an
// address of its own, come in one after the other: on the local port the page, the admission,
// the session socket and a "state" read, each within the page's own deadline; on the online
// port a health probe within the page's 10 s for a socket. How many were served within 2 s, and
// how long each took, go to the test's diagnostics.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { RealDevice, onlinePort } = require("../harness/real-app");
const { crowd, addresses, healthProbe, LocalPhone, now } = require("../harness/hostile");

const CROWD_ADDRESSES = 64;
const SHARE = 8;
const PHONES_PER_ATTACK = 10;
const MEMBERS = ["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"];
const ONLINE_SOCKET_MS = 10000;
const GOAL_MS = 2000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const device = new RealDevice();
const PORT = Number(new URL(device.origin).port);
const ONLINE_PORT = onlinePort();

const ATTACKS = [
  { port: "local", kind: "silent" },
  { port: "local", kind: "slow-head" },
  { port: "online", kind: "silent" },
  { port: "online", kind: "tls-silent" },
  { port: "online", kind: "tls-drip" },
];

function summary(results) {
  const times = results.filter((result) => !result.error).map((result) => result.ms).sort((a, b) => a - b);
  return {
    served: times.length,
    within_goal: times.filter((ms) => ms <= GOAL_MS).length,
    of: results.length,
    ms: times,
    failures: results.filter((result) => result.error).map((result) => result.error),
  };
}

test("new phones get in while devices with many addresses crowd both ports", { timeout: 10 * 60 * 1000 }, async (t) => {
  const byPort = { local: [], online: [] };
  for (const [index, attack] of ATTACKS.entries()) {
    const port = attack.port === "local" ? PORT : ONLINE_PORT;
    const attackers = crowd({ port, addresses: addresses(10 + index, CROWD_ADDRESSES), share: SHARE, kind: attack.kind,
      host: "127.0.0.1:" + port });
    await sleep(3000);
    const results = [];
    for (let i = 0; i < PHONES_PER_ATTACK; i += 1) {
      const from = "127.1." + (index + 1) + "." + (i + 1);
      if (attack.port === "local") {
        const member = MEMBERS[(index * PHONES_PER_ATTACK + i) % MEMBERS.length];
        const phone = new LocalPhone({ port, from });
        const result = await phone.join(device.ticket(member));
        if (phone.socket) phone.socket.close();
        results.push(result);
      } else {
        results.push(await healthProbe({ port, from, timeoutMs: ONLINE_SOCKET_MS }));
      }
      await sleep(500);
    }
    const crowdFigures = await attackers.stop();
    const figures = summary(results);
    byPort[attack.port].push(...results);
    t.diagnostic(attack.port + " port, " + attack.kind + ": " + JSON.stringify(figures) + ", crowd " + JSON.stringify(crowdFigures));
    // The crowd ran: every connection was opened, and the program closed some to make room.
    assert.ok(crowdFigures.opened > CROWD_ADDRESSES * SHARE, attack.kind + " crowd " + JSON.stringify(crowdFigures));
  }
  for (const [port, results] of Object.entries(byPort)) {
    const figures = summary(results);
    t.diagnostic(port + " port in all: " + figures.served + " of " + figures.of + " served, " + figures.within_goal + " within " +
      GOAL_MS + " ms");
    assert.ok(figures.served >= Math.ceil(0.95 * figures.of), port + " port: " + JSON.stringify(figures));
  }
});
