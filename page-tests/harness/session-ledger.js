"use strict";
// What a band device's web session does with a request before the app sees it, for the fake
// band devices of both routes (the real session is one for both): each socket counts its
// request ids, and the one past the fixture's count ends the socket with the fixture's error
// frame; "activity/touch" gets the session's own reply. The bridge's own tests hold the fixture
// to the real session.
const session = require("./fixtures/web-session.json");

class SessionLedger {
  constructor() {
    this.seen = new Set();
  }

  // The session's own answer to `frame`, {frame, end} (`end`: the socket closes after it), or
  // null when the request goes on to the app.
  admit(frame) {
    this.seen.add(frame.id);
    if (this.seen.size > session.request_ids) return { frame: Object.assign({}, session.spent), end: true };
    if (frame.path === "activity/touch") return { frame: Object.assign({ id: frame.id }, session.touch), end: false };
    return null;
  }
}

module.exports = { SessionLedger, REQUEST_IDS: session.request_ids };
