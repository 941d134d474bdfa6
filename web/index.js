"use strict";
// Shows the program's version; the desktop screens are not part of this version.
(function () {
  const shell = window.__VELTRA_SHELL__;
  const line = document.getElementById("versie");
  if (!shell || !line) return;
  shell.app.getVersion().then(
    (version) => { line.textContent = "Versie " + version; },
    () => { line.textContent = "Versie onbekend"; }
  );
})();
