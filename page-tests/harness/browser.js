"use strict";
// Debian's chromium driven by playwright-core (never a browser download), one browser per test
// file and a fresh context per page. Every page fails its test on a policy violation, a page
// error or a console error.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { chromium } = require("playwright-core");
const { FakeShell, installFakeShell } = require("./fake-shell");
const { serve } = require("./server");

const CHROMIUM = "/usr/bin/chromium";
const START_TIME = new Date("2026-03-14T19:30:00Z");
// Playwright's browser-level calls (a new context or page, closing one, an evaluation) take no
// time-out of their own. Chromium now and then leaves one of them unanswered, most often a close
// that races a navigation's commit; bounded, such a hang fails the step by name instead of
// holding the whole file until ctest kills it.
const STEP_MS = 60000;

// `promise`, or a rejection naming `what` once `ms` have passed without an answer.
function bounded(promise, what, ms = STEP_MS) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(what + " gave no answer within " + ms + " ms")), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The pids of this process's children. Playwright starts each browser as a direct child that
// leads a process group of its own, with its renderers in that group.
function children() {
  const own = String(process.pid);
  return new Set(fs.readdirSync("/proc").filter((name) => {
    if (!/^[0-9]+$/.test(name)) return false;
    try {
      const stat = fs.readFileSync("/proc/" + name + "/stat", "utf8");
      // After the program name in parentheses: the state, then the parent's pid.
      return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1] === own;
    } catch {
      return false;
    }
  }));
}

// The browser's process group, kept for a close that gets no answer.
const groups = new WeakMap();

// Closes `browser`; one that gives no answer is killed with its renderers, since its open pipe
// would keep this process, and so the file, running, and the error is passed on.
async function closeBrowser(browser, what) {
  try {
    await bounded(browser.close(), what);
  } catch (error) {
    const group = groups.get(browser);
    if (group) {
      try { process.kill(-group, "SIGKILL"); } catch { /* already gone */ }
    }
    throw error;
  }
}

// `extraArgs`: further chromium switches of one test file (a host resolver rule, say).
async function launch(extraArgs) {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"].concat(extraArgs || []);
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  // launch() gives every browser a fresh profile folder of its own.
  const before = children();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const started = [...children()].filter((pid) => !before.has(pid));
  if (started.length === 1) groups.set(browser, Number(started[0]));
  return browser;
}

// Browser and server for the tests of one file: call in a top-level before/after.
// A browser that left a context unanswered is replaced by a fresh one (`env.replace`), so the
// file's next tests still run; the one that hung is closed as far as it answers.
function suite() {
  const env = { browser: null, server: null };
  env.start = async () => {
    env.browser = await launch();
    env.server = await serve();
  };
  env.replace = async (why) => {
    process.stderr.write("page tests: a new browser, because " + why + "\n");
    const old = env.browser;
    env.browser = await launch();
    await closeBrowser(old, "closing the browser that hung").catch(() => {});
  };
  env.stop = async () => {
    try {
      if (env.browser) await closeBrowser(env.browser, "closing the browser");
    } finally {
      if (env.server) await env.server.close();
    }
  };
  return env;
}

// A new context and page; a browser that leaves either unanswered is replaced once.
async function newPage(env) {
  for (let attempt = 1; ; attempt += 1) {
    let context = null;
    try {
      context = await bounded(env.browser.newContext({ viewport: { width: 440, height: 900 } }), "a new context");
      const page = await bounded(context.newPage(), "a new page");
      return { context, page };
    } catch (error) {
      if (attempt > 1) throw error;
      if (context) context.close().catch(() => {});
      await env.replace(error.message);
    }
  }
}

// The page errors and console errors of `page`, collected as texts while it lives.
function watchProblems(page) {
  const problems = [];
  const since = Date.now();
  page.on("pageerror", (error) => problems.push("pageerror: " + error.message));
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // A failed resource names itself only in the message's place: the address and when, so
    // that a failure in a long run says which request it was.
    const where = message.text().startsWith("Failed to load resource") ? message.location().url : "";
    problems.push("console error: " + message.text() + (where ? " (" + where + ", after " + (Date.now() - since) + " ms)" : ""));
  });
  return problems;
}

