"use strict";
// The assistant's web transport on a band device without the assistant relay: the panel's
// calls get the device's stand-in text or the web app's refusal, and nothing reaches the socket.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");

const env = h.webSuite();
before(() => env.start());
after(() => env.stop());

test("assistant calls without the relay answer the stand-in texts and send nothing", async (t) => {
  const device = env.device;
  const { page } = await h.openWebApp(t, env, await h.phone(t, env), device.fragment(device.mint("Velko")), { clock: false });
  await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), "the connection", 20000);
  const STAND_IN = "Ruvo werkt nog niet via dit bandtoestel. Werk de app daar bij.";
  const UNMAPPED = "Niet beschikbaar in de webapp.";
  const id = "0d8c1a52-3f43-4b1e-9a4f-2b6f3c9d7e10";
  const cases = [
    ["ruvo_api", { method: "GET", path: "", body: {} }, STAND_IN],
    ["ruvo_api", { method: "POST", path: "/conversations", body: {} }, STAND_IN],
    ["ruvo_api", { method: "GET", path: "/conversations/" + id }, STAND_IN],
    ["ruvo_api", { method: "DELETE", path: "/conversations/" + id }, STAND_IN],
    ["ruvo_api", { method: "POST", path: "/conversations/" + id + "/evening" }, STAND_IN],
    ["ruvo_turn", { body: { message: "hoi" }, channel: null }, STAND_IN],
    ["ruvo_api", { method: "GET", path: "/memory" }, UNMAPPED],
    ["ruvo_api", { method: "PUT", path: "/conversations/" + id }, UNMAPPED],
    ["ruvo_api", { method: "GET", path: "/conversations/../admin" }, UNMAPPED],
    ["ruvo_tool", { tool: "read_mixer" }, UNMAPPED],
    ["ruvo_native", {}, UNMAPPED],
  ];
  const before = device.frames().length;
  for (const [command, args, expected] of cases) {
    const answer = await page.evaluate(([command, args]) => window.VeltraWeb.ruvo.invoke(command, args)
      .then(() => "resolved", (error) => error.message), [command, args]);
    assert.equal(answer, expected, command + " " + JSON.stringify(args));
  }
  assert.equal(device.frames().slice(before).filter((f) => f.path.indexOf("ruvo/") === 0).length, 0);
  const transport = await page.evaluate(() => {
    const ruvo = window.VeltraWeb.ruvo;
    return { available: ruvo.available, status: ruvo.status, identity: ruvo.identity === window.VeltraWeb.bridge.target.id };
  });
  assert.deepEqual(transport, { available: false, status: { verbonden: true, naam: "Korvala" }, identity: true });
  // Without the relay the panel offers no open button.
  assert.equal(await page.locator("#ruvoOpen").count(), 1);
  assert.equal(await page.locator("#ruvoOpen").isVisible(), false);
  // Tools of the other app are not offered on the local page.
  const cross = await page.evaluate(() => window.VeltraWeb.ruvo.cross.request("tavendro", {}).catch((error) => error.message));
  assert.equal(cross, "Tavendro is via deze lokale Korvala-pagina niet beschikbaar. Open daarvoor Tavendro.");
});
