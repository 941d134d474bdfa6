"use strict";
// The chat panel of the assistant Ruvo: the open button in the top bar, the modal dialog with
// the conversation, proposal cards that run only after UITVOEREN, the fault card and memory
// views, the local journal and the once-per-load evening question. Every service call goes
// through the shell's commands `ruvo_api`, `ruvo_turn` and `ruvo_tool`, or, in the band web app,
// through the page's web transport (`window.VeltraWeb.ruvo`) to the band device; `generation`
// is the one token that makes abandoned work drop its late answers.
(function () {
  const CONVERSATION_KEY = "ruvo.mix.conversation.v1";
  const IDENTITY_KEY = "ruvo.mix.identity.v1";
  const WEB_CONVERSATION_KEY = "ruvo.mix.web.conversation.v1";
  const WEB_IDENTITY_KEY = "ruvo.mix.web.identity.v1";
  const LOG_LIMIT = 150;
  const JOURNAL_LINES = 30;
  const INPUT_CHARS = 8000;
  const RESULT_CHARS = 32000;
  const EVENING_DELAY_MS = 180000;
  const ENDINGS = ["done", "error", "result", "failed", "end"];
  const SERVER_TOOLS = ["read_my_availability", "set_my_availability", "create_help_request", "read_admin_overview"];
  const TEXT = {
    ready: "Klaar",
    readyBeheer: "Klaar · Beheer",
    notReady: "Ruvo is nu niet beschikbaar.",
    unreachable: "Niet bereikbaar",
    noConnection: "Ruvo heeft nu geen werkende verbinding.",
    preparing: "Ruvo maakt het gesprek klaar…",
    thinking: "Ruvo denkt na…",
    tool: "Ruvo bereidt een actie voor…",
    choose: "Ruvo wacht op jouw keuze.",
    stillThinking: "Ruvo denkt nog na…",
    interrupted: "Onderbroken",
    notConfigured: "Niet ingesteld",
    lost: "Ruvo is nu niet bereikbaar. Je gesprek en de storingskaart blijven beschikbaar.",
    notAvailableCard: "Ruvo is nu niet beschikbaar. De storingskaart werkt wel.",
    broken: "De verbinding met Ruvo werd onderbroken.",
    userChanged: "Gebruiker gewijzigd. Start een nieuw gesprek.",
    again: " Typ je vraag opnieuw; er start een nieuw gesprek.",
    truncated: "Het antwoord is afgekapt omdat het te lang werd.",
    stopped: "Gestopt. Ruvo doet niets meer voor deze vraag.",
    finished: "Klaar.",
    left: "Scherm verlaten; niets uitgevoerd.",
    bridgeChanged: "Brugverbinding gewijzigd. Niets uitgevoerd.",
    cancelled: "Geannuleerd door de gebruiker. Niets uitgevoerd.",
    waitFirst: "Wacht tot Ruvo klaar is.",
    fresh: "Nieuw gesprek. Ruvo is er klaar voor.",
    nothingStored: "Er is geen bewaard gesprek.",
    erased: "Gesprek gewist.",
    erase: "Dit gesprek nu wissen? Ruvo onthoudt er dan niets van.",
    pendingActions: "Ruvo wachtte nog op acties uit de vorige beurt.",
    noStart: "Ruvo gaf geen nieuw gesprek terug.",
    footnote: "Ruvo kan beide apps lezen. Voor mixerbediening, nummerkeuze en wijzigingen in de bandagenda vraagt hij je " +
      "bevestiging. Je weergave kan hij direct aanpassen. Opgevraagde kanaal- en mixgegevens gaan naar Ruvo; codes blijven " +
      "op het bandtoestel.",
    memoryNote: "Gesprekken blijven hooguit 14 dagen; daarna houdt Ruvo alleen korte, nuttige punten over.",
    noCard: "De storingskaart ontbreekt in deze versie.",
    routeChanged: "Verbinding gewijzigd. Vraag een nieuw voorstel.",
    bridgeLost: "Brugverbinding onderbroken. Druk op OPNIEUW; niets wordt herhaald.",
  };

  const errorText = (error) => (typeof error === "string" ? error : String((error && error.message) || error));
  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const cut = (text, max) => Array.from(String(text)).slice(0, max).join("");
  const sleeping = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);
  const errorResult = (content) => ({ content, is_error: true });

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function button(label, className, onClick) {
    const node = element("button", className, label);
    node.type = "button";
    if (onClick) node.addEventListener("click", onClick);
    return node;
  }

  // Local storage behind a guard: a storage that fails counts as empty.
  const store = {
    get(key) {
      try { return window.localStorage.getItem(key); } catch (error) { return null; }
    },
    set(key, value) {
      try { window.localStorage.setItem(key, value); } catch (error) { /* the value lives in memory only */ }
    },
    remove(key) {
      try { window.localStorage.removeItem(key); } catch (error) { /* nothing stored to remove */ }
    },
    getItem(key) { return store.get(key); },
    setItem(key, value) { store.set(key, value); },
  };

  const SVG = "http://www.w3.org/2000/svg";
  function icon() {
    const svg = document.createElementNS(SVG, "svg");
    const attrs = { viewBox: "0 0 24 24", width: "24", height: "24", fill: "none", stroke: "currentColor",
      "stroke-width": "1.8", "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true",
      focusable: "false" };
    for (const [name, value] of Object.entries(attrs)) svg.setAttribute(name, value);
    const path = (d) => {
      const node = document.createElementNS(SVG, "path");
      node.setAttribute("d", d);
      svg.appendChild(node);
    };
    path("M8 3h8a5 5 0 0 1 5 5v6a5 5 0 0 1-5 5h-5l-5 3v-4a5 5 0 0 1-3-4V8a5 5 0 0 1 5-5Z");
    for (const x of ["8", "16"]) {
      const eye = document.createElementNS(SVG, "circle");
      eye.setAttribute("cx", x);
      eye.setAttribute("cy", "10");
      eye.setAttribute("r", "1");
      eye.setAttribute("fill", "currentColor");
      svg.appendChild(eye);
    }
    path("M8 14c2 2 6 2 8 0");
    return svg;
  }

  // Inline parts as elements: plain element text only.
  function inlineInto(parent, text) {
    for (const part of window.VeltraRuvoCore.inline(text)) {
      if (part.bold) parent.appendChild(element("strong", "", part.text));
      else if (part.code) parent.appendChild(element("code", "", part.text));
      else parent.appendChild(document.createTextNode(part.text));
    }
  }

  function tableOf(block) {
    const table = element("table", "ruvo-table");
    table.setAttribute("role", "table");
    const head = element("thead");
    const headRow = element("tr");
    for (const header of block.headers) {
      const th = element("th");
      th.scope = "col";
      inlineInto(th, header);
      headRow.appendChild(th);
    }
    head.appendChild(headRow);
    const body = element("tbody");
    for (const row of block.rows) {
      const tr = element("tr");
      row.forEach((cell, index) => {
        const node = element(index === 0 ? "th" : "td");
        if (index === 0) node.scope = "row";
        else node.dataset.label = block.headers[index];
        inlineInto(node, cell);
        tr.appendChild(node);
      });
      body.appendChild(tr);
    }
    table.append(head, body);
    return table;
  }

  // An answer's markdown as elements inside `parent`.
  function renderInto(parent, text) {
    parent.replaceChildren();
    for (const block of window.VeltraRuvoCore.blocks(text)) {
      if (block.type === "h") {
        const heading = element(block.level <= 2 ? "h3" : "h4");
        inlineInto(heading, block.text);
        parent.appendChild(heading);
      } else if (block.type === "ul" || block.type === "ol") {
        const list = element(block.type);
        for (const item of block.items) {
          const li = element("li");
          inlineInto(li, item);
          list.appendChild(li);
        }
        parent.appendChild(list);
      } else if (block.type === "pre") {
        const pre = element("pre");
        pre.appendChild(element("code", "", block.text));
        parent.appendChild(pre);
      } else if (block.type === "table") {
        parent.appendChild(tableOf(block));
      } else {
        const paragraph = element("p");
        inlineInto(paragraph, block.text);
        parent.appendChild(paragraph);
      }
    }
  }

  const DAY_TIME = new Intl.DateTimeFormat("nl-NL", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
  function journalTime(at) {
    const date = new Date(at);
    return Number.isNaN(date.getTime()) ? String(at) : DAY_TIME.format(date);
  }

  // The page's version for the context of a question: the shell's, or on the web the page's meta element.
  function pageVersion(shell) {
    if (shell && shell.app && typeof shell.app.getVersion === "function") return Promise.resolve().then(() => shell.app.getVersion());
    const meta = document.querySelector('meta[name="veltra-app-version"]');
    return Promise.resolve(meta ? meta.getAttribute("content") : null);
  }

  // ---- the link to the service -----------------------------------------------------------
  // The shell's commands on the desktop, the page's web transport in the band web app; the tool
  // router; who the user is on this page and on the cross-app route. Null when neither exists.
  function createLink(adapter) {
    const shell = window.__VELTRA_SHELL__;
    const core = window.VeltraRuvoCore;
    const web = window.VeltraWeb && window.VeltraWeb.ruvo ? window.VeltraWeb.ruvo : null;
    if (!core) return null;
    if (!web && (!shell || !shell.core || typeof shell.core.Channel !== "function")) return null;
    // On the web the device id stands for the user: another band device means another conversation.
    const localIdentity = () => (web ? web.identity : adapter.identity());
    const crossIdentity = () => (web && web.cross ? web.cross.identity : null);
    const invoke = (command, args) => (web ? web.invoke(command, args)
      : shell.core.invoke(command, { ...args, token: adapter.token() }));
    const service = (method, path, body) => invoke("ruvo_api", { method, path, body });
    const sleepingIdentity = () => JSON.stringify([null, sleeping()]);
    const router = window.VeltraRuvoShared.tools({
      base: adapter.tools,
      request: (target, body) => (web ? web.cross.request(target, body) : invoke("ruvo_tool", { target, body })),
      identity: () => {
        const identity = web ? crossIdentity() : adapter.identity();
        return identity === null || identity === undefined ? sleepingIdentity() : identity;
      },
      web: !!web,
    });
    return {
      shell, core, web, invoke, service, router, localIdentity, crossIdentity,
      conversationKey: web ? WEB_CONVERSATION_KEY : CONVERSATION_KEY,
      identityKey: web ? WEB_IDENTITY_KEY : IDENTITY_KEY,
    };
  }

  // ---- the panel's state -----------------------------------------------------------------
  // What the sections share: the kept conversation, a question under way, the service's last
  // status, the page's version, the last question, whether Ruvo is usable and the key of the
  // last availability check, `generation` (moved on whenever running work is abandoned), the
  // last user and route, the open decision cards and the view shown.
  function createPanel(link) {
    const panel = {
      conversation: store.get(link.conversationKey),
      waiting: false,
      status: null,
      version: null,
      lastMessage: "",
      usable: false,
      availabilityKey: null,
      generation: 0,
      lastLocal: store.get(link.identityKey),
      lastRoute: link.crossIdentity(),
      decisions: new Set(),
      view: "chat",
    };
    pageVersion(link.shell).then((version) => {
      panel.version = typeof version === "string" ? version : null;
    }, () => { panel.version = null; });
    return panel;
  }

  // ---- elements ----------------------------------------------------------------------------
  // The open button in the top bar, the dialog with its head, log, cards, views, form, journal
  // and footnote, and the evening question's box.
  function buildDialog(web) {
    const open = button("", "ruvo-open icon-button");
    open.id = "ruvoOpen";
    open.hidden = true;
    open.setAttribute("aria-haspopup", "dialog");
    open.setAttribute("aria-label", "Ruvo openen");
    open.title = "Ruvo";
    open.appendChild(icon());
    (document.querySelector(".header-actions") || document.querySelector(".topbar") || document.body).appendChild(open);

    const dialog = element("dialog", "ruvo");
    dialog.id = "ruvoDialog";
    dialog.setAttribute("aria-labelledby", "ruvoTitle");
    const head = element("div", "ruvo-head");
    const titleBlock = element("div");
    const title = element("h2", "", "Ruvo");
    title.id = "ruvoTitle";
    const stateLine = element("p", "ruvo-state");
    stateLine.id = "ruvoState";
    stateLine.setAttribute("role", "status");
    titleBlock.append(title, stateLine);
    const actions = element("div", "ruvo-actions");
    const newButton = button("NIEUW GESPREK", "");
    newButton.id = "ruvoNew";
    const helpButton = button("STORINGSKAART", "");
    helpButton.id = "ruvoHelp";
    const memoryButton = button("GEHEUGEN", "");
    memoryButton.id = "ruvoMemory";
    const deleteButton = button("WIS GESPREK", "");
    deleteButton.id = "ruvoDelete";
    const closeButton = button("SLUIT", "");
    closeButton.id = "ruvoClose";
    if (web) actions.append(newButton, helpButton, deleteButton, closeButton);
    else actions.append(newButton, helpButton, memoryButton, deleteButton, closeButton);
    head.append(titleBlock, actions);

    const log = element("div", "ruvo-log");
    log.id = "ruvoLog";
    log.setAttribute("role", "log");
    log.setAttribute("aria-live", "polite");
    const cards = element("div", "ruvo-cards");
    cards.id = "ruvoCards";
    const helpView = element("div", "ruvo-view ruvo-help hidden");
    helpView.id = "ruvoHelpView";
    const memoryView = element("div", "ruvo-view hidden");
    memoryView.id = "ruvoMemoryView";

    const form = element("form", "ruvo-form");
    form.id = "ruvoForm";
    const input = element("textarea");
    input.id = "ruvoInput";
    input.rows = 3;
    input.maxLength = INPUT_CHARS;
    input.placeholder = "Vraag Ruvo iets over je setlijst, kanalen, FX of je mix…";
    input.setAttribute("aria-label", "Vraag aan Ruvo");
    const sendButton = element("button", "primary", "VERSTUUR");
    sendButton.id = "ruvoSend";
    sendButton.type = "submit";
    form.append(input, sendButton);

    const journalBox = element("details", "ruvo-journal");
    journalBox.id = "ruvoJournal";
    journalBox.appendChild(element("summary", "", "Wat Ruvo op dit toestel deed"));
    const journalList = element("ul");
    journalList.id = "ruvoJournalList";
    journalBox.appendChild(journalList);
    const footnote = element("p", "ruvo-footnote", TEXT.footnote);

    dialog.append(head, log, cards, helpView, memoryView, form, journalBox, footnote);
    const evening = element("aside", "ruvo-evening");
    evening.setAttribute("role", "status");
    evening.hidden = true;
    document.body.append(dialog, evening);
    const chatParts = [log, cards, form, journalBox, footnote];
    return { open, dialog, stateLine, newButton, helpButton, memoryButton, deleteButton, closeButton, log, cards, helpView,
      memoryView, form, input, sendButton, journalList, evening, chatParts };
  }

  // ---- views -------------------------------------------------------------------------------
  // The chat, the fault card and the memory, one shown at a time.
  function createViews(panel, ui, link) {
    const { helpView, memoryView, chatParts } = ui;
    const { shell, service } = link;

    function showView(name) {
      panel.view = name;
      for (const part of chatParts) part.classList.toggle("hidden", name !== "chat");
      helpView.classList.toggle("hidden", name !== "help");
      memoryView.classList.toggle("hidden", name !== "memory");
    }
    const backButton = () => button("TERUG NAAR RUVO", "", () => showView("chat"));

    function showHelp() {
      const card = window.VeltraRuvoStoringskaart;
      helpView.replaceChildren(backButton());
      const body = element("div", "ruvo-body");
      if (card && typeof card.markdown === "string") renderInto(body, card.markdown.replace(/^## [0-9]+\.\s*/m, "## "));
      else body.appendChild(element("p", "", TEXT.noCard));
      helpView.append(body, element("p", "ruvo-footnote", "Storingskaart versie " + ((card && card.version) || "?") +
        ". Werkt zonder internet."));
      showView("help");
    }

    async function showMemory() {
      const own = panel.generation;
      memoryView.replaceChildren(backButton(), element("p", "", "Laden…"));
      showView("memory");
      let answer;
      try {
        answer = await service("GET", "/memory", null);
      } catch (error) {
        if (own === panel.generation && panel.view === "memory") memoryView.replaceChildren(backButton(), element("p", "", errorText(error)));
        return;
      }
      if (own !== panel.generation || panel.view !== "memory") return;
      const items = isObject(answer) && Array.isArray(answer.items) ? answer.items : [];
      const list = element("ul");
      for (const item of items) {
        if (!isObject(item)) continue;
        const text = String(item.text === undefined ? "" : item.text);
        const who = item.about === "band" ? "Band: " : "Over " + (item.device_name ? String(item.device_name) : "dit toestel") + ": ";
        list.appendChild(element("li", "", who + text));
      }
      const settings = shell.app && shell.app.settings;
      const origin = settings && typeof settings.serviceOrigin === "string" ? settings.serviceOrigin : "";
      const manage = " Vrosk beheert dit geheugen voor de band" + (origin ? ", op " + origin + "." : ".");
      memoryView.replaceChildren(backButton(), element("h3", "", "Wat Ruvo onthoudt"),
        items.length === 0 ? element("p", "", "Nog niets.") : list, element("p", "ruvo-footnote", TEXT.memoryNote + manage));
    }

    return { showView, showHelp, showMemory };
  }

  // ---- the conversation's lines ------------------------------------------------------------
  // The state line, the log's bubbles and notes (at most LOG_LIMIT), and the fault card's link.
  function createChat(panel, ui, link, views) {
    const { stateLine, log } = ui;
    const { web } = link;

    const setState = (text) => { stateLine.textContent = text; };
    const readyText = () => (panel.status && panel.status.role === "beheer" ? TEXT.readyBeheer : TEXT.ready);
    const scrollLog = () => { log.scrollTop = log.scrollHeight; };

    function addToLog(node) {
      log.appendChild(node);
      while (log.childElementCount > LOG_LIMIT) log.firstElementChild.remove();
      scrollLog();
      return node;
    }
    function bubble(role, text) {
      const node = element("div", "ruvo-msg " + (role === "user" ? "ruvo-user" : "ruvo-assistant"));
      const body = element("div", "ruvo-body");
      if (text !== undefined) body.textContent = text;
      node.append(element("span", "ruvo-who", role === "user" ? "Jij" : "Ruvo"), body);
      addToLog(node);
      return { node, body };
    }
    function note(text, kind, buttons = []) {
      if (web && kind === "warn" && window.VeltraSupport && typeof window.VeltraSupport.remember === "function") {
        window.VeltraSupport.remember(text);
      }
      const node = element("div", "ruvo-line ruvo-" + kind);
      const line = element("span", "", text);
      node.appendChild(line);
      for (const item of buttons) node.appendChild(item);
      addToLog(node);
      return { node, line };
    }
    const helpLink = () => button("STORINGSKAART", "", () => views.showHelp());

    return { setState, readyText, scrollLog, bubble, note, helpLink };
  }

  // ---- the session -------------------------------------------------------------------------
  // The form's state while a question runs, the kept conversation, the open decisions, and
  // abandoning everything that runs.
  function createSession(panel, ui, link, chat, views) {
    const { form, input, sendButton, log, cards } = ui;
    const { web, service, conversationKey } = link;
    const { note } = chat;
    const { showView } = views;

    function controls() {
      form.classList.toggle("ruvo-waiting", panel.waiting);
      input.disabled = panel.waiting || !panel.usable;
      sendButton.disabled = panel.waiting || !panel.usable;
    }
    function setWaiting(value) {
      panel.waiting = value;
      if (web) web.hold(value);
      controls();
    }

    function rememberConversation(id) {
      panel.conversation = id;
      store.set(conversationKey, id);
    }
    function forgetConversation() {
      panel.conversation = null;
      store.remove(conversationKey);
    }
    // A new conversation on the service, remembered; throws the reason when none came.
    async function openConversation() {
      const started = await service("POST", "/conversations", {});
      if (!isObject(started) || typeof started.id !== "string" || started.id === "") throw TEXT.noStart;
      rememberConversation(started.id);
      return started.id;
    }

    function cancelDecisions() {
      const open = Array.from(panel.decisions);
      panel.decisions.clear();
      for (const cancel of open) cancel();
    }
    // Everything running is forgotten: late answers compare their copy of `generation`.
    function abandon() {
      panel.generation += 1;
      cancelDecisions();
      setWaiting(false);
    }

    function reset(text) {
      forgetConversation();
      log.replaceChildren();
      cards.replaceChildren();
      showView("chat");
      note(text, "muted");
      input.focus();
    }

    return { controls, setWaiting, rememberConversation, forgetConversation, openConversation, cancelDecisions, abandon, reset };
  }

  // ---- availability ------------------------------------------------------------------------
  // Whether Ruvo may be asked and answers: checked again when the user, the page's visibility,
  // sleep or the network changed; the open button shows only while it is usable.
  function createAvailability(panel, ui, link, adapter, chat, session, wakeEvening) {
    const { open, evening, dialog } = ui;
    const { core, web, service, localIdentity, identityKey } = link;
    const { setState, note, helpLink } = chat;
    const { controls, abandon, reset } = session;

    const allowed = () => (web ? web.available === true && !document.hidden && !sleeping()
      : adapter.allowed() === true && !document.hidden && !sleeping() && navigator.onLine !== false);
    const availability = core.createAvailability({
      check: () => service("GET", "", null),
      allowed,
      change: visibility,
    });

    function visibility(usable) {
      panel.usable = usable;
      open.hidden = !usable;
      if (!usable) evening.hidden = true;
      controls();
      if (usable) wakeEvening();
      if (!usable && dialog.open && !panel.waiting) setState(TEXT.lost);
    }

    function step(force) {
      const identity = localIdentity();
      if (identity !== null && identity !== undefined && identity !== panel.lastLocal) {
        if (panel.lastLocal !== null) {
          abandon();
          panel.status = null;
          reset(web ? "Nieuw gesprek via " + ((web.status && web.status.naam) || "dit apparaat") + "." : TEXT.userChanged);
        }
        panel.lastLocal = identity;
        store.set(identityKey, identity);
      } else if ((identity === null || identity === undefined) && panel.waiting) {
        abandon();
      }
      // Whether the page may ask at all is part of the key: a check refused while the app was
      // still starting is asked again once it may, without waiting for a focus or a wake.
      const key = JSON.stringify([allowed(), document.hidden, sleeping(), navigator.onLine !== false,
        identity === undefined ? null : identity]);
      if (!force && key === panel.availabilityKey) return;
      panel.availabilityKey = key;
      availability.hide();
      availability.refresh();
    }

    async function ensureStatus() {
      const answer = await availability.refresh();
      if (answer) {
        panel.status = answer;
        setState(answer.ready === true ? (answer.role === "beheer" ? TEXT.readyBeheer : TEXT.ready) : TEXT.notReady);
        return answer;
      }
      setState(TEXT.unreachable);
      note(availability.error || TEXT.noConnection, "warn", [helpLink()]);
      return null;
    }

    return { checker: availability, step, ensureStatus };
  }

  // ---- the journal -------------------------------------------------------------------------
  // What Ruvo did on this device, kept locally, the newest JOURNAL_LINES shown.
  function createJournalView(panel, ui, journal) {
    const { journalList } = ui;

    function drawJournal() {
      const entries = journal.list().slice(-JOURNAL_LINES).reverse();
      journalList.replaceChildren(...entries.map((entry) => {
        const parts = [journalTime(entry.at), String(entry.tool), String(entry.outcome)];
        if (entry.detail) parts.push(String(entry.detail));
        return element("li", "", parts.join(" · "));
      }));
    }
    function record(call, outcome, detail) {
      journal.add({ conversation: panel.conversation, tool: call.name, input: call.input, outcome, detail: detail || "" });
      drawJournal();
    }

    return { drawJournal, record };
  }

  // ---- cards -------------------------------------------------------------------------------
  // Decision cards: a yes/no question, a proposal that runs only after UITVOEREN (locally or
  // through the service's prepare and execute), and the one-time undo of what ran.
  function createProposals(panel, ui, link, chat, journalView) {
    const { cards } = ui;
    const { core, service, router } = link;
    const { note } = chat;
    const { record } = journalView;

    // A yes/no card; cancelling it counts as no.
    function choice(question, paragraphs, yes, no) {
      return new Promise((resolve) => {
        const card = element("div", "ruvo-card");
        card.setAttribute("role", "group");
        card.appendChild(element("h3", "", question));
        for (const text of paragraphs) card.appendChild(element("p", "", text));
        const row = element("div", "ruvo-card-actions");
        const settle = (answer) => {
          if (!panel.decisions.has(cancel)) return;
          panel.decisions.delete(cancel);
          card.remove();
          resolve(answer);
        };
        const cancel = () => {
          card.remove();
          resolve(false);
        };
        const first = button(yes, "primary", () => settle(true));
        row.append(first, button(no, "", () => settle(false)));
        card.appendChild(row);
        panel.decisions.add(cancel);
        cards.appendChild(card);
        first.focus();
      });
    }

    const isServiceCard = (call) => call.executor === "server" &&
      (call.name === "set_my_availability" || call.name === "create_help_request");
    const serviceRoute = (call, action) => "/conversations/" + panel.conversation + "/" +
      (call.name === "create_help_request" ? "help" : "agenda") + "/" + action;
    const asResult = (answer) => (isObject(answer) && typeof answer.content === "string" ? answer
      : { content: typeof answer === "string" ? answer : JSON.stringify(answer === undefined ? null : answer) });

    async function proposal(call) {
      const own = panel.generation;
      const serviceCard = isServiceCard(call);
      let card;
      try {
        card = serviceCard ? core.serverCard(await service("POST", serviceRoute(call, "prepare"), { tool_use_id: call.id }))
          : await router.card(call);
      } catch (error) {
        return errorResult(errorText(error));
      }
      if (!isObject(card)) card = {};
      if (card.already_done) {
        record(call, "al uitgevoerd", card.summary);
        if (own === panel.generation) note(String(card.content), "done");
        return { content: String(card.content), summary: card.summary };
      }
      if (own !== panel.generation || document.hidden || sleeping()) return errorResult(TEXT.left);
      const cardTitle = String(card.title === undefined ? "" : card.title);
      return new Promise((resolve) => {
        const node = element("div", "ruvo-card");
        node.setAttribute("role", "group");
        node.setAttribute("aria-label", "Voorstel van Ruvo");
        node.appendChild(element("h3", "", "Ruvo stelt voor: " + cardTitle));
        for (const line of Array.isArray(card.lines) ? card.lines : []) node.appendChild(element("p", "", String(line)));
        if (card.reason) node.appendChild(element("p", "ruvo-reason", "Waarom: " + card.reason));
        for (const warning of Array.isArray(card.warnings) ? card.warnings : []) {
          node.appendChild(element("p", "ruvo-warn", String(warning)));
        }
        const row = element("div", "ruvo-card-actions");
        let used = false;
        const cancel = () => {
          used = true;
          panel.decisions.delete(cancel);
          node.remove();
          resolve(errorResult(TEXT.bridgeChanged));
        };
        const execute = button("UITVOEREN", "primary", async () => {
          if (used) return;
          if (own !== panel.generation) {
            cancel();
            return;
          }
          used = true;
          panel.decisions.delete(cancel);
          node.classList.add("ruvo-running");
          execute.disabled = true;
          dismiss.disabled = true;
          let result;
          let thrown = false;
          try {
            result = serviceCard ? asResult(await service("POST", serviceRoute(call, "execute"), { ticket: card.ticket }))
              : asResult(await router.confirm(call));
          } catch (error) {
            thrown = true;
            result = errorResult((serviceCard ? "Uitkomst niet bevestigd: " : "Mislukt: ") + errorText(error) + ". Niets herhaald.");
          }
          const failed = result.is_error === true;
          record(call, failed ? (thrown && serviceCard ? "onbevestigd" : "mislukt") : "uitgevoerd",
            failed ? result.content : result.summary);
          node.remove();
          if (own === panel.generation) {
            const undo = isObject(result.undo) ? [undoButton(result.undo)] : [];
            if (failed) note("Niet gelukt: " + result.content, "muted", undo);
            else note("Uitgevoerd: " + result.content, "done", undo);
          }
          resolve(result);
        });
        const dismiss = button("ANNULEREN", "", () => {
          if (used) return;
          used = true;
          panel.decisions.delete(cancel);
          record(call, "geannuleerd", "");
          node.remove();
          note("Geannuleerd: " + cardTitle, "muted");
          resolve(errorResult(TEXT.cancelled));
        });
        row.append(execute, dismiss);
        node.appendChild(row);
        panel.decisions.add(cancel);
        cards.appendChild(node);
        execute.focus();
      });
    }

    // TERUGZETTEN, once: a Beheer undo comes back as a new card, any other runs at once.
    function undoButton(undo) {
      const call = { name: String(undo.name), input: undo.input, kind: "", executor: "", invalid: null };
      let used = false;
      const control = button("TERUGZETTEN", "", async () => {
        if (used) return;
        used = true;
        control.disabled = true;
        const line = control.parentElement && control.parentElement.firstElementChild;
        if (router.local(call.name, call.input) === "card") {
          await proposal(call);
          return;
        }
        try {
          const result = asResult(await router.run(call));
          if (result.is_error) throw result.content;
          record(call, "teruggezet", result.summary);
          if (line) line.textContent = "Teruggezet: " + (result.summary || call.name);
        } catch (error) {
          if (line) line.textContent = "Terugzetten mislukt: " + errorText(error);
        }
      });
      return control;
    }

    return { choice, proposal, undoButton, asResult };
  }

  // ---- tool rounds -------------------------------------------------------------------------
  // The tool calls of an answer: reads and small changes run at once, the rest as cards; the
  // results go back in the next turn (`turn`).
  function createToolRounds(panel, link, chat, session, journalView, proposals, turn) {
    const { core, router } = link;
    const { setState, note } = chat;
    const { setWaiting } = session;
    const { record } = journalView;
    const { choice, proposal, undoButton, asResult } = proposals;

    const kindOf = (call) => (call.kind === "read" || core.KIND[call.name] === "read" ? "read" : call.kind);
    function callOf(raw) {
      const call = isObject(raw) ? raw : {};
      return {
        id: String(call.id === undefined ? "" : call.id),
        name: String(call.name === undefined ? "" : call.name),
        input: call.input,
        kind: typeof call.kind === "string" ? call.kind : "",
        executor: typeof call.executor === "string" ? call.executor : "",
        invalid: typeof call.invalid === "string" && call.invalid !== "" ? call.invalid : null,
      };
    }
    function toolResult(call, result) {
      const text = result && typeof result.content === "string" ? result.content : JSON.stringify(result ? result.content : null);
      const entry = { tool_use_id: call.id, content: cut(text === "" ? "(leeg)" : text, RESULT_CHARS) };
      if (result && result.is_error === true) entry.is_error = true;
      return entry;
    }

    function describe(call, result) {
      if (result.is_error === true) {
        note("Niet uitgevoerd (" + call.name + "): " + result.content, "muted");
        return;
      }
      if (kindOf(call) === "read") {
        note("Ruvo las: " + call.name.replace(/_/g, " "), "muted");
        return;
      }
      record(call, "uitgevoerd", result.summary);
      const undo = isObject(result.undo) ? [undoButton(result.undo)] : [];
      note("Ruvo deed: " + (result.summary || cut(result.content, 140)), "done", undo);
    }

    async function handleCalls(data) {
      const own = panel.generation;
      setWaiting(true);
      let proceed = false;
      if (data.brake) {
        const rounds = data.rounds || 20;
        const yes = await choice("Ruvo is al " + rounds + " stappen bezig met deze vraag. Doorgaan?", [], "DOORGAAN", "STOPPEN");
        if (own !== panel.generation) return;
        if (!yes) {
          await turn({ stop: true });
          return;
        }
        proceed = true;
      }
      const calls = (Array.isArray(data.tool_calls) ? data.tool_calls : []).map(callOf);
      const results = new Map();
      const carded = [];
      for (const call of calls) {
        if (own !== panel.generation) return;
        if (call.executor === "server" && SERVER_TOOLS.includes(call.name)) {
          if (call.invalid) results.set(call, errorResult(JSON.stringify({ INVALID_INPUT: call.invalid })));
          else if (kindOf(call) === "read") {
            results.set(call, { content: "(server)" });
            note(call.name === "read_admin_overview" ? "Ruvo las de hulpvragen." : "Ruvo las de bandagenda.", "muted");
          } else carded.push(call);
          continue;
        }
        const route = router.local(call.name, call.input);
        const problem = call.invalid || (route !== "unavailable" ? router.validate(call.name, call.input) : null);
        if (problem) {
          results.set(call, errorResult(JSON.stringify({ INVALID_INPUT: problem })));
          note("Ongeldig voorstel van Ruvo genegeerd (" + call.name + ").", "muted");
          continue;
        }
        if (route === "card") {
          carded.push(call);
          continue;
        }
        let result;
        try {
          result = asResult(await router.run(call));
        } catch (error) {
          result = errorResult("Mislukt: " + errorText(error) + ". Niets herhaald.");
        }
        if (own !== panel.generation) return;
        results.set(call, result);
        describe(call, result);
      }
      if (carded.length > 0) {
        setState(TEXT.choose);
        for (const call of carded) {
          const result = await proposal(call);
          if (own !== panel.generation) return;
          results.set(call, result);
        }
      }
      if (own !== panel.generation) return;
      await turn({ tool_results: calls.map((call) => toolResult(call, results.get(call))), continue: proceed });
    }

    return { handleCalls };
  }

  // ---- turns -------------------------------------------------------------------------------
  // A question or tool results sent as one turn, its answer streamed into the log; a broken
  // turn offers OPNIEUW (`recover`).
  function createTurns(panel, ui, link, chat, session, availability, rounds, recover) {
    const { input } = ui;
    const { shell, core, web, invoke, service } = link;
    const { setState, scrollLog, bubble, note, helpLink, readyText } = chat;
    const { setWaiting, rememberConversation, forgetConversation } = session;
    const { ensureStatus } = availability;
    const { handleCalls } = rounds;

    async function turn(body) {
      const own = panel.generation;
      setWaiting(true);
      setState(TEXT.thinking);
      let streamed = null;
      let text = "";
      const outcome = await new Promise((resolve) => {
        let ended = false;
        // On the web only the stream's own end settles the turn; its first outcome waits for it.
        let kept = null;
        const settle = (event, data) => {
          if (ended) return;
          ended = true;
          resolve(kept || { event, data: isObject(data) ? data : {} });
        };
        const finish = (event, data) => {
          if (!web) settle(event, data);
          else if (!kept && event !== "end") kept = { event, data: isObject(data) ? data : {} };
        };
        const channel = web ? {} : new shell.core.Channel();
        channel.onmessage = (message) => {
          if (own !== panel.generation || ended || !isObject(message)) return;
          const data = isObject(message.data) ? message.data : {};
          if (message.event === "text") {
            if (typeof data.delta !== "string") return;
            text += data.delta;
            if (!streamed) streamed = bubble("assistant");
            streamed.body.textContent = text;
            scrollLog();
          } else if (message.event === "status") {
            setState(data.phase === "tool" ? TEXT.tool : TEXT.thinking);
          } else if (message.event === "notice") {
            if (typeof data.text === "string") note(data.text, "muted");
          } else if (ENDINGS.includes(message.event)) {
            finish(message.event, data);
          }
        };
        invoke("ruvo_turn", { conversation: panel.conversation, body, onEvent: channel })
          .then(() => { if (web) settle("end", {}); }, (error) => settle("failed", { error: errorText(error) }));
      });
      if (own !== panel.generation) return;
      setWaiting(false);
      const { event, data } = outcome;
      if (event === "done") {
        if (typeof data.text === "string") {
          if (!streamed) streamed = bubble("assistant");
          renderInto(streamed.body, data.text);
          scrollLog();
        } else if (streamed) {
          streamed.node.remove();
        }
        if (isObject(data.refusal) && data.refusal.message) note(String(data.refusal.message), "warn");
        if (data.error) {
          availability.checker.hide();
          note(String(data.error), "warn");
        }
        if (data.truncated) note(TEXT.truncated, "muted");
        setState(readyText());
        if (data.state === "tools" && Array.isArray(data.tool_calls) && data.tool_calls.length > 0) await handleCalls(data);
        return;
      }
      if (streamed) streamed.node.remove();
      if (event === "result") {
        setState(TEXT.ready);
        note(data.stopped ? TEXT.stopped : TEXT.finished, "muted");
      } else if (event === "error" && (data.outdated || data.expired)) {
        forgetConversation();
        note(String(data.error || "") + TEXT.again, "warn");
        input.value = panel.lastMessage;
        setState(TEXT.ready);
      } else if (event === "error" && data.not_configured) {
        availability.checker.hide();
        note(String(data.error || ""), "warn");
        setState(TEXT.notConfigured);
      } else {
        availability.checker.hide();
        setState(TEXT.interrupted);
        note(data.error ? String(data.error) : TEXT.broken, "warn", [button("OPNIEUW", "", () => recover()), helpLink()]);
      }
    }

    async function send(text) {
      const question = String(text === undefined || text === null ? "" : text).trim();
      if (panel.waiting || question === "") return;
      setWaiting(true);
      input.value = "";
      panel.lastMessage = question;
      const own = panel.generation;
      const asked = bubble("user", question);
      setState(TEXT.preparing);
      const undo = (warning) => {
        asked.node.remove();
        input.value = question;
        setWaiting(false);
        if (warning) note(warning, "warn");
      };
      if (!panel.status || panel.status.ready !== true) {
        const answer = await ensureStatus();
        if (own !== panel.generation) return;
        if (!answer || answer.ready !== true) {
          undo(answer ? TEXT.notAvailableCard : "");
          return;
        }
      }
      if (!panel.conversation) {
        try {
          const started = await service("POST", "/conversations", {});
          if (own !== panel.generation) return;
          if (!isObject(started) || typeof started.id !== "string" || started.id === "") throw TEXT.noStart;
          rememberConversation(started.id);
        } catch (error) {
          if (own !== panel.generation) return;
          availability.checker.hide();
          undo(errorText(error));
          return;
        }
      }
      const screen = (() => {
        const settings = document.getElementById("settingsPanel");
        const settingsDialog = document.getElementById("settingsDialog");
        const shown = (settings && !settings.classList.contains("hidden")) || (settingsDialog && settingsDialog.open);
        return shown ? "instellingen" : "persoonlijke mix";
      })();
      const context = core.context({ version: panel.version, screen });
      if (web) delete context.app;
      await turn({ message: question, context });
    }

    return { turn, send };
  }

  // ---- conversations -----------------------------------------------------------------------
  // A new conversation, or erasing the kept one; on the web the panel opens with one.
  function createConversations(panel, link, chat, session, proposals) {
    const { web, service } = link;
    const { note } = chat;
    const { openConversation, cancelDecisions, reset } = session;
    const { choice } = proposals;

    // On the web the panel opens with a conversation of the device: a new one when none is kept.
    async function startOnWeb(own) {
      try {
        await openConversation();
      } catch (error) {
        if (own === panel.generation) note(errorText(error), "warn");
      }
    }

    async function startFresh() {
      if (panel.waiting) {
        note(TEXT.waitFirst, "muted");
        return;
      }
      if (web && panel.conversation) {
        const own = panel.generation;
        try {
          await service("DELETE", "/conversations/" + panel.conversation, null);
        } catch (error) {
          if (own === panel.generation) note(errorText(error), "warn");
          return;
        }
        if (own !== panel.generation) return;
      }
      cancelDecisions();
      reset(TEXT.fresh);
    }

    async function eraseConversation() {
      if (panel.waiting) {
        note(TEXT.waitFirst, "muted");
        return;
      }
      if (!panel.conversation) {
        cancelDecisions();
        reset(TEXT.nothingStored);
        return;
      }
      const own = panel.generation;
      const id = panel.conversation;
      if (!(await choice(TEXT.erase, [], "WISSEN", "BEWAREN")) || own !== panel.generation) return;
      try {
        await service("DELETE", "/conversations/" + id, null);
      } catch (error) {
        if (own === panel.generation) note(errorText(error), "warn");
        return;
      }
      if (own !== panel.generation) return;
      reset(TEXT.erased);
    }

    return { startOnWeb, startFresh, eraseConversation };
  }

  // ---- recovery ----------------------------------------------------------------------------
  // The kept conversation loaded again into the log; pending tool calls or a failed last turn
  // go on from where they stopped.
  function createRecovery(panel, ui, link, chat, session, availability, rounds, turns, conversations) {
    const { log, cards } = ui;
    const { web, service } = link;
    const { setState, bubble, note, readyText } = chat;
    const { forgetConversation, cancelDecisions } = session;
    const { ensureStatus } = availability;
    const { handleCalls } = rounds;
    const { turn } = turns;
    const { startOnWeb } = conversations;

    async function recover() {
      if (!panel.conversation || panel.waiting) return;
      if (!panel.usable) {
        const answer = await ensureStatus();
        if (!answer || answer.ready !== true) return;
      }
      const own = panel.generation;
      let loaded;
      try {
        loaded = await service("GET", "/conversations/" + panel.conversation, null);
      } catch (error) {
        if (own !== panel.generation) return;
        if (web && isObject(error) && (error.expired || error.outdated || error.status === 404)) {
          forgetConversation();
          await startOnWeb(own);
          return;
        }
        const text = errorText(error);
        if (text.includes("bestaat niet")) forgetConversation();
        note(text, "muted");
        return;
      }
      if (own !== panel.generation) return;
      cancelDecisions();
      log.replaceChildren();
      cards.replaceChildren();
      const messages = isObject(loaded) && Array.isArray(loaded.messages) ? loaded.messages : [];
      for (const message of messages) {
        if (!isObject(message) || !Array.isArray(message.blocks)) continue;
        for (const block of message.blocks) {
          if (!isObject(block) || block.type !== "text" || typeof block.text !== "string") continue;
          const shown = bubble(message.role === "user" ? "user" : "assistant");
          if (message.role === "user") shown.body.textContent = block.text;
          else renderInto(shown.body, block.text);
        }
      }
      const conversation = isObject(loaded) && isObject(loaded.conversation) ? loaded.conversation : {};
      setState(conversation.state === "running" ? TEXT.stillThinking : readyText());
      const pendingIds = Array.isArray(conversation.pending) ? conversation.pending : [];
      const last = messages.length > 0 ? messages[messages.length - 1] : null;
      if (conversation.state === "tools" && pendingIds.length > 0) {
        const blocks = last && Array.isArray(last.blocks) ? last.blocks : [];
        const calls = blocks.filter((block) => isObject(block) && block.type === "tool_use" && pendingIds.includes(block.id))
          .map((block) => ({ ...block, invalid: null }));
        note(TEXT.pendingActions, "muted");
        await handleCalls({ tool_calls: calls, brake: conversation.brake, rounds: 20 });
      } else if (conversation.state === "idle" && last && last.role === "user" && conversation.last_error) {
        await turn({ retry: true });
      }
    }

    return { recover };
  }

  // ---- opening -----------------------------------------------------------------------------
  // The dialog opened with the chat, the journal and, unless asked otherwise, a fresh status.
  function createOpening(panel, ui, link, views, journalView, availability, conversations, recovery) {
    const { dialog, input, log } = ui;
    const { web } = link;

    async function openDialog(withStatus = true) {
      if (!panel.usable) return;
      if (!dialog.open) dialog.showModal();
      views.showView("chat");
      journalView.drawJournal();
      input.focus();
      if (!withStatus) return;
      const answer = await availability.ensureStatus();
      if (web && answer && answer.ready === true && !panel.conversation) await conversations.startOnWeb(panel.generation);
      else if (answer && panel.conversation && log.childElementCount === 0) await recovery.recover();
    }

    return { openDialog };
  }

  // ---- the evening question ----------------------------------------------------------------
  // Once per page load, EVENING_DELAY_MS after it, Ruvo may ask whether the user is there on an
  // evening; the answer goes as a question to Ruvo.
  function createEvening(panel, ui, link, session, opening, turns) {
    const { dialog, evening } = ui;
    const { core, web, service } = link;
    const { openConversation } = session;
    const { openDialog } = opening;
    const { send } = turns;

    const canAsk = () => panel.usable && !panel.waiting && !dialog.open && !document.hidden && !sleeping();
    function showEvening(answer) {
      const reply = (present) => async () => {
        evening.hidden = true;
        openDialog(false);
        await send("Ik ben op " + answer.date + " (" + answer.period + ") " + (present ? "wel" : "niet") +
          " aanwezig. Lees mijn beschikbaarheid en stel dit voor in de bandagenda.");
      };
      const row = element("div", "ruvo-card-actions");
      row.append(button("JA", "primary", reply(true)), button("NEE", "", reply(false)),
        button("LATER", "", () => { evening.hidden = true; }));
      evening.replaceChildren(element("strong", "", "Ruvo vraagt"), element("p", "", answer.question),
        element("small", "", typeof answer.note === "string" && answer.note ? answer.note
          : "Je antwoord wordt pas na bevestiging opgeslagen."), row);
      evening.hidden = false;
    }
    async function eveningOnWeb() {
      const id = panel.conversation || await openConversation();
      return service("POST", "/conversations/" + id + "/evening", {});
    }
    const eveningPrompt = core.createEveningPrompt({
      canAsk,
      ask: () => (web ? eveningOnWeb() : service("POST", "/evening", {})),
      show: showEvening,
      delay: EVENING_DELAY_MS,
    });

    return eveningPrompt;
  }

  // ---- controls and events -----------------------------------------------------------------
  function listen(panel, ui, link, chat, session, views, availability, turns, recovery, conversations, opening, eveningPrompt) {
    const { open, dialog, form, input } = ui;
    const { web, crossIdentity } = link;
    const { setState, note, helpLink } = chat;
    const { cancelDecisions, abandon } = session;
    const { step } = availability;
    const { send } = turns;
    const { recover } = recovery;
    const { openDialog } = opening;
    const talks = conversations;

    ui.newButton.addEventListener("click", () => talks.startFresh());
    ui.helpButton.addEventListener("click", () => views.showHelp());
    ui.memoryButton.addEventListener("click", () => views.showMemory());
    ui.deleteButton.addEventListener("click", () => talks.eraseConversation());
    ui.closeButton.addEventListener("click", () => dialog.close());
    open.addEventListener("click", () => openDialog(true));
    dialog.addEventListener("close", () => {
      abandon();
      eveningPrompt.wake();
    });
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      send(input.value);
    });
    input.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
      event.preventDefault();
      send(input.value);
    });

    for (const name of ["offline", "online", "pageshow", "focus", "veltra-wake"]) {
      window.addEventListener(name, () => step(true));
    }
    // Every connection status of the web app: proposals made on another route are void, and a
    // wait on a transport that went away ends without repeating anything.
    window.addEventListener("ruvo-route", () => {
      if (!web) return;
      const route = crossIdentity();
      if (route !== panel.lastRoute) {
        panel.lastRoute = route;
        if (panel.decisions.size > 0) {
          cancelDecisions();
          note(TEXT.routeChanged, "warn");
        }
      }
      if (panel.waiting && web.available !== true) {
        abandon();
        setState(TEXT.interrupted);
        note(TEXT.bridgeLost, "warn", [button("OPNIEUW", "", () => recover()), helpLink()]);
      }
      step(false);
    });
    // Hiding the page and falling asleep both leave running work; the abandoned turn never
    // clears `waiting` itself, and left set it would block every later question.
    function leave() {
      abandon();
      panel.availabilityKey = null;
      availability.checker.hide();
    }
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) leave();
      else step(true);
    });
    window.addEventListener("veltra-idle", leave);
    window.addEventListener("pagehide", () => {
      panel.generation += 1;
      cancelDecisions();
    });
  }

  function initRuvo({ read, adapter }) {
    const link = createLink(adapter);
    if (!link) return null;
    const panel = createPanel(link);
    const journal = link.core.createJournal(store);
    const ui = buildDialog(link.web);
    const views = createViews(panel, ui, link);
    const chat = createChat(panel, ui, link, views);
    const session = createSession(panel, ui, link, chat, views);
    let eveningPrompt = null;
    const availability = createAvailability(panel, ui, link, adapter, chat, session, () => {
      if (eveningPrompt) eveningPrompt.wake();
    });
    const journalView = createJournalView(panel, ui, journal);
    const proposals = createProposals(panel, ui, link, chat, journalView);
    const rounds = createToolRounds(panel, link, chat, session, journalView, proposals, (body) => turns.turn(body));
    const turns = createTurns(panel, ui, link, chat, session, availability, rounds, () => recovery.recover());
    const conversations = createConversations(panel, link, chat, session, proposals);
    const recovery = createRecovery(panel, ui, link, chat, session, availability, rounds, turns, conversations);
    const opening = createOpening(panel, ui, link, views, journalView, availability, conversations, recovery);
    eveningPrompt = createEvening(panel, ui, link, session, opening, turns);
    listen(panel, ui, link, chat, session, views, availability, turns, recovery, conversations, opening, eveningPrompt);

    views.showView("chat");
    session.controls();
    availability.step(false);
    return { dialog: ui.dialog, send: turns.send, recover: recovery.recover, render: () => availability.step(false) };
  }

  window.initRuvo = initRuvo;
})();
