// Web access of the band web app: the stored access claims and their notice, and the web
// logout that wipes this browser address in both modes.
import { Storage, logoutEpoch } from "./storage.js";
import { newStamp } from "./local-access.js";
import { AutoFollow } from "./auto-follow.js";
import { jsonObject } from "./bridge.js";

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
    return count(value.dirty) > 0 || count(value.pending) > 0 || count(value.recovery) > 0 || !!value.seedData || !!value.seed;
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

// The hand-off to the band device's local page: the destinations of the stored password access
// and the connection panel of the online page with its automatic search.
const LOCAL_PORTS = { mix: 17774, tavendro: 17775 };
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const TICKET_CHARS = 24000;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g;

function privateIpv4(text) {
  const match = typeof text === "string" ? /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$/.exec(text) : null;
  if (!match) return false;
  const parts = match.slice(1).map(Number);
  if (parts.some((part) => part > 255) || parts[3] < 1 || parts[3] > 254) return false;
  return parts[0] === 10 || (parts[0] === 172 && parts[1] >= 16 && parts[1] <= 31) || (parts[0] === 192 && parts[1] === 168) ||
    (parts[0] === 169 && parts[1] === 254);
}

function deviceName(value) {
  return typeof value === "string" ? value.replace(CONTROL, "").trim().slice(0, 80) : "";
}

function usableTicket(record, service) {
  const ticket = record.local_ticket;
  if (!ticket || typeof ticket !== "object" || typeof ticket.payload !== "string" || typeof ticket.signature !== "string" ||
      typeof ticket.certificate !== "string" || typeof ticket.intermediate !== "string") return null;
  const own = { payload: ticket.payload, signature: ticket.signature, certificate: ticket.certificate, intermediate: ticket.intermediate };
  const text = JSON.stringify(own);
  if (text.length > TICKET_CHARS) return null;
  const claims = jsonObject(ticket.payload);
  const mix = service === "mix";
  if (!claims || claims.version !== 1 || claims.service !== service || claims.writable !== mix ||
      claims.member !== (mix ? record.member : "library") || claims.namespace !== record.namespace ||
      !Number.isSafeInteger(claims.expires) || claims.expires * 1000 <= Date.now()) return null;
  return text;
}

export function localMixDestinations(record, service) {
  const own = service || "mix";
  const port = LOCAL_PORTS[own];
  if (!port || !record || typeof record !== "object" || !Array.isArray(record.endpoints)) return [];
  const ticket = usableTicket(record, own);
  if (!ticket) return [];
  const fragment = "/#local=" + encodeURIComponent(ticket);
  const out = [];
  for (const endpoint of record.endpoints) {
    if (!endpoint || endpoint.local_http_port !== port || typeof endpoint.id !== "string" || !UUID_V4.test(endpoint.id) ||
        endpoint.host !== endpoint.id + "." + own + ".veltra.local" || endpoint.root !== record.root ||
        endpoint.namespace !== record.namespace) continue;
    const addresses = (Array.isArray(endpoint.lan_ipv4) ? endpoint.lan_ipv4 : []).filter(privateIpv4).slice(0, 8);
    const base = { id: endpoint.id, root: endpoint.root, namespace: endpoint.namespace, name: deviceName(endpoint.name),
      public_key_hash: typeof endpoint.public_key_hash === "string" && /^[0-9a-f]{64}$/.test(endpoint.public_key_hash)
        ? endpoint.public_key_hash : "" };
    for (const host of addresses) out.push(Object.assign({}, base, { fallback: false, url: "http://" + host + ":" + port + fragment }));
    out.push(Object.assign({}, base, { fallback: addresses.length > 0, url: "http://" + endpoint.host + ":" + port + fragment }));
  }
  return out;
}

let localMixOffered = false;

function pageVisible(connection) {
  const activity = window.VeltraActivity;
  return document.visibilityState === "visible" && !(activity && activity.sleeping) && !document.querySelector("dialog[open]") &&
    !(connection && connection.pending && connection.pending.size > 0) && !(connection && connection.streams && connection.streams.size > 0);
}