// Opens "index.html" (or options.path) with the fake shell. Options:
//   fake: a FakeShell (a new one by default), set up before the page loads;
//   storage: local-storage entries present before the first script runs;
//   clock: false to keep real timers (default: page.clock installed at START_TIME);
//   allow: texts of console errors the test expects;
//   init: a function run in the page before its own scripts (after the fake shell).
async function openPage(t, env, options = {}) {
  const fake = options.fake || new FakeShell();
  const { context, page } = await newPage(env);
  // A step waits on what the page shows, never on a time: the limit only ends a test whose page
  // will not get there, and a machine with every core busy may take many seconds for a click.
  page.setDefaultTimeout(30000);
  // The first load of a fresh browser compiles every script; on a busy machine that alone can
  // take longer than a step of a test.
  page.setDefaultNavigationTimeout(30000);
  const problems = watchProblems(page);
  await bounded(page.exposeBinding("__veltraFakeDispatch", (source, command, text) => fake.dispatch(command, text)), "a page binding");
  await bounded(page.exposeBinding("__veltraReportViolation", (source, text) => { problems.push("securitypolicyviolation: " + text); }),
    "a page binding");
  const initScript = (script, arg) => bounded(page.addInitScript(script, arg), "an init script");
  await initScript(installFakeShell, { commands: fake.commands, version: "0.8.50", unknown: fake.fixture.texts.unknown_command,
    settings: fake.settings });
  await initScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__veltraReportViolation(event.violatedDirective + " " + event.blockedURI);
    }, true);
  });
  if (options.init) await initScript(options.init);
  if (options.storage) {
    await initScript((entries) => {
      if (window.sessionStorage.getItem("__veltraSeeded")) return;
      window.sessionStorage.setItem("__veltraSeeded", "1");
      for (const [key, value] of Object.entries(entries)) window.localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.clock !== false) {
    // Paused: time moves only when the test runs the clock. The installed clock runs in real
    // time until the pause, so it starts a minute early: on a busy machine the pause may come
    // seconds later, and a pause can only move forward. No page is loaded yet, so no timer of
    // the page sees that minute.
    await bounded(page.clock.install({ time: START_TIME.getTime() - 60000 }), "installing the page clock");
    await bounded(page.clock.pauseAt(START_TIME.getTime() + 1000), "pausing the page clock");
  }
  t.after(async () => {
    // The test's own checks are done; a close left unanswered costs this browser, not the test.
    await bounded(context.close(), "closing the page's context").catch((error) => env.replace(error.message));
    const allowed = options.allow || [];
    const left = problems.filter((p) => !allowed.some((text) => p.includes(text)));
    assert.deepEqual(left, [], "page problems");
    assert.deepEqual(fake.unhandled, [], "calls the test gave no answer for");
  });
  // A loaded machine can take longer than the default to load a fresh browser's first page.
  await page.goto(env.server.origin + (options.path || "/index.html"), { timeout: 30000 });
  return { page, fake, problems };
}

// An init script (`openPage`'s `init`) for a page whose visibility the test sets:
// window.__setHidden(true|false) changes `document.hidden` and raises "visibilitychange".
function visibilityInit() {
  let hidden = false;
  Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  window.__setHidden = (value) => {
    hidden = value;
    document.dispatchEvent(new Event("visibilitychange"));
  };
}

// Waits (real time) until `check()` is truthy; fails with `what` after `ms`.
async function until(check, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await bounded(Promise.resolve(check()), "a check while waiting for " + what, Math.max(deadline - Date.now(), 0) + STEP_MS);
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Lets the page's promise chains run (the fake's answers travel through a binding).
async function settle(page, rounds = 5) {
  for (let i = 0; i < rounds; i += 1) {
    await bounded(page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve))), "letting the page settle");
  }
}

// Which of the three screens show.
async function screens(page) {
  return page.evaluate(() => ["pairScreen", "startupScreen", "app"].filter((id) => {
    const el = document.getElementById(id);
    return !!el && el.getClientRects().length > 0;
  }));
}

// Past the start-up screen into the app: a page whose first view is already connected skips the
// screen by itself; otherwise ANNULEREN opens the app offline.
async function pastStartup(page) {
  await until(async () => {
    const shown = await screens(page);
    return shown.includes("startupScreen") || shown.includes("app");
  }, "the start-up screen or the app");
  if ((await screens(page)).includes("startupScreen")) await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
}

// The chosen entry of a select as the page lays it out (see chosen-line.js).
function chosenLine(page, selector) {
  return page.$eval(selector, require("./chosen-line"));
}

module.exports = { suite, launch, watchProblems, openPage, until, settle, screens, pastStartup, visibilityInit, chosenLine,
  FakeShell, START_TIME };
