"use strict";
// A small static server on 127.0.0.1 for the page files, answering as the shell's own URI
// scheme does: the same content types, "nosniff", and for HTML pages the very policy header
// the shell sends (printed by the program's policy tool, never a copy kept here).
const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function policyTool() {
  const tool = process.env.KORVALA_PAGE_POLICY;
  if (!tool) throw new Error("KORVALA_PAGE_POLICY is not set: run the page tests through ctest");
  return tool;
}

// The policy the shell sends with the carried page `pagePath` ("/index.html").
function shellPolicy(pagePath) {
  return execFileSync(policyTool(), [pagePath], { encoding: "utf8" });
}

// The settings the shell's page interface object carries (`app.settings`), as the program
// was built with them.
let settings = null;
function shellSettings() {
  if (!settings) settings = JSON.parse(execFileSync(policyTool(), ["--settings"], { encoding: "utf8" }));
  return JSON.parse(JSON.stringify(settings));
}

function webRoot() {
  return process.env.KORVALA_WEB_ROOT || path.resolve(__dirname, "..", "..", "web");
}

async function serve(root = webRoot()) {
  const policies = new Map();
  const server = http.createServer(function (request, response) {
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    } catch (error) {
      pathname = "";
    }
    if (pathname === "/") pathname = "/index.html";
    const file = path.join(root, pathname);
    const inside = file.startsWith(root + path.sep);
    if (request.method !== "GET" || !inside || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      response.end("Niet gevonden");
      return;
    }
    const type = TYPES[path.extname(file)] || "application/octet-stream";
    const headers = { "Content-Type": type, "X-Content-Type-Options": "nosniff", "Cache-Control": "no-store" };
    if (path.extname(file) === ".html") {
      if (!policies.has(pathname)) policies.set(pathname, shellPolicy(pathname));
      headers["Content-Security-Policy"] = policies.get(pathname);
    }
    response.writeHead(200, headers);
    response.end(fs.readFileSync(file));
  });
  // The desktop page's policy is asked for before the first test: the tool's start, slow on
  // a busy machine, then counts against no page load.
  if (fs.existsSync(path.join(root, "index.html"))) policies.set("/index.html", shellPolicy("/index.html"));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: "http://127.0.0.1:" + port,
    root,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { serve, shellPolicy, shellSettings, webRoot };
