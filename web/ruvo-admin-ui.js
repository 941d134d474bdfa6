"use strict";
// The assistant's Beheer tool set (every operation through the app API path "ruvo/native",
// where the Controller checks Beheer rights again) and the read-only journal card
// "Ruvo-journaal · Beheer". Loaded before the page controller starts.
(function () {
  if (window.createRuvoAdminTools) return;

  const NAMES = ["propose_mix_change", "iem_listen", "switch_user", "scene_action", "recorder_control", "set_config_value",
    "read_admin_overview", "read_log", "ruvo_admin_undo"];
  const TEXT = {
    invalid: "Ongeldige technische Ruvo-opdracht.",
    notBeheer: "Alleen in Korvala-native op een Beheer-toestel.",
    fence: "Soundcheck bezig: Ruvo leest of bedient de mixer nu niet.",
    left: "Scherm verlaten; niets uitgevoerd.",
    cardOnly: "Gebruik de bevestigingskaart.",
    expired: "Kaart verlopen of gebruiker gewijzigd; niets uitgevoerd.",
    restoreBusy: "Herstelscherm is bezet of niet actief; niets hersteld. Vraag later een nieuw voorbeeld.",
    sent: "Quenmar-opdracht verstuurd; bevestiging wordt één keer gelezen.",
  };
  const CARD_MS = 45000;
  const RESULT_WAIT_MS = 1000;
  const INPUT_CHARS = 12000;

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const errorText = (error) => (typeof error === "string" ? error : String((error && error.message) || error));
  const sleeping = () => !!(window.VeltraActivity && window.VeltraActivity.sleeping);
  const beheerOf = (view) => !!view && view.beheer_device === true;
  const fenceOf = (view) => !!(view && view.soundcheck && view.soundcheck.fence);

  function createRuvoAdminTools({ api, read }) {
    const pending = new WeakMap();
    const view = () => read() || null;
    const identity = () => {
      const current = view();
      return JSON.stringify([current ? current.device_owner : null, current ? current.role : null, beheerOf(current)]);
    };

    function supports(name, input) {
      if (name === "reconnect") return isObject(input) && input.target === "mixer";
      return NAMES.includes(name);
    }
    function validate(name, input) {
      if (!supports(name, input) || !isObject(input) || JSON.stringify(input).length > INPUT_CHARS) return TEXT.invalid;
      return null;
    }
    const runsAtOnce = (name, input) => name === "read_admin_overview" || name === "read_log" || name === "switch_user" ||
      (name === "iem_listen" && isObject(input) && input.action === "stop");
    function local(name, input) {
      if (!beheerOf(view())) return "unavailable";
      return runsAtOnce(name, input) ? "run" : "card";
    }

    function allowed() {
      const current = view();
      if (!beheerOf(current)) throw TEXT.notBeheer;
      if (fenceOf(current)) throw TEXT.fence;
      if (document.hidden || sleeping()) throw TEXT.left;
    }
    function checkInput(name, input) {
      const problem = validate(name, input);
      if (problem) throw problem;
    }
    async function send(body) {
      try {
        return await api("ruvo/native", body);
      } catch (error) {
        throw errorText(error);
      }
    }

    function after(answer) {
      const result = isObject(answer) ? { ...answer } : { content: JSON.stringify(answer === undefined ? null : answer) };
      if (result.switch) window.dispatchEvent(new CustomEvent("korvala-ruvo-switch", { detail: result.switch }));
      if (result.restore_preview) {
        const event = new CustomEvent("korvala-ruvo-restore", { detail: result.restore_preview, cancelable: true });
        if (!window.dispatchEvent(event)) {
          result.content = TEXT.restoreBusy;
          result.is_error = true;
        }
      }
      if (result.undo_id !== undefined && result.undo_id !== null) {
        result.undo = { name: "ruvo_admin_undo", input: { id: result.undo_id } };
      }
      delete result.switch;
      delete result.restore_preview;
      delete result.command;
      if (typeof result.content !== "string") result.content = JSON.stringify(result);
      return result;
    }

    async function run(call) {
      allowed();
      checkInput(call.name, call.input);
      if (local(call.name, call.input) === "card") throw TEXT.cardOnly;
      const op = call.name === "read_log" || call.name === "read_admin_overview" ? "read" : "small";
      return after(await send({ op, tool: call.name, input: call.input }));
    }

    async function card(call) {
      allowed();
      checkInput(call.name, call.input);
      const body = call.name === "ruvo_admin_undo" ? { op: "prepare_undo", id: call.input.id }
        : { op: "prepare", tool: call.name, input: call.input };
      const prepared = await send(body);
      const answer = isObject(prepared) ? prepared : {};
      pending.set(call, { ticket: answer.ticket, at: Date.now(), identity: identity() });
      return answer;
    }

    async function confirm(call) {
      const prepared = pending.get(call);
      pending.delete(call);
      allowed();
      if (!prepared || Date.now() - prepared.at >= CARD_MS || identity() !== prepared.identity) throw TEXT.expired;
      const result = after(await send({ op: "execute", ticket: prepared.ticket }));
      if (call.name !== "recorder_control" || result.state !== "sent" || result.action_id === undefined) return result;
      window.dispatchEvent(new CustomEvent("korvala-ruvo-sent", { detail: TEXT.sent }));
      await new Promise((resolve) => setTimeout(resolve, RESULT_WAIT_MS));
      allowed();
      return after(await send({ op: "result", id: result.action_id }));
    }

    return { supports, validate, local, run, card, confirm };
  }

  const TWO = (n) => String(n).padStart(2, "0");
  function localStamp(seconds) {
    const at = new Date(Number(seconds) * 1000);
    return at.getFullYear() + "-" + TWO(at.getMonth() + 1) + "-" + TWO(at.getDate()) + " " + TWO(at.getHours()) + ":" +
      TWO(at.getMinutes()) + ":" + TWO(at.getSeconds());
  }

  function initRuvoAdminLog({ api, read, container }) {
    const INTRO = "Lees de bewaarde technische Ruvo-acties op dit toestel. Er wordt niets uitgevoerd.";
    const card = document.createElement("details");
    card.id = "ruvoAdminLog";
    card.className = "ruvo-admin-log";
    card.hidden = true;
    const summary = document.createElement("summary");
    summary.textContent = "Ruvo-journaal · Beheer";
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "LEES LAATSTE 50 ACTIES";
    const out = document.createElement("pre");
    out.className = "ruvo-admin-log-text";
    out.textContent = INTRO;
    card.append(summary, button, out);
    if (container) container.appendChild(card);
    let busy = false;

    const blocked = () => {
      const view = read();
      return busy || !beheerOf(view) || fenceOf(view) || document.hidden || sleeping();
    };

    button.addEventListener("click", async function () {
      if (blocked()) return;
      busy = true;
      button.disabled = true;
      try {
        const answer = await api("ruvo/native", { op: "read", tool: "read_log", input: { app: "korvala", lines: 50 } });
        const entries = isObject(answer) && Array.isArray(answer.entries) ? answer.entries : [];
        out.textContent = entries.length === 0 ? "Nog geen technische Ruvo-acties op dit toestel."
          : entries.map((entry) => [localStamp(entry.at), entry.who, entry.tool, entry.state,
            JSON.stringify({ voor: entry.before, resultaat: entry.result })].join(" · ")).join("\n\n");
      } catch (error) {
        out.textContent = errorText(error);
      } finally {
        busy = false;
        render();
      }
    });

    function render() {
      const view = read();
      const beheer = beheerOf(view);
      card.hidden = !beheer;
      button.disabled = busy || fenceOf(view);
      if (!beheer) {
        out.textContent = "Journaal alleen voor Beheer.";
        card.open = false;
      } else if (out.textContent === "Journaal alleen voor Beheer.") {
        out.textContent = INTRO;
      }
    }
    render();
    return { render };
  }

  window.createRuvoAdminTools = createRuvoAdminTools;
  window.initRuvoAdminLog = initRuvoAdminLog;
})();
