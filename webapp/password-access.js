// Web access of the band web app: the stored access claims and their notice, the signed
// requests to the online service, and the web logout that wipes this browser address in both
// modes.
import { Storage, logoutEpoch, base64, signText } from "./storage.js";
import { newStamp } from "./local-access.js";
import { AutoFollow } from "./auto-follow.js";
import { jsonObject, sha, readLimited, checkEndpoint } from "./bridge.js";

export const webLogoutKey = "veltra-web-logout";
const LOCAL_PENDING = "veltra-web-local-logout-pending";
const CHANNEL = "veltra-web-session";
const REMOVED_PREFIXES = ["korvala.", "tavendro.", "ruvo."];
const REMOVED_KEYS = ["veltra.songColorInstrument.v1", "veltra.metronome.mode", "veltra-local-session", "veltra-access-tavendro",
  "veltra-access-mix", "veltra-auto-follow-attempt", "veltra-auto-mix-attempt"];
const LOGGED_OUT_TEXT = "Deze webapps zijn op dit browseradres uitgelogd. Bibliotheek, profielen en instellingen op de server blijven bewaard. Andere browseradressen en toestellen worden afzonderlijk afgemeld.";
const IEM_TEXT = "Herstel eerst de IEM-uitgang via Korvala voordat je uitlogt. De herstelgegevens zijn nog nodig; er is niets verwijderd.";

// A grant's payload is the JSON text of its claims.
export function accessClaims(saved, identity, service) {
  if (!saved || !saved.grant || typeof saved.grant.payload !== "string" || !identity) return null;
  const claims = jsonObject(saved.grant.payload);
  if (!claims) return null;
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

// ---- password login and renewal (online mode) --------------------------------------------------
const WEB_API = "/api/grupelo/v1/web/";
const ANSWER_CHARS = 50000;
const RENEW_WINDOW_MS = 30 * 24 * 3600 * 1000;
const HEX64 = /^[0-9a-f]{64}$/;
const loginTexts = {
  offline: "Voor inloggen is internet nodig. Je opgeslagen gegevens blijven beschikbaar.",
  large: "Het inlogantwoord is te groot.",
  garbled: "Inloggen is tijdelijk niet beschikbaar. Probeer opnieuw.",
  refused: "Inloggen is niet gelukt.",
  password: "Vul het bandwachtwoord in.",
  members: "De lijst met bandleden klopt niet.",
  ownMissing: "Je eigen naam is niet beschikbaar. Vraag Beheer om hulp.",
  otherUser: "De toegang hoort bij een andere gebruiker.",
  foreign: "De ontvangen toegang hoort niet bij deze webapp.",
  iem: "Herstel eerst de IEM-uitgang voordat je van band of gebruiker wisselt. Je gegevens zijn behouden.",
  otherWindow: "De toegang is in een ander venster gewijzigd. Open de webapp opnieuw; je gegevens blijven bewaard.",
};
let loginOpen = false;

const grantPayload = (record) => (record && record.grant && typeof record.grant.payload === "string" ? record.grant.payload : null);
const grantMember = (record) => {
  const claims = jsonObject(grantPayload(record));
  return claims && typeof claims.member === "string" && claims.member ? claims.member : null;
};

function fourTexts(value) {
  if (!value || typeof value !== "object") return null;
  const keys = ["payload", "signature", "certificate", "intermediate"];
  if (keys.some((key) => typeof value[key] !== "string")) return null;
  return { payload: value.payload, signature: value.signature, certificate: value.certificate, intermediate: value.intermediate };
}

// One POST of the online web service on the page's own origin; answers {status, value} or
// throws the login's texts. `cookies`: send the origin's cookies.
async function postWeb(path, body, timeoutMs, cookies) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let response;
  let text;
  try {
    response = await window.fetch(WEB_API + path, { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body), credentials: cookies ? "same-origin" : "omit", cache: "no-store", redirect: "error",
      signal: abort.signal });
    text = await readLimited(response, ANSWER_CHARS);
  } catch (error) {
    throw new Error(loginTexts.offline);
  } finally {
    clearTimeout(timer);
  }
  if (text === null || text.length > ANSWER_CHARS) throw new Error(loginTexts.large);
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new Error(loginTexts.garbled);
  }
  return { status: response.status, ok: response.ok, value };
}

