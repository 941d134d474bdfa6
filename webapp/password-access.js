// Web access of the band web app: the stored access claims and their notice, and the web
// logout that wipes this browser address in both modes.
import { Storage, logoutEpoch } from "./storage.js";
import { newStamp } from "./local-access.js";

export const webLogoutKey = "veltra-web-logout";
const LOCAL_PENDING = "veltra-web-local-logout-pending";
const CHANNEL = "veltra-web-session";
const REMOVED_PREFIXES = ["korvala.", "tavendro.", "ruvo."];
const REMOVED_KEYS = ["veltra.songColorInstrument.v1", "veltra.metronome.mode", "veltra-local-session", "veltra-access-tavendro",
  "veltra-access-mix", "veltra-auto-follow-attempt", "veltra-auto-mix-attempt"];
const LOGGED_OUT_TEXT = "Deze webapps zijn op dit browseradres uitgelogd. Bibliotheek, profielen en instellingen op de server blijven bewaard. Andere browseradressen en toestellen worden afzonderlijk afgemeld.";
const IEM_TEXT = "Herstel eerst de IEM-uitgang via Korvala voordat je uitlogt. De herstelgegevens zijn nog nodig; er is niets verwijderd.";

function decodePayload(payload) {
  try {
    const text = window.atob(String(payload).replace(/-/g, "+").replace(/_/g, "/"));
    return JSON.parse(decodeURIComponent(Array.prototype.map.call(text, (c) => "%" + (c.charCodeAt(0) + 256).toString(16).slice(1)).join("")));
  } catch (error) {
    return null;
  }
}

export function accessClaims(saved, identity, service) {
  if (!saved || !saved.grant || typeof saved.grant.payload !== "string" || !identity) return null;
  const claims = decodePayload(saved.grant.payload);
  if (!claims || typeof claims !== "object") return null;
  const good = claims.browser === identity.id && claims.public_key === identity.public_key && claims.service === service &&
    claims.namespace === saved.namespace && Number.isFinite(claims.expires) && claims.expires * 1000 > Date.now();
  return good ? claims : null;
}

export function announceAccess(service) {
  window.dispatchEvent(new Event("veltra-access-changed"));
  try {
    window.localStorage.setItem("veltra-access-" + service, window.crypto.randomUUID());
  } catch (error) {
    // Other pages then learn of the change at their next start.
  }
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (error) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch (error) {
    // Nothing to keep: the marker only tells a later start that the server has not confirmed.
  }
}

function hasIemRecovery(records) {
  const entry = records && records["mix-iem-recovery"];
  return !!(entry && entry.entries && typeof entry.entries === "object" && Object.keys(entry.entries).length > 0);
}

export function webLogoutWarnings(records) {
  const warnings = [];
  const keys = Object.keys(records || {});
  if (records && records.cloud) warnings.push("De lokale bibliotheek wordt verwijderd, inclusief wijzigingen die nog niet gedeeld zijn.");
  const profileBusy = keys.some((key) => {
    if (key.indexOf("member-profile:") !== 0) return false;
    const value = records[key] || {};
    const count = (item) => (Array.isArray(item) ? item.length : item && typeof item === "object" ? Object.keys(item).length : 0);
    return count(value.pending) > 0 || count(value.recovery) > 0 || !!value.seed;
  });
  if (profileBusy) warnings.push("Er staan lokale profielwijzigingen of herstelgegevens op dit toestel.");
  const profiles = records && records["mix-profiles"];
  const scopes = profiles && profiles.scopes && typeof profiles.scopes === "object" ? Object.keys(profiles.scopes) : [];
  if ((records && records["pending-pair-tavendro"]) || scopes.length > 0) {
    warnings.push("Ook bewaarde koppelingen en lokale mixprofielen worden verwijderd.");
  }
  return warnings;
}

async function postLogout(local) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 8000);
  try {
    const response = await fetch(local ? "/local/logout" : "/api/grupelo/v1/web/logout", { method: "POST",
      credentials: "same-origin", cache: "no-store", redirect: "error", signal: abort.signal });
    if (!response.ok) throw new Error("status " + response.status);
  } finally {
    clearTimeout(timer);
  }
}

