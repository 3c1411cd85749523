#!/usr/bin/env bash
# End-to-end run of the desktop program under a virtual X display with a tray host
# and a private sound server. Checks, in order: the tray icon appears and is drawn;
# its menu opens and shows "Not sharing" and the pages line; a page's "start" raises
# the consent dialog with the focus, the program's window class and icon; a real key
# press (Return) after the dialog's first second answers "Share"; the page receives "started" and audio; the icon
# changes to the sharing look; the open menu follows a second page coming and going
# without closing; "Stop Sharing" in it stops the sharing for every page; Ctrl+Q in
# the menu ends the program. Then, on a dark tray, the icon is drawn light, and in
# the colour that a tray publishes when it does. Screenshots go to the artefact
# directory.
#
#   run.sh <tandel-host> <tandel_e2e_page> <artefact-dir> [<tandel_e2e_tray_colors>]
#
# Exit status 0 passed, 1 failed, 77 skipped (a tool is missing, or the program is
# still the headless agent).
set -euo pipefail

program=$1
page=$2
out=$3
tray_colors=${4:-}
origin="http://e2e.tandel.test"
port=47800

# shellcheck source=../desktop-harness.sh
source "$(dirname "$0")/../desktop-harness.sh"

require_tools Xvfb trayer xdotool xprop import convert compare tesseract pulseaudio pactl readelf
require_program libQt6Widgets libpulse

enter_private_network "$@"
make_work e2e

# The visible windows of the program's process, one id a line.
program_windows() { timeout 5 xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null || true; }

# ocr <png> <file>: the text tesseract reads in the image, enlarged; read twice, as
# it is and with every pixel that is not near white made black, so that the light
# grey of inert menu lines reads too.
ocr() {
  : >"$2"
  local pass
  for pass in "" "-threshold 90%"; do
    # shellcheck disable=SC2086
    convert "$1" -resize 300% -colorspace Gray $pass "$work/ocr.png"
    tesseract "$work/ocr.png" - 2>/dev/null >>"$2" || true
  done
}

# shows <window> <name> <text...>: screenshots the screen to <name>.png until the
# window's part of it reads every text (the first paint may lag); the last reading
# is kept in <name>.txt.
shows() {
  local window=$1 name=$2 end=$((SECONDS + 5)) x y w h text
  shift 2
  while :; do
    read -r x y w h < <(geometry "$window")
    import -window root "$out/$name.png"
    convert "$out/$name.png" -crop "${w}x${h}+${x}+${y}" +repage "$work/$name-only.png"
    ocr "$work/$name-only.png" "$out/$name.txt"
    local all=1
    for text in "$@"; do grep -q "$text" "$out/$name.txt" || all=0; done
    ((all)) && return 0
    ((SECONDS < end)) || { cat "$out/$name.txt"; return 1; }
    sleep 0.2
  done
}

step "virtual display, tray host and sound server"
start_display || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }

# start_tray <trayer options...>: a tray at the top right; sets tray_pid and tray_window.
start_tray() {
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true "$@" \
    >>"$work/trayer.log" 2>&1 &
  tray_pid=$!
  pids+=("$tray_pid")
  # (xdotool's search can hang while windows go away: each try is bounded.)
  until_ok 10 timeout 5 xdotool search --onlyvisible --class trayer >/dev/null || fail "trayer did not map its window"
  tray_window=$(timeout 5 xdotool search --onlyvisible --class trayer | head -n 1)
}
start_tray --transparent false --tint 0xe0e0e0

private_home
start_sound_server

step "the program"
printf '{"AllowedOrigins": ["%s"]}\n' "$origin" >"$XDG_CONFIG_HOME/com.tandel.host.json"
# start_program: sets program_pid. No session bus: Qt docks the icon with the XEmbed
# protocol that trayer speaks.
start_program() {
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" QT_QPA_PLATFORM=xcb \
    "$program" >>"$work/tandel-host.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}
start_program

