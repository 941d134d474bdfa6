"use strict";
// The page as served: its policy header, its one visible screen, its scripts in their order.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { suite, openPage, until, screens, FakeShell } = require("../harness");

const env = suite();
before(env.start);
after(env.stop);

const SCRIPTS = ["native-compat", "details-accordion", "settings-layout", "recorder-ui", "iem-ui", "startup", "dialogs",
  "song-navigation", "network-ui", "stable-controls", "parameter-edits", "channel-order", "song-colors", "song-info",
  "mixer-presentation", "mixer-theme", "scene-backups", "activity", "ruvo-core", "ruvo-storingskaart", "ruvo-shared",
  "ruvo-ui", "ruvo-admin-ui", "ruvo-mix", "soundcheck-v2-ui", "startmix-ui", "soundcheck-ui", "identity-ui", "app",
  "browser-bridge-ui", "morvendal-help-content", "morvendal-help", "support-ui", "app-updates"];
const SYNCHRONOUS = new Set(["native-compat", "network-ui", "parameter-edits", "channel-order", "song-colors", "song-info",
  "mixer-presentation", "mixer-theme", "ruvo-admin-ui", "soundcheck-v2-ui", "startmix-ui"]);
const SHEETS = ["style", "ruvo", "native-compat", "settings", "soundcheck", "morvendal-help", "onboarding", "app-updates",
  "support-ui"];

function hashOf(bytes) {
  const lf = Buffer.from(bytes.toString("latin1").replace(/\r\n/g, "\n"), "latin1");
  return "'sha256-" + crypto.createHash("sha256").update(lf).digest("base64") + "'";
}

test("the page has 46 files: the page, 9 sheets, 34 scripts and 2 modules", () => {
  const files = fs.readdirSync(env.server.root).sort();
  const expected = ["index.html", ...SHEETS.map((s) => s + ".css"), ...SCRIPTS.map((s) => s + ".js"),
    "member-profile-ui.js", "member-profile.js"].sort();
  assert.deepEqual(files, expected);
});

test("the served page carries the shell's policy with one hash per script file", async () => {
  const response = await fetch(env.server.origin + "/index.html");
  const policy = response.headers.get("content-security-policy");
  const directives = policy.split("; ");
  assert.deepEqual(directives.map((d) => d.split(" ")[0]),
    ["default-src", "script-src", "style-src", "img-src", "connect-src", "object-src", "base-uri"]);
  assert.equal(directives[0], "default-src 'self'");
  assert.equal(directives[2], "style-src 'self'");
  assert.equal(directives[3], "img-src 'self' data:");
  assert.match(directives[4], /^connect-src ipc: http:\/\/ipc\.localhost https:\/\/[a-z0-9.-]+$/);
  assert.equal(directives[5], "object-src 'none'");
  assert.equal(directives[6], "base-uri 'self'");
  const sources = directives[1].split(" ").slice(1);
  assert.equal(sources[0], "'self'");
  const scripts = fs.readdirSync(env.server.root).filter((f) => /\.m?js$/.test(f));
  assert.equal(scripts.length, 36);
  const wanted = scripts.map((f) => hashOf(fs.readFileSync(path.join(env.server.root, f))));
  // Identical files share one digest; every file's digest is there, nothing else is.
  assert.deepEqual([...new Set(sources.slice(1))].sort(), [...new Set(wanted)].sort());
  assert.equal(sources.length - 1, scripts.length);
  assert.ok(!/unsafe-inline|unsafe-eval/.test(policy));
});

test("a script stored with CR LF is hashed as its LF copy", () => {
  const lf = Buffer.from("a();\nb();\n");
  const crlf = Buffer.from("a();\r\nb();\r\n");
  assert.equal(hashOf(crlf), hashOf(lf));
});

test("loading shows only the pair screen, with the five members and the scripts in order", async (t) => {
  const fake = new FakeShell();
  const touch = fake.hold("app_api", "activity/touch");
  const { page } = await openPage(t, env, { fake });
  const held = await touch;
  await page.waitForLoadState("load");
  assert.deepEqual(await screens(page), ["pairScreen"]);
  assert.equal(await page.locator("#pairForm button[type=submit]").isDisabled(), true);
  await held.release();
  const options = await page.$$eval("#pinInput option", (list) => list.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [["Tolvane", "Tolvane"], ["Dirvo-Kast", "Dirvo-Kast"], ["Velko", "Velko"], ["Vrosk", "Vrosk"],
    ["Zeft", "Zeft"]]);
  assert.equal(await page.locator("#pinInput").isVisible(), false);
  const scripts = await page.$$eval("script", (list) => list.map((s) => [s.getAttribute("src"), s.defer, s.type]));
  assert.deepEqual(scripts, SCRIPTS.map((name) => [name + ".js", !SYNCHRONOUS.has(name), ""]));
  const sheets = await page.$$eval("link[rel=stylesheet]", (list) => list.map((l) => l.getAttribute("href")));
  assert.deepEqual(sheets, SHEETS.map((s) => s + ".css"));
  // No inline script, handler attribute, style element or style attribute in the page file.
  const source = fs.readFileSync(path.join(env.server.root, "index.html"), "utf8");
  assert.doesNotMatch(source, /<style|\sstyle=|\son[a-z]+=|<script(?![^>]*\ssrc=)/i);
  // native-compat is the body's first element in the page file (the update notice is put
  // before it later, at run time).
  assert.match(source, /<body>\s*<script src="native-compat\.js"><\/script>/);
  assert.equal(await page.title(), "VELTRA Korvala");
  assert.equal(await page.locator("[data-morvendal-help]").count(), 4);
});