// `access` may carry `renew(force)` (resolves true when new access was stored) and
// `changeMember()` (the login screen for another member; resolves true when new access was stored).
export function offerLocalMix(storage, service, connection, connected, access) {
  const own = service || "mix";
  if (localMixOffered || window.location.protocol !== "https:") return null;
  localMixOffered = true;
  const hooks = access || {};
  const appName = own === "tavendro" ? "Tavendro" : "Korvala";
  const isConnected = connected || (() => !!(connection && connection.ready));
  const helpText = "De app zoekt vanzelf verbinding. Gebruik dezelfde bandwifi en houd " + appName +
    " op een bandtoestel open. Als je browser lokaal netwerkgebruik vraagt, sta dat toe. Je bewaarde gegevens blijven behouden.";
  const knownText = " Hieronder staan bekende toestellen; een vermelding betekent niet dat het toestel nu bereikbaar is.";

  const section = document.createElement("section");
  section.id = "localMixHandoff";
  section.className = "web-band-connection";
  section.setAttribute("aria-label", "Verbinding met de band");
  const state = document.createElement("p");
  state.className = "web-band-state";
  state.setAttribute("aria-live", "polite");
  const help = document.createElement("details");
  const summary = document.createElement("summary");
  summary.textContent = "Verbindingshulp";
  const text = document.createElement("p");
  const routes = document.createElement("div");
  routes.className = "web-band-routes";
  const again = document.createElement("button");
  again.type = "button";
  again.textContent = "OPNIEUW ZOEKEN";
  help.append(summary, text, routes, again);
  if (own === "mix" && typeof hooks.changeMember === "function") {
    const who = document.createElement("button");
    who.type = "button";
    who.textContent = "WIE BEN IK";
    who.addEventListener("click", () => {
      Promise.resolve(hooks.changeMember()).then((stored) => { if (stored) window.location.reload(); }, () => {});
    });
    help.appendChild(who);
  }
  section.append(state, help);
  const main = document.querySelector("main") || document.querySelector(".app-shell") || document.body;
  const topbar = main.querySelector(".topbar");
  main.insertBefore(section, topbar ? topbar.nextSibling : main.firstChild);

  let destinations = [];
  let chosenId = null;
  let search = { phase: "offline", destination: null };
  let failure = "";
  let otherOpen = false;

  function phase() {
    if (isConnected()) {
      const target = connection && connection.target;
      return { key: "connected", line: "Verbonden met " + (deviceName(target && target.name) || "bandtoestel") };
    }
    if (search.phase === "connecting" && search.destination) {
      return { key: "searching", line: "Verbinden met " + (search.destination.name || "bandtoestel") + "…" };
    }
    const busy = connection && (connection.busy || connection.searching);
    if (!failure && destinations.length > 0 && (search.phase === "searching" || busy)) return { key: "searching", line: "Bandwifi zoeken…" };
    return { key: "offline", line: "Niet verbonden met de band" };
  }

  function link(destination, label) {
    const anchor = document.createElement("a");
    anchor.href = destination.url;
    anchor.rel = "noreferrer";
    anchor.referrerPolicy = "no-referrer";
    anchor.textContent = label;
    anchor.addEventListener("click", () => {
      storage.update("web-local-" + own, () => ({ id: destination.id })).catch(() => {});
    });
    return anchor;
  }

  function paint() {
    const now = phase();
    section.dataset.state = now.key;
    state.dataset.state = now.key;
    state.textContent = now.line;
    text.textContent = failure || (destinations.length > 0 ? helpText + knownText : helpText);
    const ordered = destinations.filter((d) => d.id === chosenId).concat(destinations.filter((d) => d.id !== chosenId));
    const direct = [];
    const other = [];
    let number = 0;
    for (const destination of ordered) {
      if (destination.fallback) {
        other.push(link(destination, "Open " + (destination.name || "bandtoestel") + " via toestelnaam"));
      } else {
        number += 1;
        direct.push(link(destination, "Open " + (destination.name || "Bandtoestel " + number)));
      }
    }
    const nodes = direct;
    if (other.length > 0) {
      const more = document.createElement("details");
      const title = document.createElement("summary");
      title.textContent = "Andere verbindingsroute";
      more.open = otherOpen;
      more.addEventListener("toggle", () => { otherOpen = more.open; });
      more.appendChild(title);
      other.forEach((anchor) => more.appendChild(anchor));
      nodes.push(more);
    }
    routes.replaceChildren.apply(routes, nodes);
  }

  async function rebuild() {
    try {
      const record = await storage.get("web-password-" + own);
      const chosen = await storage.get("web-local-" + own);
      destinations = localMixDestinations(record, own);
      chosenId = chosen && typeof chosen.id === "string" ? chosen.id : null;
    } catch (error) {
      destinations = [];
    }
    paint();
  }

  const renew = (force) => (typeof hooks.renew === "function" ? Promise.resolve(hooks.renew(force)) : Promise.resolve(false));
  const follow = new AutoFollow(storage, (record) => localMixDestinations(record, own), own, null, null, isConnected,
    () => pageVisible(connection), null, null, (next, destination) => {
      search = { phase: next, destination };
      paint();
    });

  again.addEventListener("click", async () => {
    failure = "";
    search = { phase: "searching", destination: null };
    section.dataset.state = "searching";
    state.dataset.state = "searching";
    state.textContent = "Bandwifi zoeken…";
    try {
      await renew(true);
      await rebuild();
      follow.wake();
      if (connection && typeof connection.reconnect === "function") await connection.reconnect();
    } catch (error) {
      failure = error && error.message ? error.message : String(error);
      search = { phase: "offline", destination: null };
      paint();
    }
  });

  if (connection && typeof connection.addEventListener === "function") connection.addEventListener("status", paint);
  const rebuildAndWake = () => { rebuild().then(() => follow.wake()); };
  window.addEventListener("veltra-access-changed", rebuildAndWake);
  window.addEventListener("veltra-endpoints-changed", rebuildAndWake);
  ["online", "veltra-follow-choice"].forEach((type) => window.addEventListener(type, () => follow.wake()));
  document.addEventListener("visibilitychange", () => follow.wake());
  ["pageshow", "veltra-wake"].forEach((type) => window.addEventListener(type, () => follow.start()));
  ["pagehide", "veltra-idle"].forEach((type) => window.addEventListener(type, () => follow.stop()));

  paint();
  rebuild().then(() => {
    follow.start();
    return renew(true).catch(() => false).then(() => rebuild());
  });
  return { follow, rebuild, paint };
}
