# Shared by the scripts that run the real program: a network namespace of its own with only
# loopback (the page starts the mixer search once it is paired and checks for app updates a few
# seconds after it loads; nothing a run sends may leave this machine),
# the virtual X display, a work folder that is removed at the end with every started run, and
# small waiting helpers. Sourced after APP is set.
if [ -z "${VELTRA_OWN_NETWORK:-}" ]; then
  exec env VELTRA_OWN_NETWORK=1 unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ] || [ -z "${VELTRA_UNDER_XVFB:-}" ]; then
  exec env VELTRA_UNDER_XVFB=1 xvfb-run -a "$0" "$@"
fi

export ASAN_OPTIONS=detect_leaks=0
WORK=$(mktemp -d)
export HOME="$WORK/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME KORVALA_NATIVE_DATA VELTRA_SHOW_DATA VELTRA_QUENMAR_DATA VELTRA_BACKGROUND
PIDS=()
# Ends a program run: TERM, then KILL when it has not ended within 10 s.
stop() {
  local i
  kill "$1" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for pid in "${PIDS[@]}"; do stop "$pid"; done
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
