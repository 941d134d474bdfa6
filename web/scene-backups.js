"use strict";
// The scene backups card: the local catalog of complete mixer scenes beside the band's online
// archive, kept in step by the card itself (after every change, on opening, when the page comes
// online or wakes, when the phone route appears and once a minute over the direct route).
// Opening backup files, saving them, and the confirmed restore with its preview live here too.
(function () {
  if (typeof window.initSceneBackups === "function" && window.initSceneBackups.built === true) return;

  const PROTOCOL = "veltra-x32-backups-1";
  const FILE_LIMIT = 8388608;
  const METADATA_LIMIT = 512;
  const ROUTE_CHECK_MS = 5000;
  const PERIODIC_MS = 60000;
  const REVOKE_MS = 30000;
  // The maker's mix-backup page is the program's build setting, the page that
  // "scene/open-management" opens; the shell hands it over.
  const SHELL_SETTINGS = window.__VELTRA_SHELL__ && window.__VELTRA_SHELL__.app && window.__VELTRA_SHELL__.app.settings;
  const MANAGEMENT_PAGE = SHELL_SETTINGS && typeof SHELL_SETTINGS.mixBackupPage === "string" ? SHELL_SETTINGS.mixBackupPage : "";
  const TEXT = {
    note: "Bewaar eerst op dit apparaat. Zodra er internet is, worden nieuwe kopieën online gezet. De vijf nieuwste " +
      "geüploade back-ups zonder ★ blijven bewaard. Back-ups met ★ en kopieën die nog op upload wachten, blijven ook bewaard.",
    helpRole: "Terugzetten: kies Beheer bij Andere mix / Beheer.",
    helpMixer: "Verbind de X32 om een scène terug te zetten.",
    helpReady: "Terugzetten vervangt de volledige scène. Je bevestigt dit eerst; de huidige scène wordt als veiligheidskopie bewaard.",
    empty: "Nog geen scèneback-ups.",
    catalogSuffix: " · overige mixfuncties blijven beschikbaar.",
    tooLarge: "Back-upbestand is te groot.",
    unreadable: "Bestand kon niet worden gelezen.",
    wrongFile: "Kies een VELTRA-scèneback-up (.json of .scn).",
    needBeheer: "Kies Beheer en verbind eerst de X32.",
    changedOnline: "Online back-up is gewijzigd. Vernieuw de lijst.",
    expired: "Actie verlopen; kies de scène opnieuw.",
    paused: "App gepauzeerd na zes uur.",
    unreachable: "Online back-up niet bereikbaar.",
    unknownArchive: "Onbekend online back-uparchief.",
    damagedCatalog: "Ongeldig antwoord van de back-uplijst; de back-ups op dit apparaat blijven bewaard.",
    damagedPreview: "Ongeldig herstelvoorbeeld; er is niets hersteld.",
    damagedEntry: "Ongeldig antwoord van de back-up op dit apparaat.",
    unconfirmed: "Scèneherstel niet bevestigd; controleer de mixer en verbind bewust opnieuw.",
    syncing: "Back-ups bijwerken…",
    synced: "Back-ups bijgewerkt.",
    viaBridge: " · online via brug",
    unfinished: "Lokaal bewaard; online bijwerken is nog niet afgerond.",
    capturing: "Volledige scène uitlezen… Dit kan even duren.",
    captured: "Eerst lokaal bewaard. Online bijwerken volgt.",
    fileClosed: "Bestand gesloten. Het oorspronkelijke bestand blijft bewaard.",
    fileChecked: "Bestand gecontroleerd. Kies TERUGZETTEN om deze scène te laden.",
    fetchingKeep: "Back-up ophalen en gemarkeerd bewaren…",
    kept: "Gemarkeerd en offline op dit apparaat bewaard.",
    fetchingRestore: "Online scène ophalen en controleren…",
    cancelled: "Terugzetten geannuleerd. De mixer is niet gewijzigd.",
    restoring: "Veiligheidskopie maken en scène terugzetten…",
    restored: "Scène teruggezet en uitgelezen. Verbind opnieuw om de geladen scène te controleren.",
    refusedRuvo: "Herstelvoorbeeld gesloten omdat het scherm bezet of niet actief is. Er is niets hersteld.",
    askRemoveOnline: "Online back-up verwijderen zodra er internet is? De lokale kopie blijft behouden.",
    askRemoveLocal: "Back-up van dit apparaat verwijderen? De online kopie blijft bewaard.",
    askRemoveOnlineOnly: "Deze online back-up verwijderen?",
  };
  // Thrown inside a synchronisation that lost its validity: it ends without a word.
  const STOP = Object.freeze({ stop: true });

  const isObject = (value) => !!value && typeof value === "object" && !Array.isArray(value);
  const text = (value) => (typeof value === "string" ? value : "");
  const messageOf = window.korvalaErrorText;
  const failure = (message, status) => {
    const error = new Error(message);
    if (status !== undefined) error.status = status;
    return error;
  };
  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const sleeping = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);

  function emptyCatalog() {
    return { items: [], deletions: {}, flags: {}, model_names: {}, error: null };
  }

  // The answer of "scene/list" (and of the paths that answer the catalog), checked before it
  // replaces the one the card holds: a damaged answer leaves the last good one in place.
  function catalogOf(answer) {
    if (!isObject(answer) || !Array.isArray(answer.items)) throw failure(TEXT.damagedCatalog);
    for (const item of answer.items) {
      if (!isObject(item) || typeof item.id !== "string" || item.id === "") throw failure(TEXT.damagedCatalog);
    }
    for (const key of ["deletions", "flags", "model_names"]) {
      if (answer[key] !== undefined && answer[key] !== null && !isObject(answer[key])) throw failure(TEXT.damagedCatalog);
    }
    return {
      items: answer.items,
      deletions: isObject(answer.deletions) ? answer.deletions : {},
      flags: isObject(answer.flags) ? answer.flags : {},
      model_names: isObject(answer.model_names) ? answer.model_names : {},
      error: typeof answer.error === "string" && answer.error !== "" ? answer.error : null,
    };
  }

  // The archive root's manifest; any entry without an id makes the whole manifest unusable, so
  // that no local backup is retired because of a damaged listing.
  function manifestItems(value) {
    if (!isObject(value) || value.protocol !== PROTOCOL || !Array.isArray(value.items)) throw failure(TEXT.unknownArchive);
    for (const item of value.items) {
      if (!isObject(item) || typeof item.id !== "string" || item.id === "") throw failure(TEXT.unknownArchive);
    }
    return value.items;
  }

  const versionOf = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
  const idPath = (id) => "/" + id;

  function localTime(ms) {
    const date = new Date(typeof ms === "number" ? ms : NaN);
    return Number.isNaN(date.getTime()) ? "—" : date.toLocaleString();
  }

  function element(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }
  function button(label) {
    const node = element("button", "", label);
    node.type = "button";
    return node;
  }

  function saveFile(name, content, type) {
    const url = URL.createObjectURL(new Blob([content], { type }));
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), REVOKE_MS);
  }

  function readFileText(file) {
    return new Promise(function (resolve, reject) {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(failure(TEXT.unreadable));
      reader.readAsText(file);
    });
  }

  // ---- the card ---------------------------------------------------------------------------
  // Its buttons, the hidden file input, the restore help, the status line and the list.
  function buildCard(container) {
    const details = element("details");
    details.id = "sceneBackups";
    const summary = element("summary", "", "X32-scèneback-ups");
    const note = element("p", "small-note", TEXT.note);
    const actions = element("div", "editor-buttons");
    const captureButton = button("SCÈNE BEWAREN");
    captureButton.id = "sceneCapture";
    const openButton = button("BESTAND OPENEN");
    openButton.id = "sceneOpen";
    const refreshButton = button("VERNIEUWEN");
    refreshButton.id = "sceneRefresh";
    const overview = element("a", "scene-online-link", "Online overzicht");
    overview.href = MANAGEMENT_PAGE;
    overview.target = "_blank";
    overview.rel = "noopener noreferrer";
    overview.referrerPolicy = "no-referrer";
    actions.append(captureButton, openButton, refreshButton, overview);
    const fileInput = element("input", "hidden");
    fileInput.id = "sceneFile";
    fileInput.type = "file";
    fileInput.accept = ".json,.scn,application/json,text/plain";
    fileInput.setAttribute("aria-label", "VELTRA-scèneback-up openen");
    const restoreHelp = element("p", "small-note");
    restoreHelp.id = "sceneRestoreHelp";
    const status = element("p", "scene-status");
    status.id = "sceneStatus";
    status.setAttribute("role", "status");
    const list = element("section", "scene-items");
    list.id = "sceneItems";
    list.setAttribute("aria-label", "Scèneback-ups");
    details.append(summary, note, actions, fileInput, restoreHelp, status, list);
    if (container) container.appendChild(details);
    return { details, captureButton, openButton, refreshButton, overview, fileInput, restoreHelp, status, list };
  }

  // ---- the card's state --------------------------------------------------------------------
  // What the sections share: the local catalog and the online manifest as last read, an opened
  // file, an operation or a synchronisation under way (with the one queued after it and its
  // route), whether the status line speaks for an operation, the epoch (moved on by every
  // operation, sleep and wake; a synchronisation begun under an older one stops) and whether
  // the last online answer came through the bridge.
  function createPanel(read, status) {
    const panel = {
      local: emptyCatalog(),
      online: [],
      fileBackup: null,
      busy: false,
      syncing: false,
      syncQueued: undefined,
      activeDirectOnly: false,
      operationStatus: false,
      epoch: 0,
      lastViaBridge: false,
      view: () => { const value = read(); return isObject(value) ? value : null; },
      setStatus: (message) => { status.textContent = message; },
      onlineById: (id) => panel.online.find((item) => item.id === id),
    };
    return panel;
  }

  // ---- drawing -----------------------------------------------------------------------------
  // The buttons' states, the restore help and one card per backup: opened file first, then
  // local and online backups, newest first. A row's button hands its action's name to
  // `onRowAction`.
  function createDrawing(panel, parts, onRowAction) {
    const { details, captureButton, openButton, refreshButton, fileInput, restoreHelp, list } = parts;

    function captureDisabled() {
      const current = panel.view();
      return panel.busy || !current || current.connected !== true || current.beheer_device !== true;
    }

    function modelName(item) {
      if (typeof item.model_name === "string" && item.model_name !== "") return item.model_name;
      const code = text(item.model);
      const key = code.toUpperCase().replace(/\s+/g, "");
      const names = panel.local.model_names;
      if (hasOwn(names, key) && typeof names[key] === "string") return names[key];
      return code;
    }

    function rows() {
      const local = new Set();
      const out = [];
      for (const item of panel.local.items) {
        local.add(item.id);
        out.push({ kind: "local", id: item.id, item, online: panel.onlineById(item.id) });
      }
      for (const item of panel.online) {
        if (!local.has(item.id)) out.push({ kind: "online", id: item.id, item, online: item });
      }
      const time = (row) => versionOf(row.item.created_at);
      out.sort((a, b) => time(b) - time(a));
      if (panel.fileBackup) out.unshift({ kind: "file", id: panel.fileBackup.id, item: panel.fileBackup, online: undefined });
      return out;
    }

    function origin(row) {
      if (row.kind === "file") return "geopend bestand";
      if (row.kind === "online") return "online";
      return row.online ? "lokaal + online" : "lokaal";
    }

    function starLabel(isProtected) {
      return isProtected ? "★ BEWAREN UIT" : "☆ ALTIJD BEWAREN";
    }

    function rowButtons(row, current) {
      const out = [];
      const add = (label, action, extraDisabled) => {
        const control = button(label);
        control.disabled = panel.busy || !!extraDisabled;
        control.addEventListener("click", () => onRowAction(action, row));
        out.push(control);
      };
      const canRestore = !!current && current.can_manage === true && current.connected === true;
      add("TERUGZETTEN", "restore", !canRestore);
      if (row.kind === "file") {
        add("BESTAND SLUITEN", "closeFile");
      } else if (row.kind === "local") {
        const item = row.item;
        add(starLabel(item.protected === true), "toggleLocalStar");
        add("BACK-UPBESTAND", "saveBackupFile");
        add("SCÈNE .SCN", "saveSceneFile");
        const manageOnline = row.online
          ? row.online.can_manage === true
          : versionOf(item.cloud_version) > 0 && item.can_manage_online === true;
        if (manageOnline) add("VERWIJDER ONLINE", "removeOnlineLater");
        add("VERWIJDER LOKAAL", "removeLocal");
      } else {
        add("★ BEWAAR OFFLINE", "keepOffline");
        if (row.item.can_manage === true) {
          add(starLabel(row.item.protected === true), "toggleOnlineStar");
          add("VERWIJDER ONLINE", "removeOnlineNow");
        }
      }
      return out;
    }

    function draw() {
      const current = panel.view();
      const beheerDevice = !!current && current.beheer_device === true;
      captureButton.disabled = captureDisabled();
      refreshButton.disabled = panel.busy;
      openButton.disabled = panel.busy || !beheerDevice;
      fileInput.disabled = panel.busy;
      if (!current || current.can_manage !== true) restoreHelp.textContent = TEXT.helpRole;
      else if (current.connected !== true) restoreHelp.textContent = TEXT.helpMixer;
      else restoreHelp.textContent = TEXT.helpReady;

      const cards = rows().map(function (row) {
        const card = element("article", "scene-backup-card");
        card.dataset.origin = row.kind;
        const isProtected = row.kind !== "file" && row.item.protected === true;
        const title = element("h4", "scene-backup-title", (isProtected ? "★ " : "") + text(row.item.name));
        const info = element("p", "small-note", [
          localTime(row.item.created_at), modelName(row.item), text(row.item.firmware), origin(row),
        ].join(" · "));
        const buttons = element("div", "editor-buttons");
        buttons.append(...rowButtons(row, current));
        card.append(title, info, buttons);
        return card;
      });
      if (cards.length === 0) list.replaceChildren(element("p", "small-note", TEXT.empty));
      else list.replaceChildren(...cards);
    }

    function render() {
      if (details.open && !panel.busy) draw();
      else captureButton.disabled = captureDisabled();
    }

    return { draw, render };
  }

  // ---- the catalog and the online archive ----------------------------------------------------
  // The local catalog through the app, the online archive through "scene/cloud" (directly or
  // through the bridge), and the checked entries of both.
  function createRequests(panel, api, drawing) {
    async function loadCatalog() {
      if (sleeping()) return;
      panel.local = catalogOf(await api("scene/list", {}));
      if (panel.local.error) panel.setStatus(panel.local.error + TEXT.catalogSuffix);
      drawing.draw();
    }

    async function cloud(path, method, body, marks) {
      if (sleeping()) throw failure(TEXT.paused);
      const route = !!(marks && marks.transport);
      let request;
      if (route) {
        request = { transport: true };
      } else {
        request = { path: path || "", method: method || "GET" };
        if (marks && marks.directOnly === true) request.direct_only = true;
        if (body !== undefined) request.body = body;
      }
      const answer = await api("scene/cloud", request);
      if (!isObject(answer) || typeof answer.status !== "number") throw failure(TEXT.unreachable);
      if (!route) panel.lastViaBridge = answer.via_bridge === true;
      if (answer.status < 200 || answer.status >= 300) {
        const reason = isObject(answer.value) && typeof answer.value.error === "string" && answer.value.error !== ""
          ? answer.value.error
          : TEXT.unreachable;
        throw failure(reason, answer.status);
      }
      return answer.value;
    }

    async function entryOf(id) {
      const entry = await api("scene/get", { id });
      if (!isObject(entry) || !isObject(entry.backup)) throw failure(TEXT.damagedEntry);
      return entry;
    }

    // The online entry of a row, refused when it is not the backup the row shows.
    async function onlineEntry(row) {
      const entry = await cloud(idPath(row.id), "GET");
      const backup = isObject(entry) ? entry.backup : null;
      if (!isObject(backup) || backup.id !== row.id || backup.sha256 !== row.item.sha256) throw failure(TEXT.changedOnline);
      return entry;
    }

    return { loadCatalog, cloud, entryOf, onlineEntry };
  }

  // ---- synchronisation -----------------------------------------------------------------------
  // One synchronisation at a time, never during an operation: deletions and star changes go
  // online, then new and changed local backups; one asked for meanwhile is queued and runs next.
  function createSync(panel, parts, api, requests, drawing) {
    const merge = (pending, directOnly) => (pending === undefined ? directOnly : pending && directOnly);

    function queueSync(directOnly) {
      panel.syncQueued = merge(panel.syncQueued, directOnly === true);
    }

    function resume() {
      if (panel.syncQueued === undefined || panel.busy || panel.syncing || sleeping() || !panel.view()) return;
      const directOnly = panel.syncQueued;
      panel.syncQueued = undefined;
      runSync(directOnly);
    }

    function complete() {
      if (panel.syncQueued !== undefined) return false;
      if (panel.local.items.some((item) => item.cloud_seen !== true || item.protection_dirty === true)) return false;
      return Object.keys(panel.local.deletions).length === 0 && Object.keys(panel.local.flags).length === 0;
    }

    async function runSync(requested) {
      let directOnly = requested === true;
      if (panel.busy || panel.syncing || sleeping() || !panel.view()) {
        queueSync(directOnly);
        return;
      }
      if (panel.syncQueued !== undefined) {
        directOnly = merge(panel.syncQueued, directOnly);
        panel.syncQueued = undefined;
      }
      panel.syncing = true;
      panel.activeDirectOnly = directOnly;
      const epoch = panel.epoch;
      const valid = () => epoch === panel.epoch && !sleeping() && !panel.busy;
      const step = async (promise) => {
        const value = await promise;
        if (!valid()) throw STOP;
        return value;
      };
      const marks = { directOnly };
      const request = (path, method, body) => step(requests.cloud(path, method, body, marks));
      const catalogCall = async (path, body) => {
        panel.local = catalogOf(await step(api(path, body)));
      };
      const fetchManifest = async () => {
        panel.online = manifestItems(await request("", "GET"));
        drawing.draw();
      };
      if (parts.details.open && !panel.operationStatus) panel.setStatus(TEXT.syncing);
      try {
        await step(requests.loadCatalog());
        await fetchManifest();

        const deletions = Object.entries(panel.local.deletions);
        for (const [id, version] of deletions) {
          try {
            await request(idPath(id), "DELETE", { expected_version: version });
          } catch (error) {
            if (error === STOP || (error.status !== 404 && error.status !== 410)) throw error;
          }
          await catalogCall("scene/cloud-deleted", { id });
        }

        const flags = Object.entries(panel.local.flags);
        for (const [id, pair] of flags) {
          if (!Array.isArray(pair) || pair.length < 2) continue;
          const version = versionOf(pair[0]);
          const wanted = pair[1] === true;
          const online = panel.onlineById(id);
          if (!online) {
            if (version > 0) {
              const item = panel.local.items.find((entry) => entry.id === id);
              if (wanted && item && item.protected === true) await catalogCall("scene/requeue-protected", { id });
              else await catalogCall("scene/cloud-retired", { id });
            }
          } else if (online.can_manage !== true) {
            await catalogCall("scene/cloud-owner", { id, can_manage: false });
          } else {
            const answer = await request(idPath(id), "PATCH", { expected_version: online.version, protected: wanted });
            if (isObject(answer) && typeof answer.version === "number") {
              await catalogCall("scene/cloud-ack", { id, version: answer.version, protected: answer.protected === true });
            } else {
              await catalogCall("scene/cloud-retired", { id });
            }
          }
        }
        if (deletions.length > 0 || flags.length > 0) await fetchManifest();

        await step(requests.loadCatalog());
        for (const item of panel.local.items.slice()) {
          const id = item.id;
          const online = panel.onlineById(id);
          if (item.cloud_seen !== true) {
            const entry = await step(api("scene/get", { id }));
            if (!isObject(entry) || !isObject(entry.backup)) throw failure(TEXT.damagedEntry);
            let answer;
            try {
              answer = await request(idPath(id), "PUT", { backup: entry.backup, protected: entry.protected === true });
            } catch (error) {
              if (error !== STOP && error.status === 410) {
                await catalogCall("scene/cloud-retired", { id });
                continue;
              }
              throw error;
            }
            if (isObject(answer) && typeof answer.version === "number") {
              await catalogCall("scene/cloud-ack", { id, version: answer.version, protected: answer.protected === true });
            } else {
              await catalogCall("scene/cloud-retired", { id });
            }
          } else if (item.protection_dirty === true && online && !hasOwn(panel.local.flags, id)) {
            const answer = await request(idPath(id), "PATCH",
              { expected_version: item.cloud_version, protected: item.protected === true });
            await catalogCall("scene/cloud-ack", {
              id, version: isObject(answer) ? answer.version : undefined, protected: isObject(answer) && answer.protected === true,
            });
          } else if (online && online.sha256 === item.sha256) {
            await catalogCall("scene/cloud-owner", { id, can_manage: online.can_manage === true });
            await catalogCall("scene/cloud-ack", { id, version: online.version, protected: online.protected === true });
          } else if (!online) {
            await catalogCall("scene/cloud-retired", { id });
          }
        }

        await fetchManifest();
        await step(requests.loadCatalog());
        if (!panel.operationStatus && !panel.local.error) {
          panel.setStatus(complete() ? TEXT.synced + (panel.lastViaBridge ? TEXT.viaBridge : "") : TEXT.unfinished);
        }
      } catch (error) {
        if (error !== STOP && valid() && parts.details.open && !panel.operationStatus) panel.setStatus(messageOf(error));
      } finally {
        panel.syncing = false;
        if (valid()) drawing.draw();
        resume();
      }
    }

    return { queueSync, resume, runSync };
  }

  // ---- user operations -----------------------------------------------------------------------
  // One operation at a time; it moves the epoch on, and a running synchronisation is queued
  // again to run after it.
  function createRunner(panel, sync, drawing) {
    async function operation(action) {
      if (panel.busy || sleeping()) return;
      panel.busy = true;
      panel.epoch += 1;
      panel.operationStatus = false;
      if (panel.syncing) sync.queueSync(panel.activeDirectOnly);
      drawing.draw();
      try {
        await action();
      } catch (error) {
        panel.operationStatus = true;
        panel.setStatus(messageOf(error));
      } finally {
        panel.busy = false;
        drawing.draw();
        sync.resume();
      }
    }
    return { operation };
  }

  // Captures, stars and removals, locally and online; each queues a synchronisation.
  function createCatalogEdits(panel, api, requests, sync) {
    async function capture() {
      panel.setStatus(TEXT.capturing);
      await api("scene/capture", { name: "X32 " + new Date().toLocaleString() });
      await requests.loadCatalog();
      panel.setStatus(TEXT.captured);
      sync.queueSync(false);
    }

    async function toggleLocalStar(row) {
      await api("scene/protect", { id: row.id, protected: row.item.protected !== true });
      await requests.loadCatalog();
      sync.queueSync(false);
    }

    async function removeOnlineLater(row) {
      if (!(await window.korvalaAsk(TEXT.askRemoveOnline))) return;
      const version = row.online ? row.online.version : row.item.cloud_version;
      await api("scene/remove-online", { id: row.id, version });
      sync.queueSync(false);
    }

    async function removeLocal(row) {
      if (!(await window.korvalaAsk(TEXT.askRemoveLocal))) return;
      await api("scene/remove", { id: row.id, confirm: true });
      await requests.loadCatalog();
      sync.queueSync(false);
    }

    async function keepOffline(row) {
      panel.setStatus(TEXT.fetchingKeep);
      const entry = await requests.onlineEntry(row);
      await api("scene/import", { ...entry, protected: true });
      await api("scene/cloud-owner", { id: row.id, can_manage: row.item.can_manage === true });
      await api("scene/protect", { id: row.id, protected: true });
      await requests.loadCatalog();
      panel.setStatus(TEXT.kept);
      sync.queueSync(false);
    }

    // Changes made online directly: the synchronisation queued here starts as soon as the
    // operation ends, before anything else can run.
    async function toggleOnlineStar(row) {
      await requests.cloud(idPath(row.id), "PATCH", { expected_version: row.item.version, protected: row.item.protected !== true });
      sync.queueSync(false);
    }

    async function removeOnlineNow(row) {
      if (!(await window.korvalaAsk(TEXT.askRemoveOnlineOnly))) return;
      await requests.cloud(idPath(row.id), "DELETE", { expected_version: row.item.version });
      sync.queueSync(false);
    }

    return { capture, toggleLocalStar, removeOnlineLater, removeLocal, keepOffline, toggleOnlineStar, removeOnlineNow };
  }

  // Backup files: opening and checking one, closing it, saving a backup or its scene as a file.
  function createFiles(panel, api, requests, drawing) {
    async function closeFile() {
      panel.fileBackup = null;
      panel.setStatus(TEXT.fileClosed);
    }

    async function saveBackupFile(row) {
      const entry = await requests.entryOf(row.id);
      saveFile("Korvala-" + row.id + ".veltra-scene.json", JSON.stringify({ backup: entry.backup }, null, 2), "application/json");
    }

    async function saveSceneFile(row) {
      const entry = await requests.entryOf(row.id);
      if (typeof entry.backup.scn !== "string") throw failure(TEXT.damagedEntry);
      saveFile("Korvala-" + row.id + ".scn", entry.backup.scn, "text/plain");
    }

    async function openFile(file) {
      panel.fileBackup = null;
      drawing.draw();
      if (file.size > FILE_LIMIT) throw failure(TEXT.tooLarge);
      const content = await readFileText(file);
      if (content.length > FILE_LIMIT) throw failure(TEXT.tooLarge);
      let parsed;
      let parsedOk = false;
      try {
        parsed = JSON.parse(content);
        parsedOk = true;
      } catch (error) {
        parsedOk = false;
      }
      if (!parsedOk) {
        if (!content.startsWith("#4.0#")) throw failure(TEXT.wrongFile);
        parsed = await api("scene/inspect-scn", { scn: content, metadata: panel.online.slice(0, METADATA_LIMIT) });
      }
      const backup = isObject(parsed) && hasOwn(parsed, "backup") ? parsed.backup : parsed;
      await api("scene/inspect", { backup });
      if (!isObject(backup) || typeof backup.id !== "string") throw failure(TEXT.wrongFile);
      panel.fileBackup = backup;
      panel.setStatus(TEXT.fileChecked);
    }

    return { closeFile, saveBackupFile, saveSceneFile, openFile };
  }

  // ---- the confirmed restore -----------------------------------------------------------------
  // A restore goes through the app's preview, the member's confirmation and the preview's ticket;
  // a refused or lapsed preview is cancelled.
  function createRestore(panel, api, requests, refresh) {
    async function restore(row) {
      const epoch = panel.epoch;
      const current = panel.view();
      if (!current || current.can_manage !== true || current.connected !== true) throw failure(TEXT.needBeheer);
      let backup;
      let source = "Dit apparaat";
      if (row.kind === "file") {
        backup = row.item;
        source = "Bestand";
      } else if (row.kind === "online") {
        panel.setStatus(TEXT.fetchingRestore);
        backup = (await requests.onlineEntry(row)).backup;
        source = "Online";
      }
      if (epoch !== panel.epoch || sleeping()) throw failure(TEXT.expired);
      const body = { id: row.id };
      if (backup !== undefined) body.backup = backup;
      const preview = await api("scene/restore-preview", body);
      await confirmPreview(preview, source, epoch);
    }

    async function cancelTicket(ticket) {
      try {
        await api("scene/restore-cancel", { ticket });
      } catch (error) {
        /* the native side closes an open preview by itself after 90 s */
      }
    }

    async function confirmPreview(preview, source, epoch) {
      if (!isObject(preview) || typeof preview.ticket !== "string" || typeof preview.id !== "string") {
        if (isObject(preview) && typeof preview.ticket === "string") await cancelTicket(preview.ticket);
        throw failure(TEXT.damagedPreview);
      }
      const model = text(preview.model_name) || text(preview.model);
      const question = "Zet “" + text(preview.name) + "” terug op " + text(preview.host) + "?\n\n" +
        source + " · " + model + " · firmware " + text(preview.firmware) + "\n\n" + text(preview.warning);
      const yes = await window.korvalaAsk(question, { acceptLabel: "SCÈNE TERUGZETTEN" });
      if (!yes) {
        await api("scene/restore-cancel", { ticket: preview.ticket });
        panel.operationStatus = true;
        panel.setStatus(TEXT.cancelled);
        return;
      }
      if (epoch !== panel.epoch || sleeping()) {
        await cancelTicket(preview.ticket);
        throw failure(TEXT.expired);
      }
      panel.setStatus(TEXT.restoring);
      const answer = await api("scene/restore", { id: preview.id, ticket: preview.ticket, confirm: true });
      panel.operationStatus = true;
      if (isObject(answer) && answer.restored === true && answer.verified === true) panel.setStatus(TEXT.restored);
      else panel.setStatus(isObject(answer) && typeof answer.message === "string" && answer.message ? answer.message : TEXT.unconfirmed);
      await refresh();
      await requests.loadCatalog();
    }

    return { restore, cancelTicket, confirmPreview };
  }

  // ---- the route check -----------------------------------------------------------------------
  // Every ROUTE_CHECK_MS: a phone route that appears (or comes back changed) starts a
  // synchronisation, and over the direct route one runs once a minute. Holds the card's interval.
  function startRouteCheck(panel, requests, sync) {
    let gatewayAvailable = false;
    let gatewayRevision = 0;
    let transportCheck = false;
    let lastPeriodic = Date.now();

    async function routeCheck() {
      if (sleeping() || transportCheck || !panel.view()) return;
      transportCheck = true;
      try {
        const route = await requests.cloud("", "GET", undefined, { transport: true });
        const available = isObject(route) && route.available === true;
        const revision = isObject(route) && typeof route.availability_revision === "number" ? route.availability_revision : 0;
        const became = available && (!gatewayAvailable || revision !== gatewayRevision);
        gatewayAvailable = available;
        gatewayRevision = revision;
        if (became) sync.runSync(false);
        if (!(isObject(route) && route.on_request === true) && Date.now() - lastPeriodic >= PERIODIC_MS) {
          lastPeriodic = Date.now();
          sync.runSync(true);
        }
      } catch (error) {
        /* the next check tries again */
      } finally {
        transportCheck = false;
      }
    }
    setInterval(routeCheck, ROUTE_CHECK_MS);
  }

  // ---- controls and events -------------------------------------------------------------------
  function listen(panel, parts, api, requests, sync, runner, edits, files, restoring) {
    const { details, captureButton, openButton, fileInput, refreshButton, overview } = parts;
    captureButton.addEventListener("click", () => runner.operation(edits.capture));
    openButton.addEventListener("click", () => { if (!panel.busy) fileInput.click(); });
    fileInput.addEventListener("change", function () {
      const file = fileInput.files && fileInput.files[0];
      fileInput.value = "";
      if (file) runner.operation(() => files.openFile(file));
    });
    refreshButton.addEventListener("click", function () {
      panel.operationStatus = false;
      sync.runSync(false);
    });
    overview.addEventListener("click", async function (event) {
      event.preventDefault();
      try {
        await api("scene/open-management", {});
      } catch (error) {
        panel.setStatus(messageOf(error));
      }
    });
    details.addEventListener("toggle", async function () {
      if (!details.open) return;
      try {
        await requests.loadCatalog();
      } catch (error) {
        panel.setStatus(messageOf(error));
        return;
      }
      sync.runSync(false);
    });

    window.addEventListener("online", () => sync.runSync(false));
    window.addEventListener("veltra-wake", function () {
      panel.epoch += 1;
      sync.runSync(false);
    });
    window.addEventListener("veltra-idle", function () {
      panel.epoch += 1;
      panel.busy = false;
    });
    window.addEventListener("korvala-ruvo-restore", function (event) {
      const preview = event.detail;
      if (!isObject(preview) || typeof preview.ticket !== "string") return;
      if (panel.busy || sleeping()) {
        event.preventDefault();
        restoring.cancelTicket(preview.ticket);
        panel.setStatus(TEXT.refusedRuvo);
        return;
      }
      details.open = true;
      runner.operation(() => restoring.confirmPreview(preview, "Ruvo · bestaande lokale scène", panel.epoch));
    });
  }

  function initSceneBackups(options) {
    const api = options.api;
    const read = typeof options.read === "function" ? options.read : () => null;
    const refresh = typeof options.refresh === "function" ? options.refresh : () => undefined;
    const parts = buildCard(options.container);
    const panel = createPanel(read, parts.status);
    const drawing = createDrawing(panel, parts, (name, row) => runner.operation(() => rowActions[name](row)));
    const requests = createRequests(panel, api, drawing);
    const sync = createSync(panel, parts, api, requests, drawing);
    const runner = createRunner(panel, sync, drawing);
    const edits = createCatalogEdits(panel, api, requests, sync);
    const files = createFiles(panel, api, requests, drawing);
    const restoring = createRestore(panel, api, requests, refresh);
    const rowActions = { ...edits, ...files, restore: restoring.restore };
    listen(panel, parts, api, requests, sync, runner, edits, files, restoring);
    startRouteCheck(panel, requests, sync);

    drawing.draw();
    return { render: drawing.render, sync: (directOnly) => sync.runSync(directOnly === true) };
  }

  initSceneBackups.built = true;
  window.initSceneBackups = initSceneBackups;
})();