async function hasIemEntry(storage) {
  return hasIemRecovery({ "mix-iem-recovery": await storage.get("mix-iem-recovery") });
}

// Stores an access answer of the login or the renewal for this browser key.
export async function commitWebAccess(storage, service, identity, previous, answer, changeMember) {
  const grant = answer && typeof answer === "object" ? fourTexts(answer.grant) : null;
  const namespace = answer && typeof answer.namespace === "string" ? answer.namespace : "";
  const claims = grant ? accessClaims({ grant, namespace }, identity, service) : null;
  const endpoints = answer && Array.isArray(answer.endpoints) && answer.endpoints.length <= 64 ? answer.endpoints : null;
  const checked = endpoints ? endpoints.map((endpoint) => checkEndpoint(endpoint, service)) : [];
  if (!claims || answer.protocol !== "veltra-web-password-1" || typeof answer.root !== "string" || !HEX64.test(answer.root) ||
      !endpoints || checked.some((endpoint) => !endpoint || endpoint.root !== answer.root || endpoint.namespace !== namespace)) {
    throw new Error(loginTexts.foreign);
  }
  const member = service === "mix" ? claims.member : answer.member;
  const stored = grantMember(previous);
  if (service === "mix" && !changeMember && stored && claims.member !== stored) {
    throw new Error("Je vaste naam blijft " + stored + ". Je huidige koppeling blijft behouden.");
  }
  const moved = previous && (previous.root !== answer.root || previous.namespace !== namespace || (stored && stored !== claims.member));
  if (moved && await hasIemEntry(storage)) throw new Error(loginTexts.iem);
  const expected = grantPayload(previous);
  await storage.update("bridge-" + service, (current) => {
    if (grantPayload(current) !== expected) throw new Error(loginTexts.otherWindow);
    const next = Object.assign({}, current || {}, { grant, root: answer.root, namespace, endpoints: checked });
    delete next.generation;
    return next;
  });
  if (service === "tavendro") {
    await storage.update("web-follow", (current) => (current ? current : { enabled: true }));
  }
  await storage.update("web-password-" + service, () => ({
    certificate: "/api/grupelo/v1/browser/profile/" + answer.root + ".mobileconfig", member, expires: claims.expires,
    root: answer.root, namespace, local_ticket: fourTexts(answer.local_ticket), endpoints: checked }));
  await storage.update("onboarding-" + service, (pending) => {
    if (!pending || pending.complete === true) return pending;
    const next = Object.assign({}, pending, { complete: true, supersededByPassword: true });
    delete next.generation;
    return next;
  });
  if (service === "tavendro") await storage.update("pending-pair-tavendro", (pending) => (pending ? {} : pending));
  announceAccess(service);
  return true;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The login screen of online mode when this browser has no usable access (or when forced).
// Resolves true when new access was stored.
export async function ensureWebAccess(storage, service, options) {
  const o = options || {};
  const own = service || "mix";
  const mix = own === "mix";
  if (loginOpen) return false;
  const identity = await storage.identity();
  const saved = await storage.get("bridge-" + own);
  if (!o.force) {
    const hash = window.location.hash || "";
    if (hash.indexOf("#koppelen=") === 0 || hash.indexOf("#online=") === 0) return false;
    const password = own === "tavendro" ? await storage.get("web-password-" + own) : null;
    if (accessClaims(saved, identity, own) && (mix || (password && password.member))) return false;
  }
  const changing = o.changeMember === true;
  const owner = grantMember(saved);
  const retained = !!saved || !!(await storage.get("mix-view"));
  loginOpen = true;

  const panel = element("section", "web-login");
  panel.setAttribute("role", "dialog");
  panel.setAttribute("aria-label", "Inloggen bij VELTRA");
  const form = element("form", "web-login-form");
  const passwordLabel = element("label", "", "Wachtwoord");
  const passwordField = element("input");
  passwordField.id = "webPassword";
  passwordField.type = "password";
  passwordField.autocomplete = "current-password";
  passwordLabel.htmlFor = "webPassword";
  const memberLabel = element("label", "", "Wie gebruikt deze app?");
  memberLabel.htmlFor = "webMember";
  const memberList = element("select");
  memberList.id = "webMember";
  memberLabel.hidden = true;
  memberList.hidden = true;
  const submit = element("button", "web-login-submit", "INLOGGEN");
  submit.type = "submit";
  const keep = element("button", "web-login-keep", "GEBRUIK OPGESLAGEN GEGEVENS");
  keep.type = "button";
  keep.hidden = !retained;
  const status = element("p", "web-login-status");
  status.setAttribute("role", "status");
  form.append(passwordLabel, passwordField, memberLabel, memberList, submit, keep, status);
  panel.append(element("p", "web-login-brand", "VELTRA"), element("h1", "", mix ? "Korvala" : "Tavendro"),
    element("p", "", "Log in met het bandwachtwoord. Je toegang, bibliotheek en instellingen blijven op dit toestel bewaard."), form,
    element("p", "small-note", mix
      ? "Open na het inloggen je lokale mix en gebruik dezelfde bandwifi. Je persoonlijke toegang blijft op dit toestel bewaard."
      : "Open de app steeds via hetzelfde beginschermicoon of dezelfde browser. Zo blijven je opgeslagen toegang en bandgegevens beschikbaar."));
  document.body.appendChild(panel);

  function say(text, error) {
    status.textContent = text;
    status.classList.toggle("error", !!error);
  }

  let choosing = false;
  let busy = false;
  return new Promise((resolve) => {
    function close(result) {
      loginOpen = false;
      passwordField.value = "";
      panel.remove();
      resolve(result);
    }
    async function attempt(password, automatic) {
      if (busy) return;
      busy = true;
      submit.disabled = true;
      say(automatic ? "Bewaarde toegang controleren…" : "Inloggen…", false);
      const body = { password, browser_id: identity.id, public_key: identity.public_key, service: own };
      if (changing) body.change_member = true;
      const chosen = choosing ? memberList.value : null;
      if (chosen) body.member = chosen;
      try {
        const answer = await postWeb("login", body, 12000, true);
        const value = answer.value;
        if (!answer.ok) {
          if (answer.status === 401 && (automatic || choosing)) {
            passwordField.hidden = false;
            passwordLabel.hidden = false;
            passwordField.required = true;
            if (automatic) {
              say(loginTexts.password, false);
              return;
            }
          }
          throw new Error(value && typeof value.error === "string" && value.error ? value.error : loginTexts.refused);
        }
        if (value && value.choose_member === true) {
          offerMembers(value.members);
          return;
        }
        const claims = value && value.grant ? jsonObject(value.grant.payload) : null;
        if (mix && chosen && (!claims || claims.member !== chosen)) throw new Error(loginTexts.otherUser);
        await commitWebAccess(storage, own, identity, saved, value, changing);
        close(true);
      } catch (error) {
        say(error && error.message ? error.message : loginTexts.refused, true);
      } finally {
        busy = false;
        submit.disabled = false;
      }
    }
    function offerMembers(members) {
      const good = Array.isArray(members) && members.length >= 1 && members.length <= 20 &&
        members.every((name) => typeof name === "string" && name.length >= 1 && name.length <= 80);
      if (!good) throw new Error(loginTexts.members);
      const offered = owner && !changing ? members.filter((name) => name === owner) : members;
      if (offered.length === 0) throw new Error(loginTexts.ownMissing);
      memberList.replaceChildren.apply(memberList, offered.map((name) => {
        const option = element("option", "", name);
        option.value = name;
        return option;
      }));
      choosing = true;
      memberLabel.hidden = false;
      memberList.hidden = false;
      passwordField.required = changing;
      submit.textContent = mix ? "OPEN MIJN MIX" : "OPEN TAVENDRO";
      say(changing ? "Kies jouw naam en bevestig met het bandwachtwoord. Bewaarde gegevens en mixen blijven behouden."
        : owner ? "Je vaste naam blijft " + owner + "." : "Ingelogd. Kies jouw naam voor je persoonlijke instellingen.", false);
    }
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (passwordField.required && !passwordField.value) {
        say(loginTexts.password, false);
        return;
      }
      attempt(passwordField.value, false);
    });
    keep.addEventListener("click", () => close(false));
    if (changing) {
      passwordField.required = true;
      say("", false);
      passwordField.focus();
    } else {
      attempt("", true);
    }
  });
}

