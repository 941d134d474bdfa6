"use strict";
// The shared page-test harness: static server with the shell's policy, fake shell, browser.
module.exports = {
  ...require("./browser"),
  ...require("./server"),
  fixture: require("./fixtures/desktop.json"),
};
