"use strict";
// The app updates of online mode: the web host's service worker takes over the page, and a new
// version reloads an untouched page at once but only offers the reload, once, on a page the
// member already touched.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, until } = require("../harness/browser");
const { openOnline, OnlineHost } = require("../harness/online-page");
const { phoneOptions } = require("../harness/webapp");

// The version the web host serves now.
const env = { browser: null, host: null, version: 1 };
before(async () => {
  env.host = await new OnlineHost(() => worker(env.version)).start();
  env.browser = await launch(env.host.browserArgs());
});
after(async () => {
  if (env.browser) await env.browser.close();
  if (env.host) await env.host.stop();
});

// The web host's worker of version `n`: it takes over at once.
const worker = (n) => "// version " + n + "\nself.addEventListener(\"install\", function () { self.skipWaiting(); });\n" +
  "self.addEventListener(\"activate\", function (event) { event.waitUntil(self.clients.claim()); });\n";

for (const [touched, expected] of [[false, "reload"], [true, "bar"]]) {
  test("a new worker version on a page " + (touched ? "the member touched shows the update bar once" : "nobody touched reloads it"),
    async (t) => {
      const context = await env.browser.newContext(phoneOptions({ width: 390, height: 844 }));
      t.after(() => context.close().catch(() => {}));
      env.version = 1;
      const page = await openOnline(t, context, { origin: env.host.origin });
      await page.evaluate(async () => {
        window.__marker = "same page";
        window.__changes = 0;
        navigator.serviceWorker.addEventListener("controllerchange", () => { window.__changes += 1; });
        const { manageAppUpdates } = await import("./updates.js");
        await manageAppUpdates(() => false);
      });
      await until(() => page.evaluate(() => !!navigator.serviceWorker.controller && document.body.dataset.offline === "ready"),
        "the worker in control", 30000);
      const changes = await page.evaluate(() => window.__changes);
      if (touched) await page.locator("body").click();
      for (const next of touched ? [2, 3] : [2]) {
        env.version = next;
        await page.evaluate(() => window.dispatchEvent(new Event("online")));
        if (expected === "reload") {
          await until(() => page.evaluate(() => window.__marker === undefined).catch(() => false), "the reload", 30000);
        } else {
          await until(() => page.evaluate((n) => window.__changes === n, changes + next - 1), "version " + next + " in control", 30000);
        }
      }
      if (expected === "bar") {
        assert.equal(await page.evaluate(() => window.__marker), "same page", "no reload");
        assert.equal(await page.locator("#appUpdate").count(), 1, "one bar for two versions");
        assert.equal(await page.locator("#appUpdate").textContent(), "Nieuwe appversie klaar. BIJWERKEN");
      }
    });
}
