"use strict";
// The "Wie ben ik" card: shows this device's fixed user and changes it. A change needs the band
// password and internet; the native side checks the password online and lets Tavendro carry out
// the change. The password never stays in the card: the field is emptied after every attempt.
(function () {
  if (typeof window.initKorvalaIdentity === "function") return;

  const LONG_WAIT_MS = 10000;
  const TEXT = {
    intro: "Deze naam bepaalt je eigen mix en wie met Ruvo praat. Beheer kies je apart bij Andere mix / Beheer.",
    loading: "Je opgeslagen naam ophalen…",
    noName: "Meld dit toestel eerst aan bij de band.",
    other: "Voor een andere naam heb je het bandwachtwoord en internet nodig.",
    confirming: "Naam bevestigen… De apps stemmen je naam op dit toestel af.",
    longWait: "De bevestiging duurt langer. Even wachten; druk niet opnieuw.",
    changed: "Naam gewijzigd. Je gegevens en bestaande Beheerrechten blijven behouden.",
  };
  const CAPTION = { busy: "BEVESTIGEN…", loading: "NAAM OPHALEN…", same: "NAAM AL INGESTELD", change: "BEVESTIG MIJN NAAM" };

  const errorText = window.korvalaErrorText;

  function element(tag, props, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else if (key === "disabled" || key === "required" || key === "hidden") node[key] = !!value;
      else node.setAttribute(key, value);
    }
    for (const child of children || []) node.append(child);
    return node;
  }

  window.initKorvalaIdentity = function (options) {
    const { container, invoke } = options;
    const onComplete = typeof options.onComplete === "function" ? options.onComplete : () => {};
    const state = { current: null, busy: false, loading: false, epoch: 0, password: "", timer: null };

    const select = element("select", { id: "identityMember", name: "member", required: true });
    const password = element("input", {
      id: "identityPassword", name: "password", type: "password", autocomplete: "current-password", required: true,
    });
    const passwordLabel = element("label", { for: "identityPassword", "data-password-label": "" }, ["Bandwachtwoord"]);
    const submit = element("button", { type: "submit", disabled: true, text: CAPTION.loading });
    const status = element("p", { id: "identityStatus", role: "status", "aria-live": "polite" });
    const form = element("form", { id: "identityForm" }, [
      element("label", { for: "identityMember" }, ["Jouw naam"]), select,
      passwordLabel, password,
      submit,
    ]);
    const panel = element("details", { id: "identityPanel", className: "settings-card" }, [
      element("summary", { text: "Wie ben ik" }),
      element("p", { text: TEXT.intro }),
      form,
      status,
    ]);
    if (container) container.appendChild(panel);

    const unchanged = () => state.current !== null && select.value === state.current;

    function refresh() {
      const waiting = state.busy || state.loading;
      const same = unchanged();
      select.disabled = waiting;
      submit.disabled = waiting || state.current === null || same;
      submit.textContent = state.busy ? CAPTION.busy : state.loading ? CAPTION.loading : same ? CAPTION.same : CAPTION.change;
      password.hidden = same;
      passwordLabel.hidden = same;
      password.required = !same;
      password.disabled = waiting;
    }
    function explain() {
      status.textContent = unchanged()
        ? "Je staat al ingesteld als " + state.current + ". Je hoeft niets opnieuw te bevestigen."
        : TEXT.other;
    }
    function forgetPassword() {
      state.password = "";
      password.value = "";
    }

    async function fetchName() {
      if (state.busy || state.loading) return;
      state.loading = true;
      const epoch = ++state.epoch;
      refresh();
      status.textContent = TEXT.loading;
      try {
        const answer = await invoke("onboarding_suite", { action: "status", body: {} });
        if (epoch !== state.epoch) return;
        const member = answer && typeof answer.member === "string" ? answer.member : null;
        const members = answer && Array.isArray(answer.members) ? answer.members.filter((name) => typeof name === "string") : [];
        state.current = member;
        select.replaceChildren(...members.map((name) => element("option", { value: name, text: name })));
        if (member !== null) select.value = member;
        if (member !== null) explain();
        else status.textContent = TEXT.noName;
      } catch (error) {
        if (epoch !== state.epoch) return;
        state.current = null;
        status.textContent = errorText(error);
      } finally {
        if (epoch === state.epoch) {
          state.loading = false;
          refresh();
        }
      }
    }

    function stopTimer() {
      if (state.timer !== null) clearTimeout(state.timer);
      state.timer = null;
    }

    async function change() {
      if (state.busy || state.loading || state.current === null) return;
      if (unchanged()) {
        forgetPassword();
        refresh();
        explain();
        return;
      }
      if (!form.reportValidity()) return;
      const member = select.value;
      const expected = state.current;
      state.password = password.value;
      state.busy = true;
      refresh();
      status.textContent = TEXT.confirming;
      state.timer = setTimeout(() => {
        state.timer = null;
        if (state.busy) status.textContent = TEXT.longWait;
      }, LONG_WAIT_MS);
      try {
        await invoke("onboarding_suite", {
          action: "identity-change",
          body: { confirm: true, expected_member: expected, member, password: state.password },
        });
        forgetPassword();
        state.current = member;
        status.textContent = TEXT.changed;
        onComplete();
      } catch (error) {
        status.textContent = errorText(error);
      } finally {
        forgetPassword();
        stopTimer();
        state.busy = false;
        refresh();
      }
    }

    panel.addEventListener("toggle", () => {
      if (panel.open) fetchName();
    });
    select.addEventListener("change", () => {
      forgetPassword();
      refresh();
      explain();
    });
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      change();
    });
    refresh();
    return panel;
  };
})();
