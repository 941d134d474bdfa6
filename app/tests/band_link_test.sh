#!/usr/bin/env bash
# Two real copies of the program form a band in the run's own network namespace (only loopback):
# a leading app bound to the band as Beheer and a member app of Velko, each headless with a home
# and a data folder of its own (so neither the single-instance lock nor a data file is shared).
# While another program holds the band port, "peer/host" is refused and the data file stays as it
# was; then the leading app hosts with five band codes, the member joins with the leader's address
# typed between spaces and Velko's code in upper case with hyphens, and follows the set list, the
# song and the leading app's identity; a display-only change on the leading app (through its song
# input) shows on the member without the member's data file being written.
# Usage: band_link_test.sh <korvala_app>
set -euo pipefail

APP="$1"
# shellcheck source=program_lib.sh
source "$(dirname "$0")/program_lib.sh"

BAND_PORT=17765
# A headless run binds its song input only on the port this variable names: the leading app's.
SONG_PORT=17767
[ "$(ip -o link show | cut -d: -f2 | tr -d ' \n')" = lo ] || fail "not in a network of its own: $(ip -o link show)"

# Points HOME, the test hook's folder RUN and the data folder at copy $1's own.
as_copy() {
  export HOME="$WORK/$1"
  mkdir -p "$HOME"
  qa_folder
}

# Fails unless the JavaScript condition $2 holds, with r the JSON value of file $1 and the further
# files (if any) as f[0], f[1], ...
holds() {
  local file="$1" condition="$2"
  shift 2
  node -e '
    const fs = require("fs");
    const read = (name) => JSON.parse(fs.readFileSync(name, "utf8"));
    const [file, condition, ...others] = process.argv.slice(1);
    const check = new Function("r", "f", "return (" + condition + ");");
    process.exit(check(read(file), others.map(read)) === true ? 0 : 1);
  ' "$file" "$condition" "$@" || fail "$condition does not hold for $file: $(head -c 1500 "$file")"
}

# Another program holding the band port on every address, until stopped (HOLDER).
hold_band_port() {
  node -e 'require("net").createServer().listen(Number(process.argv[1]), "0.0.0.0", () => console.log("held"))' \
    "$BAND_PORT" >"$WORK/holder.log" 2>&1 &
  HOLDER=$!
  PIDS+=("$HOLDER")
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q '^held$' "$WORK/holder.log" && return 0
    alive "$HOLDER" || break
    sleep 0.1
  done
  fail "the band port could not be held: $(cat "$WORK/holder.log")"
}

# Sends the leading app's song input the extended song message: title $1 with the display record $2.
send_song() {
  node -e '
    const field = (text) => {
      const bytes = Buffer.from(text + "\0", "utf8");
      return Buffer.concat([bytes, Buffer.alloc((4 - (bytes.length % 4)) % 4)]);
    };
    const [port, title, display] = process.argv.slice(1);
    const packet = Buffer.concat([field("/veltra/song"), field(",ss"), field(title), field(display)]);
    const socket = require("dgram").createSocket("udp4");
    socket.send(packet, Number(port), "127.0.0.1", (error) => { socket.close(); process.exit(error ? 1 : 0); });
  ' "$SONG_PORT" "$1" "$2" || fail "the song message was not sent"
}

# What both pages share: calls with the page's own session token as it is at that moment (the
# page pairs itself for the device's fixed user, and every pairing replaces the token), and a
# poll of an API path until its answer passes a check. Each step a page passes stays marked in
# its report, so that a later report does not hide it from a slow poll.
SHARED='const mark = (out, step) => { out[step] = true; return report(out, step); };
  const call = (path, body = {}) => api(path, body, storedToken());
  const poll = async (path, check, rounds = 1200) => {
    let answer = await call(path);
    for (let i = 0; i < rounds && !(answer.value && check(answer.value)); i++) {
      await pause(100);
      answer = await call(path);
    }
    return answer;
  };
  // The display record of the current song once it is the one the test sends (orange).
  const shownRecord = async () => {
    const shown = await poll("state", (value) => value.song_display.color === "orange");
    return shown.value ? shown.value.song_display : shown;
  };'

