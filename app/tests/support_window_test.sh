#!/usr/bin/env bash
# The support and update cards in the real window: the update card shows the running version,
# DIAGNOSE BEKIJKEN shows this Mac's report, and a screenshot with both cards open. The program
# runs in a network namespace of its own, so its passive update check reaches nothing outside.
# Usage: support_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

RUN="$HOME/Documents/VELTRA-build/qa/run"
mkdir -p "$RUN/data"
# The band identity names the member, as the band onboarding would.
cat >"$RUN/data/suite-profile.json" <<JSON
{"version":1,"namespace":"veltra","member":"Velko","installation_id":"$(cat /proc/sys/kernel/random/uuid)","device_id":"$(cat /proc/sys/kernel/random/uuid)"}
JSON

cat >"$RUN/script.js" <<'JS'
(async () => {
  const shell = window.__VELTRA_SHELL__;
  if (window.sessionStorage.getItem("ran")) return;
  window.sessionStorage.setItem("ran", "1");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check) => {
    for (let i = 0; i < 300; i += 1) {
      if (check()) return true;
      await pause(100);
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const out = {};
  try {
    out.card = await until(() => !!$("appUpdatesPanel") && $("appUpdatesPanel").querySelector("p[role=status]").textContent !== "");
    out.detail = $("appUpdatesPanel").querySelector("p[role=status]").textContent;
    await shell.core.invoke("app_api", { path: "pair", body: { pin: "Velko" } });
    const button = document.querySelector("#pairForm button[type=submit]");
    await until(() => !button.disabled);
    button.click();
    await until(() => !$("startupScreen").classList.contains("hidden"));
    $("startupCancel").click();
    out.app = await until(() => !$("app").classList.contains("hidden"));
    await shell.core.invoke("qa_window", { action: "show" });
    $("settingsButton").click();
    out.group = $("appUpdatesPanel").parentElement.querySelector("h3").textContent;
    $("supportPanel").querySelector("summary").click();
    const view = $("supportPanel").querySelector("pre");
    Array.from($("supportPanel").querySelectorAll("button")).find((b) => b.textContent === "DIAGNOSE BEKIJKEN").click();
    out.report = await until(() => !view.hidden);
    out.status = $("supportPanel").querySelector("p[role=status]").textContent;
    try {
      const report = JSON.parse(view.textContent);
      out.protocol = report.protocol;
      out.member = report.member;
      out.apps = report.apps.map((part) => part.app).join(",");
    } catch (error) {
      out.reportError = String(error);
    }
    $("supportPanel").querySelector("summary").click();
    $("appUpdatesPanel").querySelector("summary").click();
    out.open = $("appUpdatesPanel").open;
    await pause(1000);
    out.shown = $("appUpdatesPanel").querySelector("p[role=status]").getClientRects().length > 0;
    out.detailLater = $("appUpdatesPanel").querySelector("p[role=status]").textContent;
    await shell.core.invoke("qa_window", { action: "snapshot" });
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  out.step = "done";
  await shell.core.invoke("qa_report", { result: out });
})();
JS

VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data" unshare -rn --pid --fork --kill-child sh -c \
  "ip link set lo up; exec '$APP'" >"$WORK/app.log" 2>&1 &
PIDS+=($!)

deadline=$((SECONDS + 120))
until [ -f "$RUN/result.json" ] && grep -q '"step":"done"' "$RUN/result.json"; do
  ((SECONDS < deadline)) || fail "no result; log: $(tail -c 1500 "$WORK/app.log" 2>/dev/null)"
  sleep 0.2
done
R=$(cat "$RUN/result.json")
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }
expect '"card":true'
expect '"detail":"Versie 0.8.50"'
expect '"app":true'
expect '"group":"Apparaat en gegevens"'
expect '"report":true'
expect '"status":""'
expect '"protocol":"veltra-diagnose-1"'
expect '"member":"Velko"'
expect '"apps":"tavendro,korvala,quenmar"'
expect '"open":true'
expect '"shown":true'
expect '"detailLater":"Versie 0.8.50'
expect '"violations":[]'
wait_for "$RUN/window.png" 10 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-support-window.png"
