"use strict";
// A small WebSocket endpoint for the page tests' fake band device: the opening handshake,
// masked client text frames in, unmasked text frames out, close and ping; and the frame
// reader and writer of both sides.
const crypto = require("node:crypto");

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function accept(request, socket) {
  const key = request.headers["sec-websocket-key"];
  const digest = crypto.createHash("sha1").update(key + GUID).digest("base64");
  socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
    "Sec-WebSocket-Accept: " + digest + "\r\n\r\n");
  return new Peer(socket);
}

// One final frame; a client's frames are masked.
function frame(opcode, payload, masked = false) {
  const length = payload.length;
  let head;
  if (length < 126) head = Buffer.from([0x80 | opcode, length]);
  else if (length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(length), 2);
  }
  if (!masked) return Buffer.concat([head, payload]);
  head[1] |= 0x80;
  const mask = crypto.randomBytes(4);
  const body = Buffer.alloc(length);
  for (let i = 0; i < length; i += 1) body[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

// The first whole frame in `buffer` ({fin, opcode, payload, rest}), unmasked; null while it is
// incomplete.
function takeFrame(buffer) {
  if (buffer.length < 2) return null;
  const fin = (buffer[0] & 0x80) !== 0;
  const opcode = buffer[0] & 0x0f;
  const masked = (buffer[1] & 0x80) !== 0;
  let length = buffer[1] & 0x7f;
  let at = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    at = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    at = 10;
  }
  const maskAt = at;
  if (masked) at += 4;
  if (buffer.length < at + length) return null;
  const payload = Buffer.from(buffer.subarray(at, at + length));
  if (masked) for (let i = 0; i < payload.length; i += 1) payload[i] ^= buffer[maskAt + (i % 4)];
  return { fin, opcode, payload, rest: buffer.subarray(at + length) };
}

class Peer {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.parts = [];
    this.open = true;
    this.onmessage = () => {};
    this.onclose = () => {};
    socket.on("data", (chunk) => this.receive(chunk));
    socket.on("close", () => this.ended());
    socket.on("error", () => this.ended());
  }

  ended() {
    if (!this.open) return;
    this.open = false;
    this.onclose();
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const taken = takeFrame(this.buffer);
      if (!taken) return;
      const { fin, opcode, payload } = taken;
      this.buffer = taken.rest;
      if (opcode === 0x8) {
        this.close();
        return;
      }
      if (opcode === 0x9) {
        this.socket.write(frame(0xa, payload));
        continue;
      }
      if (opcode === 0x1 || opcode === 0x0 || opcode === 0x2) {
        this.parts.push(payload);
        if (fin) {
          const text = Buffer.concat(this.parts).toString("utf8");
          this.parts = [];
          this.onmessage(text);
        }
      }
    }
  }

  send(text) {
    if (this.open) this.socket.write(frame(0x1, Buffer.from(text, "utf8")));
  }

  close() {
    if (!this.open) return;
    try { this.socket.write(frame(0x8, Buffer.alloc(0))); } catch (error) { /* gone */ }
    this.socket.end();
    this.ended();
  }
}

module.exports = { accept, frame, takeFrame };
