"use strict";
// The assistant's logic without page elements: the first-line check of tool inputs, the tool
// kinds, the local journal, the availability checker, the small markdown reader for answers,
// the context of a question, the check of service cards and the once-per-load evening question.
(function () {
  if (window.VeltraRuvoCore) return;

  const READS = ["app_status", "read_setlist", "read_agenda", "read_my_mix", "read_mixer", "read_admin_overview", "read_log"];
  const CONFIRMS = ["propose_my_mix_change", "setlist_navigation", "follow_song", "set_my_availability", "create_help_request",
    "propose_mix_change", "scene_action", "recorder_control", "set_config_value", "iem_listen", "ruvo_admin_undo"];
  const SMALLS = ["sync_now", "reconnect", "set_display_setting", "open_panel", "switch_user", "my_mix_memory", "export_config"];
  const KIND = {};
  for (const name of CONFIRMS) KIND[name] = "confirm";
  for (const name of SMALLS) KIND[name] = "small";
  for (const name of READS) KIND[name] = "read";
  Object.freeze(KIND);

  const SMALL = Object.freeze({
    theme: { values: ["donker", "licht", "eigen"] },
    lyrics_font_px: { min: 8, max: 48 },
    list_font_px: { min: 12, max: 28 },
    show_chords: { values: ["aan", "uit"] },
    lyrics_autoscroll: { values: ["aan", "uit"] },
  });

  // Each tool's fields in their order; every field is required, no other field is allowed.
  const SCHEMA = Object.freeze({
    set_display_setting: [
      { field: "setting", values: Object.keys(SMALL) },
      { field: "value", text: 10 },
    ],
    reconnect: [{ field: "target", values: ["mixer", "band", "cloud"] }],
    open_panel: [{ field: "panel", values: ["instellingen", "verbinding", "mix", "setlijst", "agenda", "scenes", "brug",
      "storingskaart", "ruvo_geheugen"] }],
  });
  const WITHOUT_RULES = ["read_my_mix", "propose_my_mix_change", "my_mix_memory", "iem_listen", "propose_mix_change",
    "scene_action", "recorder_control", "switch_user", "set_config_value", "export_config", "read_log"];

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const codePoints = (text) => Array.from(text).length;
  // Control characters U+0000 to U+001F and U+007F.
  const CONTROL = /[\u0000-\u001f\u007f]/;
  const cut = (text, max) => Array.from(String(text)).slice(0, max).join("");

  function checkRule(rule, value) {
    if (rule.values) return rule.values.includes(value) ? null : "Ongeldige keuze voor " + rule.field;
    if (rule.min !== undefined) {
      return Number.isInteger(value) && value >= rule.min && value <= rule.max ? null : "Buiten bereik: " + rule.field;
    }
    if (rule.flag) return value === true || value === false ? null : "Waar/onwaar verwacht: " + rule.field;
    const fine = typeof value === "string" && (rule.empty || value.trim() !== "") && codePoints(value) <= rule.text &&
      !CONTROL.test(value);
    return fine ? null : "Ongeldige tekst: " + rule.field;
  }

  function validate(name, input) {
    if (!isObject(input)) return "Ongeldige invoer.";
    const rules = SCHEMA[name];
    if (!rules) return WITHOUT_RULES.includes(name) ? null : "Onbekende tool.";
    const named = rules.map((rule) => rule.field);
    for (const field of Object.keys(input)) {
      if (!named.includes(field)) return "Onbekend veld: " + field;
    }
    for (const rule of rules) {
      if (!Object.prototype.hasOwnProperty.call(input, rule.field)) return "Veld ontbreekt: " + rule.field;
      const problem = checkRule(rule, input[rule.field]);
      if (problem) return problem;
    }
    if (name === "set_display_setting") {
      const setting = SMALL[input.setting];
      if (setting.values) {
        return setting.values.includes(input.value) ? null : "Kies uit: " + setting.values.join(", ");
      }
      const fits = /^[0-9]{1,2}$/.test(input.value) && Number(input.value) >= setting.min && Number(input.value) <= setting.max;
      return fits ? null : "Kies " + setting.min + " t/m " + setting.max + " px.";
    }
    return null;
  }

  function createJournal(storage, key = "ruvo.journal.v1", max = 200) {
    function list() {
      try {
        const parsed = JSON.parse(storage.getItem(key));
        return Array.isArray(parsed) ? parsed : [];
      } catch (error) {
        return [];
      }
    }
    function add(entry) {
      const added = { at: new Date().toISOString(), ...entry };
      const entries = list().concat([added]).slice(-max);
      try {
        storage.setItem(key, JSON.stringify(entries));
      } catch (error) {
        // A full or private storage keeps the journal in this page only.
      }
      return added;
    }
    return { list, add };
  }

  function createAvailability({ check, allowed, change }) {
    let period = 0;
    let flight = null;
    const checker = { usable: false, error: "" };
    checker.hide = function () {
      period += 1;
      checker.usable = false;
      change(false);
    };
    checker.refresh = function () {
      if (!allowed()) {
        checker.hide();
        return Promise.resolve(null);
      }
      if (flight && flight.period === period) return flight.promise;
      if (flight) return flight.promise.then(() => checker.refresh(), () => checker.refresh());
      const own = period;
      const slot = { period: own, promise: null };
      slot.promise = Promise.resolve().then(check).then((answer) => {
        if (own !== period || !allowed()) return null;
        checker.usable = !!answer && answer.ready === true;
        checker.error = "";
        change(checker.usable);
        return answer;
      }, (error) => {
        if (own !== period) return null;
        checker.usable = false;
        checker.error = typeof error === "string" ? error : String((error && error.message) || error);
        change(false);
        return null;
      }).finally(() => {
        if (flight === slot) flight = null;
      });
      flight = slot;
      return slot.promise;
    };
    return checker;
  }

  function inline(text) {
    const parts = [];
    const pattern = /\*\*([^*\n]+)\*\*|`([^`\n]+)`/g;
    let at = 0;
    for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
      if (match.index > at) parts.push({ text: text.slice(at, match.index) });
      parts.push(match[1] !== undefined ? { text: match[1], bold: true } : { text: match[2], code: true });
      at = pattern.lastIndex;
    }
    if (at < text.length) parts.push({ text: text.slice(at) });
    return parts;
  }

  // The cells of a table line: none without "|"; bars inside code spans and after a backslash
  // do not split.
  function cells(line) {
    if (!line.includes("|")) return [];
    const trimmed = line.trim();
    const found = [];
    let cell = "";
    let code = false;
    for (let i = 0; i < trimmed.length; i += 1) {
      const ch = trimmed[i];
      if (ch === "\\" && trimmed[i + 1] === "|") {
        cell += "|";
        i += 1;
      } else if (ch === "`") {
        code = !code;
        cell += ch;
      } else if (ch === "|" && !code) {
        found.push(cell.trim());
        cell = "";
      } else {
        cell += ch;
      }
    }
    found.push(cell.trim());
    if (trimmed.startsWith("|") && found.length > 0 && found[0] === "") found.shift();
    if (trimmed.endsWith("|") && found.length > 0 && found[found.length - 1] === "") found.pop();
    return found;
  }
  const isSeparator = (list) => list.length > 0 && list.every((cell) => /^:?-{3,}:?$/.test(cell));

  function blocks(text) {
    const lines = String(text).replace(/\r\n?/g, "\n").split("\n");
    const out = [];
    let paragraph = [];
    let list = null;
    let code = null;
    const closeParagraph = () => {
      if (paragraph.length > 0) out.push({ type: "p", text: paragraph.join("\n") });
      paragraph = [];
    };
    const closeList = () => {
      if (list) out.push(list);
      list = null;
    };
    for (let i = 0; i < lines.length; i += 1) {
      const line = lines[i];
      if (code) {
        if (line.startsWith("```")) {
          out.push({ type: "pre", text: code.join("\n") });
          code = null;
        } else {
          code.push(line);
        }
        continue;
      }
      if (line.startsWith("```")) {
        closeParagraph();
        closeList();
        code = [];
        continue;
      }
      const trimmed = line.trim();
      if (trimmed.startsWith("<!--") && trimmed.endsWith("-->")) continue;
      const head = cells(line);
      if (head.length > 1 && i + 1 < lines.length) {
        const separator = cells(lines[i + 1]);
        if (separator.length === head.length && isSeparator(separator)) {
          closeParagraph();
          closeList();
          const rows = [];
          let next = i + 2;
          while (next < lines.length && cells(lines[next]).length === head.length) {
            rows.push(cells(lines[next]));
            next += 1;
          }
          out.push({ type: "table", headers: head, rows });
          i = next - 1;
          continue;
        }
      }
      const heading = /^(#{1,4})[ \t]+(.+)$/.exec(line);
      if (heading) {
        closeParagraph();
        closeList();
        out.push({ type: "h", level: heading[1].length, text: heading[2].trim() });
        continue;
      }
      const bullet = /^[ \t]*[-*][ \t]+(.*)$/.exec(line);
      const numbered = bullet ? null : /^[ \t]*[0-9]+[.)][ \t]+(.*)$/.exec(line);
      if (bullet || numbered) {
        closeParagraph();
        const type = bullet ? "ul" : "ol";
        if (list && list.type !== type) closeList();
        if (!list) list = { type, items: [] };
        list.items.push((bullet || numbered)[1]);
        continue;
      }
      if (trimmed === "") {
        closeParagraph();
        closeList();
        continue;
      }
      closeList();
      paragraph.push(line);
    }
    if (code) out.push({ type: "pre", text: code.join("\n") });
    closeParagraph();
    closeList();
    return out;
  }

  const LOCAL_TIME = new Intl.DateTimeFormat("nl-NL", {
    weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit",
  });

  function context({ version, screen, now } = {}) {
    const at = now === undefined ? new Date() : new Date(now);
    const result = { app: "Korvala" };
    if (version !== undefined && version !== null) result.version = cut(version, 60);
    if (screen !== undefined && screen !== null) result.screen = screen;
    result.local_time = cut(LOCAL_TIME.format(at), 60);
    return result;
  }

  const BAD_CARD = "Ongeldige bevestigingskaart; niets uitgevoerd.";
  const shortTexts = (list) => Array.isArray(list) && list.length <= 30 &&
    list.every((item) => typeof item === "string" && codePoints(item) <= 300);

  function serverCard(info) {
    if (isObject(info) && info.already_done === true && typeof info.content === "string") {
      const summary = typeof info.summary === "string" ? info.summary : "Bandagenda: al uitgevoerd";
      return { already_done: true, content: cut(info.content, 8000), summary: cut(summary, 200) };
    }
    const fine = isObject(info) && typeof info.ticket === "string" && /^[0-9a-f-]{36}$/.test(info.ticket) &&
      typeof info.title === "string" && shortTexts(info.lines) && shortTexts(info.warnings);
    if (!fine) throw BAD_CARD;
    return {
      ticket: info.ticket,
      title: cut(info.title, 160),
      lines: info.lines.slice(),
      warnings: info.warnings.slice(),
      reason: cut(typeof info.reason === "string" ? info.reason : "", 300),
    };
  }

  const PERIODS = ["avond", "ochtend", "middag"];

  function createEveningPrompt({ canAsk, ask, show, now = () => Date.now(), timer = (fn, ms) => setTimeout(fn, ms),
    delay = 180000 }) {
    const due = now() + delay;
    let attempted = false;
    const prompt = {
      async wake() {
        if (attempted || now() < due || !canAsk()) return;
        attempted = true;
        try {
          const answer = await ask();
          const fits = isObject(answer) && answer.ask === true && canAsk() && typeof answer.question === "string" &&
            typeof answer.date === "string" && /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/.test(answer.date) &&
            PERIODS.includes(answer.period);
          if (fits) show(answer);
        } catch (error) {
          // One question per page load, answered or not.
        }
      },
    };
    timer(() => prompt.wake(), delay);
    return prompt;
  }

  window.VeltraRuvoCore = Object.freeze({
    KIND, SMALL, SCHEMA, validate, createJournal, createAvailability, inline, blocks, context, serverCard,
    createEveningPrompt,
  });
})();
