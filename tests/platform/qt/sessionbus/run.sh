#!/usr/bin/env bash
# The desktop program on a private session bus, under a virtual X display, with a
# private sound server. First with a StatusNotifier watcher and a notification
# server (desktop.py): the item registers with its title and icon names; its menu
# over D-Bus shows the share; a consent request and a share are announced by
# notices that name the application; the notice's "Show" brings the dialog up and
# "Stop Sharing" stops the share, as the menu's "Stop Sharing" does; a share the page
# ends is announced as ended; a left click opens no menu; the menu's Quit ends the
# program. Then with no tray at all: a window of the program shows the share, its
# "Stop Sharing" stops it, and it goes; a program that ends while sharing takes its
# notice with it. Screenshots go to the artefact directory.
#
#   run.sh <tandel-host> <tandel_e2e_page> <artefact-dir> <packaging-dir>
#
# Exit status 0 passed, 1 failed, 77 skipped (a tool is missing, or the program is
# still the headless agent).
set -euo pipefail

program=$1
page=$2
out=$3
packaging=$4
here=$(cd "$(dirname "$0")" && pwd)
origin="http://e2e.tandel.test"
port=47800

# shellcheck source=../desktop-harness.sh
source "$here/../desktop-harness.sh"

require_tools Xvfb xdotool xprop import convert tesseract pulseaudio pactl readelf dbus-run-session python3
require_debian_python
require_program libQt6DBus

enter_private_network "$@"
enter_session_bus "$@"
make_work sessionbus

desk() { "$python" "$here/desktop.py" "$@"; }

# The visible windows of the program titled "Tandel Host", one id a line.
titled_windows() { timeout 5 xdotool search --onlyvisible --pid "$program_pid" --name 'Tandel Host' 2>/dev/null || true; }
has_titled_window() { [[ -n $(titled_windows) ]]; }
no_window() { [[ -z $(timeout 5 xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null || true) ]]; }

# The page's count of a message type.
count() { grep -c "\"type\":\"$1\"" "$work/page.log" || true; }
count_is() { [[ $(count "$1") == "$2" ]]; }

# answer_with_return <started count>: Return to the dialog once it takes answers
# (its Share button waits a second on screen, and a key pressed sooner starts that
# second over), until the page has that many "started".
answer_with_return() {
  local try
  for try in 1 2 3; do
    sleep 1.2
    count_is started "$1" && return 0
    xdotool key Return
    until_ok 3 count_is started "$1" && return 0
  done
  return 1
}

# field <json> <key>: one member of a notice.
field() { "$python" -c 'import json, sys; v = json.loads(sys.argv[1])[sys.argv[2]]; print(v if isinstance(v, str) else json.dumps(v))' "$1" "$2"; }

# shot <window> <name>: the window's part of the screen to <name>.png, enlarged and
# grey to <name>-ocr.png, and what tesseract reads there, with each word's box, to
# <name>.tsv.
shot() {
  local x y w h
  read -r x y w h < <(geometry "$1")
  import -window root "$out/$2.png"
  convert "$out/$2.png" -crop "${w}x${h}+${x}+${y}" +repage -resize 300% -colorspace Gray "$work/$2-ocr.png"
  tesseract "$work/$2-ocr.png" - tsv 2>/dev/null >"$out/$2.tsv" || true
}
# reads <name> <text...>: the last shot reads every text.
reads() {
  local name=$1 words text
  shift
  words=$(awk -F'\t' 'NR > 1 && $12 != "" { printf "%s ", $12 }' "$out/$name.tsv")
  for text in "$@"; do [[ $words == *"$text"* ]] || return 1; done
}
# shows <window> <name> <text...>: shots until the window reads every text.
shows() {
  local window=$1 name=$2 end=$((SECONDS + 5))
  shift 2
  while :; do
    shot "$window" "$name"
    reads "$name" "$@" && return 0
    ((SECONDS < end)) || { awk -F'\t' 'NR > 1 { printf "%s ", $12 }' "$out/$name.tsv"; echo; return 1; }
    sleep 0.2
  done
}
# click_word <window> <name> <word>: clicks the middle of the word in the last shot.
click_word() {
  local x y w h box
  read -r x y w h < <(geometry "$1")
  box=$(awk -F'\t' -v word="$3" 'NR > 1 && $12 == word { print $7, $8, $9, $10; exit }' "$out/$2.tsv")
  [[ -n $box ]] || return 1
  read -r bx by bw bh <<<"$box"
  xdotool mousemove --sync $((x + (bx + bw / 2) / 3)) $((y + (by + bh / 2) / 3)) click 1
}

