"use strict";
// VeltraMixerSettings: lays the settings panel out as a dialog with three titled groups of
// cards, moving the existing sections into place (never rebuilding them) so that their
// handlers, focus and open state stay.
(function () {
  if (window.VeltraMixerSettings) return;

  const GROUPS = [
    { key: "mix", title: "Mix en meeluisteren", members: ["#userSettings", ".personal-profile-panel", "#iemPanel"] },
    { key: "connections", title: "Verbindingen", members: ["#adminConnection", "#songLinkPanel", "#nativeWebBridge"] },
    {
      key: "device",
      title: "Apparaat en gegevens",
      members: ["#appearancePanel", "#recorderPanel", "#soundcheckPanel", "#sceneBackups", "#recoveryPanel",
        "#ruvoAdminLog", "#supportPanel", "#appUpdatesPanel"],
    },
  ];

  function styleCard(card) {
    if (card.tagName !== "DETAILS") return;
    card.classList.add("settings-card");
    const summary = Array.from(card.children).find((child) => child.tagName === "SUMMARY");
    if (!summary) return;
    if (Array.from(card.children).some((child) => child.classList.contains("settings-body"))) return;
    const body = document.createElement("div");
    body.className = "settings-body";
    while (summary.nextSibling) body.appendChild(summary.nextSibling);
    card.appendChild(body);
    let run = null;
    for (const child of Array.from(body.childNodes)) {
      const isAction = child.nodeType === 1 && (child.tagName === "BUTTON" || child.tagName === "A");
      if (isAction) {
        if (!run) {
          run = document.createElement("div");
          run.className = "settings-actions";
          body.insertBefore(run, child);
        }
        run.appendChild(child);
      } else if (child.nodeType === 1 || (child.nodeType === 3 && child.textContent.trim() !== "")) {
        run = null;
      }
    }
  }

  function refresh(panel) {
    if (!panel || panel.dataset.settingsLayout !== "1") return;
    const content = panel.querySelector(":scope > .settings-content");
    if (!content) return;
    for (const group of GROUPS) {
      const headingId = "settings-group-" + group.key;
      const heading = document.getElementById(headingId);
      let section = heading ? heading.parentElement : null;
      if (!section) {
        section = document.createElement("section");
        section.className = "settings-group";
        section.setAttribute("aria-labelledby", headingId);
        const title = document.createElement("h3");
        title.id = headingId;
        title.textContent = group.title;
        section.appendChild(title);
      }
      const found = group.members.map((selector) => panel.querySelector(selector));
      found.forEach(function (member, index) {
        if (!member) return;
        styleCard(member);
        if (member.parentElement === section) return;
        const later = found.slice(index + 1).find((next) => next && next.parentElement === section);
        section.insertBefore(member, later || null);
      });
      if (found.some(Boolean) || section.children.length > 1) {
        if (section.parentElement !== content) {
          const next = GROUPS.slice(GROUPS.indexOf(group) + 1)
            .map((g) => document.getElementById("settings-group-" + g.key))
            .find((h) => h && h.parentElement && h.parentElement.parentElement === content);
          content.insertBefore(section, next ? next.parentElement : null);
        }
      }
    }
    for (const card of content.querySelectorAll("details")) styleCard(card);
    for (const label of content.querySelectorAll("label")) {
      if (label.querySelector("input[type=checkbox]")) label.classList.add("settings-toggle");
    }
  }

  function init(panel) {
    if (!panel) return;
    if (panel.dataset.settingsLayout !== "1") {
      panel.dataset.settingsLayout = "1";
      panel.classList.add("settings-dialog");
      const heading = panel.querySelector(".section-heading");
      if (heading) heading.classList.add("settings-header");
      const content = document.createElement("div");
      content.className = "settings-content";
      panel.appendChild(content);
    }
    refresh(panel);
  }

  window.VeltraMixerSettings = { init, refresh };
})();