function dropKeys(area) {
  try {
    const keys = [];
    for (let i = 0; i < area.length; i += 1) keys.push(area.key(i));
    keys.forEach((key) => {
      if (REMOVED_KEYS.indexOf(key) >= 0 || REMOVED_PREFIXES.some((prefix) => key.indexOf(prefix) === 0)) area.removeItem(key);
    });
  } catch (error) {
    // A storage the browser refuses holds nothing of ours.
  }
}

export async function purgeWebLogout(storage, local, expectedEpoch) {
  const mine = () => logoutEpoch() === expectedEpoch;
  if (typeof expectedEpoch !== "string" || expectedEpoch.indexOf("pending:") !== 0 || !mine()) return "";
  if (local) storageSet(LOCAL_PENDING, "1");
  let warning = "";
  try {
    await postLogout(local);
    if (local) storageSet(LOCAL_PENDING, null);
  } catch (error) {
    warning = "De sessiecookie kon niet worden afgemeld. De lokale toegangssleutel is verwijderd; opnieuw inloggen vraagt het bandwachtwoord.";
  }
  const cleared = await storage.logoutClear(expectedEpoch);
  if (!cleared || !mine()) return "";
  dropKeys(window.localStorage);
  dropKeys(window.sessionStorage);
  if (window.caches && typeof window.caches.keys === "function") {
    const names = await window.caches.keys();
    for (const name of names) {
      if (!mine()) return "";
      if (name.indexOf("veltra-apps-") === 0) await window.caches.delete(name);
    }
  }
  if (navigator.serviceWorker && typeof navigator.serviceWorker.getRegistrations === "function") {
    const registrations = await navigator.serviceWorker.getRegistrations();
    for (const registration of registrations) {
      if (!mine()) return "";
      let scope = null;
      try { scope = new URL(registration.scope); } catch (error) { scope = null; }
      if (scope && scope.origin === window.location.origin && scope.pathname === "/apps/") await registration.unregister();
    }
  }
  if (local && warning) {
    warning = "De lokale sessiecookie kon niet worden afgemeld. Blijf op deze pagina en probeer opnieuw zodra het bandtoestel bereikbaar is.";
  }
  if (mine() && !(local && warning)) storageSet(webLogoutKey, "complete:" + newStamp());
  return warning;
}

export async function resumePendingWebLogout(local) {
  const epoch = logoutEpoch();
  if (epoch.indexOf("pending:") !== 0) return "";
  const warning = await purgeWebLogout(new Storage(), local, epoch);
  if (local && warning) throw new Error(warning);
  return warning;
}

function loginAllowed() {
  return logoutEpoch().indexOf("complete:") === 0 && !storageGet(LOCAL_PENDING);
}

function loginAddress(local) {
  if (!local) return window.location.origin + "/apps/mix/";
  const origin = window.VeltraCompat && window.VeltraCompat.onlineOrigin ? window.VeltraCompat.onlineOrigin() : "";
  return origin ? origin + "/apps/mix/" : "";
}

