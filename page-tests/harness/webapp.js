"use strict";
// The band web app in Debian's chromium: a phone context (390 or 340 wide, touch, scale 2) on
// the fake band device's origin. Every page fails its test on a page error or a console error.
const assert = require("node:assert/strict");
const { suite, launch, watchProblems, until, settle, START_TIME } = require("./browser");
const { BandDevice, TEST_WEB_ORIGIN } = require("./band-device");
const { ownAddress } = require("./own-address");

const PHONE = { width: 390, height: 844 };
const NARROW = { width: 340, height: 844 };

// Browser and a fresh fake band device for the tests of one file.
function webSuite() {
  const env = suite();
  env.start = async () => {
    env.browser = await launch();
    env.device = await new BandDevice().start();
  };
  const stop = env.stop;
  env.stop = async () => {
    try {
      if (env.device) await env.device.stop();
    } finally {
      await stop();
    }
  };
  return env;
}

function phoneOptions(size) {
  return { viewport: { width: size.width, height: size.height }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
}

// A phone: a browser context of its own (cookie jar and storage), closed after the test. With
// `from` (a loopback address, "127.0.1.N"), its connections come from that address, as a
// phone's own on the band Wi-Fi (./own-address); answers the context and, with `from`, sets
// `context.relayed` to the relay's figures.
async function phone(t, env, size, from) {
  const options = phoneOptions(size || PHONE);
  let relay = null;
  if (from) {
    relay = await ownAddress(from);
    options.proxy = { server: relay.server };
  }
  const context = await env.browser.newContext(options);
  // The relay also goes with its context when this test's hooks stop at a failing one before
  // they close it (the browser's close at the end of the file closes every context).
  if (relay) context.on("close", () => relay.close());
  t.after(() => context.close().catch(() => {}).then(() => relay && relay.close()));
  if (relay) context.relayed = relay.stats;
  return context;
}

// Opens the web app in `context` (a phone) at `fragment` ("" or "#local=…"). Options:
//   clock: false for real timers (default: page.clock paused at START_TIME);
//   allow: texts of console errors the test expects; init: an init script;
//   path: the page path (default "/"); watch: called with the page before it loads.
async function openWebApp(t, env, context, fragment, options) {
  const o = options || {};
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.setDefaultNavigationTimeout(30000);
  const problems = watchProblems(page);
  if (o.watch) await o.watch(page);
  if (o.init) await page.addInitScript(o.init, o.initArg);
  if (o.clock !== false) {
    await page.clock.install({ time: START_TIME.getTime() - 60000 });
    await page.clock.pauseAt(START_TIME.getTime() + 1000);
  }
  t.after(() => {
    const allowed = o.allow || [];
    const left = problems.filter((p) => !allowed.some((text) => p.includes(text)));
    assert.deepEqual(left, [], "page problems");
  });
  await page.goto(env.device.origin + (o.path || "/") + (fragment || ""));
  return { page, problems };
}

// The notice line's text once it equals `expected` (page clock: the caller moves it).
async function noticeIs(page, expected) {
  await until(async () => (await page.locator("#notice").textContent()) === expected, "the notice " + JSON.stringify(expected), 15000);
}

// Runs the page clock `ms` forward in steps of `step` ms, letting the page's promise chains
// run between the steps (the fake device answers over real sockets).
async function runClock(page, ms, step) {
  const each = step || 1000;
  for (let done = 0; done < ms; done += each) {
    await page.clock.runFor(Math.min(each, ms - done));
    await settle(page, 3);
  }
}

// An init script: the page-clock times of the "mix/send" frames the page hands to its socket go to
// `window.__sendTimes`.
function sendTimesInit() {
  window.__sendTimes = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (text) {
    if (String(text).indexOf('"path":"mix/send"') >= 0) window.__sendTimes.push(Date.now());
    return send.apply(this, arguments);
  };
}

// Drags channel 17's fader for two seconds of the page clock: 50 moves 40 ms apart, 30 up and 20
// back down, then lets go. Answers the value the strip shows once released.
async function dragChannel17(page) {
  const box = await page.locator('#channelGrid [data-ch="17"] input.level-range').boundingBox();
  const x = box.x + box.width / 2;
  let y = box.y + box.height * 0.4;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let step = 0; step < 50; step += 1) {
    y += (step < 30 ? -1.5 : 1);
    await page.mouse.move(x, y);
    await page.clock.runFor(40);
    await settle(page, 2);
  }
  await page.mouse.up();
  await page.clock.runFor(100);
  await settle(page);
  return page.locator('#channelGrid [data-ch="17"] [data-value]').textContent();
}

// An in-page stand-in for the browser WebSocket, given to the connection as its socket factory:
// it records what the page sends and lets the test deliver frames (`window.__sockets`).
function fakeSocketInit() {
  window.__sockets = [];
  window.__fakeSocket = function (url) {
    const socket = { url, readyState: 0, sent: [], onopen: null, onmessage: null, onclose: null, onerror: null };
    socket.send = (text) => { socket.sent.push(JSON.parse(text)); };
    socket.close = () => {
      if (socket.readyState === 3) return;
      socket.readyState = 3;
      if (socket.onclose) socket.onclose({});
    };
    socket.deliver = (frame) => {
      socket.readyState = 1;
      if (socket.onmessage) socket.onmessage({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
    };
    window.__sockets.push(socket);
    return socket;
  };
}

// Runs in a page: `count` "activity/touch" requests on the connection at the window's path
// `connection` ("VeltraWeb.bridge"), `inFlight` of them asked and not yet settled at any time.
// Answers how many got the session's reply {sleeping: false}, and every other outcome's text
// with its count.
async function touches({ connection, count, inFlight }) {
  const bridge = connection.split(".").reduce((value, key) => value[key], window);
  const out = { answered: 0, refused: {} };
  if (count <= 0) return out;
  const refused = (text) => { out.refused[text] = (out.refused[text] || 0) + 1; };
  let asked = 0;
  let open = 0;
  await new Promise((resolve) => {
    const next = () => {
      while (open < inFlight && asked < count) {
        asked += 1;
        open += 1;
        bridge.request("activity/touch", {}).then((value) => {
          if (value && value.sleeping === false && Object.keys(value).length === 1) out.answered += 1;
          else refused(JSON.stringify(value));
        }, (error) => refused(error.message)).then(() => {
          open -= 1;
          if (asked === count && open === 0) resolve();
          else next();
        });
      }
    };
    next();
  });
  return out;
}

module.exports = { webSuite, phone, phoneOptions, openWebApp, noticeIs, runClock, fakeSocketInit, sendTimesInit, dragChannel17, touches,
  PHONE, NARROW, TEST_WEB_ORIGIN, until, settle };
