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

# shellcheck source=../desktop-harness.sh
source "$here/../desktop-harness.sh"

require_tools mutter pulseaudio pactl readelf dbus-run-session python3
require_debian_python
require_program libQt6DBus
[[ -n $(find /usr/lib -path '*qt6/plugins/platforms/libqwayland-generic.so' -print -quit 2>/dev/null) ]] ||
  skip "Qt's Wayland platform plugin (qt6-wayland) is not installed"

enter_private_network "$@"
enter_session_bus "$@"
make_work wayland

desk() { "$python" "$here/desktop.py" "$@"; }
count_is() { [[ $(grep -c "\"type\":\"$1\"" "$work/page.log" || true) == "$2" ]]; }

step "a headless Wayland compositor, sound server, watcher and notification server"
unset DISPLAY
private_home
"$python" "$here/desktop.py" serve >"$work/desktop.log" 2>&1 &
pids+=($!)
until_ok 10 grep -q '^ready' "$work/desktop.log" || fail "the test desktop did not start"
mutter --headless --wayland --no-x11 --virtual-monitor 1280x800 --wayland-display=tandel-wayland \
  >"$work/mutter.log" 2>&1 &
pids+=($!)
until_ok 20 test -S "$XDG_RUNTIME_DIR/tandel-wayland" || fail "mutter did not start"
export WAYLAND_DISPLAY=tandel-wayland
start_sound_server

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
start_page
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
