#!/usr/bin/env bash
# The consent dialog against keystrokes and clicks meant for another window, under a
# virtual X display with a real window manager (openbox, then xfwm4) and a terminal
# (xterm) that has the focus, as a person has it while typing. For each window
# manager:
#   - a typist sends Return every 30 ms for 3 s from the moment the page sends
#     "start": the page gets no "started" (and no refusal either);
#   - the dialog has the focus, and a deliberate Return after the wait shares;
#   - a click on "Share" in the dialog's first second does nothing, a click after
#     the wait shares;
#   - Escape declines at once.
#
#   consent.sh <tandel-host> <tandel_e2e_page> <artefact-dir>
#
# Exit status 0 passed, 1 failed, 77 skipped (a tool is missing, or the program is
# still the headless agent).
set -euo pipefail

program=$1
page=$2
out=$3
origin="http://e2e.tandel.test"
port=47800

# shellcheck source=../desktop-harness.sh
source "$(dirname "$0")/../desktop-harness.sh"

require_tools Xvfb openbox xfwm4 xfconf-query dbus-daemon xterm xdotool import convert tesseract pulseaudio pactl readelf
require_program libQt6Widgets libpulse

enter_private_network "$@"
make_work consent

step "virtual display and sound server"
start_display || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
private_home
start_sound_server

step "the program"
printf '{"AllowedOrigins": ["%s"]}\n' "$origin" >"$XDG_CONFIG_HOME/com.tandel.host.json"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" QT_QPA_PLATFORM=xcb "$program" >>"$work/tandel-host.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")

# The consent dialog: a visible window of the program titled "Tandel Host" wider
# than a tray icon (the window that shows a share without a tray is titled
# "Sharing — Tandel Host").
dialog_window() {
  local id w
  for id in $(timeout 5 xdotool search --onlyvisible --pid "$program_pid" --name '^Tandel Host$' 2>/dev/null); do
    # The window name alone: the search also matches other names of a window.
    [[ $(xdotool getwindowname "$id" 2>/dev/null) == 'Tandel Host' ]] || continue
    read -r _ _ w _ < <(geometry "$id")
    ((w > 64)) && { echo "$id"; return 0; }
  done
  return 1
}
no_dialog() { ! dialog_window >/dev/null; }

# A page of its own for each question: an approval is remembered per connection.
pages=0
new_page() {
  pages=$((pages + 1))
  page_log="$work/page$pages.log"
  mkfifo "$work/page$pages-in"
  "$page" "$origin" "$port" 20 <"$work/page$pages-in" >"$page_log" 2>&1 &
  pids+=($!)
  exec 4>"$work/page$pages-in"
  until_ok 25 grep -q '^connected' "$page_log" || fail "page $pages did not connect"
}
end_page() { exec 4>&-; }
says() { grep -q "$1" "$page_log"; }

# The centre of the "Share" button on screen, read off the dialog: the lowest word
# "Share" that does not follow "Don't".
share_button() {
  local x y w h
  read -r x y w h < <(geometry "$dialog")
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$work/dialog.png"
  convert "$work/dialog.png" -resize 300% -colorspace Gray "$work/dialog-ocr.png"
  tesseract "$work/dialog-ocr.png" - tsv 2>/dev/null | awk -F'\t' -v ox="$x" -v oy="$y" '
    $1 == 5 {
      line = $3 " " $4 " " $5
      if ($12 ~ /^Share/ && prev[line] !~ /^Don/ && $8 > top) { top = $8; cx = $7 + $9 / 2; cy = $8 + $10 / 2 }
      prev[line] = $12
    }
    END { if (top > 0) printf "%d %d\n", ox + cx / 3, oy + cy / 3; else exit 1 }'
}
# find_share_button: the same in share_at, for until_ok.
find_share_button() { share_at=$(share_button); }

# The terminal that has the focus before each question.
focus_terminal() {
  timeout 5 xdotool windowactivate --sync "$terminal" >/dev/null 2>&1 || timeout 5 xdotool windowfocus --sync "$terminal"
  until_ok 5 bash -c "[[ \$(xdotool getwindowfocus) == $terminal ]]"
}

# ask: the current page sends "start" and the dialog comes up; sets dialog.
ask() {
  echo '{"type":"start","target":"__system__"}' >&4
  until_ok 10 dialog_window >/dev/null || fail "$wm: the consent dialog did not appear"
  dialog=$(dialog_window)
}

# answer_after_wait <xdotool args...>: gives the answer once the dialog takes it.
# The dialog's wait starts anew at each key press in it, so an answer given too
# early (on a slow machine) is given again after a pause longer than the wait.
answer_after_wait() {
  local try
  for try in 1 2 3; do
    sleep 1.2
    no_dialog && return 0
    xdotool "$@"
    until_ok 2 no_dialog && return 0
  done
  return 1
}

# wm_is <name>: the window manager that announces itself on the root window is <name>.
wm_is() {
  local check
  check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | awk '/window id/ { print $NF }')
  [[ -n $check ]] && xprop -id "$check" _NET_WM_NAME 2>/dev/null | grep -qi "\"$1\""
}

