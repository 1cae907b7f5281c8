# Area capture on the whole road (sourced by tools/e2e.sh, whose helpers it uses).
#
#   area-done   Ctrl+Shift+6 covers the screen with the still, a press darkens it around the
#               selection; an arrow, a rectangle, a text, a counter and a blur are drawn; Done: the
#               link serves a PNG of exactly the selection's size, equal to the screen away from
#               the figures and different where they are
#   area-copy   "Copy image" (Ctrl+Shift+C): the clipboard holds a PNG of the selection's size and
#               "Screenshot copied to the clipboard" is queued
#   area-save   "Save as..." (Ctrl+S) through Qt's file dialog writes the PNG and stores its folder
#   area-share  Telegram from the share menu (Ctrl+T) uploads and opens the target's page with the link
#   area-escape Escape before the press, while dragging and while editing ends the capture with
#               nothing uploaded, and the hotkey opens a capture again afterwards
#   area-two-screens  two heads (Xephyr): two dialogs that act as one (below)

# The selection used throughout: 600 x 400 from (150, 100).
area_x=150
area_y=100
area_w=600
area_h=400

# Whether the program shows a window over the whole screen (the selection dialog).
area_dialog_shown() { program_windows | awk -v w="$width" -v h="$height" '$3 == w && $4 == h { f = 1 } END { exit !f }'; }
area_dialog_gone() { ! area_dialog_shown; }

# The editor's tool panel's top-left corner, "x y", once it shows.
area_panel() { program_windows | awk '$2 == 1 && $3 == 866 && $4 == 48 { print $5, $6; exit }'; }
area_panel_up() { [ -n "$(area_panel)" ]; }
area_click() { xdotool mousemove "$1" "$2" click 1; }

# Opens a capture and selects the area; the editor and its panel are up afterwards, with the
# keyboard.
area_open_and_select() {
  xdotool mousemove 900 650
  xdotool key ctrl+shift+6
  wait_for 10 area_dialog_shown || return 1
  # The dialog takes the keyboard once it shows; the editor's keys need it.
  wait_for 10 program_has_keyboard || return 1
  drag $area_x $area_y $((area_x + area_w)) $((area_y + area_h))
  # The editing begins after the release has been handled: the panel shows then.
  wait_for 10 area_panel_up
}

# The number of pixels that differ between two pictures within a rectangle.
area_diff() {  # area_diff A B WxH+X+Y
  compare -metric AE -extract "$3" "$1" "$2" null: 2>&1 || true
}
area_uploads() { grep -c '"path": *"/upload' "$work/standin/requests.log" 2>/dev/null || echo 0; }

