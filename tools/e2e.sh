#!/usr/bin/env bash
# The whole road, end to end: the real program on a private X server (Xvfb) with a window manager
# (openbox) and a tray (trayer), against the local service stand-in, driven with xdotool and read
# back with xclip and curl.
#
#   tools/e2e.sh [BUILD_DIR]        (default: build)
#
# Steps (each reported PASS or FAIL; the exit code is 0 only when all passed):
#   1  a fresh configuration shows the sign-in dialog; the demo account signs in (typed with
#      xdotool), the tokens are stored and the tray menu shows the capture items; a restart (after
#      SIGTERM) starts signed in without a dialog
#   2  a second-factor account: a wrong code shows "Invalid confirmation code", the captcha is shown
#      when the stand-in asks for one, and the right code with the captcha signs in
#   3  Ctrl+Shift+5: the full screen is uploaded, "Link copied", the clipboard holds the public link
#      and the link serves a PNG of the screen's size with the screen's pixels
#   4  Ctrl+Shift+7 on a focused window: the link serves an image of that window's size
#   5  the stand-in stopped: a capture is kept in the local folder, the "saved on your PC" balloon is
#      queued and the file holds the captured pixels
#   6  a sharing task through the application's result slot opens "mailto:?body=abc%2F1%3Fe"
#   7  logout through the account-state slot revokes the token, removes both token keys, keeps
#      "email" and shows an empty sign-in dialog
#   (6 and 7 drive slots of the application object, so they run in-process in the test program
#   test_common_ApplicationAccountTest, which this script starts)
#   8  Quit from the tray menu and SIGTERM end with exit code 0 and "validfinish" true
#   editor  an area capture annotated: a rectangle kept, a second one undone, redone and undone,
#      Done; the link serves the area with only the first rectangle (tools/e2e.d/editor.sh)
#   area-*  area capture: Done with five kinds of figures, Copy image, Save as, a share target, and
#      Escape at every phase (tools/e2e.d/area.sh)
#   dialogs-*  the editor's colour, save and message dialogs show above the capture and take the
#      keyboard, which comes back to the editor; no key reaches the window below; with openbox and
#      with no window manager (tools/e2e.d/dialogs.sh)
#   S1-S5  the settings dialog and the signed-in web site (tools/e2e.d/settings.sh)
#   R  problem reports from the tray menu (tools/e2e.d/reports.sh)
#
# E2E_STANDIN_ARGS passes options to the stand-in, e.g. "--latency-ms 40 --idle-close 2" for the
# whole road over a distant service (tools/standin/README.md).
#
# Nothing here leaves 127.0.0.1. Every process started is stopped by its PID at the end. The work
# folder (logs, pictures) is kept when a step failed, and the failures are told again at the end with
# the end of the program's log; E2E_KEEP=1 keeps it always.

set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
prog="$build/talvex-dudaruvovivo"
account_test="$build/tests/test_common_ApplicationAccountTest"
# Every wait below is scaled by TALVEX_TEST_SLOWDOWN.
source "$root/tools/slowdown.sh" || exit 2

for tool in Xvfb openbox trayer xdotool xclip xwininfo xprop xsetroot curl python3 import compare xmessage; do
  command -v "$tool" >/dev/null || { echo "e2e: missing tool: $tool" >&2; exit 2; }
