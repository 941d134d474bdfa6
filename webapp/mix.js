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
import { Bridge, pairingFragment } from "./bridge.js";
import { Storage } from "./storage.js";
import { installWebLogout, resumePendingWebLogout, ensureWebAccess, renewWebAccess, installAccessSettings,
  offerLocalMix, browserHeader } from "./password-access.js";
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

const text = (value) => (typeof value === "string" ? value : "");
const finite = (value) => typeof value === "number" && isFinite(value);
const asleep = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);

// Every answer paints the screen again, mostly with what it already shows; a node is touched
// only where its text changed, so an answer costs the page no layout of its own.
function paintText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

// ---- the shared screen state ----------------------------------------------------------------------
// What several sections read: the shown view and how it was read, what is known while the band
// is out of reach, a logout's freeze and the held fader. Every command and edit raises
// `readVersion`; a read's answer counts only while the version it was sent under holds.
function createScreen() {
  return {
    data: null,
    locked: false,
    frozen: false,
    dragging: false,
    lastRead: 0,
    readEpoch: null,
    readBridge: null,
    readVersion: 0,
    readError: "",
    offlineError: "",
    offlineView: null,
    offlineIdentity: null,
  };
}

// ---- the view and its reads -----------------------------------------------------------------------
// The member's own view as the band device answers it: whether it still allows control, the
// context a command is made on, the reads, and the copy kept in the page storage for the next
// start. `shown(keepFaders)` paints a new view; `waiting()` tells whether commands or edits wait.
function createView({ screen, bridge, storage, recovery, shown, waiting }) {
  let reading = false;
  let scope = "";
  const deviceId = () => (bridge.target ? bridge.target.id : null);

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

  async function apply(view, check, keepFaders) {
    const owner = view && (typeof view.device_owner === "string" ? view.device_owner : view.member);
    if (!view || typeof view !== "object" || owner !== bridge.member || !bridge.target || typeof view.browser_context !== "string") {
      throw new Error("Onverwachte persoonlijke mix ontvangen.");
    }
    const epoch = bridge.epoch;
    const device = deviceId();
    const target = bridge.target;
    const state = await recovery.view(view, target, bridge.member);
    if (bridge.epoch !== epoch || deviceId() !== device || (check && !check())) return false;
    screen.data = state.state;
    screen.locked = state.locked;
    screen.readError = "";
    screen.offlineError = "";
    screen.offlineView = null;
    screen.offlineIdentity = null;
    document.body.dataset.bandReady = "yes";
    screen.lastRead = Date.now();
    screen.readEpoch = epoch;
    screen.readBridge = device;
    scope = JSON.stringify([target.root, target.namespace, bridge.member]);
    const stored = Object.assign({}, view);
    delete stored.browser_context;
    keep({ state: stored, scope });
    shown(keepFaders);
    return true;
  }

  // The last accepted view goes to the page storage, one write at a time and none while
  // commands or edits wait or a fader is held: each answer of a drag brings a view, and only
  // the last one is worth keeping. A view equal to the one stored is not written again.
  const kept = { text: null, next: null, writing: false };
  function keep(record) {
    kept.next = record;
    store();
  }
  function store() {
    if (kept.writing || !kept.next || waiting() || screen.dragging) return;
    const record = kept.next;
    kept.next = null;
    const textOf = JSON.stringify(record);
    if (textOf === kept.text) return;
    kept.writing = true;
    storage.update("mix-view", () => record).then(() => { kept.text = textOf; }, () => { /* the view stays on screen */ })
      .finally(() => {
        kept.writing = false;
        store();
      });
  }

  // A read waits while an edit is unsent: the edit's command raises `readVersion` when it is
  // queued, so the read's answer would only be thrown away.
  async function read() {
    if (screen.frozen || reading || waiting() || !bridge.ready) return;
    reading = true;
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
        shown();
      }
    } finally {
      reading = false;
    }
  }

  // The IEM recovery proofs and, online, the last mix of the stored access, shown at once;
  // controls wait for a read.
  async function restore(offline) {
    try {
      await recovery.load();
    } catch (error) {
      screen.offlineError = error.message;
    }
    if (!offline) return;
    try {
      const retained = await offline.initialize(await storage.get("mix-view"));
      if (retained) screen.data = retained;
    } catch (error) {
      screen.offlineError = error.message;
    }
    offline.refresh().catch(() => { /* the result names its own error */ });
  }

  // A logout leaves nothing of the member's mix on the screen.
  function forget() {
    screen.data = null;
    scope = "";
    screen.offlineView = null;
    screen.offlineIdentity = null;
  }

  return { deviceId, enabled, capture, stillCurrent, apply, store, read, restore, forget };
}