icon_window() {
  local id
  for id in $(program_windows); do
    read -r _ _ w h < <(geometry "$id")
    if ((w <= 64 && h <= 64)); then
      echo "$id"
      return 0
    fi
  done
  return 1
}
until_ok 20 icon_window >/dev/null || fail "the tray icon did not appear"
icon=$(icon_window)
read -r ix iy iw ih < <(geometry "$icon")
echo "icon window $icon at $ix,$iy size ${iw}x$ih"

step "the icon is drawn"
import -window "$tray_window" "$out/tray-idle.png"
import -window root -crop "${iw}x${ih}+${ix}+${iy}" +repage "$out/icon-idle.png"
darkest=$(convert "$out/icon-idle.png" -colorspace Gray -format '%[fx:minima]' info:)
awk -v d="$darkest" 'BEGIN { exit !(d < 0.5) }' || fail "the idle icon has no dark pixels (darkest $darkest)"

step "a page connects"
start_page

step "the menu shows the state"
menu_window() {
  local id
  for id in $(program_windows); do [[ $id != "$icon" ]] && { echo "$id"; return 0; }; done
  return 1
}
open_menu() {
  xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 3
  until_ok 5 menu_window >/dev/null
}
until_ok 10 open_menu || fail "the menu did not open"
menu=$(menu_window)
shows "$menu" menu 'Not sharing' '1 host page connected' ||
  fail "the menu does not show \"Not sharing\" and \"1 host page connected\""
xdotool key Escape
until_ok 5 bash -c "! xdotool search --onlyvisible --pid $program_pid 2>/dev/null | grep -qx $menu" ||
  fail "the menu did not close"

step "a page's start raises the dialog"
echo '{"type":"start","target":"__system__"}' >&4
# The consent dialog: a window of the program titled "Tandel Host", other than the icon.
dialog_window() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$program_pid" --name 'Tandel Host' 2>/dev/null); do
    [[ $id != "$icon" ]] && { echo "$id"; return 0; }
  done
  return 1
}
until_ok 10 dialog_window >/dev/null || fail "the consent dialog did not appear"
dialog=$(dialog_window)
shows "$dialog" dialog 'Share all system audio' || fail "the dialog does not ask the question"
# Above other windows and on every workspace: the window manager hints it carries.
xprop -id "$dialog" _NET_WM_STATE _NET_WM_DESKTOP >"$out/dialog-hints.txt"
cat "$out/dialog-hints.txt"
grep -q '_NET_WM_STATE_ABOVE' "$out/dialog-hints.txt" || fail "the dialog is not marked to stay above other windows"
grep -q '_NET_WM_STATE_STICKY' "$out/dialog-hints.txt" || fail "the dialog is not marked for every workspace"
grep -q '_NET_WM_DESKTOP(CARDINAL) = 4294967295' "$out/dialog-hints.txt" || fail "the dialog is not on all desktops"
focus=$(xdotool getwindowfocus)
[[ $focus == "$dialog" ]] || fail "the dialog does not have the focus (focus on $focus, dialog $dialog)"
# Task bars find the desktop entry by the window class and show the window's icon.
xprop -id "$dialog" -notype WM_CLASS >"$out/dialog-class.txt"
grep -qx 'WM_CLASS = "com.tandel.host", "com.tandel.host"' "$out/dialog-class.txt" ||
  fail "the dialog's window class is not the desktop entry's: $(cat "$out/dialog-class.txt")"
xprop -id "$dialog" _NET_WM_ICON >"$work/dialog-icon.txt"
grep -q '^_NET_WM_ICON(CARDINAL) = ' "$work/dialog-icon.txt" || fail "the dialog's window has no icon"

step "Return answers Share"
# The dialog takes no answer in its first second on screen, and a key pressed in
# it before then starts that wait anew: Return goes once the wait is over, and once
# more after a longer pause if the dialog is still open (a slow machine).
no_dialog() { ! dialog_window >/dev/null; }
answered=0
for try in 1 2 3; do
  sleep 1.2
  no_dialog && { answered=1; break; }
  xdotool key Return
  until_ok 2 no_dialog && { answered=1; break; }
done
((answered)) || fail "Return did not answer the dialog"
until_ok 15 grep -q '"type":"started"' "$work/page.log" || fail "the page did not get \"started\""
until_ok 10 grep -q '^audio ' "$work/page.log" || fail "no audio reached the page"
grep '"type":"started"' "$work/page.log" | head -n 1

