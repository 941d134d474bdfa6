// Local access of the band web app on the band device's own origin: a ticket from the address
// becomes the cookie session, the session status is read before every connection attempt, and
// the local texts of the settings card and the banner follow the connection.

const ANSWER_CHARS = 16384;
const FRAGMENT_CHARS = 180000;
const LOGOUT_PENDING = "veltra-web-local-logout-pending";
const SESSION_KEY = "veltra-local-session";

export function isLocalMix() {
  return window.location.protocol === "http:" && window.VELTRA_LOCAL_MIX === true;
}

function loginUrl() {
  const origin = window.VeltraCompat && window.VeltraCompat.onlineOrigin ? window.VeltraCompat.onlineOrigin() : "";
  return origin ? origin + "/apps/mix/" : "";
}

export const localLoginUrl = loginUrl();

export function localSessionRevision() {
  try {
    return window.localStorage.getItem(SESSION_KEY) || "";
  } catch (error) {
    return "";
  }
}

export function newStamp() {
  return String(Date.now()) + "-" + String(Math.random());
}

// One request on the page's own origin: same-origin cookies, no HTTP cache, no redirects, a
// bounded answer that must be JSON.
export async function localFetch(path, init, timeoutMs) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let response;
  let text;
  try {
    response = await fetch(path, Object.assign({ credentials: "same-origin", cache: "no-store", redirect: "error",
      signal: abort.signal }, init));
    text = await response.text();
  } catch (error) {
    throw new Error(abort.signal.aborted
      ? "De lokale verbinding reageert niet. Houd Korvala op het bandtoestel open."
      : "Lokale Korvala niet bereikbaar. Controleer de bandwifi en lokale netwerktoegang.");
  } finally {
    clearTimeout(timer);
  }
  if (text.length > ANSWER_CHARS) throw new Error("Het lokale antwoord is te groot.");
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new Error("De lokale Korvala-app geeft geen geldig antwoord.");
  }
  if (!response.ok) {
    const reason = value && typeof value.error === "string" && value.error ? value.error : "";
    throw new Error(reason || "Lokale toegang niet geaccepteerd. Log online opnieuw in.");
  }
  return value;
}

export function readLocalStatus() {
  let pending = null;
  try {
    pending = window.localStorage.getItem(LOGOUT_PENDING);
  } catch (error) {
    pending = null;
  }
  if (pending) {
    return Promise.reject(new Error(
      "Rond eerst het uitloggen af; open deze lokale webapp opnieuw zodra het bandtoestel bereikbaar is."));
  }
  return localFetch("/local/status", { method: "GET" }, 5000);
}

function ticketOf(fragment) {
  if (fragment.length > FRAGMENT_CHARS) throw new Error("De lokale toegang is te groot. Log opnieuw in.");
  let ticket;
  try {
    ticket = JSON.parse(decodeURIComponent(fragment.slice("#local=".length)));
  } catch (error) {
    ticket = null;
  }
  const text = (value) => typeof value === "string";
  if (!ticket || typeof ticket !== "object" || Array.isArray(ticket) || !text(ticket.payload) || !text(ticket.signature) ||
    !text(ticket.certificate) || ticket.certificate === "" || !text(ticket.intermediate) || ticket.intermediate === "") {
    throw new Error("De lokale toegang ontbreekt. Log opnieuw in.");
  }
  return { payload: ticket.payload, signature: ticket.signature, certificate: ticket.certificate,
    intermediate: ticket.intermediate };
}

export async function prepareLocalAccess() {
  let error = "";
  const fragment = window.location.hash;
  if (fragment.indexOf("#local=") === 0) {
    // The ticket leaves the address bar before anything else looks at it.
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
    let ticket = null;
    try {
      ticket = ticketOf(fragment);
      await localFetch("/local/session", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ ticket }) }, 10000);
      try {
        window.localStorage.setItem(SESSION_KEY, newStamp());
      } catch (storageError) {
        // The cookie session stands; other pages only miss the notice.
      }
      window.dispatchEvent(new Event("veltra-local-session"));
    } catch (failure) {
      error = failure.message;
    }
    ticket = null;
  }
  try {
    return { status: await readLocalStatus(), error };
  } catch (failure) {
    return { status: null, error: error || failure.message };
  }
}

export function installLocalAccess(bridge, initial) {
  const $ = (id) => document.getElementById(id);
  const start = initial || { status: null, error: "" };
  const cardText = $("webConnectionText");
  if (cardText) cardText.textContent = "Open Korvala op het bandtoestel en gebruik dezelfde wifi. Je persoonlijke toegang blijft in deze browser bewaard.";
  const reconnect = $("reconnect");
  if (reconnect) reconnect.textContent = "OPNIEUW VERBINDEN";
  const status = $("bridgeStatus");
  const href = localLoginUrl;
  function loginLink(id, text) {
    const link = document.createElement("a");
    if (id) link.id = id;
    link.textContent = text;
    link.rel = "noreferrer";
    if (href) link.href = href;
    else link.setAttribute("aria-disabled", "true");
    return link;
  }
  if (status && !$("localLogin")) {
    const link = loginLink("localLogin", "ONLINE INLOGGEN BIJ KORVALA");
    link.className = "settings-link";
    const note = document.createElement("p");
    note.className = "small-note";
    note.textContent = "Voor opnieuw inloggen is internet nodig. Met bewaarde lokale toegang werkt de mix op de bandwifi zonder internet.";
    status.parentNode.insertBefore(link, status.nextSibling);
    link.parentNode.insertBefore(note, link.nextSibling);
  }
  const main = $("mixView");
  const banner = document.createElement("p");
  banner.id = "localSessionNotice";
  banner.className = "notice";
  banner.setAttribute("role", "status");
  const bannerText = document.createElement("span");
  const bannerLink = loginLink(null, " ONLINE INLOGGEN");
  banner.appendChild(bannerText);
  banner.appendChild(bannerLink);
  main.insertBefore(banner, main.firstChild);
  const notice = $("notice");
  if (notice) notice.textContent = "Je persoonlijke mix wordt lokaal gelezen. Bediening komt beschikbaar na verbinding.";

  let first = true;
  function paint() {
    const authenticated = bridge.ready || bridge.authenticated === true ||
      (first && !!start.status && start.status.authenticated === true);
    first = false;
    let text;
    if (bridge.ready) text = "Lokaal verbonden als " + bridge.member + ".";
    else text = bridge.error || start.error || (authenticated ? "Lokale Korvala verbinden…"
      : "Log online in en open daarna je persoonlijke mix op dit bandtoestel.");
    bannerText.textContent = text;
    bannerLink.hidden = authenticated;
    banner.hidden = bridge.ready;
  }
  bridge.addEventListener("status", paint);
  paint();
  return { paint };
}