# ---- The leading app: the demo band's Beheer device.
as_copy leader
LEADER_RUN="$RUN"
LEADER_DATA="$KORVALA_NATIVE_DATA"
bind_device_as_admin Dirvo-Kast
qa_script <<JS
  if (reloaded()) return;
  $SHARED
  const out = {};
  try {
    await pageToken();
    // A token kept from an earlier pairing may be there already: give the page time to pair anew.
    await pause(3000);
    out.role = window.localStorage.getItem("korvala.role");
    await mark(out, "ready");
    // The test holds the band port and keeps the data file; it takes the answer away once it
    // has compared the file and let go of the port.
    await until(() => window.confirm("Bandpoort bezet?"), 3000000);
    out.busy = await call("peer/host");
    await mark(out, "taken");
    await until(() => !window.confirm("Bandpoort bezet?"), 3000000);
    out.host = await call("peer/host");
    out.again = await call("peer/host");
    const codes = (out.host.value && out.host.value.codes) || {};
    out.names = Object.keys(codes).sort();
    out.hex = Object.values(codes).every((code) => /^[0-9a-f]{32}\$/.test(code));
    out.same = JSON.stringify(out.again.value && out.again.value.codes) === JSON.stringify(codes);
    out.list = await call("song/list", { songs: ["Intro", "Vuur", "Slot"] });
    out.song = await call("song", { title: "Vuur" });
    await mark(out, "hosted");
    out.seen = await poll("peer/status", (status) => status.online.includes("Velko"));
    await mark(out, "online");
    out.record = await shownRecord();
    await mark(out, "displayed");
  } catch (error) {
    out.error = String((error && error.message) || error);
    await report(out);
  }
JS
hold_band_port
KORVALA_HEADLESS=1 KORVALA_LOCAL_TITLE_PORT="$SONG_PORT" start_app app-leader

wait_step ready
R=$(cat "$RUN/result.json")
expect '"role":"admin"'
cp "$LEADER_DATA/mixes.json" "$WORK/leader-before.json"
echo accept >"$RUN/confirm-answer"
wait_step taken
R=$(cat "$RUN/result.json")
expect '"busy":{"error":"Bandpoort is al in gebruik"}'
cmp -s "$LEADER_DATA/mixes.json" "$WORK/leader-before.json" || fail "the refused peer/host changed mixes.json"
stop "$HOLDER"
rm "$RUN/confirm-answer"

wait_step hosted
holds "$RUN/result.json" '!r.error && !!(r.host.value && r.again.value && r.list.value && r.song.value)'
holds "$RUN/result.json" 'r.host.value.mode === "host" && r.host.value.port === 17765 && r.host.value.connected === true'
holds "$RUN/result.json" 'JSON.stringify(r.names) === JSON.stringify(["Dirvo-Kast", "Tolvane", "Velko", "Vrosk", "Zeft"])'
holds "$RUN/result.json" 'r.hex && r.same'
# The data file holds the codes: it stays private.
[ "$(stat -c %a "$LEADER_DATA/mixes.json")" = 600 ] || fail "mixes.json has mode $(stat -c %a "$LEADER_DATA/mixes.json")"
CODE=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).host.value.codes.Velko)' "$RUN/result.json")
# As a person types it: upper case, a hyphen after every eight digits.
TYPED=$(echo "$CODE" | tr a-f A-F | sed 's/\(........\)/\1-/g; s/-$//')
[ "${#TYPED}" = 35 ] || fail "typed code $TYPED"