// The header "X-Veltra-Browser" of one signed request to the online service: base64 of the JSON
// {grant, milliseconds, nonce, proof}, the proof signing `tag`, the method, the path, the If-Match
// value, the hex SHA-256 of the body, the browser id, the milliseconds, the nonce and the hex
// SHA-256 of the grant payload, joined by NUL characters.
export async function browserHeader(identity, grant, tag, method, path, ifMatch, body) {
  const milliseconds = Date.now();
  const nonce = window.crypto.randomUUID();
  const proof = await signText(identity.key, [tag, method, path, ifMatch || "", await sha(body), identity.id, String(milliseconds),
    nonce, await sha(grant.payload)]);
  return base64(new TextEncoder().encode(JSON.stringify({ grant, milliseconds, nonce, proof })));
}

// Renews the stored access when it expires within 30 days (or when forced); true when renewed.
export async function renewWebAccess(storage, service, options) {
  const own = service || "mix";
  const force = !!(options && options.force);
  const record = await storage.get("web-password-" + own);
  const identity = await storage.identity();
  const saved = await storage.get("bridge-" + own);
  const claims = accessClaims(saved, identity, own);
  if (!record || !claims) return false;
  if (!force && claims.expires * 1000 - Date.now() > RENEW_WINDOW_MS) return false;
  const milliseconds = Date.now();
  const nonce = window.crypto.randomUUID();
  const proof = await signText(identity.key, ["VELTRA-WEB-RENEW-1", own, identity.id, String(milliseconds), nonce,
    await sha(saved.grant.payload)]);
  let answer;
  try {
    answer = await postWeb("renew", { grant: saved.grant, milliseconds, nonce, proof }, 8000, false);
  } catch (error) {
    return false;
  }
  if (!answer.ok) return false;
  return commitWebAccess(storage, own, identity, saved, answer.value, false);
}

