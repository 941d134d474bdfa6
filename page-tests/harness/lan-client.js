"use strict";
// Devices on the band network as the real program's listeners see them, without a browser: HTTP
// requests and WebSocket clients from a loopback source address of the test's choosing (all of
// 127.0.0.0/8 is loopback), so that each device has an address of its own.
const crypto = require("node:crypto");
const http = require("node:http");
const net = require("node:net");
const { frame: wireFrame, takeFrame } = require("./websocket");

// One HTTP request from `from`: {status, headers, body}; rejects when the connection fails or
// no answer came within `timeoutMs`.
function request({ port, from, method = "GET", path = "/", headers = {}, body, timeoutMs = 10000 }) {
  const fields = body === undefined ? headers : { ...headers, "Content-Length": Buffer.byteLength(body) };
  return new Promise((resolve, reject) => {
    const sent = http.request({ host: "127.0.0.1", port, localAddress: from, method, path, headers: fields, agent: false }, (answer) => {
      const parts = [];
      answer.on("data", (part) => parts.push(part));
      answer.on("end", () => resolve({ status: answer.statusCode, headers: answer.headers, body: Buffer.concat(parts).toString("utf8") }));
      answer.on("error", reject);
    });
    sent.setTimeout(timeoutMs, () => sent.destroy(new Error(method + " " + path + ": no answer within " + timeoutMs + " ms")));
    sent.on("error", reject);
    sent.end(body);
  });
}

// A WebSocket client: text frames of JSON in and out. `refused` holds the HTTP answer when the
// server did not upgrade; `closed` turns true when the connection ended.
class Socket {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.closed = false;
    this.refused = null;
    this.onframe = null;
  }

  send(frame) {
    if (!this.closed) this.socket.write(wireFrame(0x1, Buffer.from(JSON.stringify(frame), "utf8"), true));
  }

  // The next frame, or null when the socket closed or nothing came within `timeoutMs`.
  next(timeoutMs = 10000) {
    if (this.frames.length) return Promise.resolve(this.frames.shift());
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve) => {
      const waiter = { resolve, timer: setTimeout(() => { this.waiters.splice(this.waiters.indexOf(waiter), 1); resolve(null); }, timeoutMs) };
      this.waiters.push(waiter);
    });
  }

  close() {
    this.socket.destroy();
  }

  deliver(frame) {
    if (this.onframe) return this.onframe(frame);
    const waiter = this.waiters.shift();
    if (!waiter) return this.frames.push(frame);
    clearTimeout(waiter.timer);
    waiter.resolve(frame);
  }

  ended() {
    this.closed = true;
    for (const waiter of this.waiters.splice(0)) {
      clearTimeout(waiter.timer);
      waiter.resolve(null);
    }
  }

  // Reads the server's frames: unmasked, text ones as JSON; a close frame ends the socket.
  take(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const taken = takeFrame(this.buffer);
      if (!taken) return;
      const { opcode, payload } = taken;
      this.buffer = taken.rest;
      if (opcode === 0x8) return this.close();
      if (opcode !== 0x1) continue;
      let frame;
      try { frame = JSON.parse(payload.toString("utf8")); } catch (error) { continue; }
      this.deliver(frame);
    }
  }
}

// Opens a WebSocket on `path` from `from` with `headers` (Host, Origin, Cookie); resolves when
// the server answered the upgrade, with `refused` set when it did not upgrade.
function connectSocket({ port, from, path = "/local/ws", headers = {}, timeoutMs = 10000 }) {
  return new Promise((resolve, reject) => {
    const raw = net.connect({ host: "127.0.0.1", port, localAddress: from });
    const socket = new Socket(raw);
    const key = crypto.randomBytes(16).toString("base64");
    let head = Buffer.alloc(0);
    let upgraded = false;
    const timer = setTimeout(() => { raw.destroy(); reject(new Error("upgrade: no answer within " + timeoutMs + " ms")); }, timeoutMs);
    raw.on("connect", () => {
      const lines = ["GET " + path + " HTTP/1.1", "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: " + key];
      for (const [name, value] of Object.entries(headers)) lines.push(name + ": " + value);
      raw.write(lines.join("\r\n") + "\r\n\r\n");
    });
    raw.on("data", (data) => {
      if (upgraded) return socket.take(data);
      head = Buffer.concat([head, data]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      clearTimeout(timer);
      const status = Number(head.toString("latin1", 9, 12));
      upgraded = true;
      if (status !== 101) {
        socket.refused = { status, text: head.toString("utf8", end + 4) };
        raw.destroy();
        return resolve(socket);
      }
      resolve(socket);
      if (head.length > end + 4) socket.take(head.subarray(end + 4));
    });
    raw.on("error", () => {});
    raw.on("close", () => {
      clearTimeout(timer);
      socket.ended();
      if (!upgraded) reject(new Error("upgrade: the server closed the connection"));
    });
  });
}

module.exports = { request, connectSocket };