// ---- the quick profiles ---------------------------------------------------------------------------
// The member's own mixes A and B of the shown song: from the member profile when it is this
// member's and this band's and confirmed, else the view's own slots.
function createProfileSlots({ screen, bridge, profile, notice }) {
  function mixes() {
    const data = screen.data;
    if (!data) return null;
    const doc = profile.songMixes(data.song);
    if (doc.revision === null || doc.member !== data.member || data.member !== bridge.member || !bridge.target ||
        doc.namespace !== bridge.target.namespace) return null;
    return doc.mixes;
  }
  // `known`: the profile's mixes of the song when the caller has them already (each read copies
  // the profile).
  function own(slot, known) {
    const found = known === undefined ? mixes() : known;
    return found && found[slot] && typeof found[slot] === "object" ? found[slot] : null;
  }
  function shown(slot, known) {
    const data = screen.data;
    const mine = own(slot, known);
    if (mine) return mine;
    const slots = data && data.profile_slots && typeof data.profile_slots === "object" ? data.profile_slots : null;
    return slots && slots[slot] ? slots[slot] : null;
  }
  // A saved slot goes into the member profile when that profile is the captured member's.
  async function keep(slot, taken, reply) {
    const state = reply && reply.state;
    const slots = state && state.profile_slots;
    const doc = profile.current();
    if (!slots || !slots[slot] || doc.member !== taken.member || !bridge.target || doc.namespace !== bridge.target.namespace) return;
    await profile.saveSlot(taken.song, slot, slots[slot]);
    notice.message("Mix " + slot + " bewaard in je persoonlijke profiel.", false);
  }
  return { mixes, own, shown, keep };
}

// ---- the edit line --------------------------------------------------------------------------------
// Every command and fader edit of the screen in one line, in the order the member made them: each
// is sent for the view it was made on, asked again while the app answers it is busy, and its
// answer's view is shown.
function createEditLine({ screen, bridge, notice, view, slots }) {
  let queue = Promise.resolve();
  let pending = 0;
  const failed = (error) => notice.message(error && error.message ? error.message : STALE_TEXT, true);

  function settled() {
    pending -= 1;
    if (pending > 0) return;
    view.store();
    // A held fader's commands each bring the view with their answer: the read after them waits
    // for the release (the reads of every second go on).
    if (!screen.dragging) view.read();
  }

  // Every command, a scheduled edit's too, raises `readVersion` and counts as pending; the
  // operation gets the version it raised, so that its answer can tell whether a newer command
  // or edit came after it. A command that is not an edit closes the waiting edits (below).
  function queued(operation, edit) {
    if (edit !== true) closeEdits();
    screen.readVersion += 1;
    const version = screen.readVersion;
    pending += 1;
    const job = queue.then(() => operation(version));
    queue = job.then(settled, settled);
    return job;
  }

  // A reply that a newer command or edit overtook is still the view (its song and member decide
  // whether the next command lapses), but it does not repaint the faders: after a drag, a
  // phone's answers can take longer than the 40 ms pacing, and an earlier send's answer would
  // pull the let-go fader back to an older value until the last one arrives.
  // A refused edit is asked again only while it is still the control's newest value (`newest`);
  // a newer one follows it anyway.
  function run(path, body, taken, version, newest) {
    if (!view.stillCurrent(taken)) throw new Error(STALE_TEXT);
    const sent = Object.assign({}, body, { member: taken.member });
    if (path.indexOf("profile/") === 0) sent.song = taken.song;
    const own = path === "profile/load" ? slots.own(body.slot) : null;
    if (own) sent.snapshot = own;
    const again = () => bridge.epoch === taken.epoch && view.stillCurrent(taken) && (!newest || newest());
    // The newest view of the member and song the command was made on; a read the app refuses as
    // busy counts as the ask's refusal.
    const context = async () => {
      if (Date.now() - screen.lastRead >= RENEW_MS) {
        const fresh = await bridge.request("state", {});
        if (!(await view.apply(fresh, () => view.stillCurrent(taken), true)) || !view.stillCurrent(taken)) throw new Error(STALE_TEXT);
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
      if (reply && reply.state) await view.apply(reply.state, null, screen.readVersion !== version);
      if (path === "profile/save") notice.message("Mix " + body.slot + " bewaard op dit webapparaat.", false);
      else notice.message("", false);
      return reply;
    });
  }

  // One command made on the view `taken`, behind the edits that wait; `then` gets its reply.
  function command(path, body, taken, then) {
    edits.flush();
    return queued((version) => {
      const asked = run(path, body, taken, version);
      return then ? asked.then(then) : asked;
    });
  }

  // A command on the shown view; its refusal goes to the notice line.
  function send(path, body, then) {
    if (screen.frozen) return Promise.resolve();
    const taken = view.capture();
    return command(path, body, taken, then && ((reply) => then(reply, taken))).catch(failed);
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
  function queueEdit(order, parameter) {
    const key = parameter.key;
    const waiting = waitingEdits.get(key);
    if (waiting) {
      waiting.edit = { command: order, parameter };
      return;
    }
    const slot = { edit: { command: order, parameter }, open: true };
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
    }, true).catch(failed);
  }
  const edits = new window.VeltraParameterEdits({ send: queueEdit });

  function schedule(key, path, body) {
    screen.readVersion += 1;
    edits.schedule(key, { path, body, taken: view.capture() });
  }

  function release() {
    screen.dragging = false;
    edits.flush();
    view.store();
    view.read();
  }

  return {
    queued, command, send, schedule, release,
    flush: () => edits.flush(),
    clear: () => edits.clear(),
    waiting: () => pending > 0 || edits.pending.size > 0,
  };
}