// Whether the controlling service worker serves this page's offline copy.
export function offlineShellReady(timeoutMs) {
  const worker = navigator.serviceWorker;
  const controller = worker && worker.controller;
  if (!controller || typeof window.MessageChannel !== "function") return Promise.resolve(false);
  const base = /\/apps\/code\/([0-9a-f]{16})\//.exec(document.baseURI || "");
  return new Promise((resolve) => {
    const channel = new window.MessageChannel();
    const timer = setTimeout(() => resolve(false), Number.isFinite(timeoutMs) ? timeoutMs : 2500);
    channel.port1.onmessage = (event) => {
      clearTimeout(timer);
      const data = event.data || {};
      resolve(worker.controller === controller && data.ready === true && typeof data.hash === "string" &&
        /^[0-9a-f]{16}$/.test(data.hash) && (!base || base[1] === data.hash));
    };
    try {
      controller.postMessage({ type: "veltra-offline-ready" }, [channel.port2]);
    } catch (error) {
      clearTimeout(timer);
      resolve(false);
    }
  });
}

// The access card of online mode: its status line, the Apple certificate help, the forced
// login, and the renewal upkeep.
export function installAccessSettings(storage, service, connection) {
  const own = service || "mix";
  const settings = document.querySelector("#settingsDialog .settings-content") || document.getElementById("settingsDialog");
  const card = element("details", "settings-card");
  card.id = "webAccessSettings";
  const body = element("div", "settings-body");
  const status = element("p", "small-note");
  status.setAttribute("role", "status");
  const help = element("details");
  help.id = "webAccessHelp";
  help.hidden = true;
  const link = element("a", "settings-link", "Apple: VELTRA-certificaat openen");
  link.rel = "noreferrer";
  help.append(element("summary", "", "Verbindingshulp voor Apple"),
    element("p", "", "Voor deze bewaarde Korvala-verbinding kan Apple vertrouwen in het VELTRA-certificaat nodig hebben."), link);
  const restore = element("button", "", "TOEGANG HERSTELLEN MET WACHTWOORD");
  restore.type = "button";
  body.append(status, element("p", "small-note", "Opgeslagen gegevens, de verbinding met de band en internet zijn afzonderlijke onderdelen. Zonder internet kun je op de bandwifi de leider blijven volgen."),
    help, restore);
  card.append(element("summary", "", "Bandverbinding en toegang"), body);
  if (settings) settings.insertBefore(card, settings.firstChild);

  async function refresh() {
    if (document.hidden) return;
    try {
      const shell = await offlineShellReady();
      const record = await storage.get("web-password-" + own);
      const saved = await storage.get("bridge-" + own);
      const view = await storage.get("mix-view");
      const connected = !!(connection && connection.ready);
      status.textContent = (shell ? "App opgeslagen. " : "App wordt nog offline opgeslagen. ") +
        (saved ? "Gegevens bewaard. " : "Wacht op je bandgegevens. ") +
        (connected && view ? "Lokale bandverbinding getest en gereed." : connected
          ? "Verbonden met een bandtoestel; wacht op actuele gegevens." : "Wacht op de bandwifi en een geopende app.");
      const root = (record && record.root) || (saved && saved.root) || "";
      const endpoints = (record && Array.isArray(record.endpoints) ? record.endpoints : []).concat(
        saved && Array.isArray(saved.endpoints) ? saved.endpoints : []);
      const localPort = endpoints.some((endpoint) => endpoint && endpoint.local_http_port === 17774);
      if (root) link.href = "/api/grupelo/v1/browser/profile/" + root + ".mobileconfig";
      help.hidden = connected || localPort || !root;
    } catch (error) {
      status.textContent = "De bandverbinding wordt gezocht. Je gegevens blijven bewaard.";
    }
  }
  card.addEventListener("toggle", () => { if (card.open) refresh(); });
  if (connection && typeof connection.addEventListener === "function") connection.addEventListener("status", () => refresh());
  window.addEventListener("veltra-library", () => refresh());
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) {
      refresh();
      upkeep();
    }
  });
  setInterval(() => { if (card.open) refresh(); }, 3000);
  restore.addEventListener("click", () => {
    const dialog = document.getElementById("settingsDialog");
    if (dialog && dialog.open) dialog.close();
    ensureWebAccess(storage, own, { force: true }).then((stored) => { if (stored) window.location.reload(); }, () => {});
  });

  let lastUpkeep = 0;
  function upkeep() {
    if (document.hidden || Date.now() - lastUpkeep < 3600000) return;
    lastUpkeep = Date.now();
    renewWebAccess(storage, own, {}).catch(() => false);
  }
  setTimeout(upkeep, 1000);
  setInterval(upkeep, 900000);
  window.addEventListener("online", upkeep);
  refresh();
  return { refresh };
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
