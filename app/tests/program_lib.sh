# Shared by the scripts that run the real program: a network namespace of its own with only
# loopback (the page starts the mixer search once it is paired and checks for app updates a few
# seconds after it loads; nothing a run sends may leave this machine),
# the virtual X display, a work folder that is removed at the end with every started run, the
# simulated mixer inside that namespace, the page part of the test hook's script and small
# waiting helpers. Sourced after APP is set.
if [ -z "${VELTRA_OWN_NETWORK:-}" ]; then
  exec env VELTRA_OWN_NETWORK=1 unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ] || [ -z "${VELTRA_UNDER_XVFB:-}" ]; then
  exec env VELTRA_UNDER_XVFB=1 xvfb-run -a "$0" "$@"
fi

export ASAN_OPTIONS=detect_leaks=0
# The virtual display has only Mesa's software rasterizer: the app itself then has the web engine
# paint on the CPU, so the setting is not made here.
unset WEBKIT_SKIA_ENABLE_CPU_RENDERING
WORK=$(mktemp -d)
export HOME="$WORK/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME KORVALA_NATIVE_DATA VELTRA_SHOW_DATA VELTRA_QUENMAR_DATA VELTRA_BACKGROUND
PIDS=()
# Whether process $1 still runs (a child that ended but was not waited for yet does not).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
# The cleanup forgets program run $1.
forget() {
  local kept=() pid
  for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  PIDS=("${kept[@]}")
}
# Ends a program run: TERM, then KILL when it has not ended within 10 s; the cleanup forgets it.
stop() {
  local i
  forget "$1"
  # A run already waited for has given its id back; only a child of this shell is still ours.
  [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do alive "$1" || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# Kills program run $1 with SIGKILL and fails unless that is how it ended.
kill_app() {
  local status=0
  kill -9 "$1"
  wait "$1" || status=$?
  # Waited for, its id is free again: nothing may be sent to it any more.
  forget "$1"
  [ "$status" = 137 ] || fail "run $1 ended with $status, not by the kill"
}
# The processes process $1 started, and theirs.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
# The start time of process $1 (clock ticks since boot), empty once it is gone. With a process
# that is not this shell's child, a number alone may already name another test's process: the
# system hands out ids again within minutes when many tests run at once.
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}
cleanup() {
  local pid i started=() at
  for pid in "${PIDS[@]}"; do
    while read -r i; do [ -n "$i" ] && started+=("$i:$(started_at "$i")"); done < <(descendants "$pid")
  done
  for pid in "${PIDS[@]}"; do stop "$pid"; done
  # What the programs started (the web engine's helper processes, a sibling app) may still be
  # writing into the folder for a moment after the program ended. Each is ended only while its
  # id still names the process that was started then.
  for i in "${started[@]}"; do
    pid=${i%%:*}
    at=${i#*:}
    if [ -n "$at" ] && [ "$(started_at "$pid")" = "$at" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  for ((i = 0; i < 100; i++)); do
    rm -rf "$WORK" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to $2 seconds for file $1.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}

# Fails unless the last result read into R holds the text $1 (refuse: unless it lacks it).
expect() { echo "$R" | grep -qF -- "$1" || fail "result lacks $1: $R"; }
refuse() { if echo "$R" | grep -qF -- "$1"; then fail "result holds $1: $R"; fi; }

# Runs a second start ($@ as its environment); fails unless the running app took it over: status 0
# and nothing said (a start that gets no answer waits 12 s and then says why it gave up).
second_start() {
  local status=0
  env "$@" "$APP" >"$WORK/second.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "second start ended with $status: $(cat "$WORK/second.log")"
  [ ! -s "$WORK/second.log" ] || fail "second start said: $(cat "$WORK/second.log")"
}

# The automation folder of a run under the home folder, with the data folder inside it: both
# exported for every program started afterwards.
qa_folder() {
  RUN="$HOME/Documents/VELTRA-build/qa/run"
  export VELTRA_QA_DIR="$RUN" KORVALA_NATIVE_DATA="$RUN/data"
  mkdir -p "$KORVALA_NATIVE_DATA"
}

# The program run that reports into each test hook folder (by VELTRA_QA_DIR): its process id,
# its start time and its log, for wait_step.
declare -gA REPORTER=()

# Starts the program in the background with its output in $WORK/$1.log (the environment given
# before the call applies); its process id is APP_PID and its start time APP_STARTED (see
# still_runs), ended by the cleanup.
start_app() {
  "$APP" >"$WORK/$1.log" 2>&1 &
  APP_PID=$!
  APP_STARTED=$(started_at "$APP_PID")
  PIDS+=("$APP_PID")
  [ -z "${VELTRA_QA_DIR:-}" ] || REPORTER[$VELTRA_QA_DIR]="$APP_PID $APP_STARTED $WORK/$1.log"
}

# Whether the run with process id $1 that started at $2 (clock ticks since boot) still runs: an
# id the system has handed to another process since does not.
still_runs() {
  [ -n "$2" ] && [ "$(started_at "$1")" = "$2" ] && alive "$1"
}

# Whether $RUN/result.json reports the step $1 (see wait_step).
step_reported() { grep -qsE "\"step\":\"$1\"|\"$1\":true" "$RUN/result.json"; }

# Waits up to $2 (300) seconds until $RUN/result.json reports the step $1: "step":"$1", or
# "$1":true from a page that goes on by itself and marks each step it passed (a later report
# must not hide an earlier step that this poll, slowed by load, did not see). Fails at once,
# with the program's log, when the run that reports into $RUN has ended without it.
wait_step() {
  local deadline=$((SECONDS + ${2:-300})) pid="" since="" log="" status=0
  read -r pid since log <<<"${REPORTER[$RUN]:-}"
  while ((SECONDS < deadline)); do
    step_reported "$1" && return 0
    if [ -n "$pid" ] && ! still_runs "$pid" "$since"; then
      # Its last report may have come just before it ended.
      step_reported "$1" && return 0
      wait "$pid" 2>/dev/null || status=$?
      fail "the program ended with $status before step $1; result: $(head -c 800 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$log")"
    fi
    sleep 0.1
  done
  fail "step $1 not reported; result: $(head -c 800 "$RUN/result.json" 2>/dev/null); log: $(tail -c 1500 "$WORK"/app*.log 2>/dev/null)"
}

# Writes $RUN/script.js, which the program runs in the page at every load: the page part read
# from standard input, inside an async function that has at hand
#   shell                    the page interface,
#   pause(ms), until(check, ms = 90000)   waiting (until answers whether check came true),
#   $(id)                    document.getElementById,
#   invoke(command, args), api(path, body, token)   answering { value } or { error },
#   report(out, step)        qa_report of out, with out.step = step when a step is given,
#   reloaded()               true when the script ran before in this page session (marks it),
#   storedToken()            the page's session token as it is now,
#   pageToken()              the session token once the page has paired itself (90 s at most),
#   pagePaired()             waits until the page holds its token and shows its start-up screen,
#   pairThroughForm(member, out, onboarding = true)
#                            names the device's fixed user and pairs through the page's own form,
#   enterApp(out)            leaves the start-up screen for the app and shows the window,
#   hiddenUntilShown(out)    hides the window, reports out.hidden, then waits until a second
#                            start shows it again (out.reopened),
#   connectMixer()           connects to the simulated mixer with the page's own session,
#   memberLive(member, out)  pairs as the fixed user member, enters the app, connects to the
#                            mixer (out.connect) and waits until the pill reads X32 LIVE and the
#                            CH 17 strip is enabled (out.live),
#   adminSession(out)        on a device bound as Beheer: waits until the page paired itself,
#                            connects to the mixer (out.pair, out.connect) and answers the
#                            page's token.
# The page's waiting helpers and $, shared by the test hook's script and the scripts that
# make_run_test.sh runs through the web engine's inspector.
PAGE_WAITS=$(
  cat <<'JS'
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check, ms = 90000) => {
    for (let waited = 0; waited < ms; waited += 100) {
      if (check()) return true;
      await pause(100);
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
JS
)
qa_script() {
  {
    echo '(async () => {'
    echo '  const shell = window.__VELTRA_SHELL__;'
    printf '%s\n' "$PAGE_WAITS"
    cat <<'JS'
  const invoke = async (command, args) => {
    try { return { value: await shell.core.invoke(command, args) }; } catch (error) { return { error: String(error) }; }
  };
  const api = (path, body, token) => invoke("app_api", { path, body, token });
  const report = (out, step) => {
    if (step !== undefined) out.step = step;
    return shell.core.invoke("qa_report", { result: out });
  };
  const reloaded = () => {
    if (window.sessionStorage.getItem("ran")) return true;
    window.sessionStorage.setItem("ran", "1");
    return false;
  };
  const storedToken = () => window.localStorage.getItem("korvala.token");
  const pageToken = async () => { await until(() => !!storedToken()); return storedToken(); };
  const pagePaired = () => until(() => !!storedToken() && !$("startupScreen").classList.contains("hidden"));
  // The fixed user comes from the band onboarding (the maker's online service): the test names
  // it once, then the page pairs through its own form. Every pairing replaces the token, so the
  // calls after it use the page's own.
  const pairThroughForm = async (member, out, onboarding = true) => {
    const button = document.querySelector("#pairForm button[type=submit]");
    out.onboarding = await until(() => (!onboarding || !!document.querySelector(".vlt-onboarding")) && !button.disabled);
    await shell.core.invoke("app_api", { path: "pair", body: { pin: member } });
    button.click();
    out.paired = await pagePaired();
    out.role = window.localStorage.getItem("korvala.role");
  };
  const enterApp = async (out) => {
    $("startupCancel").click();
    out.app = await until(() => !$("app").classList.contains("hidden"));
    await shell.core.invoke("qa_window", { action: "show" });
  };
  const hiddenUntilShown = async (out) => {
    await shell.core.invoke("qa_window", { action: "close" });
    while (document.visibilityState !== "hidden") await pause(50);
    out.hidden = true;
    await report(out);
    while (document.visibilityState !== "visible") await pause(50);
    out.reopened = true;
  };
  const connectMixer = () => api("live/connect", { confirm: true, host: "192.168.50.2" }, storedToken());
  // The page's own 3 s read brings the live view and enables the strips.
  const memberLive = async (member, out) => {
    const fader = () => document.querySelector('#channelGrid .channel-card[data-ch="17"] input.level-range');
    await pairThroughForm(member, out);
    await enterApp(out);
    out.connect = await connectMixer();
    out.live = await until(() => document.querySelector("#connectionPill span").textContent === "X32 LIVE" &&
      !!fader() && !fader().disabled);
  };
  // The page pairs itself at start-up under the fixed role of the device, and every pairing
  // replaces the token: a pairing of the script would leave the start-up screen of the page with
  // a lapsed token, and the page would log out and pair again.
  const adminSession = async (out) => {
    await pageToken();
    // A token kept from the run before may be there already: give the page time to pair anew.
    await pause(3000);
    out.pair = { role: window.localStorage.getItem("korvala.role") };
    out.connect = await connectMixer();
    return storedToken();
  };
JS
    cat
    echo '})();'
  } >"$RUN/script.js"
}

# Binds the device to the band as Beheer with the fixed user $1 before the first start: the
# demo band of `make run` (the band onboarding and its online service are not here). The
# Controller checks that record and writes the data folder's mixes.json.
bind_device_as_admin() {
  "$(dirname "$APP")/korvala_demo_band" "$KORVALA_NATIVE_DATA" "$1" >"$WORK/demo_band.log" 2>&1 ||
    fail "no demo band: $(cat "$WORK/demo_band.log")"
  grep -q '"device_role": "admin"' "$KORVALA_NATIVE_DATA/mixes.json" ||
    fail "device role not set: $(head -c 400 "$KORVALA_NATIVE_DATA/mixes.json")"
}

# Fails unless the mixer's log $1 holds a write of channel $2's send level to bus $3 and, after
# it, the app's read-back of that level.
expect_send_write() {
  local write
  write=$(grep -n "^[0-9.]* /ch/$2/mix/$3/level f:" "$1" | head -1 | cut -d: -f1 || true)
  [ -n "$write" ] || fail "no level write in the mixer's log: $(head -c 1500 "$1")"
  tail -n +"$write" "$1" | grep -q "^[0-9.]* /ch/$2/mix/$3/level\$" ||
    fail "no read-back after the write: $(head -c 1500 "$1")"
}

# The simulated mixer built beside the program.
SIM="$(dirname "$APP")/../tools/x32sim/x32sim"

# Starts the simulated mixer as 192.168.50.2:10023 in this run's own network namespace, on
# loopback or, with --lan first, on one end of a pair of virtual links that also carries
# 192.168.50.1/24 (the page's mixer search then finds it by broadcast). The further arguments are
# the mixer's own options (model, name, scenario). Output in $WORK/sim.log; ended by the cleanup;
# mixer_control talks to its control port.
start_mixer() {
  [ -x "$SIM" ] || fail "no simulated mixer at $SIM"
  # Addresses go only into the network this run made itself, which has nothing but loopback.
  [ "$(ip -o link show | cut -d: -f2 | tr -d ' \n')" = lo ] || fail "not in a network of its own: $(ip -o link show)"
  if [ "${1:-}" = --lan ]; then
    shift
    { ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up &&
      ip addr add 192.168.50.1/24 brd + dev v0 && ip addr add 192.168.50.2/24 brd + dev v0; } ||
      fail "no virtual link for the mixer"
  else
    ip addr add 192.168.50.2/32 dev lo || fail "no mixer address"
  fi
  "$SIM" --bind 192.168.50.2 --port 10023 --control-port 10099 "$@" >"$WORK/sim.log" 2>&1 &
  local sim=$! i
  PIDS+=("$sim")
  for ((i = 0; i < 100; i++)); do
    grep -q '^x32sim: control on ' "$WORK/sim.log" && return 0
    alive "$sim" || break
    sleep 0.1
  done
  fail "the simulated mixer did not start: $(cat "$WORK/sim.log")"
}

# Sends the simulated mixer the control text $1 ("log", "clear-log" or a scenario line) and
# prints its answer; fails without one or when the mixer refuses the line.
mixer_control() {
  local answer
  exec 3<>/dev/udp/127.0.0.1/10099
  printf '%s' "$1" >&3
  # One read takes one whole datagram, the answer.
  answer=$(timeout 20 dd bs=65535 count=1 status=none <&3) || answer="(no answer)"
  exec 3>&-
  case "$answer" in "(no answer)" | error:*) fail "the mixer did not take $1: $answer" ;; esac
  [ -z "$answer" ] || printf '%s\n' "$answer"
}
