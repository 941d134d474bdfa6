// The app updates of online mode: the maker's service worker keeps the page's offline copy and
// brings new versions; a new version reloads an untouched, idle page at once, otherwise it
// offers the reload in a bar.

let touched = false;
let offered = false;

function panelOpen() {
  const settings = document.getElementById("settingsDialog");
  return !!(settings && settings.open) || !!document.querySelector(".ruvo-panel.open, .reading-panel.open, .editing-panel.open");
}

function offerReload(isBusy) {
  if (offered) return;
  offered = true;
  const bar = document.createElement("div");
  bar.id = "appUpdate";
  bar.className = "app-update";
  bar.setAttribute("role", "status");
  bar.appendChild(document.createTextNode("Nieuwe appversie klaar. "));
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = "BIJWERKEN";
  button.addEventListener("click", () => {
    if (isBusy()) return;
    const settings = document.getElementById("settingsDialog");
    if (settings && settings.open && !window.confirm("Heb je je wijzigingen opgeslagen? De app wordt opnieuw geopend.")) return;
    window.location.reload();
  });
  bar.appendChild(button);
  document.body.insertBefore(bar, document.body.firstChild);
}

// Registers the service worker "/apps/sw.js" (scope "/apps/"); `isBusy()` tells whether
// requests, a held fader or waiting edits would be lost by a reload.
export async function manageAppUpdates(isBusy) {
  const workers = navigator.serviceWorker;
  if (!workers) return null;
  const busy = typeof isBusy === "function" ? isBusy : () => false;
  ["pointerdown", "touchstart", "keydown", "input", "change"].forEach((type) => {
    document.addEventListener(type, () => { touched = true; }, { capture: true, passive: true, once: true });
  });
  const code = /\/apps\/code\/([0-9a-f]{16})\//.exec(new URL(document.baseURI).pathname);
  const script = "/apps/sw.js" + (code ? "?code=" + code[1] : "");
  let hadController = !!workers.controller;
  workers.addEventListener("controllerchange", () => {
    const before = hadController;
    hadController = true;
    if (!before) return;
    if (!touched && !busy() && !panelOpen()) window.location.reload();
    else offerReload(busy);
  });
  const registration = await workers.register(script, { scope: "/apps/", updateViaCache: "none" });
  const check = () => { registration.update().catch(() => { /* the next check tries again */ }); };
  check();
  window.addEventListener("online", check);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) check(); });
  const ready = await workers.ready;
  if (ready && ready.active) document.body.dataset.offline = "ready";
  return registration;
}
