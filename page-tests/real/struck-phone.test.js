"use strict";
// A phone whose address was struck once or twice (it opened more connections at once than its
// share, so the program refused those beyond it) against a device with a few addresses that holds
// every place of a port's table with connections that say nothing and opens a new one as soon as
// the program closes one: 4 addresses × 8 on the online port (its table of 32), 8 × 8 on the
// local port (its table of 64). The phone then tries once a second: on the local port the page,
// the admission, the session socket and a "state" read, on the online port a health probe, each
// within the page's own deadline. A phone struck once a few seconds before and one struck once a
// minute before try ten times each; one struck twice keeps trying while it is refused, until it
// is served; each against a crowd of its own. How many were served, how long each took and how
// old the strikes were go to the test's diagnostics.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { RealDevice, onlinePort } = require("../harness/real-app");
const { crowd, addresses, healthProbe, LocalPhone, now } = require("../harness/hostile");

const SHARE = 8;
const TRIES = 10;
// A phone struck twice is refused until its strikes have faded, some 10 s; at a try a second,
// this many tries is three times as long.
const MOST_TRIES_WHILE_REFUSED = 30;
const MINUTE_MS = 60000;
const MEMBERS = ["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"];
const ONLINE_SOCKET_MS = 10000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const device = new RealDevice();
const PORTS = [
  { name: "local", port: Number(new URL(device.origin).port), crowd: 8 },
  { name: "online", port: onlinePort(), crowd: 4 },
];

// Strikes `from` on `port` `times` times: opens its share of silent connections and `times`
// more at once, and once the program has refused those beyond the share, closes them all. The
// time of the strikes.
async function strike(port, from, times) {
  const sockets = [];
  let closed = 0;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(from + ": " + closed + " of " + times + " connections refused")), 10000);
    for (let i = 0; i < SHARE + times; i += 1) {
      const socket = net.connect({ host: "127.0.0.1", port, localAddress: from });
      socket.on("error", () => {});
      socket.on("close", () => {
        closed += 1;
        if (closed !== times) return;
        clearTimeout(timer);
        resolve();
      });
      sockets.push(socket);
    }
  });
  for (const socket of sockets) socket.destroy();
  return now();
}

let tried = 0;
// One try of the phone at `from`: {ms} when it was served, {ms, error} when not. A ticket the
// program was never shown, because the page itself was not served, is used again.
async function once(where, from) {
  if (where.name === "online") return healthProbe({ port: where.port, from, timeoutMs: ONLINE_SOCKET_MS });
  const member = MEMBERS[tried % MEMBERS.length];
  tried += 1;
  const ticket = device.ticket(member);
  const phone = new LocalPhone({ port: where.port, from });
  const result = await phone.join(ticket);
  if (phone.socket) phone.socket.close();
  if (result.steps.page === undefined) device.unused(member, ticket);
  return result;
}

// The phone at `from` tries once a second, `count` times or, with `untilServed`, until it is
// served: its tries' results (each with its start `at`, in ms after the strikes) and how old its
// strikes were at the first one.
async function tries(where, from, struckAt, { count, untilServed = false }) {
  const results = [];
  const age = now() - struckAt;
  for (let i = 0; i < count; i += 1) {
    const began = now();
    const result = await once(where, from);
    result.at = began - struckAt;
    results.push(result);
    if (untilServed && !result.error) break;
    await sleep(Math.max(0, 1000 - (now() - began)));
  }
  return { age, results };
}

function figures({ age, results }) {
  const served = results.filter((result) => !result.error);
  return {
    served: served.length,
    of: results.length,
    strikes_ms_old: age,
    ms: served.map((result) => result.ms),
    first_served_at_ms: served.length ? served[0].at : null,
    failures: results.filter((result) => result.error).map((result) => result.error),
  };
}

// A crowd of `where.crowd` addresses at their share of silent connections, which has had 3 s to
// fill the table, for the length of `during`: its figures.
async function crowded(where, block, during) {
  const attackers = crowd({ port: where.port, addresses: addresses(block, where.crowd), share: SHARE, kind: "silent",
    host: "127.0.0.1:" + where.port });
  await sleep(3000);
  const out = await during();
  const crowdFigures = await attackers.stop();
  assert.ok(crowdFigures.opened >= where.crowd * SHARE, where.name + " crowd " + JSON.stringify(crowdFigures));
  return out;
}

test("a phone once struck is served past a few addresses that hold every place", { timeout: 10 * 60 * 1000 }, async (t) => {
  const minute = [];
  for (const [index, where] of PORTS.entries()) {
    const from = "127.1.3." + (index + 1);
    minute.push({ from, struckAt: await strike(where.port, from, 1) });
  }

  // Each phone against a crowd of its own, which no other phone's way in has struck.
  const verdicts = [];
  for (const [index, where] of PORTS.entries()) {
    const trying = { from: "127.1.2." + (index + 1) };
    trying.struckAt = await strike(where.port, trying.from, 2);
    const kept = figures(await crowded(where, 20 + index,
      () => tries(where, trying.from, trying.struckAt, { count: MOST_TRIES_WHILE_REFUSED, untilServed: true })));
    t.diagnostic(where.name + " port, struck twice, trying once a second while refused: " + JSON.stringify(kept));
    verdicts.push([where.name + " struck twice and trying", kept, 1]);

    const recent = { from: "127.1.1." + (index + 1) };
    recent.struckAt = await strike(where.port, recent.from, 1);
    const seconds = figures(await crowded(where, 30 + index, () => tries(where, recent.from, recent.struckAt, { count: TRIES })));
    t.diagnostic(where.name + " port, struck once seconds before: " + JSON.stringify(seconds));
    verdicts.push([where.name + " struck seconds before", seconds, TRIES - 1]);
  }

  await sleep(Math.max(0, Math.max(...minute.map((phone) => phone.struckAt)) + MINUTE_MS - now()));
  for (const [index, where] of PORTS.entries()) {
    const old = figures(await crowded(where, 40 + index, () => tries(where, minute[index].from, minute[index].struckAt, { count: TRIES })));
    t.diagnostic(where.name + " port, struck once a minute before: " + JSON.stringify(old));
    verdicts.push([where.name + " struck a minute before", old, TRIES - 1]);
  }

  // A phone is kept out when its page would give up at one of its steps; as for the band's other
  // new phones on a hostile network, one try of ten may miss.
  for (const [what, got, least] of verdicts) assert.ok(got.served >= least, what + ": " + JSON.stringify(got));
});
