# The parts every desktop test script shares (e2e/run.sh, e2e/consent.sh,
# sessionbus/run.sh, sessionbus/wayland.sh): reporting, the private network
# namespace and session bus, the work folder and its clean-up, waiting, the virtual
# display and the private sound server. Sourced by the scripts, after they have set
# `program`, `page` (the test page program), `origin`, `out` (the artefact folder)
# and `port` (the program's port).

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAILED: $*"
  if [[ -n ${work:-} ]]; then
    for log in "$work"/*.log; do [[ -f $log ]] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; }; done
  fi
  exit 1
}
step() { echo "== $* (${SECONDS}s)"; }

# require_tools <tool...>: skips unless every tool is on PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
  done
}

# require_program <library...>: the program is there, with these libraries linked in.
require_program() {
  local library
  [[ -x $program ]] || fail "no program at $program"
  for library in "$@"; do
    readelf -d "$program" | grep -q "$library" || skip "tandel-host has no $library linked in (a headless build)"
  done
}

# require_debian_python: sets `python` to a Python that has python3-dbus and
# python3-gi (Debian's, also where another comes first on PATH), or skips.
require_debian_python() {
  local candidate
  python=
  for candidate in /usr/bin/python3 python3; do
    "$candidate" -c 'import dbus; from gi.repository import GLib' 2>/dev/null && { python=$candidate; return 0; }
  done
  skip "python3-dbus or python3-gi is not installed"
}

# enter_private_network "$@": runs the script again in a private network namespace,
# which keeps the program's port, the X server's and the bus's abstract sockets apart
# from everything else on the machine; without one, skips when the port is taken.
enter_private_network() {
  if [[ -z ${TANDEL_E2E_IN_NAMESPACE:-} ]] && unshare -rn true 2>/dev/null; then
    TANDEL_E2E_IN_NAMESPACE=1 exec unshare -rn bash "$0" "$@"
  fi
  if [[ -n ${TANDEL_E2E_IN_NAMESPACE:-} ]]; then
    [[ -n ${TANDEL_E2E_LOOPBACK_UP:-} ]] || ip link set lo up
    export TANDEL_E2E_LOOPBACK_UP=1
  elif ss -ltn 2>/dev/null | grep -q ":$port "; then
    skip "port $port is in use and no private network namespace is available"
  fi
}

# enter_session_bus "$@": runs the script again on a session bus of its own.
enter_session_bus() {
  if [[ -z ${TANDEL_SESSIONBUS_STARTED:-} ]]; then
    TANDEL_SESSIONBUS_STARTED=1 exec dbus-run-session -- bash "$0" "$@"
  fi
}

# make_work <name>: a fresh work folder in `work`; at exit the processes in `pids`
# are ended, last started first, and the logs are kept in the artefact folder.
make_work() {
  mkdir -p "$out"
  rm -f "$out"/*.png "$out"/*.txt
  work=$(mktemp -d "/tmp/tandel-$1.XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cp "$work"/*.log "$out"/ 2>/dev/null || true
  rm -rf "$work"
}

# until_ok <seconds> <command...>: retries the command, its output discarded, every
# 0.1 s until it succeeds.
until_ok() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# Window geometry as X Y W H.
geometry() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$X $Y $WIDTH $HEIGHT"
}

# start_display: a virtual display with a number of its own; sets DISPLAY. Xvfb's
# own choice (-displayfd) goes by the abstract socket alone, which every private
# network namespace has afresh, so runs at once would all take :0 and share its
# socket file and compiled keymap. A number given explicitly is held by a lock file
# in /tmp, which they do share.
start_display() {
  local n pid end
  for ((n = 99; n < 199; n++)); do
    [[ -e /tmp/.X$n-lock ]] && continue
    # -noreset: no server reset when the last client leaves, during which a client
    # that connects is refused.
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    pid=$!
    end=$((SECONDS + 10))
    # Ready once its socket listens here; gone at once if another run holds the number.
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do
      if grep -q " @/tmp/.X11-unix/X$n\$" /proc/net/unix; then
        pids+=("$pid")
        export DISPLAY=":$n"
        until_ok 10 xdpyinfo
        return
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 1
}

# private_home: HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR in the work folder.
private_home() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# start_sound_server: a private PulseAudio with one null sink, "e2e", the default;
# sets PULSE_SERVER.
start_sound_server() {
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --realtime=no --high-priority=no \
    --load="module-native-protocol-unix socket=$work/pulse auth-anonymous=1" \
    --load="module-null-sink sink_name=e2e rate=48000 channels=2" >"$work/pulseaudio.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$work/pulse"
  until_ok 10 pactl info || fail "the sound server did not start"
  pactl set-default-sink e2e
}

# start_page: a host page reading its messages from the fifo on fd 4, logging to
# page.log; it has said hello and had the list of applications. Sets page_pid.
start_page() {
  rm -f "$work/page-in"
  mkfifo "$work/page-in"
  : >"$work/page.log"
  "$page" "$origin" "$port" 20 <"$work/page-in" >"$work/page.log" 2>&1 &
  page_pid=$!
  pids+=("$page_pid")
  exec 4>"$work/page-in"
  until_ok 25 grep -q '^connected' "$work/page.log" || fail "the page did not connect"
  echo '{"type":"hello"}' >&4
  until_ok 10 grep -q '"type":"apps"' "$work/page.log" || fail "no apps reply"
}
