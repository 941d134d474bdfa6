#!/usr/bin/env bash
# The support and update cards in the real window: the update card shows the running version,
# DIAGNOSE BEKIJKEN shows this Mac's report, and a screenshot with both cards open. The run's own
# network namespace keeps the passive update check from reaching anything outside.
# Usage: support_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
# The band identity names the member, as the band onboarding would.
cat >"$RUN/data/suite-profile.json" <<JSON
{"version":1,"namespace":"veltra","member":"Velko","installation_id":"$(cat /proc/sys/kernel/random/uuid)","device_id":"$(cat /proc/sys/kernel/random/uuid)"}
JSON

qa_script <<'JS'
  if (reloaded()) return;
  const out = {};
  try {
    // "Versie onbekend" until the native side has named the running version.
    out.card = await until(() => !!$("appUpdatesPanel") &&
      /^Versie [0-9]/.test($("appUpdatesPanel").querySelector("p[role=status]").textContent));
    out.detail = $("appUpdatesPanel").querySelector("p[role=status]").textContent;
    // The band identity names the member already: no wait for the onboarding.
    await pairThroughForm("Velko", out, false);
    await enterApp(out);
    $("settingsButton").click();
    out.group = $("appUpdatesPanel").parentElement.querySelector("h3").textContent;
    $("supportPanel").querySelector("summary").click();
    const view = $("supportPanel").querySelector("pre");
    Array.from($("supportPanel").querySelectorAll("button")).find((b) => b.textContent === "DIAGNOSE BEKIJKEN").click();
    out.report = await until(() => !view.hidden);
    out.status = $("supportPanel").querySelector("p[role=status]").textContent;
    try {
      const diagnosis = JSON.parse(view.textContent);
      out.protocol = diagnosis.protocol;
      out.member = diagnosis.member;
      out.apps = diagnosis.apps.map((part) => part.app).join(",");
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
  await report(out, "done");
JS

start_app app
wait_step done
R=$(cat "$RUN/result.json")
expect '"card":true'
expect '"detail":"Versie 0.8.50"'
expect '"paired":true'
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
wait_for "$RUN/window.png" 60 || fail "no screenshot"
cp "$RUN/window.png" "$(dirname "$APP")/korvala-support-window.png"
