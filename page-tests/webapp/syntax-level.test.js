"use strict";
// Every file the band web app serves runs in the oldest browser it supports.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { oldBrowserProblems } = require("../harness/syntax-level");
const { PATHS, ROOT, fileOf } = require("../harness/band-device");

test("the checker finds each construct the oldest browser lacks", () => {
  const cases = [
    ["const a = b?.c;", "script", /Unexpected token/],
    ["const a = b ?? c;", "script", /Unexpected token/],
    ["class A { x = 1; }", "script", /Unexpected token/],
    ["const a = `x${b}`;", "script", /template literal/],
    ["const a = /(?<=x)y/;", "script", /lookbehind/],
    ["const a = new RegExp('(?<!x)y');", "script", /lookbehind in a pattern text/],
    ["s.replaceAll('a', 'b');", "script", /replaceAll/],
    ["s['replaceAll']('a', 'b');", "script", /replaceAll/],
    ["Object.fromEntries([]);", "script", /Object\.fromEntries/],
    ["import x from './x.js'; export const y = x;", "module", null],
    ["export async function f() { return import('./x.js'); }", "module", null],
    ["export async function f() { await import('./x.js'); return a?.b; }", "module", /Unexpected token/],
    ["export async function f() { await import('./x.js'); return a ?? b; }", "module", /Unexpected token/],
    ["export async function f() { await import(new URL('x.js', import.meta.url).href); }", "module", /Unexpected token/],
    ["export async function f() { await import('./x.js'); try { g(); } catch { h(); } }", "module", /Unexpected token/],
    ["export async function f() { await import('./x.js'); const n = 10n; return `${n}`; }", "module", /Unexpected token/],
    ["const a = { ...b }; async function f() { for await (const x of y) {} }", "script", null],
  ];
  for (const [source, kind, expected] of cases) {
    const found = oldBrowserProblems(source, kind);
    if (expected === null) assert.deepEqual(found, [], source);
    else assert.ok(found.some((line) => expected.test(line)), source + " gave " + JSON.stringify(found));
  }
});

test("every served script of the web app, its own and the shared ones, is at that level", () => {
  const problems = [];
  for (const served of PATHS.filter((name) => name.endsWith(".js"))) {
    const file = fileOf(served);
    const source = fs.readFileSync(file, "utf8");
    const kind = /^\s*(import|export)\b/m.test(source) ? "module" : "script";
    for (const line of oldBrowserProblems(source, kind)) problems.push(path.relative(ROOT, file) + ":" + line);
  }
  const inline = fs.readFileSync(path.join(ROOT, "webapp", "index.html"), "utf8").match(/<script>([\s\S]*?)<\/script>/g) || [];
  for (const script of inline) {
    for (const line of oldBrowserProblems(script.replace(/<\/?script>/g, ""), "script")) problems.push("webapp/index.html:" + line);
  }
  assert.deepEqual(problems, []);
});