// ---- the switches ---------------------------------------------------------------------------------
// Which controls are on, judged again at every status paint: every control that changes the
// mixer is off unless the view allows control, and further off by the rules of its button or
// its strip.
function createSwitches({ screen, presentation, view, slots }) {
  let ownControls = null;
  let stripControls = new WeakMap();

  // A strip's controls, looked up once per strip element; a render of the grid may patch a
  // strip's controls, so it forgets them all.
  function controlsOf(strip) {
    let controls = stripControls.get(strip);
    if (!controls) {
      controls = Array.from(strip.querySelectorAll("[data-control]"));
      stripControls.set(strip, controls);
    }
    return controls;
  }

  // The page's own controls beside the strips, as the page carries them.
  function pageControls() {
    if (!ownControls) {
      const strips = $("channelGrid");
      ownControls = Array.from(document.querySelectorAll("[data-control]")).filter((el) => !strips.contains(el));
    }
    return ownControls;
  }
  function set() {
    const on = view.enabled();
    const data = screen.data;
    const drumsSilent = data ? presentation.drumLevel(data) <= MIN_DB : true;
    const fxEditable = data ? presentation.fxEditable(data) : false;
    const mixes = slots.mixes();
    const turn = (el, off) => { if (el.disabled !== off) el.disabled = off; };
    for (const el of pageControls()) {
      let off = !on;
      if (el.id === "loadA" || el.id === "loadB") off = off || !slots.shown(el.id === "loadA" ? "A" : "B", mixes);
      if (el.id === "undo") off = off || !(data && data.undo_available === true);
      if (el.id === "drumsUp" || el.id === "drumsDown") off = off || drumsSilent;
      turn(el, off);
    }
    // A strip's controls go on and off together; every answer paints them, so each strip is
    // judged once instead of each control looking for its strip.
    for (const strip of $("channelGrid").children) {
      const ch = strip.getAttribute("data-ch");
      const off = !on || strip.getAttribute("data-unavailable") === "true" || (ch === "drums" && drumsSilent) ||
        (strip.hasAttribute("data-fx") && !fxEditable);
      for (const el of controlsOf(strip)) turn(el, off);
    }
    const fxButton = document.querySelector('#channelGroups [data-group="FX"]');
    if (fxButton) {
      const fx = data && data.fx && typeof data.fx === "object" ? data.fx : {};
      if (fxButton.disabled !== (fx.available !== true)) fxButton.disabled = fx.available !== true;
      const title = text(fx.error) || ("FX en USB samples naar de mix van " + ((data ? data.member : null) || "") +
        (data && data.temporary_view === true ? " · wijzigingen zijn ook daar hoorbaar" : ""));
      if (fxButton.title !== title) fxButton.title = title;
    }
  }

  return { set, forgetStrips() { stripControls = new WeakMap(); } };
}

