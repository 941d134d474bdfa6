"use strict";
// The maker's origin and the mix-backup page come from the program's build settings, which the
// shell's page interface object carries: the update card judges releases, the support card and
// the help overlay name the host, and the scene card links the page, all from those settings.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { suite, openPage, until, screens, FakeShell } = require("../harness");
const { shellSettings } = require("../harness/server");

const env = suite();
before(env.start);
after(env.stop);

// Another build's settings: names only, nothing is ever sent there.
const OTHER = { serviceOrigin: "https://updates.korvala.invalid", mixBackupPage: "https://updates.korvala.invalid/band/overzicht" };

async function openSettings(page) {
  await until(async () => (await screens(page)).includes("startupScreen"), "the start-up screen");
  await page.locator("#startupCancel").click();
  await until(async () => (await screens(page)).includes("app"), "the app shell");
  await page.locator("#settingsButton").click();
}

test("the fake carries the built program's settings: the origin of the help portal and the backup page", () => {
  const settings = shellSettings();
  assert.deepEqual(Object.keys(settings).sort(), ["mixBackupPage", "serviceOrigin"]);
  assert.match(settings.serviceOrigin, /^https:\/\/[^/]+$/);
  assert.ok(settings.mixBackupPage.startsWith("https://"), settings.mixBackupPage);
});

test("with another build's origin the update card offers only its releases and the cards name its host", async (t) => {
  const fake = new FakeShell();
  fake.settings = OTHER;
  const offered = { ...fake.fixture.answers.app_update_check.release };
  const name = offered.url.slice(offered.url.lastIndexOf("/") + 1);
  let url = offered.url;
  fake.on("app_update_check", () => ({ ...fake.fixture.answers.app_update_check, release: { ...offered, url } }));
  const { page } = await openPage(t, env, { fake });
  await openSettings(page);
  await page.locator("#appUpdatesPanel summary").click();
  const notice = page.locator(".vlt-app-update-notice");
  const check = async () => {
    const checks = fake.calls.filter((c) => c.command === "app_update_check").length;
    await page.getByRole("button", { name: "CONTROLEER OP UPDATES" }).click();
    await until(() => fake.calls.filter((c) => c.command === "app_update_check").length === checks + 1, "the check");
    await until(async () => !(await page.locator("#appUpdatesPanel p[role=status]").textContent()).includes("Controleren"), "its answer");
  };
  // The fixture's release lies under the default origin, which is not this build's.
  await check();
  assert.equal(await notice.isHidden(), true, "a release of another origin is never offered");
  url = OTHER.serviceOrigin + "/downloads/" + name;
  await check();
  await until(() => notice.isVisible(), "the release of this build's origin");

  await page.locator("#supportPanel summary").click();
  const support = await page.locator("#supportPanel").textContent();
  assert.ok(support.includes("updates.korvala.invalid"), support);
  assert.ok(!support.includes(new URL(shellSettings().serviceOrigin).host), support);

  await page.locator("#sceneBackups summary").click();
  assert.equal(await page.locator("#sceneBackups a.scene-online-link").getAttribute("href"), OTHER.mixBackupPage);

  await page.keyboard.press("Escape");
  await page.locator("#app [data-morvendal-help]").first().click();
  assert.equal(await page.locator(".vlthelp-overlay a.vlthelp-online").getAttribute("href"), OTHER.serviceOrigin + "/start");
});

test("the scene card links the built program's mix-backup page", async (t) => {
  const { page } = await openPage(t, env);
  await openSettings(page);
  await page.locator("#sceneBackups summary").click();
  assert.equal(await page.locator("#sceneBackups a.scene-online-link").getAttribute("href"), shellSettings().mixBackupPage);
});