step "virtual display, sound server, watcher and notification server"
start_display || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
private_home
start_sound_server

# start_desktop [--no-watcher]: sets desktop_pid.
start_desktop() {
  "$python" "$here/desktop.py" serve "$@" >"$work/desktop.log" 2>&1 &
  desktop_pid=$!
  pids+=("$desktop_pid")
  until_ok 10 grep -q '^ready' "$work/desktop.log" || fail "the test desktop did not start"
}
start_desktop

# The program's icons, installed as the package installs them.
icons="$work/share/icons/hicolor"
mkdir -p "$icons/symbolic/apps"
cp "$packaging/com.tandel.host-symbolic.svg" "$icons/symbolic/apps/com.tandel.host-symbolic.svg"
cp "$packaging/com.tandel.host-sharing-symbolic.svg" "$icons/symbolic/apps/com.tandel.host-sharing-symbolic.svg"
printf '[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n' \
  >"$icons/index.theme"
export XDG_DATA_DIRS="$work/share"

printf '{"AllowedOrigins": ["%s"]}\n' "$origin" >"$XDG_CONFIG_HOME/com.tandel.host.json"
# start_program: sets program_pid.
start_program() {
  QT_QPA_PLATFORM=xcb "$program" >>"$work/tandel-host.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}

step "the item registers with its title and icon name"
start_program
until_ok 20 desk item || fail "no StatusNotifier item registered"
[[ $(desk prop Title) == '"Tandel Host"' ]] || fail "the item's title is $(desk prop Title)"
[[ $(desk prop IconName) == '"com.tandel.host-symbolic"' ]] || fail "the item's icon name is $(desk prop IconName)"
desk prop IconPixmap | grep -q '[0-9]' || fail "the item has no pixmaps"
desk menu >"$out/menu-idle.txt"
grep -qx '\[Not sharing\]' "$out/menu-idle.txt" || fail "the menu does not show \"Not sharing\": $(cat "$out/menu-idle.txt")"

step "a left click opens no menu"
desk activate
desk prop Title >/dev/null  # answered after the click was handled
no_window || fail "a left click put up a window"

step "a consent request is announced, and its notice brings the dialog up"
start_page
echo '{"type":"start","target":"__system__"}' >&4
until_ok 10 desk notice --open 'Share all system audio' || fail "no notice of the consent request"
consent=$(desk notice --open 'Share all system audio')
echo "$consent"
[[ $(field "$consent" app) == 'Tandel Host' ]] || fail "the consent notice does not name the application"
[[ $(field "$consent" urgency) == 2 ]] || fail "the consent notice is not urgent"
[[ $(field "$consent" actions) == '["show", "Show"]' ]] || fail "the consent notice has no Show action"
until_ok 10 has_titled_window || fail "the consent dialog did not appear"
dialog=$(titled_windows | head -n 1)
desk invoke "$(field "$consent" id)" show
until_ok 5 bash -c "[[ \$(xdotool getwindowfocus) == $dialog ]]" || fail "the dialog does not have the focus"
answer_with_return 1 || fail "the page did not get \"started\""
until_ok 5 desk closed "$(field "$consent" id)" || fail "the consent notice stayed after the answer"

step "the share is announced, and the item and its menu show it"
until_ok 10 desk notice --open 'with your listeners' || fail "no notice of the share"
share=$(desk notice --open 'with your listeners')
echo "$share"
[[ $(field "$share" summary) == 'Sharing “All system audio” with your listeners' ]] || fail "the share notice reads $(field "$share" summary)"
[[ $(field "$share" app) == 'Tandel Host' ]] || fail "the share notice does not name the application"
[[ $(field "$share" body) == "Asked by $origin. "* ]] || fail "the share notice does not name the page: $(field "$share" body)"
[[ $(field "$share" desktopEntry) == 'com.tandel.host' ]] || fail "the share notice names no desktop entry"
[[ $(field "$share" actions) == '["stop", "Stop Sharing"]' ]] || fail "the share notice has no Stop Sharing action"
until_ok 5 bash -c "[[ \$('$python' '$here/desktop.py' prop IconName) == '\"com.tandel.host-sharing-symbolic\"' ]]" ||
  fail "the icon name did not change to the sharing look: $(desk prop IconName)"
desk prop ToolTip | grep -q 'sharing “All system audio”' || fail "the tool tip does not say what is shared: $(desk prop ToolTip)"
desk menu >"$out/menu-sharing.txt"
grep -qx '\[Sharing: All system audio\]' "$out/menu-sharing.txt" && grep -qx 'Stop Sharing' "$out/menu-sharing.txt" ||
  fail "the menu does not show the share and Stop Sharing: $(cat "$out/menu-sharing.txt")"

step "the menu's Stop Sharing stops the share and withdraws its notice"
desk click 'Stop Sharing' || fail "no Stop Sharing entry to click"
until_ok 10 count_is stopped 1 || fail "Stop Sharing in the menu did not stop the share"
until_ok 5 desk closed "$(field "$share" id)" || fail "the share notice stayed after Stop Sharing"

step "the notice's Stop Sharing stops the share"
echo '{"type":"start","target":"__system__"}' >&4  # approved before: no dialog
until_ok 10 count_is started 2 || fail "the page did not get \"started\" again"
until_ok 10 desk notice --open 'with your listeners' || fail "no notice of the second share"
share=$(desk notice --open 'with your listeners')
desk invoke "$(field "$share" id)" stop
until_ok 10 count_is stopped 2 || fail "the notice's Stop Sharing did not stop the share"
until_ok 5 desk closed "$(field "$share" id)" || fail "the share notice stayed after its Stop Sharing"

step "a share the page ends is announced as ended"
echo '{"type":"start","target":"__system__"}' >&4
until_ok 10 count_is started 3 || fail "the page did not get \"started\" a third time"
until_ok 10 desk notice --open 'with your listeners' || fail "no notice of the third share"
share=$(desk notice --open 'with your listeners')
exec 4>&-  # the page leaves
until_ok 10 desk notice --open 'has ended' || fail "no notice that the share ended"
ended=$(desk notice --open 'has ended')
echo "$ended"
[[ $(field "$ended" summary) == 'Sharing “All system audio” has ended' ]] || fail "the ended notice reads $(field "$ended" summary)"
# It takes the share notice's place (or, where that notice's number had not come back
# yet, the share notice is closed).
share_notice_gone() { ! desk notice --open 'with your listeners'; }
until_ok 5 share_notice_gone || fail "the share notice is still on screen"

step "the menu's Quit ends the program"
desk click 'Quit Tandel Host' || fail "no Quit entry to click"
until_ok 10 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not quit"
status=0
wait "$program_pid" || status=$?
((status == 0)) || fail "the program exited with status $status"

step "without a tray a window shows the share"
kill "$desktop_pid"
wait "$desktop_pid" 2>/dev/null || true
start_desktop --no-watcher
start_program
start_page
echo '{"type":"start","target":"__system__"}' >&4
until_ok 10 has_titled_window || fail "the consent dialog did not appear"
answer_with_return 1 || fail "the page did not get \"started\""
until_ok 10 desk notice --open 'with your listeners' || fail "no notice of the share without a tray"
share=$(desk notice --open 'with your listeners')
# The dialog has gone; the window titled "Sharing — Tandel Host" is the indicator.
indicator_window() {
  local id
  for id in $(titled_windows); do
    shot "$id" indicator-probe
    reads indicator-probe 'sharing' && { echo "$id"; return 0; }
  done
  return 1
}
until_ok 10 indicator_window || fail "no window shows the share"
indicator=$(indicator_window)
shows "$indicator" indicator 'Tandel Host is sharing' 'All system audio' 'Stop Sharing' ||
  fail "the window does not say what is shared and offer Stop Sharing"
xprop -id "$indicator" _NET_WM_STATE | tee "$out/indicator-hints.txt"
grep -q '_NET_WM_STATE_ABOVE' "$out/indicator-hints.txt" || fail "the window is not marked to stay above other windows"
click_word "$indicator" indicator Stop || fail "no Stop button found in the window"
until_ok 10 count_is stopped 1 || fail "the window's Stop Sharing did not stop the share"
until_ok 10 bash -c "! xdotool search --onlyvisible --pid $program_pid 2>/dev/null | grep -qx $indicator" ||
  fail "the window stayed after the share ended"
until_ok 5 desk closed "$(field "$share" id)" || fail "the share notice stayed after the window's Stop Sharing"

step "the notice of a share does not outlast the program"
echo '{"type":"start","target":"__system__"}' >&4  # approved before: no dialog
until_ok 10 count_is started 2 || fail "the page did not get \"started\" again"
until_ok 10 desk notice --open 'with your listeners' || fail "no notice of the second share"
share=$(desk notice --open 'with your listeners')
kill "$program_pid"
until_ok 10 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end on SIGTERM"
desk closed "$(field "$share" id)" || fail "the share notice stayed after the program ended"
exec 4>&-

echo "PASSED: screenshots in $out"