// ---- the painting ---------------------------------------------------------------------------------
// The song bar, the member's mix, the strips of the chosen group and the connection lines, with
// the switches judged at every status paint. `attach(panels)` adds the panels that paint along.
function createPainting({ screen, bridge, presentation, bank, view, switches, notice }) {
  let group = "all";
  let noticeId = null;
  let songShown = null;
  let panels = null;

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
    else if (view.enabled()) freshness = "Je persoonlijke mix · de app controleert de gewijzigde standen";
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
    switches.set();
    if (panels) panels.paint();
  }

  // Without a view the screen shows the last known song, if any, and no strips.
  function renderEmpty() {
    const song = screen.offlineView;
    songShown = null;
    paintText($("songTitle"), song && text(song.song) ? song.song : "Jouw monitormix");
    paintText($("memberTitle"), song && text(song.device_owner) ? song.device_owner : "Geen persoonlijke mix");
    paintText($("busBadge"), "");
    paintText($("activeProfileLabel"), "");
    $("channelGrid").replaceChildren();
    switches.forgetStrips();
    paintStatus();
  }

  function render(keepFaders) {
    const data = screen.data;
    if (!data) {
      renderEmpty();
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
      const pressed = String(button.getAttribute("data-group") === group);
      if (button.getAttribute("aria-pressed") !== pressed) button.setAttribute("aria-pressed", pressed);
    }
    if (panels) panels.render(data);
    if (!screen.dragging && keepFaders !== true) {
      bank.scope(JSON.stringify([bridge.epoch, view.deviceId(), data.member, data.song, group]));
      if (!bank.reordering) {
        const list = presentation.channels(data, group);
        // One part per strip: an answer that changes one strip patches that strip alone.
        const markup = list.map((ch) => presentation.card(ch, data, !view.enabled(), presentation.icon(ch)));
        window.VeltraStableControls.html($("channelGrid"), markup, JSON.stringify([data.member, data.song, group]));
        switches.forgetStrips();
        $("channelGrid").style.setProperty("--strips", String(Math.min(5, Math.max(1, list.length))));
        bank.update(JSON.stringify([data.member, group]));
      }
    }
    paintStatus();
  }

  function showGroup(name) {
    group = name;
    render();
  }

  return { render, paintStatus, showGroup, attach(shownPanels) { panels = shownPanels; } };
}

