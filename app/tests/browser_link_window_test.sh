#!/usr/bin/env bash
# "Open Korvala in de browser" of the web bridge card in the real window: the window opens no
# second web view; a new-window request on the maker's service origin goes to the system
# browser (a recording xdg-open on PATH stands in for it) and every other address is refused.
# Usage: browser_link_window_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

qa_folder
OPENED="$WORK/opened"
mkdir -p "$WORK/bin"
cat >"$WORK/bin/xdg-open" <<SH
#!/bin/sh
printf '%s|' "\$#" "\$@" >>'$OPENED'
printf '\n' >>'$OPENED'
SH
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"

qa_script <<'JS'
  if (reloaded()) return;
  const out = {};
  try {
    // Clicked at once, while the script the window runs counts as the user's own action (as a
    // click of the user does; a request for a window without it never reaches the shell).
    const card = $("nativeWebBridge");
    const link = Array.from(card.querySelectorAll("a")).find((a) => a.textContent === "Open Korvala in de browser");
    out.href = link ? link.href : null;
    // Addresses off the service origin: a look-alike host, another site, the origin's host with
    // another port.
    const origin = shell.app.settings.serviceOrigin;
    for (const href of [origin + ".example.net/apps/mix/", "https://example.net/apps/mix/", origin + ":8443/apps/mix/"]) {
      const other = document.createElement("a");
      other.href = href;
      other.target = "_blank";
      other.rel = "noopener noreferrer";
      other.textContent = "x";
      card.append(other);
      other.click();
      other.remove();
    }
    link.click();
    await pause(1000);
    out.page = window.location.href;
    out.violations = window.__veltraQaViolations.slice();
  } catch (error) {
    out.error = String((error && error.message) || error);
  }
  await report(out, "done");
JS

start_app app
wait_step done
R=$(cat "$RUN/result.json")
refuse '"error"'
expect '"href":"https://'
expect '"page":"veltra://korvala/index.html'
expect '"violations":[]'
ORIGIN=$(echo "$R" | sed -n 's/.*"href":"\(https:\/\/[^"]*\)\/apps\/mix\/".*/\1/p')
[ -n "$ORIGIN" ] || fail "no link to the web app: $R"
wait_for "$OPENED" 30 || fail "the system browser was not started: $(tail -c 1500 "$WORK"/app*.log)"
# The refused addresses were asked first: only the web app's address reached the opener.
sleep 1
[ "$(cat "$OPENED")" = "1|$ORIGIN/apps/mix/|" ] || fail "the opener got: $(cat "$OPENED")"
