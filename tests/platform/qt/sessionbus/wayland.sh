#!/usr/bin/env bash
# The desktop program natively on Wayland: a headless GNOME compositor (mutter) on a
# private session bus, with the StatusNotifier watcher and notification server of
# desktop.py, no X server and no Xwayland. The program starts on Qt's Wayland
# platform, its item registers with its title, a page's request is announced and its
# dialog, answered with a key press through the compositor's remote desktop
# interface, lets the page share.
#
#   wayland.sh <tandel-host> <tandel_e2e_page> <artefact-dir>
#
# Exit status 0 passed, 1 failed, 77 skipped (a tool is missing).
set -euo pipefail

program=$1
page=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
origin="http://e2e.tandel.test"
port=47800

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAILED: $*"
  if [[ -n ${work:-} ]]; then
    for log in "$work"/*.log; do [[ -f $log ]] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; }; done
  fi
  exit 1
}
step() { echo "== $*"; }

for tool in mutter pulseaudio pactl readelf dbus-run-session python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done
python=
for candidate in /usr/bin/python3 python3; do
  "$candidate" -c 'import dbus; from gi.repository import GLib' 2>/dev/null && { python=$candidate; break; }
done
[[ -n $python ]] || skip "python3-dbus or python3-gi is not installed"
[[ -x $program ]] || fail "no program at $program"
readelf -d "$program" | grep -q 'libQt6DBus' || skip "tandel-host has no desktop shell linked in"
[[ -n $(find /usr/lib -path '*qt6/plugins/platforms/libqwayland-generic.so' -print -quit 2>/dev/null) ]] ||
  skip "Qt's Wayland platform plugin (qt6-wayland) is not installed"

if [[ -z ${TANDEL_E2E_IN_NAMESPACE:-} ]] && unshare -rn true 2>/dev/null; then
  TANDEL_E2E_IN_NAMESPACE=1 exec unshare -rn bash "$0" "$@"
fi
if [[ -n ${TANDEL_E2E_IN_NAMESPACE:-} && -z ${TANDEL_SESSIONBUS_STARTED:-} ]]; then
  ip link set lo up
elif [[ -z ${TANDEL_E2E_IN_NAMESPACE:-} ]] && ss -ltn 2>/dev/null | grep -q ":$port "; then
  skip "port $port is in use and no private network namespace is available"
fi
if [[ -z ${TANDEL_SESSIONBUS_STARTED:-} ]]; then
  TANDEL_SESSIONBUS_STARTED=1 exec dbus-run-session -- bash "$0" "$@"
fi

mkdir -p "$out"
work=$(mktemp -d /tmp/tandel-wayland.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cp "$work"/*.log "$out"/ 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

desk() { "$python" "$here/desktop.py" "$@"; }
until_ok() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
count_is() { [[ $(grep -c "\"type\":\"$1\"" "$work/page.log" || true) == "$2" ]]; }

step "a headless Wayland compositor, sound server, watcher and notification server"
unset DISPLAY
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$python" "$here/desktop.py" serve >"$work/desktop.log" 2>&1 &
pids+=($!)
until_ok 10 grep -q '^ready' "$work/desktop.log" || fail "the test desktop did not start"
mutter --headless --wayland --no-x11 --virtual-monitor 1280x800 --wayland-display=tandel-wayland \
  >"$work/mutter.log" 2>&1 &
pids+=($!)
until_ok 20 test -S "$XDG_RUNTIME_DIR/tandel-wayland" || fail "mutter did not start"
export WAYLAND_DISPLAY=tandel-wayland
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  --realtime=no --high-priority=no \
  --load="module-native-protocol-unix socket=$work/pulse auth-anonymous=1" \
  --load="module-null-sink sink_name=e2e rate=48000 channels=2" >"$work/pulseaudio.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$work/pulse"
until_ok 10 pactl info || fail "the sound server did not start"

step "the program starts on Wayland and its item registers"
# Keys through the compositor, by a remote desktop session made before any window.
mkfifo "$work/keys-in"
"$python" "$here/remote_key.py" <"$work/keys-in" >"$work/keys.log" 2>&1 &
pids+=($!)
exec 5>"$work/keys-in"
until_ok 10 grep -q '^ready' "$work/keys.log" || fail "no remote desktop session on the compositor"
printf '{"AllowedOrigins": ["%s"]}\n' "$origin" >"$XDG_CONFIG_HOME/com.tandel.host.json"
# Qt chooses its platform as on a user's Wayland session.
XDG_SESSION_TYPE=wayland "$program" >"$work/tandel-host.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
until_ok 20 desk item || fail "no StatusNotifier item registered"
[[ $(desk prop Title) == '"Tandel Host"' ]] || fail "the item's title is $(desk prop Title)"
grep -q 'wayland' "/proc/$program_pid/maps" || fail "the program does not run on Qt's Wayland platform"

step "a page's request is announced and the dialog answered"
mkfifo "$work/page-in"
"$page" "$origin" "$port" 20 <"$work/page-in" >"$work/page.log" 2>&1 &
pids+=($!)
exec 4>"$work/page-in"
until_ok 25 grep -q '^connected' "$work/page.log" || fail "the page did not connect"
echo '{"type":"hello"}' >&4
until_ok 10 grep -q '"type":"apps"' "$work/page.log" || fail "no apps reply"
echo '{"type":"start","target":"__system__"}' >&4
until_ok 10 desk notice --open 'Share all system audio' || fail "no notice of the consent request"
# Return, to the window that has the focus, until the page shares (the dialog may
# take the focus a moment after its notice).
answered() {
  sleep 1.2  # the dialog's Share waits a second, and a key pressed sooner starts it over
  echo 28 >&5
  until_ok 1 count_is started 1
}
until_ok 15 answered || fail "the dialog was not answered by a key press (it did not get the focus)"
until_ok 10 desk notice --open 'with your listeners' || fail "no notice of the share"
exec 4>&- 5>&-

echo "PASSED"