// ---- the controls ---------------------------------------------------------------------------------
// The strips' faders, pans, steps and mutes, the master, the quick profiles, undo and the group
// bar: each input becomes an edit or a command of the edit line.
function installControls({ screen, presentation, view, line, painting, slots, notice }) {
  const grid = $("channelGrid");
  grid.addEventListener("input", (event) => {
    const input = event.target;
    const strip = input instanceof HTMLInputElement ? input.closest(".channel-card") : null;
    if (!strip || !screen.data) return;
    const ch = strip.getAttribute("data-ch");
    if (input.getAttribute("data-kind") === "level") {
      const db = presentation.fader.read(input);
      presentation.fader.showLevel(strip.querySelector("[data-value]"), db, true);
      if (ch === "drums") line.schedule("drums", "mix/group", { group: "Drums", level_db: db });
      else if (strip.hasAttribute("data-fx")) line.schedule(ch, "mix/fx", { fx: Number(strip.getAttribute("data-fx")), patch: { level_db: db } });
      else line.schedule(ch + "level", "mix/send", { channel: Number(ch), patch: { level_db: db } });
    } else if (input.getAttribute("data-kind") === "pan" && /^[0-9]+$/.test(ch || "")) {
      const pan = Number(input.value);
      if (!finite(pan)) return;
      presentation.panPreview(strip, pan);
      line.schedule(ch + "pan", "mix/send", { channel: Number(ch), patch: { pan } });
    }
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
      line.send("mix/fx", { fx, patch: button.hasAttribute("data-mute") ? { on: !(current && current.on !== false) } : { delta_db: step } });
    } else if (ch === "drums") {
      if (step) line.send("mix/group", { group: "Drums", delta_db: step });
    } else {
      const sends = screen.data.mix && screen.data.mix.sends;
      const current = sends && sends[ch];
      line.send("mix/send", { channel: Number(ch), patch: button.hasAttribute("data-mute") ? { on: !(current && current.on !== false) } : { delta_db: step } });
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
    window.addEventListener(type, () => { if (screen.dragging) line.release(); }, { passive: true });
  }
  $("masterRange").addEventListener("input", () => {
    if (!screen.data) return;
    const db = presentation.fader.read($("masterRange"));
    paintText($("masterValue"), presentation.dbText(db) + " dB");
    line.schedule("master", "mix/master", { db });
  });
  $("masterUp").addEventListener("click", () => line.send("mix/master", { delta_db: 1 }));
  $("masterDown").addEventListener("click", () => line.send("mix/master", { delta_db: -1 }));
  $("drumsUp").addEventListener("click", () => line.send("mix/group", { group: "Drums", delta_db: 1 }));
  $("drumsDown").addEventListener("click", () => line.send("mix/group", { group: "Drums", delta_db: -1 }));
  $("undo").addEventListener("click", () => line.send("mix/undo", {}));
  for (const slot of ["A", "B"]) {
    $("save" + slot).addEventListener("click", () => {
      line.send("profile/save", { slot }, (reply, taken) => slots.keep(slot, taken, reply));
    });
    $("load" + slot).addEventListener("click", () => {
      if (!screen.data) return;
      const taken = view.capture();
      const question = "Laad " + slot + " voor " + screen.data.member + "? Je persoonlijke mix wordt vervangen.";
      if (!window.confirm(question)) return;
      line.command("profile/load", { slot }, taken).catch((error) => notice.message(error.message, true));
    });
  }
  $("channelGroups").addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button[data-group]") : null;
    if (!button || button.disabled) return;
    painting.showGroup(button.getAttribute("data-group"));
  });
}

// ---- the dialogs ----------------------------------------------------------------------------------
// The master and the settings dialog, one open at a time.
function createDialogs() {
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
  return { settings: settingsDialog, settingsContent: settingsDialog.querySelector(".settings-content") };
}

// ---- connection, activity and page events ---------------------------------------------------------
// The connection's changes, the activity's sleep and wake, the member's touches the band device
// counts (at most one per 15 s) and the page coming and going.
function installPageEvents({ screen, bridge, view, line, painting, offline, local }) {
  let lastTouch = 0;
  $("reconnect").addEventListener("click", () => {
    if (local) bridge.retryAt = 0;
    bridge.reconnect().then(view.read);
  });
  bridge.addEventListener("status", () => {
    if (!bridge.ready) {
      line.clear();
      screen.dragging = false;
    }
    painting.paintStatus();
    if (bridge.ready) view.read();
  });
  window.addEventListener("veltra-idle", () => {
    screen.readVersion += 1;
    line.clear();
    screen.dragging = false;
    bridge.suspend(true);
    painting.paintStatus();
  });
  window.addEventListener("veltra-wake", () => {
    if (screen.frozen) return;
    bridge.suspend(false);
    bridge.reconnect().then(view.read);
  });
  for (const type of ["pointerdown", "touchstart", "keydown", "wheel"]) {
    document.addEventListener(type, (event) => {
      if (!event.isTrusted || !bridge.ready || Date.now() - lastTouch <= TOUCH_GAP_MS) return;
      lastTouch = Date.now();
      bridge.request("activity/touch", {}).catch(() => { /* the band device does not take web gestures */ });
    }, { capture: true, passive: true });
  }
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) line.flush();
    else bridge.reconnect().then(view.read);
  });
  window.addEventListener("online", () => {
    bridge.reconnect().then(view.read);
    if (offline) offline.refresh().catch(() => {});
  });
}

