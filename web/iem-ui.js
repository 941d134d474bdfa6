"use strict";
// The listen-along panel: a settings card to pick whose mix to hear through the own in-ears,
// and a banner on the mix surface that says what the member hears and controls and offers the
// way back. The native session holds the state; everything here is derived from the view.
(function () {
  if (typeof window.initIemListening === "function") return;

  const ROSTER = ["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"];
  const TEXT = {
    intro: "Hoor tijdelijk de mix van een ander via jouw eigen in-ears. De vaste VELTRA-aansluitingen worden automatisch gebruikt.",
    help: "Regel tijdens meeluisteren het luistervolume op je IEM-ontvanger/versterker. De faders bedienen de mix die je hoort: wijzigingen gelden ook voor dat bandlid. Als je het volume van die mix wijzigt, hoort dat bandlid die wijziging ook. Tik Terug naar mijn mix voordat je de app sluit. Bij een onderbroken verbinding blijft het herstelpunt bewaard.",
    noTarget: "Kies wie je wilt horen.",
    noMember: "Kies eerst eenmalig het vaste bandlid van dit apparaat onder Andere mix / Beheer.",
    checking: "Vaste IEM-aansluiting controleren…",
    listening: "Meeluisteren actief. Keer terug met Terug naar mijn mix.",
    returning: "Eigen mix terugzetten en controleren…",
    returned: "Je hoort weer je eigen mix.",
    unreadable: "IEM-herstelgegevens kunnen niet worden gelezen. Controleer dit eerst.",
    noTicket: "Geen geldige IEM-controle ontvangen; er is niets omgeschakeld.",
  };
  // Every mix control of the surface that a blocking session locks.
  const MIX_CONTROLS = [
    "#channelGrid input", "#channelGrid button", "#masterButton", "#personalMasterPanel input",
    "#personalMasterPanel .step-button", "#masterFaders input", "#quickProfiles button", ".profile-actions button",
    ".tools-row button", "[data-control]",
  ].join(", ");

  const text = (value) => (typeof value === "string" ? value : "");
  const errorText = window.korvalaErrorText;
  // The panel is brought up to date at every answer, most often to what it already shows: a
  // node is written only where its value changed, so an answer costs the page no restyle.
  function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }
  function setFlag(node, name, value) {
    if (node[name] !== !!value) node[name] = !!value;
  }

  function element(tag, props) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else node.setAttribute(key, value);
    }
    return node;
  }

  window.initIemListening = function (options) {
    const { api, read, refresh, settings, surface, isBusy, online, closeSettings, onReturnView } = options;
    const panelState = { working: false, lastError: "", shownMember: undefined, shownView: undefined };
    let message = { text: "", error: false };

    // ---- the card -----------------------------------------------------------------------
    const panel = element("details", { id: "iemPanel" });
    const wiring = element("p", { id: "iemWiring" });
    wiring.hidden = true;
    const label = element("label", { text: "Luisteren naar" });
    const target = element("select", { id: "iemTarget" });
    label.appendChild(target);
    const start = element("button", { id: "iemStart", type: "button", className: "primary", text: "LUISTER MEE" });
    const line = element("p", { id: "iemMessage", role: "status" });
    panel.append(element("summary", { text: "IEM-meeluisteren" }), element("p", { text: TEXT.intro }),
      element("p", { className: "iem-help", text: TEXT.help }), wiring, label, start, line);
    if (settings) settings.appendChild(panel);

    // ---- the banner ---------------------------------------------------------------------
    const banner = element("aside", { id: "iemBanner", className: "iem-banner hidden", "aria-live": "polite" });
    const description = element("p", { id: "iemDescription" });
    const back = element("button", { id: "iemReturn", type: "button", className: "primary", text: "TERUG NAAR MIJN MIX" });
    banner.append(description, back);
    const groups = surface ? surface.querySelector("#channelGroups") : null;
    if (groups) groups.before(banner);
    else if (surface) surface.appendChild(banner);

    const view = () => {
      const value = typeof read === "function" ? read() : null;
      return value && typeof value === "object" ? value : {};
    };
    const iemOf = (data) => (data.iem && typeof data.iem === "object" ? data.iem : {});
    const busy = () => panelState.working || (typeof isBusy === "function" && isBusy() === true);
    const speaksFor = (data) => text(data.device_owner) || text(data.member);
    const canSwitchBack = () => typeof onReturnView === "function";

    function setMessage(value, error) {
      message = { text: value, error: !!error };
    }

    function buildTargets(member) {
      const chosen = target.value;
      const names = ROSTER.filter((name) => name !== member);
      target.replaceChildren(...names.map((name) => element("option", { value: name, text: name })));
      if (names.includes(chosen)) target.value = chosen;
    }

    function viewingOther(data, blocks) {
      return !!text(data.device_owner) && data.temporary_view === true && canSwitchBack() && !blocks;
    }

    function bannerText(data, iem, blocks, other, self) {
      if (panelState.lastError && blocks) return panelState.lastError;
      const shown = text(data.member);
      if (other) return "Je bedient " + shown + " · je hoort je eigen IEM-mix (" + self + ")";
      if (iem.error) return TEXT.unreadable;
      const listener = text(iem.listener);
      if (listener && listener !== self) return "IEM-meeluisteren is actief voor " + listener + ".";
      const heard = text(iem.target);
      if (iem.active === true) {
        return "Je hoort " + heard + " · je bedient " + (shown || heard) + " · jouw IEM: " + text(iem.output);
      }
      return "IEM-herstelpunt bewaard" + (heard ? " · " + heard : "") + ". Verbind met dezelfde mixer en keer terug naar je mix.";
    }

    function lockMixControls() {
      if (!surface) return;
      for (const control of surface.querySelectorAll(MIX_CONTROLS)) {
        if (!banner.contains(control)) setFlag(control, "disabled", true);
      }
    }

    function update() {
      const data = view();
      const iem = iemOf(data);
      const locked = busy();
      const self = speaksFor(data);
      const blocks = iem.blocked === true;

      const wired = text(iem.wiring);
      setText(wiring, wired ? "Jouw vaste IEM-aansluiting: " + wired : "");
      setFlag(wiring, "hidden", !wired);

      if (self !== panelState.shownMember) {
        panelState.shownMember = self;
        buildTargets(self);
      }
      const other = viewingOther(data, blocks);
      const settingsShown = !!settings && !settings.classList.contains("hidden");
      banner.classList.toggle("hidden", settingsShown || (!blocks && !other));

      const shown = text(data.member);
      if (shown !== panelState.shownView) {
        panelState.shownView = shown;
        if (shown && shown !== self && Array.from(target.options).some((option) => option.value === shown)) {
          target.value = shown;
        }
      }
      setText(description, bannerText(data, iem, blocks, other, self));

      const linkUp = (typeof online !== "function" || online() === true) && data.connected === true && !data.live_error;
      setFlag(back, "disabled", blocks ? locked || !linkUp || !!iem.error || iem.can_return !== true : locked || !other);
      const personal = iem.personal !== false;
      setFlag(start, "disabled", locked || !linkUp || blocks || !personal || !target.value);
      setFlag(target, "disabled", locked || blocks || !personal);

      if (!personal && !blocks && !panelState.working && !panelState.lastError) setMessage(TEXT.noMember, false);
      else if (message.text === TEXT.noMember) setMessage("", false);
      setText(line, message.text);
      line.classList.toggle("error", message.error);

      if (blocks && data.iem_mix_editable !== true) lockMixControls();
    }

    async function action(run) {
      if (busy()) return;
      panelState.working = true;
      panelState.lastError = "";
      setMessage("", false);
      update();
      try {
        await run();
      } catch (error) {
        panelState.lastError = errorText(error);
        setMessage(panelState.lastError, true);
      } finally {
        panelState.working = false;
        try {
          if (typeof refresh === "function") await refresh();
        } catch (error) {
          panelState.lastError = errorText(error);
          setMessage(panelState.lastError, true);
        }
        update();
      }
    }

    start.addEventListener("click", () => action(async function () {
      const chosen = target.value;
      if (!chosen) throw new Error(TEXT.noTarget);
      setMessage(TEXT.checking, false);
      update();
      const prepared = await api("iem/prepare", { target: chosen });
      const ticket = prepared && typeof prepared === "object" ? prepared.ticket : undefined;
      if (typeof ticket !== "string" || ticket === "") throw new Error(TEXT.noTicket);
      await api("iem/start", { target: chosen, ticket, confirm: true });
      setMessage(TEXT.listening, false);
      if (typeof closeSettings === "function") closeSettings();
    }));

    back.addEventListener("click", () => action(async function () {
      const data = view();
      if (iemOf(data).blocked !== true && viewingOther(data, false)) {
        await onReturnView();
        return;
      }
      setMessage(TEXT.returning, false);
      update();
      await api("iem/stop", { confirm: true });
      setMessage(TEXT.returned, false);
    }));

    target.addEventListener("change", update);

    function reset() {
      panelState.lastError = "";
      panelState.shownMember = undefined;
      panelState.shownView = undefined;
      setMessage("", false);
      update();
    }

    update();
    return { update, reset };
  };
})();