export function installWebLogout(storage, service, local, freezeScreen) {
  let frozen = false;
  let screen = null;
  let retryRunning = false;
  let channel = null;
  try {
    channel = typeof window.BroadcastChannel === "function" ? new window.BroadcastChannel(CHANNEL) : null;
  } catch (error) {
    channel = null;
  }

  function loggedOutScreen() {
    if (screen) return screen;
    const panel = document.createElement("section");
    panel.id = "webLoggedOut";
    panel.className = "web-logged-out";
    panel.setAttribute("role", "alert");
    const heading = document.createElement("h1");
    heading.textContent = "Uitgelogd";
    const text = document.createElement("p");
    text.className = "web-logged-out-text";
    text.textContent = LOGGED_OUT_TEXT;
    const login = document.createElement("button");
    login.type = "button";
    login.textContent = "INLOGGEN";
    login.addEventListener("click", () => {
      const address = loginAddress(local);
      if (loginAllowed() && address) window.location.assign(address);
    });
    const retry = document.createElement("button");
    retry.type = "button";
    retry.textContent = "AFMELDEN OPNIEUW PROBEREN";
    retry.hidden = true;
    retry.addEventListener("click", () => {
      if (retryRunning) return;
      retryRunning = true;
      retry.disabled = true;
      purgeWebLogout(storage, local, logoutEpoch()).then((warning) => {
        show(warning || LOGGED_OUT_TEXT, !!warning && local);
      }, (error) => {
        show("Uitloggen is nog niet afgerond: " + error.message, true);
      }).then(() => {
        retryRunning = false;
        retry.disabled = false;
      });
    });
    panel.appendChild(heading);
    panel.appendChild(text);
    panel.appendChild(login);
    panel.appendChild(retry);
    document.body.appendChild(panel);
    // The frozen activity sleeps; its pause hint would tell a logged-out member to tap on.
    document.body.classList.add("web-logged-out-open");
    screen = { panel, text, login, retry };
    return screen;
  }

  function show(text, withRetry) {
    const s = loggedOutScreen();
    s.text.textContent = text;
    const allowed = loginAllowed() && !!loginAddress(local);
    s.login.disabled = !allowed;
    s.retry.hidden = !withRetry || loginAllowed();
  }

  function freeze() {
    if (frozen) return;
    frozen = true;
    window.VeltraWebLoggedOut = true;
    if (window.VeltraActivity) {
      try { window.VeltraActivity.sleeping = true; } catch (error) { /* an older activity module keeps its own state */ }
    }
    Array.prototype.forEach.call(document.querySelectorAll("dialog"), (dialog) => {
      if (dialog.open) dialog.close();
    });
    if (typeof freezeScreen === "function") {
      try { freezeScreen(); } catch (error) { /* the screen is left behind the logged-out panel */ }
    }
    window.dispatchEvent(new Event("veltra-web-logout"));
  }

  function seenElsewhere() {
    if (frozen) return;
    freeze();
    show(LOGGED_OUT_TEXT, false);
  }
  window.addEventListener("storage", (event) => {
    if (event.key === webLogoutKey && event.newValue !== event.oldValue) seenElsewhere();
  });
  if (channel) {
    channel.onmessage = (event) => {
      if (event.data && event.data.type === "logout") seenElsewhere();
    };
  }

  async function logout() {
    let records;
    try {
      records = await storage.logoutRecords();
    } catch (error) {
      window.alert(error.message);
      return;
    }
    if (hasIemRecovery(records)) {
      window.alert(IEM_TEXT);
      return;
    }
    const warnings = webLogoutWarnings(records);
    const lines = ["Uitloggen verwijdert alle lokale gegevens van Tavendro en Korvala op dit browseradres. Je online gegevens blijven bewaard.", ""];
    if (warnings.length > 0) lines.push.apply(lines, warnings.concat([""]));
    lines.push("Wil je wijzigingen bewaren? Annuleer en synchroniseer of exporteer ze eerst.", "", "Doorgaan en lokale gegevens verwijderen?");
    if (!window.confirm(lines.join("\n"))) return;
    freeze();
    const epoch = "pending:" + newStamp();
    storageSet(webLogoutKey, epoch);
    if (channel) {
      try { channel.postMessage({ type: "logout" }); } catch (error) { /* the storage event tells the other pages too */ }
    }
    show("Uitloggen en lokale gegevens verwijderen…", false);
    try {
      const warning = await purgeWebLogout(storage, local, epoch);
      show(warning || LOGGED_OUT_TEXT, !!warning && local);
    } catch (error) {
      show("Uitloggen is nog niet afgerond: " + error.message + " Sluit andere VELTRA-webvensters en probeer opnieuw.", true);
    }
  }

  const button = document.createElement("button");
  button.id = "webLogout";
  button.type = "button";
  button.textContent = "UITLOGGEN";
  button.addEventListener("click", () => { logout(); });
  const card = document.getElementById("webAccessSettings") || document.getElementById("webConnection");
  if (card) {
    (card.querySelector(".settings-body") || card).appendChild(button);
  } else {
    const settings = document.querySelector("#settingsDialog .settings-content");
    const details = document.createElement("details");
    details.id = "webLogoutSettings";
    details.className = "settings-card";
    const summary = document.createElement("summary");
    summary.textContent = "Webtoegang";
    details.appendChild(summary);
    details.appendChild(button);
    if (settings) settings.appendChild(details);
  }
  return { freeze };
}