// ---- the panels: recorder lights, start mixes and listen-along ------------------------------------
// The desktop page's panels on this connection: the recorder only shows its lights, and every
// start-mix and listen-along request is the connection's own member's, checked like a command.
function createPanels({ screen, bridge, notice, view, line, recovery, dialogs }) {
  const { settings: settingsDialog, settingsContent } = dialogs;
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
    const same = () => bridge.ready && bridge.epoch === taken.epoch && view.deviceId() === taken.device;
    if (!taken.enabled || !same() || !screen.data || screen.data.member !== taken.member) {
      throw new Error(PANEL_TEXT.startmixStale);
    }
    const fresh = await bridge.request("state", {});
    if (!same() || !fresh || fresh.song !== taken.song) throw new Error(PANEL_TEXT.startmixSong);
    await view.apply(fresh);
    const reply = await bridge.request(path, Object.assign({}, body, { member: taken.member }), fresh.browser_context);
    if (!same()) throw new Error(PANEL_TEXT.startmixOutcome);
    if (path === "startmix/load" || path === "startmix/undo") await view.apply(await bridge.request("state", {}));
    return reply;
  }
  function startmixApi(path, body) {
    if (!ownMember() || (path !== "startmix/state" && !view.enabled())) return Promise.reject(new Error(PANEL_TEXT.startmixConnect));
    if (path === "startmix/state") return bridge.request(path, Object.assign({}, body, { member: bridge.member }), null);
    const taken = view.capture();
    line.flush();
    return line.queued(() => startmixChange(path, body, taken));
  }
  const startmix = window.initStartmix({
    api: startmixApi,
    read: () => screen.data,
    settings: settingsContent,
    notice: (message, error) => notice.message(message, error),
    available: () => view.enabled() && screen.data.temporary_view !== true,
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
    line.clear();
    return line.queued(async () => {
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
      if (state) await view.apply(state);
      notice.message(path === "iem/start" ? "Je hoort en bedient " + body.target + " via je eigen IEM." : PANEL_TEXT.iemReturned,
        false);
      return reply;
    });
  }
  const iem = window.initIemListening({
    api: iemApi,
    read: () => screen.data,
    refresh: () => view.read(),
    settings: settingsContent,
    surface: document.body,
    isBusy: () => line.waiting() || screen.dragging,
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
      const key = JSON.stringify([bridge.epoch, view.deviceId(), data.member, data.song]);
      if (key !== lightsKey) recorder.update(key);
      lightsKey = key;
      startmix.render();
    },
    paint() { iem.update(); },
  };
}

// ---- access and the first connection --------------------------------------------------------------
// Local mode admits the address's ticket; online, the stored access (or the login) comes first,
// then the hand-off offer, the access settings and the last known song of the band library.
async function openAccess({ local, pairing, admission, storage, bridge, screen, shown }) {
  if (local) {
    installLocalAccess(bridge, await admission);
    return null;
  }
  if (pairing.indexOf("#koppelen=") !== 0) await ensureWebAccess(storage, "mix");
  offerLocalMix(storage, "mix", bridge, null, {
    renew: (force) => renewWebAccess(storage, "mix", { force }),
    changeMember: () => ensureWebAccess(storage, "mix", { force: true, changeMember: true }),
  });
  installAccessSettings(storage, "mix", bridge);
  return createMixOffline(storage, bridge, "online", (result) => {
    screen.offlineIdentity = result.identity;
    screen.offlineView = result.view;
    screen.offlineError = result.error;
    if (!screen.data) shown();
  });
}

// The assistant panel with the web app's read-only tool set, on the member's own connection;
// `window.VeltraWeb` names the page's connection for the support panel and the assistant.
function mountRuvo({ local, storage, bridge, screen }) {
  const ruvo = mixRuvoTransport(bridge);
  ruvo.cross = local ? localCross(bridge) : createCross(storage, bridge, () => Promise.reject(new Error(
    "De opgeslagen bibliotheek kon niet worden geladen.")));
  window.VeltraWeb = {
    bridge, storage, ruvo, mode: local ? "local" : "online",
    get supportStatus() { return { band_connected: bridge.ready, error: screen.readError || bridge.error }; },
  };
  bridge.addEventListener("status", () => window.dispatchEvent(new Event("ruvo-route")));
  const lastView = () => screen.data;
  if (typeof window.initRuvo !== "function" || !window.VeltraRuvoMix) return;
  const tools = window.VeltraRuvoMix.tools({ api: (path, body) => bridge.request(path, body, null), read: lastView, web: true });
  window.initRuvo({ read: lastView, adapter: { tools } });
}

