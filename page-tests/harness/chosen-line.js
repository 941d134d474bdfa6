"use strict";
// The chosen entry of a select as the page lays it out: the height its text needs at the
// select's own width and font, wrapped, and the content height the select gives it. Run in the
// page: by the page tests through Playwright, and by the real window's test hook script, which
// reads this file (app/tests/startup_window_test.sh).
function chosenLine(select) {
  const style = getComputedStyle(select);
  const probe = document.createElement("div");
  probe.textContent = select.options[select.selectedIndex].textContent;
  probe.style.cssText = "position:absolute;visibility:hidden;white-space:normal;overflow-wrap:anywhere";
  probe.style.font = style.font;
  probe.style.lineHeight = style.lineHeight;
  probe.style.letterSpacing = style.letterSpacing;
  const padding = (side) => parseFloat(style["padding" + side]);
  probe.style.width = (select.clientWidth - padding("Left") - padding("Right")) + "px";
  document.body.append(probe);
  const needs = probe.getBoundingClientRect().height;
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
  probe.remove();
  const has = select.clientHeight - padding("Top") - padding("Bottom");
  return { lines: Math.round(needs / line), needs, has, fits: has >= needs - 0.5 };
}
if (typeof module !== "undefined") module.exports = chosenLine;
