// The mix screen of the band web app: reads the member's own view every second over the band
// connection, sends each change once for the connection's own member with the context of the
// view it was made on, and keeps the last known mix visible while the band is out of reach.
import "./details-accordion.js";
import "./stable-controls.js";
import "./parameter-edits.js";
import "./settings-layout.js";
import "./channel-order.js";
import "./song-colors.js";
import "./song-info.js";
import "./mixer-presentation.js";
import "./mixer-theme.js";
import "./recorder-ui.js";
import "./startmix-ui.js";
import "./iem-ui.js";
import { createMixNotice } from "./mix-notice.js";
import { isLocalMix, prepareLocalAccess, installLocalAccess } from "./local-access.js";
import { LocalBridge, localCross } from "./local-bridge.js";
import { Bridge, pairingFragment, browserHeader } from "./bridge.js";
import { Storage } from "./storage.js";
import { installWebLogout, resumePendingWebLogout, ensureWebAccess, renewWebAccess, installAccessSettings,
  offerLocalMix } from "./password-access.js";
import { IemRecovery } from "./iem-recovery.js";
import { mixRuvoTransport } from "./ruvo-web.js";
import { createCross } from "./ruvo-cross-web.js";
import { createMixOffline } from "./mix-offline.js";
import { manageAppUpdates } from "./updates.js";
import { initMixMemberProfile, mountProfileStatus } from "./member-profile-ui.js";

const $ = (id) => document.getElementById(id);
const FRESH_MS = 5000;
const TOUCH_GAP_MS = 15000;
const MIN_DB = -90;
const MAX_DB = 10;
const STALE_TEXT = "Verbinding of nummer veranderd. Deze bediening is vervallen.";
// The app refuses a command it could not start within its waiting time; nothing of it ran, so
// the page asks again after each of these pauses, and only then shows the refusal: a band
// device that many phones keep busy for a few seconds still gets a drag's last value and a tap.
const BUSY_TEXT = "Korvala tijdelijk bezet";
const BUSY_PAUSES_MS = [250, 500, 1000, 1000];
// The app judges a command's view by its age when the command's turn comes: at 5 s it is
// refused as lapsed. Asked again after busy refusals, a command can outlive the view it was
// made on, so an ask whose view is older than this reads the mix afresh and goes with that view.
const RENEW_MS = 2500;
const PANEL_TEXT = {
  startmixConnect: "Verbind eerst je eigen persoonlijke mix.",
  startmixStale: "Brug of gebruiker veranderd; startmix niet uitgevoerd.",
  startmixSong: "Nummer of verbinding veranderd; lees de startmix opnieuw.",
  startmixOutcome: "Verbinding veranderd. Uitkomst controleren, niet opnieuw laden.",
  iemConnect: "Verbind eerst de lokale brug.",
  iemPrepared: "Brug of gebruiker veranderd.",
  iemChanged: "Brug of gebruiker veranderd. Controleer de IEM-stand.",
  iemReturned: "Je eigen mix is terug.",
};

const screen = {
  data: null,
  scope: "",
  group: "all",
  reading: false,
  queue: Promise.resolve(),
  pending: 0,
  dragging: false,
  lastRead: 0,
  readEpoch: null,
  readBridge: null,
  readVersion: 0,
  readError: "",
  offlineError: "",
  offlineView: null,
  offlineIdentity: null,
  locked: false,
  frozen: false,
  lastTouch: 0,
};

const text = (value) => (typeof value === "string" ? value : "");
const finite = (value) => typeof value === "number" && isFinite(value);
const clampDb = (db) => Math.min(MAX_DB, Math.max(MIN_DB, db));

// Every answer paints the screen again, mostly with what it already shows; a node is touched
// only where its text changed, so an answer costs the page no layout of its own.
function paintText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

// The assistant panel with the web app's read-only tool set, on the member's own connection.
function mountRuvo(bridge, lastView) {
  if (typeof window.initRuvo !== "function" || !window.VeltraRuvoMix) return;
  const tools = window.VeltraRuvoMix.tools({ api: (path, body) => bridge.request(path, body, null), read: lastView, web: true });
  window.initRuvo({ read: lastView, adapter: { tools } });
}