// Online, a pairing code in the address pairs this browser; else the stored access connects.
// The app updates wait while the member is busy with the mix.
async function connectOnline({ pairing, bridge, view, line, screen, notice }) {
  let code = null;
  try {
    code = pairingFragment(pairing, "mix");
  } catch (error) {
    notice.message(error.message, true);
  }
  if (code) {
    bridge.pair(code).then(() => {
      notice.message("Je persoonlijke mix is beschikbaar.", false);
      view.read();
    }, (error) => notice.message(error && error.message ? error.message : String(error), true));
  } else {
    bridge.reconnect().then(view.read);
  }
  if ("serviceWorker" in navigator) {
    try {
      await manageAppUpdates(() => line.waiting() || screen.dragging);
    } catch (error) {
      notice.message("Offline opslag kon nog niet starten: " + (error && error.message ? error.message : String(error)), true);
    }
  }
  if (navigator.storage && typeof navigator.storage.persist === "function") navigator.storage.persist().catch(() => false);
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
  const screen = createScreen();
  // The callbacks handed out from here to the sections' making call sections made further down:
  // nothing waits in between, so none of them can run before those exist.
  const offline = await openAccess({ local, pairing, admission, storage, bridge, screen, shown: () => painting.render() });

  const bank = presentation.bank($("channelGrid"), $("previous"), $("next"), $("bankLabel"), {
    onChange() { painting.render(); },
    onNotice(message) { notice.message(message, true); },
  });
  if (window.VeltraMixerTheme && typeof window.VeltraMixerTheme.init === "function") {
    try { window.VeltraMixerTheme.init($("settingsDialog").querySelector(".settings-content")); } catch (error) { /* the theme stays the default */ }
  }
  const profile = initMixMemberProfile(storage, bridge, local ? "local" : "online", () => painting.render(), (status) => {
    if (!screen.data && status && status.error) {
      screen.offlineError = status.error;
      painting.paintStatus();
    }
  }, browserHeader);
  const recovery = new IemRecovery(storage);
  const view = createView({ screen, bridge, storage, recovery, shown: (keepFaders) => painting.render(keepFaders),
    waiting: () => line.waiting() });
  const slots = createProfileSlots({ screen, bridge, profile, notice });
  const line = createEditLine({ screen, bridge, notice, view, slots });
  const switches = createSwitches({ screen, presentation, view, slots });
  const painting = createPainting({ screen, bridge, presentation, bank, view, switches, notice });
  await view.restore(offline);

  installControls({ screen, presentation, view, line, painting, slots, notice });
  const dialogs = createDialogs();
  installPageEvents({ screen, bridge, view, line, painting, offline, local });
  painting.attach(createPanels({ screen, bridge, notice, view, line, recovery, dialogs }));

  installWebLogout(storage, "mix", local, () => {
    screen.frozen = true;
    if (offline) offline.stop();
    profile.close();
    line.clear();
    bridge.disconnect();
    view.forget();
  });
  mountProfileStatus(dialogs.settingsContent, profile);
  if (window.VeltraMixerSettings) {
    try { window.VeltraMixerSettings.init(dialogs.settingsContent); } catch (error) { /* the cards stay ungrouped */ }
  }
  mountRuvo({ local, storage, bridge, screen });

  painting.render();
  setInterval(() => {
    if (screen.frozen) return;
    if (!document.hidden && !asleep()) bridge.reconnect().then(view.read);
    painting.paintStatus();
  }, 1000);
  if (local) {
    await bridge.reconnect();
    view.read();
    return;
  }
  await connectOnline({ pairing, bridge, view, line, screen, notice });
}

start().catch((error) => window.VeltraCompat.showError(error));