done
# The program and the test program that steps 6 and 7 run. `make run` builds only the program: what
# is missing is built here when the build folder is configured.
needed=()
[ -x "$prog" ] || needed+=(talvex-dudaruvovivo)
[ -x "$account_test" ] || needed+=(test_common_ApplicationAccountTest)
if ((${#needed[@]})); then
  if [ -f "$build/CMakeCache.txt" ]; then
    echo "e2e: building what the road needs: ${needed[*]}"
    cmake --build "$build" --target "${needed[@]}" || { echo "e2e: the build of ${needed[*]} failed" >&2; exit 2; }
  else
    echo "e2e: $build is no configured build folder: run \"make build\" (or \"make build CI=1\" for build-ci) first" >&2
    exit 2
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-e2e.XXXXXX")
pids=()
cleanup() {
  local code=$? p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[$i]}
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  if [ -n "${E2E_KEEP:-}" ] || [ "$code" -ne 0 ]; then echo "e2e: kept the work folder $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A helper that is called but defined nowhere (a step's file renamed or removed it) checks nothing:
# the run fails. Bash calls this in a subshell, hence the file.
command_not_found_handle() {
  echo "e2e: command not found: $1 (called from ${FUNCNAME[1]:-the script}, ${BASH_SOURCE[1]##*/} line ${BASH_LINENO[0]:-?})" >&2
  echo "$1" >>"$work/commands-not-found.txt"
  return 127
}

declare -A result
failures=()
declare -A failed_logs
note() { echo "e2e: $*"; }
pass() { result[$1]=${result[$1]:-PASS}; note "step $1: ok - $2"; }
# A failure is told at once and again at the end; the log the program was writing then is shown too.
fail() {
  result[$1]=FAIL
  note "step $1: FAILED - $2"
  failures+=("step $1: $2${log:+ (log ${log##*/})}")
  [ -n "${log:-}" ] && failed_logs[$log]=1
}
check() {  # check STEP "what" command...
  local step=$1 what=$2
  shift 2
  if "$@"; then pass "$step" "$what"; else fail "$step" "$what"; fi
}

# xdotool's search asks the server about every window; one that goes away meanwhile (a balloon
# replaced by the next) ends the search with an X error and no output, which a check would take for
# "no such window". Such a search is made again.
xdotool() {
  [ "$1" = search ] || { command xdotool "$@"; return; }
  local out rc try err="$work/xdotool-search.$BASHPID.err"
  for try in 1 2 3 4 5 6 7 8 9 10; do
    out=$(command xdotool "$@" 2>"$err")
    rc=$?
    grep -q '^X Error' "$err" || break
  done
  rm -f "$err"
  [ -n "$out" ] && printf '%s\n' "$out"
  return $rc
}

# Polls a command for up to $1 seconds (times the slowdown factor).
wait_for() {
  local seconds
  seconds=$(scaled "$1")
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}

# ---- The desktop: Xvfb, openbox, a patterned background, trayer ----

width=${E2E_WIDTH:-1280}
height=${E2E_HEIGHT:-800}
fifo="$work/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
pids+=($!)
read -r -t "$(scaled 20)" display_number <"$fifo" || { echo "e2e: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$display_number"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
# Openbox is managing the screen once it has named its check window on the root.
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 20 wm_running || { echo "e2e: openbox did not start" >&2; exit 2; }
# A fine pattern, so that a picture that is off by a pixel or scaled shows.
xsetroot -mod 7 5 -fg '#1f4e8c' -bg '#f2a541'
trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
pids+=($!)

# ---- Helpers ----

# A recording xdg-open: the program opens sharing targets and kept files through the desktop. While
# the file gives-up exists it then gives up as Debian's does on a desktop without a browser.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >> "$work/opened.txt"
if [ -e "$work/gives-up" ]; then
  echo "xdg-open: no method available for opening '\$1'" >&2
  exit 3
fi
EOF
chmod +x "$work/bin/xdg-open"

extra_steps=()
source "$root/tools/e2e.d/reliability.sh"

standin_pid=""
start_standin() {
  local state="$work/standin"
  rm -rf "$state"
  mkdir -p "$state"
  python3 "$root/tools/standin/standin.py" --port 0 --ready-file "$state/ready.json" --log "$state/requests.log" \
    --state-dir "$state" --die-with-parent ${E2E_STANDIN_ARGS:-} >/dev/null 2>"$state/stderr" &
  standin_pid=$!
  pids+=($standin_pid)
  wait_for 20 test -s "$state/ready.json" || { echo "e2e: the stand-in did not start" >&2; exit 2; }
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$state/ready.json")
  ca_file=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca_file"])' "$state/ready.json")
  standin_root="https://127.0.0.1:$port"
}
stop_standin() {
  kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
}
standin_control() {
  curl -s -o /dev/null -w '%{http_code}' -X POST --data "$1" "http://127.0.0.1:$port/_control" | grep -q 200
}

# A private home per configuration.
new_home() {
  home="$work/home-$1"
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/tmp"
  conf="$home/config/Talvex/Talvex_Dudaruvovivo.conf"
}

program_pid=""
start_program() {  # start_program LOGNAME
  log="$work/$1.log"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    TMPDIR="$home/tmp" PATH="$work/bin:$PATH" TALVEX_SERVICE_ROOT="$standin_root" TALVEX_CA_FILE="$ca_file" \
    "$prog" -noballoon -logfile "$log" -dispatcher "$standin_root/dispatcher/" >/dev/null 2>&1 &
  program_pid=$!
  pids+=($program_pid)
  wait_for 20 grep -q "Client started (" "$log" 2>/dev/null
}
# Waits for the program to end; its exit code.
end_program() {
  local code=0
  wait "$program_pid" || code=$?
  return $code
}
log_has() { grep -qF -- "$1" "$log" 2>/dev/null; }
stored() { grep -E "^$1=" "$conf" 2>/dev/null | head -1 | cut -d= -f2-; }

# The ids (as xwininfo writes them) of the program's windows that are on the screen. The window
# tree also lists windows that are made but not mapped, such as a menu once closed.
program_visible_ids() {
  xdotool search --onlyvisible --classname '^talvex-dudaruvovivo$' 2>/dev/null | awk '{ printf "0x%x\n", $1 }'
}
# The program's mapped windows, one "id toplevel width height x y" per line.
program_windows() {
  local visible
  visible=$(program_visible_ids)
  [ -n "$visible" ] || return 0
  xwininfo -root -tree 2>/dev/null | VISIBLE="$visible" python3 -c '
import os, re, sys
visible = set(os.environ["VISIBLE"].split())
for line in sys.stdin:
    m = re.match(r"^(\s*)(0x[0-9a-f]+) .*\(\"talvex-dudaruvovivo\" [^)]*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
    if m and m.group(2) in visible:
        print(m.group(2), 1 if len(m.group(1)) <= 5 else 0, m.group(3), m.group(4), m.group(5), m.group(6))
'
}
# Whether the keyboard belongs to one of the program's windows.
program_has_keyboard() {
  local focus
  focus=$(printf '0x%x' "$(xdotool getwindowfocus 2>/dev/null || echo 0)")
  program_windows | awk -v f="$focus" '$1 == f { found = 1 } END { exit !found }'
}
# The program's open popup menu (tray menu), if one shows.
menu_window() {
  local w
  for w in $(xdotool search --onlyvisible --classname '^talvex-dudaruvovivo$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU && { echo "$w"; return 0; }
  done
  return 1
}
# The visible sign-in or second-factor dialog (both carry the program's name as title).
dialog_window() {
  local d
  d=$(xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' 2>/dev/null | head -1)
  [ -n "$d" ] && echo "$d"
}
# The docked tray icon: "x y" of its middle.
# The windows mapped from now on, written into $1 by tools/e2e-maps.py, which reads the server's
# events: a balloon shows for a second, and a look at the window tree can come too late on a busy
# machine. Returns once the watcher watches; stop_watching_maps ends it.
maps_pid=""
watch_maps() {  # watch_maps FILE
  python3 "$root/tools/e2e-maps.py" >"$1" 2>/dev/null &
  maps_pid=$!
  pids+=("$maps_pid")
  wait_for 10 grep -q watching "$1"
}
stop_watching_maps() { [ -n "$maps_pid" ] && kill "$maps_pid" 2>/dev/null && wait "$maps_pid" 2>/dev/null; maps_pid=""; }
# A balloon: a top-level window of the program larger than the tray icon and other than the tray
# menu (420x518), mapped since the watch began.
balloon_mapped() {  # balloon_mapped FILE
  awk '$2 == "talvex-dudaruvovivo" { split($1, g, "x"); if (g[1] > 60 && g[2] > 40 && !(g[1] == 420 && g[2] == 518)) found = 1 }
    END { exit !found }' "$1"
}
# Every balloon mapped since the watch began has been taken off the screen again.
balloon_gone() {  # balloon_gone FILE
  awk '$2 == "talvex-dudaruvovivo" { split($1, g, "x"); if (g[1] > 60 && g[2] > 40 && !(g[1] == 420 && g[2] == 518)) shown[$3] = 1 }
    $1 == "unmapped" { delete shown[$3] }
    END { for (w in shown) exit 1; exit 0 }' "$1"
}
# Fails while none shows, so that it can be waited for.
tray_icon() {
  local xy
  xy=$(program_windows | awk '$2 == 0 && $3 > 0 && $3 <= 32 { print $5 + int($3 / 2), $6 + int($4 / 2); exit }')
  [ -n "$xy" ] && echo "$xy"
}
# Whether a client holds the keyboard (or with "pointer" the pointer) grabbed, as an open menu or
# list does: the keys (or clicks) go to it then, whichever window they are meant for. A grab of our
# own fails exactly then (AlreadyGrabbed).
grabbed() {  # grabbed [keyboard|pointer]
  python3 - "${1:-keyboard}" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                           ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(2)
root = x.XDefaultRootWindow(d)
if sys.argv[1] == "pointer":
    status = x.XGrabPointer(d, root, 0, 0, 1, 1, 0, 0, 0)
    if status == 0:
        x.XUngrabPointer(d, 0)
else:
    status = x.XGrabKeyboard(d, root, 0, 1, 1, 0)
    if status == 0:
        x.XUngrabKeyboard(d, 0)
x.XCloseDisplay(d)
sys.exit(0 if status == 1 else 1)
PY
}
keyboard_grabbed() { grabbed keyboard; }
keyboard_free() { ! grabbed keyboard; }
# Neither keyboard nor pointer is held by a menu (or anyone else): a click goes where it is aimed.
grabs_free() { ! grabbed keyboard && ! grabbed pointer; }

# Every top-level window mapped and unmapped on the desktop, from the start to the end of the run
# (tools/e2e-maps.py), for telling that a tray menu has really left the screen.
desktop_maps="$work/maps-desktop.txt"
desktop_maps_pid=""
watch_desktop_maps() {
  python3 "$root/tools/e2e-maps.py" >"$desktop_maps" 2>/dev/null &
  desktop_maps_pid=$!
  pids+=("$desktop_maps_pid")
  wait_for 10 grep -q watching "$desktop_maps"
}
# The tray menu last opened: "WINDOW LINE", its window (hex) and the number of lines the desktop
# watcher had written before the click that opened it. A file, since the menu is opened in
# command substitutions.
last_menu="$work/last-menu"
# Whether the menu opened last has been taken off the screen since it was opened, as the X server
# tells its clients; true when no menu was opened. A right-click on the tray icon while the menu is
# still going can open none.
menu_gone() {
  local m start
  read -r m start 2>/dev/null <"$last_menu" || return 0
  tail -n +"$((start + 1))" "$desktop_maps" | grep -qx "unmapped - $m"
}
# The menu opened last is gone and has let go of keyboard and pointer: the next click may come.
menu_finished() { wait_for 10 menu_gone && wait_for 10 grabs_free; }
# Opens the tray menu; "width height" of it once it shows and has the keyboard. The menu opened
# before must have left the screen first.
open_tray_menu() {
  local xy m start
  menu_finished || return 1
  xy=$(wait_for 10 tray_icon) || return 1
  rm -f "$last_menu"
  start=$(wc -l <"$desktop_maps")
  # shellcheck disable=SC2086
  xdotool mousemove $xy click 3
  m=$(wait_for 10 menu_window) || return 1
  printf '0x%x %s\n' "$m" "$start" >"$last_menu"
  wait_for 10 keyboard_grabbed || return 1
  eval "$(xdotool getwindowgeometry --shell "$m")"
  echo "$WIDTH $HEIGHT"
}
# The height of the tray menu once it is open (0 when none shows).
open_menu_height() { local g; g=$(open_tray_menu) || { echo 0; return; }; echo "${g#* }"; }
close_menu() { xdotool key Escape; menu_finished; }

# Compares two pictures over the part of the screen away from the tray and balloons. A balloon
# hangs from the tray at the top right: two lines of text reach 100 px down and, in English, 440 px
# to the left of the screen's edge.
same_pixels() {  # same_pixels A B
  local region="$((width * 3 / 4))x$((height - 170))+0+150"
  local ae
  ae=$(compare -metric AE -extract "$region" "$1" "$2" null: 2>&1) || true
  [ "$ae" = "0" ]
}
png_size() { python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24])) if d[:8]==b"\x89PNG\r\n\x1a\n" else print("not-png")' "$1"; }
clipboard() { xclip -o -selection clipboard 2>/dev/null; }

# A drag with the left button. X keeps the order of the press, the moves and the release, and the
# program handles them in that order; the figure tools draw on the last move before the release.
drag() {  # drag X0 Y0 X1 Y1
  xdotool mousemove "$1" "$2" mousedown 1 mousemove $(( ($1 + $3) / 2 )) $(( ($2 + $4) / 2 )) \
    mousemove "$3" "$4" mouseup 1
}

# Replaces the text of the line edit that has the keyboard with $1, then reads the field back
# through the clipboard (select all, copy) until it holds $1. A dialog fills its field in as it
# starts; keys that came before that are typed again.
field_reads() { [ "$(clipboard)" = "$1" ]; }
fill_field() {  # fill_field TEXT
  local try
  for try in 1 2 3 4 5; do
    xdotool key ctrl+a type --delay 10 "$1"
    xdotool key ctrl+a ctrl+c
    wait_for 3 field_reads "$1" && return 0
    # What went wrong instead, for the kept log: what the field read, and where the keys went.
    note "the field did not hold the typed text (try $try): it read \"$(clipboard | head -c 120)\";" \
      "the keyboard is with window $(xdotool getwindowfocus 2>/dev/null) ($(xdotool getwindowfocus getwindowname 2>/dev/null))"
  done
  return 1
}
# Types a file name into the editor's save dialog, which has the keyboard: after the dialog has
# filled in a name of its own, and read back.
fill_save_name() { field_filled_in '\.png$' && fill_field "$1"; }
# Waits until the line edit that has the keyboard holds a text that matches the pattern $1 (read
# through the clipboard).
field_filled_in() {  # field_filled_in REGEX
  local try
  for try in $(seq 20); do
    xdotool key ctrl+a ctrl+c
    wait_for 1 sh -c 'xclip -o -selection clipboard 2>/dev/null | grep -qE -- "$1"' _ "$1" && return 0
  done
  return 1
}
fetch() { curl -s --cacert "$ca_file" -o "$2" -w '%{http_code}' "$1"; }

# shellcheck source=e2e.d/reports.sh
source "$root/tools/e2e.d/reports.sh"

watch_desktop_maps || { echo "e2e: the map watcher did not start" >&2; exit 2; }
start_standin
note "display $DISPLAY, stand-in $standin_root, work folder $work"

# ---- Step 2: a second-factor account (its own configuration) ----

new_home 2fa
start_program 2fa || fail 2 "the program did not start"
if w=$(wait_for 15 dialog_window) && [ -n "$w" ]; then
  xdotool windowactivate --sync "$w" 2>/dev/null
  xdotool type --delay 15 "2fa@talvex.test"
  xdotool key Tab
  xdotool type --delay 15 "demo-password"
  xdotool key Tab Tab space Return
  second=""
  second_dialog() { local d; d=$(dialog_window); [ -n "$d" ] && [ "$d" != "$w" ] && second=$d; }
  if wait_for 15 second_dialog; then
    pass 2 "the second-factor dialog opened"
    xdotool windowactivate --sync "$second" 2>/dev/null
    # The focus starts in the code field: the code is typed at once.
    xdotool type --delay 15 "000000"
    xdotool key Return
    check 2 "a wrong code shows \"Invalid confirmation code\"" \
      wait_for 15 log_has "Error second login: Invalid confirmation code."
    standin_control '{"set": {"captcha_required": true}}'
    xdotool key ctrl+a
    xdotool type --delay 15 "000001"
    xdotool key Return
    check 2 "the captcha the stand-in asks for is shown" wait_for 15 log_has "Setting image to dialog"
    xdotool key ctrl+a
    xdotool type --delay 15 "123456"
    xdotool key Tab
    xdotool type --delay 15 "7394"
    xdotool key Return
    check 2 "the right code with the captcha signs in" wait_for 15 grep -q "^refreshToken=" "$conf"
    check 2 "the e-mail is stored" test "$(stored email)" = "2fa@talvex.test"
  else
    fail 2 "no second-factor dialog"
  fi
  standin_control '{"set": {"captcha_required": false}}'
else
  fail 2 "no sign-in dialog"
fi
kill -TERM "$program_pid" 2>/dev/null
end_program

# ---- Step 1: sign-in with the demo account, then a restart ----

new_home demo
start_program first || fail 1 "the program did not start"
if w=$(wait_for 15 dialog_window) && [ -n "$w" ]; then
  pass 1 "a fresh configuration shows the sign-in dialog"
  signed_out_menu=$(open_menu_height)
  close_menu
  xdotool windowactivate --sync "$w" 2>/dev/null
  xdotool type --delay 15 "demo@talvex.test"
  xdotool key Tab
  xdotool type --delay 15 "demo-password"
  xdotool key Tab Tab space Return
  check 1 "the tokens are stored" wait_for 20 grep -q "^refreshToken=" "$conf"
  check 1 "the e-mail is stored" test "$(stored email)" = "demo@talvex.test"
  check 1 "the dialog closed" wait_for 5 sh -c "! xdotool search --onlyvisible --name '^Dudaruvovivo Talvex\$' >/dev/null"
  signed_in_menu=$(open_menu_height)
  close_menu
  check 1 "the tray menu shows the capture items (menu ${signed_out_menu}px -> ${signed_in_menu}px)" \
    test "$signed_out_menu" -gt 0 -a "$signed_in_menu" -gt "$signed_out_menu"
else
  fail 1 "no sign-in dialog"
fi
kill -TERM "$program_pid" 2>/dev/null
end_program
code=$?
check 8 "SIGTERM ends with exit code 0" test "$code" -eq 0
check 8 "SIGTERM: validfinish is true" test "$(stored validfinish)" = "true"

start_program second || fail 1 "the program did not start again"
# The tray menu with the capture items shows that the program has started signed in; only then
# does the absence of a dialog say anything.
restarted_menu() { local h; h=$(open_menu_height); close_menu; [ "$h" -gt 0 ] && [ "$h" -eq "$signed_in_menu" ]; }
check 1 "a restart shows the signed-in tray menu" wait_for 30 restarted_menu
check 1 "a restart is signed in without a dialog" test -z "$(dialog_window)"
check 1 "the token is still stored" grep -q "^refreshToken=" "$conf"

# ---- Step 3: full screen ----

links_before=$(grep -c "Balloon queued: Link copied" "$log")
count_links() { [ "$(grep -c "Balloon queued: Link copied" "$log")" -gt "$1" ]; }
# The balloon shows for a second: it is looked for among the windows mapped from now on.
watch_maps "$work/maps-3.txt"
xdotool key ctrl+shift+5
if wait_for 30 count_links "$links_before"; then
  pass 3 "\"Link copied\" is queued"
  # The next tick of the balloon timer shows it, for a second.
  check 3 "the balloon shows" wait_for 5 balloon_mapped "$work/maps-3.txt"
  # Nothing later reads it.
  stop_watching_maps
  import -window root "$work/screen.png"
  link=$(clipboard)
  check 3 "the clipboard holds the public link ($link)" test "${link#"$standin_root"/s/}" != "$link"
  status=$(fetch "$link" "$work/full.png")
  check 3 "the link serves the picture (HTTP $status)" test "$status" = 200
  check 3 "it is a PNG of the screen's size ($(png_size "$work/full.png"))" test "$(png_size "$work/full.png")" = "${width}x${height}"
  check 3 "with the screen's pixels" same_pixels "$work/full.png" "$work/screen.png"
else
  fail 3 "no link came back"
  stop_watching_maps
fi

# ---- Step 4: the active window ----

xmessage -geometry 520x240+200+200 -title e2e-window "A window for the window capture" &
pids+=($!)
if win=$(wait_for 10 xdotool search --onlyvisible --name '^e2e-window$') && [ -n "$win" ]; then
  win=$(echo "$win" | head -1)
  xdotool windowactivate --sync "$win" 2>/dev/null
  active_is_test_window() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$win" ]; }
  wait_for 10 active_is_test_window
  eval "$(xdotool getwindowgeometry --shell "$win")"  # WIDTH HEIGHT of the window's contents
  # The window as the window manager shows it: its frame (border and title bar) belongs to it.
  read -r fl fr ft fb < <(xprop -id "$win" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  WIDTH=$((WIDTH + ${fl:-0} + ${fr:-0}))
  HEIGHT=$((HEIGHT + ${ft:-0} + ${fb:-0}))
  links_before=$(grep -c "Balloon queued: Link copied" "$log")
  xdotool key ctrl+shift+7
  if wait_for 30 count_links "$links_before"; then
    link=$(clipboard)
    status=$(fetch "$link" "$work/window.png")
    got=$(png_size "$work/window.png")
    check 4 "the link serves an image of the window's size ($got, window with its frame ${WIDTH}x${HEIGHT})" \
      test "$status" = 200 -a "$got" = "${WIDTH}x${HEIGHT}"
  else
    fail 4 "no link came back"
  fi
else
  fail 4 "the test window did not show"
fi

# ---- The annotation editor ----

source "$root/tools/e2e.d/editor.sh"
# The area capture's helpers serve the editor too.
source "$root/tools/e2e.d/area.sh"
e2e_editor

# ---- Area capture: Done, Copy image, Save as, a share target, Escape ----

e2e_area

# ---- The editor's dialogs over a window that records keys: openbox, then no window manager ----

source "$root/tools/e2e.d/dialogs.sh"
e2e_dialogs

# ---- Step R: problem reports ----

e2e_reports

reliability_steps

# ---- Step 5: the stand-in stopped ----

stop_standin
import -window root "$work/screen-offline.png"
xdotool key ctrl+shift+5
saved="Balloon queued: Failed to create a link. File has been saved on your PC in the sync folder"
if wait_for 60 log_has "$saved"; then
  pass 5 "the \"saved on your PC\" balloon is queued"
  kept=$(find "$home" -path '*Screenshots*' -name '*.png' -newer "$work/screen.png" | head -1)
  check 5 "the image is kept in the local folder (${kept:-none})" test -n "$kept"
  # A loaded desktop may still change between the picture before the hotkey and the grab (a
  # balloon of an earlier step fading): the kept image shows the screen before or after it.
  import -window root "$work/screen-offline-after.png"
  same_as_before_or_after() { same_pixels "$1" "$work/screen-offline.png" || same_pixels "$1" "$work/screen-offline-after.png"; }
  [ -n "$kept" ] && check 5 "with the captured pixels" same_as_before_or_after "$kept"
  check 5 "the kept file is shown through the desktop" wait_for 5 grep -q "^file://$kept" "$work/opened.txt"
else
  fail 5 "no \"saved on your PC\" balloon"
fi

# ---- Step 8: Quit from the tray menu ----

if [ "$(open_menu_height)" -gt 0 ]; then
  xdotool key Up Return  # the last item is "Quit"
  end_program
  code=$?
  check 8 "Quit from the tray menu ends with exit code 0" test "$code" -eq 0
  check 8 "Quit: validfinish is true" test "$(stored validfinish)" = "true"
else
  fail 8 "the tray menu did not open"
  kill -TERM "$program_pid" 2>/dev/null
  end_program
fi

# ---- Steps 6 and 7: the application's slots, in-process ----

if [ -x "$account_test" ]; then
  if "$account_test" --gtest_filter='ApplicationOnXAccountTest.SharingTaskOpensTheTargetThroughTheDesktop' \
    >"$work/step6.txt" 2>&1; then
    pass 6 "link abc/1 with task 1 opens mailto:?body=abc%2F1%3Fe"
  else
    fail 6 "see the test output:"; tail -20 "$work/step6.txt"
  fi
  if "$account_test" --gtest_filter='ApplicationAccountTest.LogoutRevokesClearsTheTokensKeepsTheEmailAndAsksAgain' \
    >"$work/step7.txt" 2>&1; then
    pass 7 "logout revokes, removes both token keys, keeps email, shows an empty sign-in dialog"
  else
    fail 7 "see the test output:"; tail -20 "$work/step7.txt"
  fi
else
  fail 6 "the test program $account_test is not built"
  fail 7 "the test program $account_test is not built"
fi

# ---- The settings dialog and the web site ----

source "$root/tools/e2e.d/settings.sh"
settings_steps_run

if [ -s "$work/commands-not-found.txt" ]; then
  fail script "helpers called but defined nowhere: $(sort -u "$work/commands-not-found.txt" | tr '\n' ' ')"
fi

echo
status=0
for s in 1 2 3 4 5 6 7 8 editor area-done area-copy area-save area-share area-share-no-browser area-escape \
  area-two-screens \
  "${settings_steps[@]}" R "${extra_steps[@]}" script; do
  [ "$s" = script ] && [ -z "${result[script]:-}" ] && continue
  printf 'e2e: step %s %s\n' "$s" "${result[$s]:-FAIL (not reached)}"
  [ "${result[$s]:-}" = PASS ] || status=1
done
# What a failed run in CI is explained by: the failures once more and the end of each log that was
# being written when one happened (the whole folder is kept).
if ((status)); then
  echo
  note "failures:"
  for f in "${failures[@]}"; do note "  $f"; done
  for l in "${!failed_logs[@]}"; do
    note "the last 40 lines of ${l##*/}:"
    tail -n 40 "$l" 2>/dev/null | sed 's/^/e2e:   | /'
  done
fi
exit $status