async function start() {
  const presentation = window.VeltraMixerPresentation;
  const local = isLocalMix();
  await resumePendingWebLogout(local);

  // Online, a pairing code leaves the address bar before anything waits.
  const pairing = local ? "" : window.location.hash;
  if (!local && pairing.indexOf("#koppelen=") === 0) {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  }
  const admission = local ? prepareLocalAccess() : null;
  const storage = new Storage();
  const bridge = local ? new LocalBridge(storage, "mix") : new Bridge(storage, "mix");
  const notice = createMixNotice($("notice"));
  let offline = null;
  if (local) {
    installLocalAccess(bridge, await admission);
  } else {
    if (pairing.indexOf("#koppelen=") !== 0) await ensureWebAccess(storage, "mix");
    offerLocalMix(storage, "mix", bridge, null, {
      renew: (force) => renewWebAccess(storage, "mix", { force }),
      changeMember: () => ensureWebAccess(storage, "mix", { force: true, changeMember: true }),
    });
    installAccessSettings(storage, "mix", bridge);
    offline = createMixOffline(storage, bridge, "online", (result) => {
      screen.offlineIdentity = result.identity;
      screen.offlineView = result.view;
      screen.offlineError = result.error;
      if (!screen.data) render();
    });
  }

  const bank = presentation.bank($("channelGrid"), $("previous"), $("next"), $("bankLabel"), {
    onChange() { render(); },
    onNotice(message) { notice.message(message, true); },
  });
  if (window.VeltraMixerTheme && typeof window.VeltraMixerTheme.init === "function") {
    try { window.VeltraMixerTheme.init($("settingsDialog").querySelector(".settings-content")); } catch (error) { /* the theme stays the default */ }
  }
  const profile = initMixMemberProfile(storage, bridge, local ? "local" : "online", () => render(), (status) => {
    if (!screen.data && status && status.error) {
      screen.offlineError = status.error;
      paintStatus();
    }
  }, browserHeader);
  const recovery = new IemRecovery(storage);
  try {
    await recovery.load();
  } catch (error) {
    screen.offlineError = error.message;
  }
  if (offline) {
    // Online, the last mix of the stored access shows at once; controls wait for a read.
    try {
      const retained = await offline.initialize(await storage.get("mix-view"));
      if (retained) screen.data = retained;
    } catch (error) {
      screen.offlineError = error.message;
    }
    offline.refresh().catch(() => { /* the result names its own error */ });
  }

  let panels = null;
  const asleep = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);
  const deviceId = () => (bridge.target ? bridge.target.id : null);
  const viewed = () => (screen.data ? screen.data.member : null);

  function enabled() {
    const data = screen.data;
    return !screen.frozen && !asleep() && bridge.ready && !!data && !screen.locked && screen.readEpoch === bridge.epoch &&
      screen.readBridge === deviceId() && data.can_control === true && Date.now() - screen.lastRead < FRESH_MS;
  }

  function capture() {
    const data = screen.data;
    return {
      epoch: bridge.epoch, device: deviceId(), member: data ? data.member : null, song: data ? data.song : null, enabled: enabled(),
    };
  }

  function stillCurrent(taken) {
    const data = screen.data;
    return taken.enabled && bridge.ready && bridge.epoch === taken.epoch && deviceId() === taken.device && !!data &&
      data.member === taken.member && data.song === taken.song;
  }

  // ---- views -----------------------------------------------------------------------------------
  async function apply(view, check, keepFaders) {
    const owner = view && (typeof view.device_owner === "string" ? view.device_owner : view.member);
    if (!view || typeof view !== "object" || owner !== bridge.member || !bridge.target || typeof view.browser_context !== "string") {
      throw new Error("Onverwachte persoonlijke mix ontvangen.");
    }
    const epoch = bridge.epoch;
    const device = deviceId();
    const target = bridge.target;
    const shown = await recovery.view(view, target, bridge.member);
    if (bridge.epoch !== epoch || deviceId() !== device || (check && !check())) return false;
    screen.data = shown.state;
    screen.locked = shown.locked;
    screen.readError = "";
    screen.offlineError = "";
    screen.offlineView = null;
    screen.offlineIdentity = null;
    document.body.dataset.bandReady = "yes";
    screen.lastRead = Date.now();
    screen.readEpoch = epoch;
    screen.readBridge = device;
    screen.scope = JSON.stringify([target.root, target.namespace, bridge.member]);
    const stored = Object.assign({}, view);
    delete stored.browser_context;
    keepView({ state: stored, scope: screen.scope });
    render(keepFaders);
    return true;
  }

  // The last accepted view goes to the page storage, one write at a time and none while
  // commands or edits wait or a fader is held: each answer of a drag brings a view, and only
  // the last one is worth keeping. A view equal to the one stored is not written again.
  const kept = { text: null, next: null, writing: false };
  function keepView(record) {
    kept.next = record;
    storeView();
  }
  function storeView() {
    if (kept.writing || !kept.next || screen.pending > 0 || screen.dragging || edits.pending.size > 0) return;
    const record = kept.next;
    kept.next = null;
    const textOf = JSON.stringify(record);
    if (textOf === kept.text) return;
    kept.writing = true;
    storage.update("mix-view", () => record).then(() => { kept.text = textOf; }, () => { /* the view stays on screen */ })
      .finally(() => {
        kept.writing = false;
        storeView();
      });
  }

  // A read waits while an edit is unsent: the edit's command raises `readVersion` when it is
  // queued, so the read's answer would only be thrown away.
  async function read() {
    if (screen.frozen || screen.reading || screen.pending > 0 || edits.pending.size > 0 || !bridge.ready) return;
    screen.reading = true;
    const epoch = bridge.epoch;
    const version = screen.readVersion;
    try {
      const view = await bridge.request("state", {});
      if (bridge.epoch === epoch && screen.readVersion === version) {
        await apply(view, () => screen.readVersion === version);
      }
    } catch (error) {
      if (bridge.epoch === epoch && screen.readVersion === version || !bridge.ready) {
        screen.readError = error && error.message ? error.message : "Mixerstatus kon niet worden gelezen.";
        render();
      }
    } finally {
      screen.reading = false;
    }
  }

  // ---- commands --------------------------------------------------------------------------------
  function settled() {
    screen.pending -= 1;
    if (screen.pending > 0) return;
    storeView();
    // A held fader's commands each bring the view with their answer: the read after them waits
    // for the release (the reads of every second go on).
    if (!screen.dragging) read();
  }

  // Every command, a scheduled edit's too, raises `readVersion` and counts as pending; the
  // operation gets the version it raised, so that its answer can tell whether a newer command
  // or edit came after it. A command that is not an edit closes the waiting edits (below).
  function queued(operation, edit) {
    if (edit !== true) closeEdits();
    screen.readVersion += 1;
    const version = screen.readVersion;
    screen.pending += 1;
    const job = screen.queue.then(() => operation(version));
    screen.queue = job.then(settled, settled);
    return job;
  }

  // A reply that a newer command or edit overtook is still the view (its song and member decide
  // whether the next command lapses), but it does not repaint the faders: after a drag, a
  // phone's answers can take longer than the 40 ms pacing, and an earlier send's answer would
  // pull the let-go fader back to an older value until the last one arrives.
  // A refused edit is asked again only while it is still the control's newest value (`newest`);
  // a newer one follows it anyway.
  function run(path, body, taken, version, newest) {
    if (!stillCurrent(taken)) throw new Error(STALE_TEXT);
    const sent = Object.assign({}, body, { member: taken.member });
    if (path.indexOf("profile/") === 0) sent.song = taken.song;
    const own = path === "profile/load" ? profileMix(body.slot) : null;
    if (own) sent.snapshot = own;
    const again = () => bridge.epoch === taken.epoch && stillCurrent(taken) && (!newest || newest());
    // The newest view of the member and song the command was made on; a read the app refuses as
    // busy counts as the ask's refusal.
    const context = async () => {
      if (Date.now() - screen.lastRead >= RENEW_MS) {
        const fresh = await bridge.request("state", {});
        if (!(await apply(fresh, () => stillCurrent(taken), true)) || !stillCurrent(taken)) throw new Error(STALE_TEXT);
      }
      return screen.data.browser_context;
    };
    const attempt = (asked) => context().then((current) => bridge.request(path, sent, current)).catch(async (error) => {
      if (!error || error.message !== BUSY_TEXT || asked >= BUSY_PAUSES_MS.length || !again()) throw error;
      await new Promise((resolve) => setTimeout(resolve, BUSY_PAUSES_MS[asked]));
      if (!again()) throw error;
      return attempt(asked + 1);
    });
    return attempt(0).then(async (reply) => {
      if (bridge.epoch !== taken.epoch) throw new Error("Verbinding veranderd. Lees de actuele mix opnieuw.");
      if (reply && reply.state) await apply(reply.state, null, screen.readVersion !== version);
      if (path === "profile/save") notice.message("Mix " + body.slot + " bewaard op dit webapparaat.", false);
      else notice.message("", false);
      return reply;
    });
  }

  function send(path, body) {
    if (screen.frozen) return Promise.resolve();
    const taken = capture();
    edits.flush();
    return queued((version) => run(path, body, taken, version)).catch((error) => {
      notice.message(error && error.message ? error.message : STALE_TEXT, true);
    });
  }

  // One edit per control waits in the queue. A value the pacer flushes while its control's
  // edit waits replaces that edit's value, and when the edit's turn comes it takes the
  // control's newest input too: on a phone whose answers take longer than the 40 ms pacing,
  // every waiting value would otherwise be overtaken by the next input and dropped, and the
  // fader would go silent for a beat after each answer. The edit raises `readVersion` when it
  // is sent, so that only a reply nothing came after repaints the faders. A command queued
  // behind a waiting edit closes it: a later input of that control then waits behind the
  // command, in the order the member made them.
  const waitingEdits = new Map();
  function closeEdits() {
    for (const slot of waitingEdits.values()) slot.open = false;
    waitingEdits.clear();
  }
  function queueEdit(command, parameter) {
    const key = parameter.key;
    const waiting = waitingEdits.get(key);
    if (waiting) {
      waiting.edit = { command, parameter };
      return;
    }
    const slot = { edit: { command, parameter }, open: true };
    waitingEdits.set(key, slot);
    queued(() => {
      if (slot.open) {
        slot.open = false;
        waitingEdits.delete(key);
        const newest = edits.take(key);
        if (newest) slot.edit = newest;
      }
      const edit = slot.edit;
      return edits.run(edit.parameter, () => true, () => {
        screen.readVersion += 1;
        return run(edit.command.path, edit.command.body, edit.command.taken, screen.readVersion,
          () => edits.valid(edit.parameter, () => true) && !waitingEdits.has(key) && !edits.pending.has(key));
      });
    }, true).catch((error) => notice.message(error && error.message ? error.message : STALE_TEXT, true));
  }
  const edits = new window.VeltraParameterEdits({ send: queueEdit });

  function schedule(key, path, body) {
    screen.readVersion += 1;
    edits.schedule(key, { path, body, taken: capture() });
  }

  function releaseFader() {
    screen.dragging = false;
    edits.flush();
    storeView();
    read();
  }

  // ---- painting --------------------------------------------------------------------------------
  // The page's own controls beside the strips, as the page carries them.
  let ownControls = null;
  function pageControls() {
    if (!ownControls) {
      const strips = $("channelGrid");
      ownControls = Array.from(document.querySelectorAll("[data-control]")).filter((el) => !strips.contains(el));
    }
    return ownControls;
  }
  function setControls() {
    const on = enabled();
    const data = screen.data;
    const drumsSilent = data ? presentation.drumLevel(data) <= MIN_DB : true;
    const fxEditable = data ? presentation.fxEditable(data) : false;
    const slots = profileSlots();
    const set = (el, off) => { if (el.disabled !== off) el.disabled = off; };
    for (const el of pageControls()) {
      let off = !on;
      if (el.id === "loadA" || el.id === "loadB") off = off || !slotMix(el.id === "loadA" ? "A" : "B", slots);
      if (el.id === "undo") off = off || !(data && data.undo_available === true);
      if (el.id === "drumsUp" || el.id === "drumsDown") off = off || drumsSilent;
      set(el, off);
    }
    // A strip's controls go on and off together; every answer paints them, so each strip is
    // judged once instead of each control looking for its strip.
    for (const strip of $("channelGrid").children) {
      const ch = strip.getAttribute("data-ch");
      const off = !on || strip.getAttribute("data-unavailable") === "true" || (ch === "drums" && drumsSilent) ||
        (strip.hasAttribute("data-fx") && !fxEditable);
      for (const el of strip.querySelectorAll("[data-control]")) set(el, off);
    }
    const fxButton = document.querySelector('#channelGroups [data-group="FX"]');
    if (fxButton) {
      const fx = data && data.fx && typeof data.fx === "object" ? data.fx : {};
      if (fxButton.disabled !== (fx.available !== true)) fxButton.disabled = fx.available !== true;
      const title = text(fx.error) || ("FX en USB samples naar de mix van " + (viewed() || "") +
        (data && data.temporary_view === true ? " · wijzigingen zijn ook daar hoorbaar" : ""));
      if (fxButton.title !== title) fxButton.title = title;
    }
  }

  // The member's own mixes of the shown song from the member profile, when it is this member's
  // and this band's and confirmed; else null. A slot the profile lacks falls back to the view's.
  function profileSlots() {
    const data = screen.data;
    if (!data) return null;
    const doc = profile.songMixes(data.song);
    if (doc.revision === null || doc.member !== data.member || data.member !== bridge.member || !bridge.target ||
        doc.namespace !== bridge.target.namespace) return null;
    return doc.mixes;
  }
  // `mixes`: the profile's mixes of the song when the caller has them already (each read copies
  // the profile).
  function profileMix(slot, mixes) {
    const own = mixes === undefined ? profileSlots() : mixes;
    return own && own[slot] && typeof own[slot] === "object" ? own[slot] : null;
  }
  function slotMix(slot, mixes) {
    const data = screen.data;
    const own = profileMix(slot, mixes);
    if (own) return own;
    const slots = data && data.profile_slots && typeof data.profile_slots === "object" ? data.profile_slots : null;
    return slots && slots[slot] ? slots[slot] : null;
  }
  // A saved slot goes into the member profile when that profile is the captured member's.
  async function keepSlot(slot, taken, reply) {
    const state = reply && reply.state;
    const slots = state && state.profile_slots;
    const doc = profile.current();
    if (!slots || !slots[slot] || doc.member !== taken.member || !bridge.target || doc.namespace !== bridge.target.namespace) return;
    await profile.saveSlot(taken.song, slot, slots[slot]);
    notice.message("Mix " + slot + " bewaard in je persoonlijke profiel.", false);
  }

  function paintStatus() {
    const data = screen.data;
    const connection = $("connection");
    const label = connection.querySelector(".connection-text") || connection;
    let state = "BRUG OFFLINE";
    if (bridge.ready && data) state = data.connected === true ? (data.emulator === true ? "EMULATOR" : "X32 LIVE") : "GEEN MIXER";
    else if (bridge.ready) state = "GEEN MIXER";
    paintText(label, state);
    const live = bridge.ready && !!data && data.connected === true && data.emulator !== true;
    connection.classList.toggle("online", live);
    connection.classList.toggle("offline", !live);
    paintText($("bridgeStatus"), bridge.error || (bridge.ready && bridge.target ? "Verbonden via " + bridge.target.host
      : "Geen lokale brug bereikbaar. Je laatste mix blijft zichtbaar."));
    const fresh = data && Date.now() - screen.lastRead < FRESH_MS && screen.readEpoch === bridge.epoch;
    const song = screen.offlineView;
    let freshness;
    if (!data) freshness = song ? "Laatst bekend nummer · geen actuele mixerverbinding" : "Geen actuele mixerverbinding · bediening uit";
    else if (!bridge.ready) freshness = "Laatste bekende mix · bediening uit";
    else if (data.temporary_view === true) freshness = "Je bedient " + data.member + " · wijzigingen zijn ook daar hoorbaar";
    else if (enabled()) freshness = "Je persoonlijke mix · de app controleert de gewijzigde standen";
    else freshness = text(data.live_error) || "Deze verbinding kan je mix alleen uitlezen.";
    paintText($("freshness"), freshness);
    if (data) {
      let status = "";
      if (screen.readError) status = screen.readError;
      else if (fresh && bridge.ready) status = "";
      else if (bridge.ready) status = "Verbinding wordt hersteld. Je laatst bekende mix blijft zichtbaar; bediening is uitgeschakeld.";
      else status = "Mixer offline. Je laatst bekende mix blijft zichtbaar; bediening is uitgeschakeld.";
      notice.status(status, !!screen.readError);
    } else {
      let status = screen.readError;
      let error = !!status;
      if (!status && song) status = "Laatst bekende nummer uit je opgeslagen bibliotheek. De mixer is offline; bediening is uitgeschakeld.";
      else if (!status && screen.offlineIdentity) status = "Geen opgeslagen mix of huidig nummer gevonden. Je mixer is offline.";
      else if (!status && screen.offlineError) {
        status = screen.offlineError;
        error = true;
      }
      notice.status(status || "Meld je aan om je persoonlijke mix te openen.", error);
    }
    setControls();
    if (panels) panels.paint();
  }

  let noticeId = null;
  let songShown = null;
  function render(keepFaders) {
    const data = screen.data;
    if (!data) {
      const song = screen.offlineView;
      songShown = null;
      paintText($("songTitle"), song && text(song.song) ? song.song : "Jouw monitormix");
      paintText($("memberTitle"), song && text(song.device_owner) ? song.device_owner : "Geen persoonlijke mix");
      paintText($("busBadge"), "");
      paintText($("activeProfileLabel"), "");
      $("channelGrid").replaceChildren();
      paintStatus();
      return;
    }
    if (data.ruvo_notice && data.ruvo_notice.id !== noticeId && typeof data.ruvo_notice.text === "string") {
      noticeId = data.ruvo_notice.id;
      notice.message(data.ruvo_notice.text, false);
    }
    // The song bar repaints itself when a preference changes; from a view only when its song is
    // another.
    const song = JSON.stringify([data.song, data.song_display, data.device_owner, data.member]);
    if (song !== songShown) {
      songShown = song;
      presentation.song(data, data.member);
    }
    paintText($("songTitle"), text(data.song) || "Jouw monitormix");
    presentation.member($("memberTitle"), data);
    const mix = data.mix && typeof data.mix === "object" ? data.mix : {};
    paintText($("busBadge"), mix.bus !== undefined ? "BUSSEN " + mix.bus + " / " + mix.right_bus : "");
    const master = finite(mix.master_db) ? mix.master_db : MIN_DB;
    paintText($("masterButton"), (data.temporary_view === true ? "Volume " + data.member : "Mijn volume") + " · " + presentation.dbText(master) + " dB");
    if (!screen.dragging && keepFaders !== true) {
      presentation.fader.paint($("masterRange"), master);
      paintText($("masterValue"), presentation.dbText(master) + " dB");
    }
    const slot = typeof data.active_slot === "string" ? data.active_slot : "";
    paintText($("activeProfileLabel"), slot ? slot + (data.profile_dirty === true ? " aangepast" : " actief") : "Handmatige mix");
    paintText($("loadA"), "A" + (slot === "A" ? " ✓" : ""));
    paintText($("loadB"), "B" + (slot === "B" ? " ✓" : ""));
    for (const button of $("channelGroups").querySelectorAll("button[data-group]")) {
      const pressed = String(button.getAttribute("data-group") === screen.group);
      if (button.getAttribute("aria-pressed") !== pressed) button.setAttribute("aria-pressed", pressed);
    }
    if (panels) panels.render(data);
    if (!screen.dragging && keepFaders !== true) {
      bank.scope(JSON.stringify([bridge.epoch, deviceId(), data.member, data.song, screen.group]));
      if (!bank.reordering) {
        const list = presentation.channels(data, screen.group);
        // One part per strip: an answer that changes one strip patches that strip alone.
        const markup = list.map((ch) => presentation.card(ch, data, !enabled(), presentation.icon(ch)));
        window.VeltraStableControls.html($("channelGrid"), markup, JSON.stringify([data.member, data.song, screen.group]));
        $("channelGrid").style.setProperty("--strips", String(Math.min(5, Math.max(1, list.length))));
        bank.update(JSON.stringify([data.member, screen.group]));
      }
    }
    paintStatus();
  }

  // ---- controls --------------------------------------------------------------------------------
  const grid = $("channelGrid");
  function showStripLevel(strip, db) {
    presentation.fader.showLevel(strip.querySelector("[data-value]"), db, true);
  }
  grid.addEventListener("input", (event) => {
    const input = event.target;
    const strip = input instanceof HTMLInputElement ? input.closest(".channel-card") : null;
    if (!strip || !screen.data) return;
    const ch = strip.getAttribute("data-ch");
    const member = viewed();
    if (input.getAttribute("data-kind") === "level") {
      const db = presentation.fader.read(input);
      showStripLevel(strip, db);
      if (ch === "drums") schedule("drums", "mix/group", { group: "Drums", level_db: db });
      else if (strip.hasAttribute("data-fx")) schedule(ch, "mix/fx", { fx: Number(strip.getAttribute("data-fx")), patch: { level_db: db } });
      else schedule(ch + "level", "mix/send", { channel: Number(ch), patch: { level_db: db } });
    } else if (input.getAttribute("data-kind") === "pan" && /^[0-9]+$/.test(ch || "")) {
      const pan = Number(input.value);
      if (!finite(pan)) return;
      presentation.panPreview(strip, pan);
      schedule(ch + "pan", "mix/send", { channel: Number(ch), patch: { pan } });
    }
    return member;
  });
  grid.addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button[data-control]") : null;
    const strip = button ? button.closest(".channel-card") : null;
    if (!strip || !screen.data || button.disabled) return;
    const ch = strip.getAttribute("data-ch");
    const step = button.hasAttribute("data-step") ? Number(button.getAttribute("data-step")) : 0;
    if (strip.hasAttribute("data-fx")) {
      const fx = Number(strip.getAttribute("data-fx"));
      const sends = screen.data.fx && screen.data.fx.sends;
      const current = sends && sends[ch];
      send("mix/fx", { fx, patch: button.hasAttribute("data-mute") ? { on: !(current && current.on !== false) } : { delta_db: step } });
    } else if (ch === "drums") {
      if (step) send("mix/group", { group: "Drums", delta_db: step });
    } else {
      const sends = screen.data.mix && screen.data.mix.sends;
      const current = sends && sends[ch];
      send("mix/send", { channel: Number(ch), patch: button.hasAttribute("data-mute") ? { on: !(current && current.on !== false) } : { delta_db: step } });
    }
  });
  function hold(event) {
    if (event.target instanceof HTMLInputElement && event.target.type === "range") screen.dragging = true;
  }
  for (const type of ["pointerdown", "touchstart"]) {
    grid.addEventListener(type, hold, { passive: true });
    $("masterRange").addEventListener(type, hold, { passive: true });
  }
  for (const type of ["pointerup", "pointercancel", "touchend", "touchcancel"]) {
    window.addEventListener(type, () => { if (screen.dragging) releaseFader(); }, { passive: true });
  }
  $("masterRange").addEventListener("input", () => {
    if (!screen.data) return;
    const db = presentation.fader.read($("masterRange"));
    paintText($("masterValue"), presentation.dbText(db) + " dB");
    schedule("master", "mix/master", { db });
  });
  $("masterUp").addEventListener("click", () => send("mix/master", { delta_db: 1 }));
  $("masterDown").addEventListener("click", () => send("mix/master", { delta_db: -1 }));
  $("drumsUp").addEventListener("click", () => send("mix/group", { group: "Drums", delta_db: 1 }));
  $("drumsDown").addEventListener("click", () => send("mix/group", { group: "Drums", delta_db: -1 }));
  $("undo").addEventListener("click", () => send("mix/undo", {}));
  for (const slot of ["A", "B"]) {
    $("save" + slot).addEventListener("click", () => {
      if (screen.frozen) return;
      const taken = capture();
      edits.flush();
      queued((version) => run("profile/save", { slot }, taken, version).then((reply) => keepSlot(slot, taken, reply)))
        .catch((error) => notice.message(error && error.message ? error.message : STALE_TEXT, true));
    });
    $("load" + slot).addEventListener("click", () => {
      if (!screen.data) return;
      const taken = capture();
      const question = "Laad " + slot + " voor " + screen.data.member + "? Je persoonlijke mix wordt vervangen.";
      if (!window.confirm(question)) return;
      edits.flush();
      queued((version) => run("profile/load", { slot }, taken, version)).catch((error) => notice.message(error.message, true));
    });
  }
  $("channelGroups").addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button[data-group]") : null;
    if (!button || button.disabled) return;
    screen.group = button.getAttribute("data-group");
    render();
  });

  const masterDialog = $("masterDialog");
  const settingsDialog = $("settingsDialog");
  function openDialog(dialog) {
    for (const other of [masterDialog, settingsDialog]) if (other !== dialog && other.open) other.close();
    if (!dialog.open) dialog.showModal();
  }
  $("masterButton").onclick = () => openDialog(masterDialog);
  $("closeMaster").onclick = () => masterDialog.close();
  $("settings").onclick = () => openDialog(settingsDialog);
  $("closeSettings").onclick = () => settingsDialog.close();
  $("reconnect").addEventListener("click", () => {
    if (local) bridge.retryAt = 0;
    bridge.reconnect().then(read);
  });

  // ---- connection, activity and page events --------------------------------------------------------
  bridge.addEventListener("status", () => {
    if (!bridge.ready) {
      edits.clear();
      screen.dragging = false;
    }
    paintStatus();
    if (bridge.ready) read();
  });
  window.addEventListener("veltra-idle", () => {
    screen.readVersion += 1;
    edits.clear();
    screen.dragging = false;
    bridge.suspend(true);
    paintStatus();
  });
  window.addEventListener("veltra-wake", () => {
    if (screen.frozen) return;
    bridge.suspend(false);
    bridge.reconnect().then(read);
  });
  for (const type of ["pointerdown", "touchstart", "keydown", "wheel"]) {
    document.addEventListener(type, (event) => {
      if (!event.isTrusted || !bridge.ready || Date.now() - screen.lastTouch <= TOUCH_GAP_MS) return;
      screen.lastTouch = Date.now();
      bridge.request("activity/touch", {}).catch(() => { /* the band device does not take web gestures */ });
    }, { capture: true, passive: true });
  }
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) edits.flush();
    else bridge.reconnect().then(read);
  });
  window.addEventListener("online", () => {
    bridge.reconnect().then(read);
    if (offline) offline.refresh().catch(() => {});
  });

  // ---- recorder lights, start mixes and listen-along ----------------------------------------------
  // The desktop page's panels on this connection: the recorder only shows its lights, and every
  // start-mix and listen-along request is the connection's own member's, checked like a command.
  function mountPanels() {
    const ownMember = () => bridge.ready && !!bridge.member;
    const recorder = window.initKorvalaRecorder({
      api: (path, body) => bridge.request(path, body, null),
      read: () => screen.data,
      available: () => !screen.frozen && !asleep() && bridge.ready && !!screen.data && screen.data.member === bridge.member &&
        screen.readEpoch === bridge.epoch,
      connection: $("connection"),
      notice: (message, error) => notice.message(message, error),
      canControl: false,
    });

    // A start-mix change runs on a view read afresh for the song it was asked for.
    async function startmixChange(path, body, taken) {
      const same = () => bridge.ready && bridge.epoch === taken.epoch && deviceId() === taken.device;
      if (!taken.enabled || !same() || !screen.data || screen.data.member !== taken.member) {
        throw new Error(PANEL_TEXT.startmixStale);
      }
      const fresh = await bridge.request("state", {});
      if (!same() || !fresh || fresh.song !== taken.song) throw new Error(PANEL_TEXT.startmixSong);
      await apply(fresh);
      const reply = await bridge.request(path, Object.assign({}, body, { member: taken.member }), fresh.browser_context);
      if (!same()) throw new Error(PANEL_TEXT.startmixOutcome);
      if (path === "startmix/load" || path === "startmix/undo") await apply(await bridge.request("state", {}));
      return reply;
    }
    function startmixApi(path, body) {
      if (!ownMember() || (path !== "startmix/state" && !enabled())) return Promise.reject(new Error(PANEL_TEXT.startmixConnect));
      if (path === "startmix/state") return bridge.request(path, Object.assign({}, body, { member: bridge.member }), null);
      const taken = capture();
      edits.flush();
      return queued(() => startmixChange(path, body, taken));
    }
    const startmix = window.initStartmix({
      api: startmixApi,
      read: () => screen.data,
      settings: settingsContent,
      notice: (message, error) => notice.message(message, error),
      available: () => enabled() && screen.data.temporary_view !== true,
    });

    // The prepared switch is kept as this scope's recovery proof before the outputs move, so a
    // phone that loses the band device on the way can still return them.
    function iemApi(path, body) {
      if (!ownMember()) return Promise.reject(new Error(PANEL_TEXT.iemConnect));
      const epoch = bridge.epoch;
      const member = bridge.member;
      const target = bridge.target;
      const same = () => bridge.ready && bridge.epoch === epoch && bridge.member === member;
      if (path === "iem/prepare") {
        return bridge.request(path, body, null).then(async (answer) => {
          if (!same()) throw new Error(PANEL_TEXT.iemPrepared);
          const proof = Object.assign({}, answer);
          delete proof.ticket;
          await recovery.remember(proof, target, member);
          return answer;
        });
      }
      if (path !== "iem/start" && path !== "iem/stop") return bridge.request(path, body, null);
      edits.clear();
      return queued(async () => {
        if (!same()) throw new Error(PANEL_TEXT.iemChanged);
        const data = screen.data;
        const iem = data && data.iem && typeof data.iem === "object" ? data.iem : {};
        const recover = path === "iem/stop" && iem.portable === true;
        const reply = await bridge.request(recover ? "iem/recover" : path,
          recover ? { proof: iem.proof, confirm: true } : body, data ? data.browser_context : null);
        if (!same()) throw new Error(PANEL_TEXT.iemChanged);
        const state = reply && reply.state;
        if (path === "iem/stop" && iem.proof && state && state.iem && state.iem.blocked === false) {
          await recovery.clear(iem.proof, target, member);
        }
        if (state) await apply(state);
        notice.message(path === "iem/start" ? "Je hoort en bedient " + body.target + " via je eigen IEM." : PANEL_TEXT.iemReturned,
          false);
        return reply;
      });
    }
    const iem = window.initIemListening({
      api: iemApi,
      read: () => screen.data,
      refresh: () => read(),
      settings: settingsContent,
      surface: document.body,
      isBusy: () => screen.pending > 0 || edits.pending.size > 0 || screen.dragging,
      online: () => bridge.ready && bridge.writable === true && Date.now() - screen.lastRead < FRESH_MS,
      closeSettings: () => settingsDialog.close(),
    });
    // The panel keeps its banner out of the way while the settings it lives in are shown.
    const shown = () => {
      settingsContent.classList.toggle("hidden", !settingsDialog.open);
      iem.update();
    };
    new MutationObserver(shown).observe(settingsDialog, { attributes: true, attributeFilter: ["open"] });
    settingsContent.classList.toggle("hidden", !settingsDialog.open);

    // The lights poll once a second by themselves; a view under a new key starts them afresh.
    let lightsKey = null;
    return {
      render(data) {
        const key = JSON.stringify([bridge.epoch, deviceId(), data.member, data.song]);
        if (key !== lightsKey) recorder.update(key);
        lightsKey = key;
        startmix.render();
      },
      paint() { iem.update(); },
    };
  }
  const settingsContent = settingsDialog.querySelector(".settings-content");
  panels = mountPanels();

  installWebLogout(storage, "mix", local, () => {
    screen.frozen = true;
    if (offline) offline.stop();
    profile.close();
    edits.clear();
    bridge.disconnect();
    screen.data = null;
    screen.scope = "";
    screen.offlineView = null;
    screen.offlineIdentity = null;
  });
  mountProfileStatus(settingsContent, profile);
  if (window.VeltraMixerSettings) {
    try { window.VeltraMixerSettings.init(settingsContent); } catch (error) { /* the cards stay ungrouped */ }
  }
  const ruvo = mixRuvoTransport(bridge);
  ruvo.cross = local ? localCross(bridge) : createCross(storage, bridge, () => Promise.reject(new Error(
    "De opgeslagen bibliotheek kon niet worden geladen.")));
  window.VeltraWeb = {
    bridge, storage, ruvo, mode: local ? "local" : "online",
    get supportStatus() { return { band_connected: bridge.ready, error: screen.readError || bridge.error }; },
  };
  bridge.addEventListener("status", () => window.dispatchEvent(new Event("ruvo-route")));
  mountRuvo(bridge, () => screen.data);

  render();
  setInterval(() => {
    if (screen.frozen) return;
    if (!document.hidden && !asleep()) bridge.reconnect().then(read);
    paintStatus();
  }, 1000);
  if (local) {
    await bridge.reconnect();
    read();
    return;
  }
  let code = null;
  try {
    code = pairingFragment(pairing, "mix");
  } catch (error) {
    notice.message(error.message, true);
  }
  if (code) {
    bridge.pair(code).then(() => {
      notice.message("Je persoonlijke mix is beschikbaar.", false);
      read();
    }, (error) => notice.message(error && error.message ? error.message : String(error), true));
  } else {
    bridge.reconnect().then(read);
  }
  if ("serviceWorker" in navigator) {
    try {
      await manageAppUpdates(() => screen.pending > 0 || screen.dragging || edits.pending.size > 0);
    } catch (error) {
      notice.message("Offline opslag kon nog niet starten: " + (error && error.message ? error.message : String(error)), true);
    }
  }
  if (navigator.storage && typeof navigator.storage.persist === "function") navigator.storage.persist().catch(() => false);
}

start().catch((error) => window.VeltraCompat.showError(error));
