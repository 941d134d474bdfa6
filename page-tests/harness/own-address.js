"use strict";
// A phone's own address on the test's loopback network (127.0.0.0/8 is all loopback): a SOCKS5
// relay that the phone's browser context goes through and that connects onward from that
// address. The program then sees each phone as a device of its own, as on a band Wi-Fi, where
// every phone has its own address; without it every page of a browser comes from 127.0.0.1.
// Each connection of the browser is one connection onward: its bytes, its end and its reset
// pass through unchanged. Only loopback targets are relayed.
const net = require("node:net");

const GRANTED = Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]);
const REFUSED = Buffer.from([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]);

// The target of a SOCKS5 CONNECT request at the start of `bytes`: { host, port, length }, null
// while it is incomplete, or { error } for what this relay does not do. The browser names the
// host as it was written: an IPv4 address, or a name (here its dotted text).
function connectRequest(bytes) {
  if (bytes.length < 5) return null;
  if (bytes[0] !== 5 || bytes[1] !== 1) return { error: "only CONNECT" };
  if (bytes[3] === 1) {
    if (bytes.length < 10) return null;
    return { host: Array.from(bytes.subarray(4, 8)).join("."), port: bytes.readUInt16BE(8), length: 10 };
  }
  if (bytes[3] !== 3) return { error: "only an IPv4 address or its text" };
  const end = 5 + bytes[4];
  if (bytes.length < end + 2) return null;
  const host = bytes.toString("latin1", 5, end);
  if (!net.isIPv4(host)) return { error: "only an IPv4 address or its text" };
  return { host, port: bytes.readUInt16BE(end), length: end + 2 };
}

// Starts a relay whose onward connections come from `address`. Answers { server, stats, close },
// `server` as a browser context's proxy takes it, `stats.connections` the onward connections made.
function ownAddress(address) {
  const open = new Set();
  const stats = { connections: 0 };
  const keep = (socket) => {
    open.add(socket);
    socket.on("close", () => open.delete(socket));
    socket.on("error", () => {});
  };
  // Half-open on both sides: a side's end is passed on as an end, and the other may still send.
  const server = net.createServer({ allowHalfOpen: true }, (client) => {
    keep(client);
    let bytes = Buffer.alloc(0);
    let greeted = false;
    const take = (chunk) => {
      bytes = Buffer.concat([bytes, chunk]);
      if (!greeted) {
        // VER, NMETHODS, METHODS: "no authentication" is the one this relay offers.
        if (bytes.length < 2 || bytes.length < 2 + bytes[1]) return;
        if (bytes[0] !== 5 || !bytes.subarray(2, 2 + bytes[1]).includes(0)) return client.destroy();
        bytes = bytes.subarray(2 + bytes[1]);
        greeted = true;
        client.write(Buffer.from([5, 0]));
      }
      const target = connectRequest(bytes);
      if (!target) return;
      client.off("data", take);
      if (target.error || !target.host.startsWith("127.")) return client.end(REFUSED);
      const early = bytes.subarray(target.length);
      client.pause();
      const onward = net.connect({ host: target.host, port: target.port, localAddress: address, allowHalfOpen: true });
      keep(onward);
      let connected = false;
      onward.on("connect", () => {
        connected = true;
        stats.connections += 1;
        client.write(GRANTED);
        if (early.length > 0) onward.write(early);
        client.pipe(onward);
        onward.pipe(client);
        client.resume();
      });
      // A reset on either side is a reset on the other; an end is passed on by the pipes.
      onward.on("error", (error) => {
        if (!connected) return client.end(REFUSED);
        if (error.code === "ECONNRESET") client.resetAndDestroy();
        else client.destroy();
      });
      client.on("error", (error) => {
        if (error.code === "ECONNRESET") onward.resetAndDestroy();
        else onward.destroy();
      });
      // A side closed without a reset: the other ends once what it holds is written.
      onward.on("close", () => { if (!client.destroyed) client.end(); });
      client.on("close", () => { if (!onward.destroyed) onward.end(); });
    };
    client.on("data", take);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      resolve({
        server: "socks5://127.0.0.1:" + server.address().port,
        stats,
        close: () => new Promise((done) => {
          for (const socket of open) socket.destroy();
          server.close(() => done());
        }),
      });
    });
  });
}

module.exports = { ownAddress };