# run_with <name> <command...>: the questions under the window manager the command starts.
run_with() {
  wm=$1
  shift
  step "$wm"
  "$@" >"$work/$wm.log" 2>&1 &
  wm_pid=$!
  pids+=("$wm_pid")
  until_ok 10 wm_is "$wm" || fail "$wm did not start"
  # xterm as a user other than root: in a namespace whose root cannot set groups,
  # xterm running as root fails to start its shell.
  local as_user=()
  unshare -U --map-user=1000 --map-group=1000 true 2>/dev/null && as_user=(unshare -U --map-user=1000 --map-group=1000)
  "${as_user[@]}" xterm -geometry 80x24+0+0 -title typist -e cat >"$work/xterm-$wm.log" 2>&1 &
  terminal_pid=$!
  pids+=("$terminal_pid")
  until_ok 10 bash -c "timeout 5 xdotool search --onlyvisible --name '^typist\$' >/dev/null" ||
    fail "$wm: the terminal did not appear"
  terminal=$(timeout 5 xdotool search --onlyvisible --name '^typist$' | head -n 1)
  focus_terminal || fail "$wm: the terminal did not get the focus"

  step "$wm: a typist's Returns give no answer"
  new_page
  echo '{"type":"start","target":"__system__"}' >&4
  xdotool key --delay 0 --repeat 100 --repeat-delay 30 Return
  ! says '"type":"started"' || fail "$wm: a typist's Return shared"
  ! says '"type":"error"' || fail "$wm: the typist's Returns answered the dialog: $(grep error "$page_log")"
  dialog=$(dialog_window) || fail "$wm: the consent dialog did not appear"
  import -window root "$out/$wm-dialog.png"
  [[ $(xdotool getwindowfocus) == "$dialog" ]] || fail "$wm: the dialog does not have the focus"

  step "$wm: a deliberate Return shares"
  answer_after_wait key Return || fail "$wm: Return did not answer the dialog"
  until_ok 10 says '"type":"started"' || fail "$wm: Return after the wait did not share"
  end_page

  step "$wm: a click in the first second does nothing, a later one shares"
  focus_terminal || fail "$wm: the terminal did not get the focus back"
  new_page
  ask
  until_ok 5 find_share_button || fail "$wm: no Share button found in the dialog"
  read -r sx sy <<<"$share_at"
  answer_after_wait mousemove "$sx" "$sy" click 1 || fail "$wm: a click on Share did not answer"
  until_ok 10 says '"type":"started"' || fail "$wm: a click on Share after the wait did not share"
  end_page
  focus_terminal || fail "$wm: the terminal did not get the focus back"
  new_page
  # The pointer waits where the button will be; the click follows the window's
  # appearance at once.
  xdotool mousemove "$sx" "$sy"
  echo '{"type":"start","target":"__system__"}' >&4
  timeout 10 xdotool search --sync --onlyvisible --pid "$program_pid" --name '^Tandel Host$' >/dev/null ||
    fail "$wm: the consent dialog did not appear"
  local appeared=$EPOCHREALTIME
  xdotool click 1
  local clicked=$EPOCHREALTIME
  if awk -v a="$appeared" -v c="$clicked" 'BEGIN { exit !(c - a < 0.5) }'; then
    # Positive sign that the click was taken: a second one, after the wait, shares.
    dialog=$(dialog_window) || fail "$wm: a click on Share in the first second closed the dialog"
    ! says '"type":"started"' || fail "$wm: a click on Share in the first second shared"
    answer_after_wait click 1 || fail "$wm: a click on Share did not answer"
    until_ok 10 says '"type":"started"' || fail "$wm: a click on Share after the wait did not share"
    grep -c '"type":"started"' "$page_log" | grep -qx 1 || fail "$wm: more than one start"
  else
    echo "(the click came too late to tell: the machine is slow)"
  fi
  end_page

  step "$wm: Escape declines at once"
  focus_terminal || fail "$wm: the terminal did not get the focus back"
  new_page
  ask
  until_ok 5 bash -c "[[ \$(xdotool getwindowfocus) == $dialog ]]" || fail "$wm: the dialog does not have the focus"
  xdotool key Escape
  until_ok 5 says '"message":"Sharing was declined in Tandel Host."' || fail "$wm: Escape did not decline"
  ! says '"type":"started"' || fail "$wm: Escape shared"
  end_page

  kill "$terminal_pid" "$wm_pid" 2>/dev/null || true
  wait "$terminal_pid" "$wm_pid" 2>/dev/null || true
}

run_with openbox openbox --sm-disable
# xfwm4 reads its settings from xfconfd over a session bus: one of its own, which
# the program does not see.
dbus-daemon --session --nofork --address="unix:path=$work/wm-bus" >"$work/wm-bus.log" 2>&1 &
pids+=($!)
until_ok 10 test -S "$work/wm-bus" || fail "the window manager's session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/wm-bus" NO_AT_BRIDGE=1
# With its focus stealing prevention on: a window that maps while the user works in
# another gets the focus only when asked for on the user's behalf.
xfconf-query -c xfwm4 -p /general/prevent_focus_stealing -n -t bool -s true ||
  fail "could not turn on xfwm4's focus stealing prevention"
run_with xfwm4 xfwm4 --compositor=off --sm-client-disable

echo "PASSED: screenshots in $out"