# ---- The member app: a fresh data folder that the page pairs for Velko.
as_copy member
MEMBER_DATA="$KORVALA_NATIVE_DATA"
qa_script <<JS
  if (reloaded()) return;
  $SHARED
  const out = {};
  try {
    out.pair = await invoke("app_api", { path: "pair", body: { pin: "Velko" } });
    out.paired = await pagePaired();
    await pause(3000);
    out.join = await call("peer/join", { host: " 127.0.0.1 ", code: "$TYPED" });
    await mark(out, "joined");
    out.status = await poll("peer/status", (status) => status.connected === true && status.error === null);
    const state = await poll("state", (value) => value.song === "Vuur");
    out.state = state.value ? { song: state.value.song, songs: state.value.songs } : state;
    await mark(out, "linked");
    out.record = await shownRecord();
    await mark(out, "shown");
  } catch (error) {
    out.error = String((error && error.message) || error);
    await report(out);
  }
JS
KORVALA_HEADLESS=1 start_app app-member

wait_step joined
R=$(cat "$RUN/result.json")
expect '"join":{"value":{'
holds "$RUN/result.json" 'r.join.value.mode === "follow" && r.join.value.host === "127.0.0.1" && r.join.value.port === 17765'
holds "$MEMBER_DATA/mixes.json" "r.peer.code === '$CODE' && r.peer.host === '127.0.0.1'"

wait_step linked
holds "$RUN/result.json" '!r.error && r.state.song === "Vuur"'
holds "$RUN/result.json" 'r.status.value.mode === "follow" && r.status.value.connected === true && r.status.value.error === null'
RUN="$LEADER_RUN" wait_step online
holds "$LEADER_RUN/result.json" 'JSON.stringify(r.seen.value.online) === JSON.stringify(["Velko"])'
# The member's songs and song are the leading app's, and it follows the leading app's identity.
holds "$MEMBER_DATA/mixes.json" 'JSON.stringify(r.songs) === JSON.stringify(f[0].songs) && r.song === f[0].song' "$LEADER_DATA/mixes.json"
holds "$MEMBER_DATA/mixes.json" 'JSON.stringify(r.songs) === JSON.stringify(["Intro", "Vuur", "Slot"]) && r.song === "Vuur"'
holds "$MEMBER_DATA/mixes.json" 'typeof r.manager_id === "string" && r.manager_id === f[0].device_id' "$LEADER_DATA/mixes.json"
[ "$(stat -c %a "$MEMBER_DATA/mixes.json")" = 600 ] || fail "the member's mixes.json has mode $(stat -c %a "$MEMBER_DATA/mixes.json")"

# ---- A display-only change on the leading app reaches the member; the member saves nothing.
cp "$MEMBER_DATA/mixes.json" "$WORK/member-before.json"
# Every save replaces the file (a new file renamed into place): the same inode means no save.
MEMBER_FILE=$(stat -c %i "$MEMBER_DATA/mixes.json")
DISPLAY_RECORD='{"color":"orange","next_title":"Slot","next_color":"blue"}'
for ((i = 0; i < 600; i++)); do
  grep -q '"displayed":true' "$LEADER_RUN/result.json" && break
  # A datagram is sent again until the leading app shows it (the same message changes nothing).
  ((i % 20 == 0)) && send_song Vuur "$DISPLAY_RECORD"
  sleep 0.1
done
RUN="$LEADER_RUN" wait_step displayed
wait_step shown
holds "$RUN/result.json" '!r.error && r.record.color === "orange" && r.record.next_color === "blue" && r.record.next_title === "Slot"'
holds "$RUN/result.json" 'JSON.stringify(r.record) === JSON.stringify(f[0].record)' "$LEADER_RUN/result.json"
cmp -s "$MEMBER_DATA/mixes.json" "$WORK/member-before.json" || fail "the display change was saved on the member"
[ "$(stat -c %i "$MEMBER_DATA/mixes.json")" = "$MEMBER_FILE" ] || fail "the member saved its data file again"

# Band codes are secrets: neither program logs one.
for log in "$WORK/app-leader.log" "$WORK/app-member.log"; do
  if grep -qiF -- "$CODE" "$log"; then fail "$log holds a band code"; fi
done
echo "ok: band_link"