e2e_area_done() {
  local step=area-done before link status got
  before=$(grep -c "Balloon queued: Link copied" "$log")
  import -window root "$work/area-screen.png"
  xdotool mousemove 900 650
  xdotool key ctrl+shift+6
  check $step "Ctrl+Shift+6 covers the screen with the program's still" wait_for 10 area_dialog_shown
  check $step "the still has the keyboard" wait_for 10 program_has_keyboard
  # Dragging: the still around the selection is darkened, the selection keeps the screen's pixels.
  local outside inside
  outside="200x100+$((area_x + area_w + 100))+$((area_y + area_h + 40))"
  inside="200x100+$((area_x + 40))+$((area_y + 20))"
  darkened() { test "$(area_diff "$work/area-screen.png" "$work/area-dragging.png" "$outside")" -gt 10000; }
  as_it_is() { test "$(area_diff "$work/area-screen.png" "$work/area-dragging.png" "$inside")" = 0; }
  dragging_shows() { import -window root "$work/area-dragging.png" && darkened && as_it_is; }
  xdotool mousemove $area_x $area_y mousedown 1 mousemove $((area_x + area_w / 2)) $((area_y + area_h / 2)) \
    mousemove $((area_x + area_w)) $((area_y + area_h))
  wait_for 10 dragging_shows
  xdotool mouseup 1
  check $step "the still is darkened around the selection" darkened
  check $step "the selection shows the screen as it is" as_it_is
  check $step "the editor's panel shows after the release" wait_for 10 area_panel_up

  # Figures, each with its tool's shortcut: arrow, rectangle, text, counter, blur.
  # Keys and mouse reach the editor in the order they are sent: no pause between them.
  xdotool key ctrl+2
  drag 200 170 330 240
  xdotool key ctrl+4
  drag 400 160 540 250
  xdotool key ctrl+6
  area_click 200 320
  xdotool type --delay 30 "Talvex"
  xdotool key ctrl+7
  area_click 470 340
  xdotool key ctrl+8
  drag 560 360 700 450
  import -window root "$work/area-editing.png"
  xdotool key ctrl+Return
  if wait_for 30 count_links "$before"; then
    link=$(clipboard)
    status=$(fetch "$link" "$work/area-done.png")
    got=$(png_size "$work/area-done.png")
    check $step "the link serves a PNG of exactly the selection's size (HTTP $status, $got)" \
      test "$status" = 200 -a "$got" = "${area_w}x${area_h}"
    convert "$work/area-screen.png" -crop "${area_w}x${area_h}+${area_x}+${area_y}" +repage "$work/area-expected.png"
    # Picture coordinates: screen minus (150, 100). Away from every figure, the screen's pixels.
    local region
    for region in 600x40+0+0 40x400+560+0 280x40+0+360 130x60+30+150; do
      check $step "away from the figures ($region) the screen's pixels" \
        test "$(area_diff "$work/area-done.png" "$work/area-expected.png" "$region")" = 0
    done
    # Where each figure is, something else.
    local what
    for what in "arrow 130x70+50+70" "rectangle 140x90+250+60" "text 90x30+50+220" "counter 40x40+300+220" \
      "blur 140x90+410+260"; do
      region=${what#* }
      check $step "the ${what%% *} changed its pixels ($region)" \
        test "$(area_diff "$work/area-done.png" "$work/area-expected.png" "$region")" -gt 50
    done
  else
    fail $step "no link came back after Done"
    xdotool key Escape
  fi
  check $step "the capture is over" wait_for 5 area_dialog_gone
}

e2e_area_copy() {
  local step=area-copy before
  before=$(grep -c "Balloon queued: Screenshot copied to the clipboard" "$log")
  if area_open_and_select; then
    xdotool key ctrl+shift+c
    copied() { [ "$(grep -c "Balloon queued: Screenshot copied to the clipboard" "$log")" -gt "$before" ]; }
    check $step "\"Screenshot copied to the clipboard\" is queued" wait_for 10 copied
    xclip -selection clipboard -t image/png -o >"$work/area-copy.png" 2>/dev/null
    check $step "the clipboard holds a PNG of the selection's size ($(png_size "$work/area-copy.png"))" \
      test "$(png_size "$work/area-copy.png")" = "${area_w}x${area_h}"
    check $step "the capture is over" wait_for 5 area_dialog_gone
  else
    fail $step "no selection dialog"
  fi
}

e2e_area_save() {
  local step=area-save folder="$work/saved"
  mkdir -p "$folder"
  if area_open_and_select; then
    xdotool key ctrl+s
    # Qt's own save dialog takes the keyboard; the file name field has the focus.
    file_dialog() { xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' >/dev/null 2>&1; }
    check $step "the save dialog opens" wait_for 10 file_dialog
    # Typed only once the dialog has the keyboard: on a loaded machine it maps well before that.
    file_dialog_focused() {
      local w f
      w=$(xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' 2>/dev/null | head -1)
      f=$(xdotool getwindowfocus 2>/dev/null)
      [ -n "$w" ] && [ "$w" = "$f" ]
    }
    check $step "the save dialog has the keyboard" wait_for 10 file_dialog_focused
    check $step "the file name is typed into the dialog's field" fill_save_name "$folder/annotated"
    xdotool key Return
    check $step "the PNG is written with the suffix added" wait_for 10 test -s "$folder/annotated.png"
    check $step "of the selection's size ($(png_size "$folder/annotated.png"))" \
      test "$(png_size "$folder/annotated.png")" = "${area_w}x${area_h}"
    check $step "its folder is stored" wait_for 5 sh -c "grep -q '^dudaruvovivoFolderForSaveAs=$folder\$' '$conf'"
    check $step "the capture is over" wait_for 5 area_dialog_gone
  else
    fail $step "no selection dialog"
  fi
}

e2e_area_share() {
  local step=area-share opened_before
  opened_before=$(wc -l 2>/dev/null <"$work/opened.txt" || echo 0)
  if area_open_and_select; then
    xdotool key ctrl+t
    opened() { [ "$(wc -l 2>/dev/null <"$work/opened.txt" || echo 0)" -gt "$opened_before" ]; }
    if wait_for 30 opened; then
      local page
      page=$(tail -1 "$work/opened.txt")
      # The recording opener only writes the page down; nothing is fetched from that host.
      local share_host=t.me
      check $step "Telegram's page opens with the link ($page)" \
        sh -c "echo '$page' | grep -q '^https://${share_host}/share/url?url=https.*127.0.0.1.*%2Fs%2F'"
      local link
      link=$(python3 -c 'import sys, urllib.parse as u; print(u.unquote(sys.argv[1].split("url=", 1)[1]))' "$page")
      status=$(fetch "${link%\?tg}" "$work/area-share.png")
      check $step "the shared link serves the selection (HTTP $status, $(png_size "$work/area-share.png"))" \
        test "$status" = 200 -a "$(png_size "$work/area-share.png")" = "${area_w}x${area_h}"
    else
      fail $step "no page opened"
    fi
    check $step "the capture is over" wait_for 5 area_dialog_gone
  else
    fail $step "no selection dialog"
  fi
}

# area-share-no-browser: the same with an xdg-open that gives up at once: the balloon says nothing
# opened the page, and the public link is on the clipboard.
e2e_area_share_no_browser() {
  local step=area-share-no-browser opened_before
  local balloon="Balloon queued: No program found to open the link. The link has been copied to the clipboard"
  local told
  told=$(grep -cF -- "$balloon" "$log")
  opened_before=$(wc -l 2>/dev/null <"$work/opened.txt" || echo 0)
  touch "$work/gives-up"
  printf 'untouched' | xclip -selection clipboard -i
  if area_open_and_select; then
    xdotool key ctrl+t
    told_again() { [ "$(grep -cF -- "$balloon" "$log")" -gt "$told" ]; }
    check $step "the opener was asked" wait_for 30 sh -c "[ \"\$(wc -l <'$work/opened.txt')\" -gt $opened_before ]"
    check $step "the balloon says that nothing opened the page" wait_for 30 told_again
    check $step "the public link is on the clipboard ($(clipboard))" \
      sh -c "xclip -o -selection clipboard 2>/dev/null | grep -qE '^https?://127\.0\.0\.1[:/].*/s/'"
    check $step "the capture is over" wait_for 5 area_dialog_gone
  else
    fail $step "no selection dialog"
  fi
  rm -f "$work/gives-up"
}

e2e_area_escape() {
  local step=area-escape uploads links saving
  uploads=$(area_uploads)
  saving=$(grep -c "Balloon queued: Saving..." "$log")
  links=$(grep -c "Balloon queued: Link copied" "$log")
  # Before the press.
  xdotool key ctrl+shift+6
  if wait_for 10 area_dialog_shown && wait_for 10 program_has_keyboard; then
    xdotool key Escape
    check $step "Escape before the press ends the capture" wait_for 5 area_dialog_gone
  else
    fail $step "no selection dialog"
  fi
  # While dragging.
  xdotool mousemove 900 650
  xdotool key ctrl+shift+6
  if wait_for 10 area_dialog_shown && wait_for 10 program_has_keyboard; then
    # Press, move, Escape, release: the program gets them in this order.
    xdotool mousemove 300 300 mousedown 1 mousemove 500 450 key Escape mouseup 1
    check $step "Escape while dragging ends the capture" wait_for 5 area_dialog_gone
  else
    fail $step "no selection dialog"
  fi
  # While editing, with a figure drawn.
  if area_open_and_select; then
    drag 300 200 450 300
    xdotool key Escape
    check $step "Escape while editing ends the capture" wait_for 5 area_dialog_gone
  else
    fail $step "no selection dialog"
  fi
  # A capture that is uploaded says "Saving..." as it ends; the captures have ended by now.
  check $step "nothing was saved (\"Saving...\" $(grep -c "Balloon queued: Saving..." "$log"), $saving before)" \
    test "$(grep -c "Balloon queued: Saving..." "$log")" = "$saving"
  check $step "nothing was uploaded ($(area_uploads) upload requests, $uploads before)" test "$(area_uploads)" = "$uploads"
  check $step "no link was made" test "$(grep -c "Balloon queued: Link copied" "$log")" = "$links"
  # The hotkey works again.
  xdotool key ctrl+shift+6
  check $step "the hotkey opens a capture again" wait_for 10 area_dialog_shown
  wait_for 10 program_has_keyboard
  xdotool key Escape
  wait_for 5 area_dialog_gone
}

e2e_area() {
  e2e_area_done
  e2e_area_copy
  e2e_area_save
  e2e_area_share
  e2e_area_share_no_browser
  e2e_area_escape
  e2e_area_two_screens
}

# area-two-screens: a second X server with two heads side by side (Xephyr with Xinerama, shown on
# the desktop's Xvfb) and a second program on it, signed in with a copy of the demo configuration.
# Ctrl+Shift+6 opens one dialog per head; a selection dragged on the right head blocks the left
# one; Done there uploads exactly that area of the right head; both dialogs end together, and
# Escape on the left head later ends a capture on both.
e2e_area_two_screens() {
  local step=area-two-screens
  command -v Xephyr >/dev/null || { fail $step "Xephyr is not installed"; return; }
  # Heads as wide as common screens (the tool panel is wider than 800 px); Xephyr draws into a
  # window larger than the desktop's screen, but reads and grabs go to its own frame buffer.
  local head_w=1024 head_h=768
  local fifo2="$work/xephyr-displayfd" xephyr_display
  mkfifo "$fifo2"
  Xephyr -displayfd 5 +xinerama -extension RANDR -screen "${head_w}x${head_h}" -screen "${head_w}x${head_h}" \
    -nolisten tcp -noreset 5>"$fifo2" >/dev/null 2>&1 &
  local xephyr_pid=$!
  pids+=($xephyr_pid)
  read -r -t "$(scaled 20)" xephyr_display <"$fifo2" || {
    fail $step "Xephyr did not start"
    kill "$xephyr_pid" 2>/dev/null
    return
  }
  local D=":$xephyr_display"
  DISPLAY=$D xsetroot -mod 5 3 -fg '#7a1f5c' -bg '#c9e265'

  local home2="$work/home-two" log2="$work/two-screens.log"
  mkdir -p "$home2/tmp"
  cp -r "$home/config" "$home/data" "$home/cache" "$home2/" 2>/dev/null
  DISPLAY=$D HOME="$home2" XDG_CONFIG_HOME="$home2/config" XDG_DATA_HOME="$home2/data" \
    XDG_CACHE_HOME="$home2/cache" TMPDIR="$home2/tmp" PATH="$work/bin:$PATH" TALVEX_SERVICE_ROOT="$standin_root" \
    TALVEX_CA_FILE="$ca_file" "$prog" -noballoon -logfile "$log2" -dispatcher "$standin_root/dispatcher/" \
    >/dev/null 2>&1 &
  local pid2=$!
  pids+=($pid2)
  if ! wait_for 20 grep -qs "Client started (" "$log2"; then
    fail $step "the second program did not start"
    kill "$pid2" "$xephyr_pid" 2>/dev/null
    return
  fi
  # The hotkeys are grabbed (and the grabs confirmed) before the program says it started.

  # Where the program's mapped windows on the two-head server cover a head ("+x+y" each): the
  # capture's windows are kept, unmapped, between captures.
  heads_covered() {
    DISPLAY=$D program_windows | awk -v w=$head_w -v h=$head_h '$3 == w && $4 == h { print "+" $5 "+" $6 }' | sort -u
  }
  two_dialogs() { [ "$(heads_covered | tr '\n' ' ')" = "+0+0 +${head_w}+0 " ]; }
  no_dialog() { [ -z "$(heads_covered)" ]; }
  # Whether the dialog on the head at x = $1 has the keyboard.
  head_has_keyboard() {
    local focus
    focus=$(printf '0x%x' "$(DISPLAY=$D xdotool getwindowfocus 2>/dev/null || echo 0)")
    DISPLAY=$D program_windows | awk -v f="$focus" -v x="$1" -v w=$head_w -v h=$head_h \
      '$1 == f && $3 == w && $4 == h && $5 == x { found = 1 } END { exit !found }'
  }

  DISPLAY=$D import -window root "$work/two-screens.png"
  DISPLAY=$D xdotool mousemove $((head_w + 200)) 300
  DISPLAY=$D xdotool key ctrl+shift+6
  wait_for 10 two_dialogs
  check $step "Ctrl+Shift+6 opens one dialog on each head (at $(heads_covered | tr '\n' ' '))" two_dialogs
  check $step "the dialog under the mouse (right head) has the keyboard" wait_for 10 head_has_keyboard $head_w
  # A selection of 300 x 200 from (head_w + 100, 150), on the right head.
  local sx=$((head_w + 100)) sy=150
  DISPLAY=$D drag $sx $sy $((sx + 300)) $((sy + 200))
  right_head_edits() { DISPLAY=$D area_panel_up; }
  check $step "the right head edits (its tool panel shows)" wait_for 10 right_head_edits
  # A press on the left head now does nothing: that dialog is blocked. The program gets it before
  # the keys that follow.
  DISPLAY=$D drag 200 200 300 300
  DISPLAY=$D import -window root "$work/two-screens-editing.png"
  check $step "both dialogs stay while the right head edits" two_dialogs
  local before
  before=$(grep -c "Balloon queued: Link copied" "$log2")
  # Done with the mouse still over the left head: the keyboard stayed with the editing head.
  DISPLAY=$D xdotool key ctrl+Return
  linked() { [ "$(grep -c "Balloon queued: Link copied" "$log2")" -gt "$before" ]; }
  if wait_for 30 linked; then
    local link status
    link=$(DISPLAY=$D xclip -o -selection clipboard 2>/dev/null)
    status=$(fetch "$link" "$work/two-screens-done.png")
    check $step "the link serves the right head's area (HTTP $status, $(png_size "$work/two-screens-done.png"))" \
      test "$status" = 200 -a "$(png_size "$work/two-screens-done.png")" = "300x200"
    convert "$work/two-screens.png" -crop "300x200+$sx+$sy" +repage "$work/two-screens-expected.png"
    check $step "with that head's pixels" \
      test "$(area_diff "$work/two-screens-done.png" "$work/two-screens-expected.png" 300x200+0+0)" = 0
  else
    fail $step "no link came back"
  fi
  check $step "Done on one head ends both dialogs" wait_for 5 no_dialog

  # Escape on the left head ends a capture on both.
  DISPLAY=$D xdotool mousemove 200 300 key ctrl+shift+6
  if wait_for 10 two_dialogs; then
    # The dialog under the mouse takes the keyboard.
    DISPLAY=$D xdotool mousemove 210 310
    check $step "the dialog under the mouse (left head) has the keyboard" wait_for 10 head_has_keyboard 0
    DISPLAY=$D xdotool key Escape
    check $step "Escape on the left head ends both dialogs" wait_for 5 no_dialog
  else
    fail $step "the hotkey did not open the dialogs again"
  fi
  kill -TERM "$pid2" 2>/dev/null && wait "$pid2" 2>/dev/null
  # Xephyr's window takes Ctrl+Shift for itself while it has the focus: it must not outlive the step.
  kill "$xephyr_pid" 2>/dev/null && wait "$xephyr_pid" 2>/dev/null
}
