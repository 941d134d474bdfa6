"use strict";
// Debian's chromium driven by playwright-core (never a browser download), one browser per test
// file and a fresh context per page. Every page fails its test on a policy violation, a page
// error or a console error.
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");
const { FakeShell, installFakeShell } = require("./fake-shell");
const { serve } = require("./server");

const CHROMIUM = "/usr/bin/chromium";
const START_TIME = new Date("2026-03-14T19:30:00Z");

async function launch() {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  // launch() gives every browser a fresh profile folder of its own.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// Browser and server for the tests of one file: call in a top-level before/after.
function suite() {
  const env = { browser: null, server: null };
  env.start = async () => {
    env.browser = await launch();
    env.server = await serve();
  };
  env.stop = async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.close();
  };
  return env;
}

// Opens "index.html" (or options.path) with the fake shell. Options:
//   fake: a FakeShell (a new one by default), set up before the page loads;
//   storage: local-storage entries present before the first script runs;
//   clock: false to keep real timers (default: page.clock installed at START_TIME);
//   allow: texts of console errors the test expects;
//   init: a function run in the page before its own scripts (after the fake shell).
async function openPage(t, env, options = {}) {
  const fake = options.fake || new FakeShell();
  const context = await env.browser.newContext({ viewport: { width: 440, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  // The first load of a fresh browser compiles every script; on a busy machine that alone can
  // take longer than a step of a test.
  page.setDefaultNavigationTimeout(30000);
  const problems = [];
  page.on("pageerror", (error) => problems.push("pageerror: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push("console error: " + message.text());
  });
  await page.exposeBinding("__veltraFakeDispatch", (source, command, text) => fake.dispatch(command, text));
  await page.exposeBinding("__veltraReportViolation", (source, text) => { problems.push("securitypolicyviolation: " + text); });
  await page.addInitScript(installFakeShell, { commands: fake.commands, version: "0.8.50", unknown: fake.fixture.texts.unknown_command,
    settings: fake.settings });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__veltraReportViolation(event.violatedDirective + " " + event.blockedURI);
    }, true);
  });
  if (options.init) await page.addInitScript(options.init);
  if (options.storage) {
    await page.addInitScript((entries) => {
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
    await page.clock.install({ time: START_TIME.getTime() - 60000 });
    await page.clock.pauseAt(START_TIME.getTime() + 1000);
  }
  t.after(async () => {
    await context.close();
    const allowed = options.allow || [];
    const left = problems.filter((p) => !allowed.some((text) => p.includes(text)));
    assert.deepEqual(left, [], "page problems");
    assert.deepEqual(fake.unhandled, [], "calls the test gave no answer for");
  });
  // A loaded machine can take longer than the default to load a fresh browser's first page.
  await page.goto(env.server.origin + (options.path || "/index.html"), { timeout: 30000 });
  return { page, fake, problems };
}

// Waits (real time) until `check()` is truthy; fails with `what` after `ms`.
async function until(check, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Lets the page's promise chains run (the fake's answers travel through a binding).
async function settle(page, rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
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

module.exports = { suite, openPage, until, settle, screens, pastStartup, FakeShell, START_TIME };