step "the icon shows the sharing look"
# Shots until the icon has changed (the tray repaints it a moment after "started").
icon_changed() {
  import -window "$tray_window" "$out/tray-sharing.png"
  import -window root -crop "${iw}x${ih}+${ix}+${iy}" +repage "$out/icon-sharing.png"
  differing=$(compare -metric AE "$out/icon-idle.png" "$out/icon-sharing.png" /dev/null 2>&1 || true)
  ((${differing%% *} > 20))
}
until_ok 5 icon_changed
icon_changed || fail "the icon did not change when sharing started ($differing pixels differ)"

step "the open menu follows the state and Stop Sharing stops"
until_ok 10 open_menu || fail "the menu did not open while sharing"
menu=$(menu_window)
shows "$menu" menu-sharing 'Sharing: All system audio' 'Stop Sharing' '1 host page connected' ||
  fail "the menu does not show the sharing lines and Stop Sharing"
mkfifo "$work/page2-in"
"$page" "$origin" "$port" 20 <"$work/page2-in" >"$work/page2.log" 2>&1 &
second_page=$!
pids+=("$second_page")
exec 5>"$work/page2-in"
until_ok 25 grep -q '^connected' "$work/page2.log" || fail "the second page did not connect"
shows "$menu" menu-two-pages '2 host pages connected' || fail "the open menu did not follow the page count"
exec 5>&-  # the second page leaves
wait "$second_page" 2>/dev/null || true
shows "$menu" menu-one-page '1 host page connected' || fail "the open menu did not follow the page leaving"
timeout 5 xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | grep -qx "$menu" ||
  fail "the menu closed while the state changed"
# Down selects the first command, Stop Sharing; Return picks it.
xdotool key Down Return
until_ok 10 grep -q '"type":"stopped"' "$work/page.log" || fail "Stop Sharing did not stop the sharing"

step "Ctrl+Q in the menu quits"
until_ok 10 open_menu || fail "the menu did not open again"
xdotool key ctrl+q
until_ok 10 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not quit on Ctrl+Q"
status=0
wait "$program_pid" || status=$?
((status == 0)) || fail "the program exited with status $status"
exec 4>&-

# icon_shot <name>: the program's icon, as the tray shows it, to <name>.png.
icon_shot() {
  local id
  until_ok 20 icon_window >/dev/null || fail "the tray icon did not appear on the tray"
  id=$(icon_window)
  read -r ix iy iw ih < <(geometry "$id")
  import -window root -crop "${iw}x${ih}+${ix}+${iy}" +repage "$out/$1.png"
}
# The share of the icon's pixels within 12% of a colour (the idle glyph covers some 7%).
share_near() { convert "$1" -fuzz 12% -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:mean]' info:; }
# end <pid>: ends a process of the run and waits until it has gone.
end() {
  kill "$1" 2>/dev/null || true
  until_ok 10 bash -c "! kill -0 $1 2>/dev/null" || fail "process $1 did not end"
}
quit_program() { end "$program_pid"; }

step "on a dark tray the icon is light"
end "$tray_pid"
start_tray --transparent true --alpha 0 --tint 0x202020
start_program
light_icon() {
  icon_shot icon-dark-tray
  awk -v s="$(share_near "$out/icon-dark-tray.png" '#ffffff')" 'BEGIN { exit !(s > 0.04) }'
}
until_ok 10 light_icon || fail "the icon on the dark tray is not light ($(share_near "$out/icon-dark-tray.png" '#ffffff') white)"
quit_program

if [[ -n $tray_colors ]]; then
  step "the icon takes the colour the tray publishes"
  "$tray_colors" ffcc00 || fail "could not publish the tray's colours"
  start_program
  published_icon() {
    icon_shot icon-published
    awk -v s="$(share_near "$out/icon-published.png" '#ffcc00')" 'BEGIN { exit !(s > 0.04) }'
  }
  until_ok 10 published_icon || fail "the icon does not take the tray's colour"
  quit_program
fi

echo "PASSED: screenshots in $out"
