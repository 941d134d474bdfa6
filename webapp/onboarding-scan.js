"use strict";
// VeltraOnboardingScan: reads one QR code with the camera. The jsQR decoder is loaded on first
// use only, so pages that never scan never fetch it. Page thread only.
(function () {
  if (window.VeltraOnboardingScan) return;

  var loading = null;

  function loadDecoder() {
    if (typeof window.jsQR === "function") return Promise.resolve(window.jsQR);
    if (!loading) {
      loading = new Promise(function (resolve, reject) {
        var script = document.createElement("script");
        script.src = new URL("vendor-jsqr.js", document.baseURI).href;
        script.onload = function () {
          if (typeof window.jsQR === "function") resolve(window.jsQR);
          else reject(new Error("QR-lezer kon niet worden geladen."));
        };
        script.onerror = function () { reject(new Error("QR-lezer kon niet worden geladen.")); };
        document.head.appendChild(script);
      });
      loading.catch(function () { loading = null; });
    }
    return loading;
  }

  // Shows the camera in `container` until a QR code is read (resolves its text) or the user
  // closes it ("Scannen gestopt.").
  function scan(container) {
    var media = navigator.mediaDevices;
    if (!media || typeof media.getUserMedia !== "function") return Promise.reject(new Error("QR-lezer niet beschikbaar."));
    return loadDecoder().then(function (decode) {
      return media.getUserMedia({ video: { facingMode: "environment" }, audio: false }).then(function (stream) {
        return new Promise(function (resolve, reject) {
          var panel = document.createElement("div");
          panel.className = "vlt-onboarding-scan";
          var video = document.createElement("video");
          video.setAttribute("playsinline", "");
          video.muted = true;
          var close = document.createElement("button");
          close.type = "button";
          close.textContent = "STOP SCANNEN";
          panel.appendChild(video);
          panel.appendChild(close);
          (container || document.body).appendChild(panel);
          var canvas = document.createElement("canvas");
          var done = false;
          function end(error, text) {
            if (done) return;
            done = true;
            stream.getTracks().forEach(function (track) { track.stop(); });
            if (panel.parentNode) panel.parentNode.removeChild(panel);
            if (error) reject(error);
            else resolve(text);
          }
          close.addEventListener("click", function () { end(new Error("Scannen gestopt.")); });
          function frame() {
            if (done) return;
            if (video.readyState >= 2 && video.videoWidth > 0) {
              canvas.width = video.videoWidth;
              canvas.height = video.videoHeight;
              var context = canvas.getContext("2d");
              context.drawImage(video, 0, 0, canvas.width, canvas.height);
              var image = context.getImageData(0, 0, canvas.width, canvas.height);
              var found = decode(image.data, image.width, image.height, { inversionAttempts: "dontInvert" });
              if (found && typeof found.data === "string" && found.data) {
                end(null, found.data);
                return;
              }
            }
            window.requestAnimationFrame(frame);
          }
          video.srcObject = stream;
          Promise.resolve(video.play()).then(function () { window.requestAnimationFrame(frame); }, function () {
            end(new Error("QR-lezer niet beschikbaar."));
          });
        });
      }, function () {
        throw new Error("QR-lezer niet beschikbaar.");
      });
    });
  }

  window.VeltraOnboardingScan = { scan: scan, load: loadDecoder };
})();
