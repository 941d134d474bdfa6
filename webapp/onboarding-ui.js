"use strict";
// VeltraOnboarding: reads the maker's invitation and device links and lays out the onboarding
// box of a web app (request a QR for the administrator's device, or scan a personal
// invitation, then wait for the approval). Page thread only.
(function () {
  if (window.VeltraOnboarding) return;

  // The maker's short-link address, filled in when the files are built into the program.
  var SHORT_LINK_ORIGIN = "@VELTRA_WEB_ORIGIN@";
  var POLL_MS = 2000;

  function shortLinkOrigin() {
    return /^https:\/\/[A-Za-z0-9.-]+(:[0-9]+)?$/.test(SHORT_LINK_ORIGIN) ? SHORT_LINK_ORIGIN : "";
  }

  function parse(url) {
    var address;
    try {
      address = new URL(String(url));
    } catch (error) {
      throw new Error("Dit VELTRA-adres is niet geldig.");
    }
    if (!shortLinkOrigin() || address.origin !== shortLinkOrigin() || address.pathname !== "/k" || address.search !== "" ||
        address.username !== "" || address.password !== "") {
      throw new Error("Dit VELTRA-adres is niet geldig.");
    }
    var match = /^#(uitnodiging|toestel)=([0-9a-f]{64})$/.exec(address.hash);
    if (!match) throw new Error("Dit VELTRA-adres is verlopen of ongeldig.");
    return { kind: match[1], secret: match[2], url: address.href };
  }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text) node.textContent = text;
    return node;
  }

  // options: container (where the box goes), call (action, body) of the page's enrollment,
  // scan () resolving a scanned text (default: the camera scanner), onComplete (answer),
  // setTimeout/clearTimeout (default: the window's).
  function init(options) {
    var o = options || {};
    var later = o.setTimeout || function (work, ms) { return window.setTimeout(work, ms); };
    var cancel = o.clearTimeout || function (timer) { window.clearTimeout(timer); };
    var box = element("section", "vlt-onboarding");
    box.id = "webOnboarding";
    box.setAttribute("aria-label", "Koppelen zonder bandwachtwoord");
    var heading = element("h2", "", "Koppel deze webapp");
    var intro = element("p", "", "Toon de QR aan het beheertoestel of scan jouw persoonlijke uitnodiging.");
    var request = element("button", "", "TOON KOPPEL-QR");
    request.type = "button";
    var scan = element("button", "", "SCAN UITNODIGING");
    scan.type = "button";
    var qr = element("div", "vlt-onboarding-qr");
    var status = element("p", "vlt-onboarding-status");
    status.setAttribute("role", "status");
    var certificate = element("a", "vlt-onboarding-certificate", "Apple: VELTRA-certificaat openen");
    certificate.hidden = true;
    certificate.rel = "noreferrer";
    box.appendChild(heading);
    box.appendChild(intro);
    box.appendChild(request);
    box.appendChild(scan);
    box.appendChild(qr);
    box.appendChild(status);
    box.appendChild(certificate);
    (o.container || document.body).appendChild(box);
    var timer = null;
    var stopped = false;

    function show(text, error) {
      status.textContent = text || "";
      status.classList.toggle("error", !!error);
    }

    function schedule() {
      if (timer !== null) cancel(timer);
      timer = stopped ? null : later(poll, POLL_MS);
    }

    function poll() {
      timer = null;
      Promise.resolve(o.call("poll", {})).then(function (answer) {
        if (!answer) return;
        if (answer.state === "complete") {
          qr.replaceChildren();
          certificate.hidden = true;
          show(answer.welcome ? "Gekoppeld. Welkom" + (answer.member ? ", " + answer.member : "") + "." : "Gekoppeld.", false);
          if (typeof o.onComplete === "function") o.onComplete(answer);
          return;
        }
        if (answer.state === "certificate") {
          show(answer.message, false);
          if (typeof answer.certificate === "string") {
            certificate.href = answer.certificate;
            certificate.hidden = false;
          }
        } else {
          show("Wacht op goedkeuring op het beheertoestel…", false);
        }
        schedule();
      }, function (error) {
        show(error && error.message ? error.message : String(error), true);
        schedule();
      });
    }

    function started(answer) {
      qr.replaceChildren();
      if (answer && typeof answer.qr === "string") {
        var image = new Image();
        image.alt = "Koppel-QR voor het beheertoestel";
        image.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(answer.qr);
        qr.appendChild(image);
      }
      show("Wacht op goedkeuring op het beheertoestel…", false);
      schedule();
    }

    function fail(error) {
      show(error && error.message ? error.message : String(error), true);
    }

    request.addEventListener("click", function () {
      Promise.resolve(o.call("start", {})).then(started, fail);
    });
    scan.addEventListener("click", function () {
      var reader = o.scan || function () {
        if (!window.VeltraOnboardingScan) return Promise.reject(new Error("QR-lezer niet beschikbaar."));
        return window.VeltraOnboardingScan.scan(box);
      };
      Promise.resolve().then(reader).then(function (text) {
        return o.call("start", { url: text });
      }).then(started, fail);
    });

    return {
      element: box,
      poll: poll,
      stop: function () {
        stopped = true;
        if (timer !== null) cancel(timer);
        timer = null;
      },
    };
  }

  window.VeltraOnboarding = { parse: parse, init: init };
})();
