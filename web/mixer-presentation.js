"use strict";
// Placeholder of the fader bank until it is built: the grid says so; the member title follows the view.
window.VeltraMixerPresentation = window.VeltraMixerPresentation || {
  bank(grid) {
    if (grid) {
      const note = document.createElement("p");
      note.className = "muted";
      note.textContent = "De kanaalfaders zijn in deze versie nog niet beschikbaar.";
      grid.replaceChildren(note);
    }
    return { render() {} };
  },
  song() {},
  member(title, view) { if (title && view && typeof view.member === "string") title.textContent = view.member; },
};
