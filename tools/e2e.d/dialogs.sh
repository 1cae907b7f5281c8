# The editor's dialogs on the whole road (sourced by tools/e2e.sh, whose helpers it uses).
#
# Under the capture lies a small window that records every key it receives and had the keyboard
# when the hotkey was pressed. In one capture the colour dialog is opened from the tool panel: it
# shows above the still; a colour is typed into it with the keyboard; a rectangle is drawn and
# Ctrl+Return uploads it: the picture has it in that colour. In a second capture "Save as..."
# (Ctrl+S) shows above the still and Escape cancels it; a second "Save as..." into a folder that
# does not exist shows "Failed to save a screenshot", which Return closes; Ctrl+Z then undoes the
# rectangle and Escape ends the capture. The recording window received no key at all.
#
#   dialogs-openbox  on the desktop, with openbox
#   dialogs-nowm     on a second X server with no window manager, with a second program

extra_steps+=(dialogs-openbox dialogs-nowm)

# The colour typed into the colour dialog, as "r g b".
dialogs_colour="30 144 255"

# Starts the recording window on $DISPLAY; its keys go to $1, one key name a line.
dialogs_recorder() {  # dialogs_recorder KEYLOG TITLE
  python3 - "$1" "$2" >/dev/null 2>&1 <<'EOF' &
import sys, tkinter
log = open(sys.argv[1], "a", buffering=1)
root = tkinter.Tk()
root.title(sys.argv[2])
root.geometry("460x280+780+520")
root.bind("<Key>", lambda event: log.write(event.keysym + "\n"))
root.mainloop()
EOF
  dialogs_recorder_pid=$!
  pids+=($dialogs_recorder_pid)
}

# "x y w h" of the visible window named $1 (a regular expression).
dialogs_window() {
  local w
  w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
  [ -n "$w" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$w")"
  echo "$X $Y $WIDTH $HEIGHT"
}

# Whether the dialog named $1 shows on the screen: a shot of the screen differs from the still
# ($2) over most of the dialog's rectangle. A dialog mapped below the capture changes no pixel.
dialogs_seen() {  # dialogs_seen NAME STILL SHOT
  local g ae
  g=($(dialogs_window "$1")) || return 1
  import -window root "$3"
  ae=$(area_diff "$2" "$3" "${g[2]}x${g[3]}+${g[0]}+${g[1]}")
  [ "${ae:-0}" -gt $((g[2] * g[3] / 2)) ]
}
dialogs_gone() { ! dialogs_window "$1" >/dev/null; }

# Opens a capture over the recording window and selects the area; the recorder's log starts
# empty once the capture has the keyboard (the hotkey's own presses reach the recorder first).
dialogs_open() {  # dialogs_open KEYLOG
  xdotool mousemove 900 650
  xdotool key ctrl+shift+6
  wait_for 10 area_dialog_shown || return 1
  wait_for 10 program_has_keyboard || return 1
  : >"$1"
  drag $area_x $area_y $((area_x + area_w)) $((area_y + area_h))
  wait_for 10 area_panel_up
}

dialogs_road() {  # dialogs_road STEP PROGRAM_LOG
  local step=$1 plog=$2 keys="$work/$1-keys.txt" title="e2e-recorder-$1"
  : >"$keys"
  dialogs_recorder "$keys" "$title"
  local rec
  if ! rec=$(wait_for 15 xdotool search --onlyvisible --name "^$title\$") || [ -z "$rec" ]; then
    fail "$step" "the recording window did not show"
    return
  fi
  rec=$(echo "$rec" | head -1)
  xdotool windowactivate --sync "$rec" >/dev/null 2>&1 || xdotool windowfocus --sync "$rec"
  xdotool mousemove 1000 650 key a
  check "$step" "the recording window records the keys it gets" wait_for 5 grep -qx a "$keys"
  import -window root "$work/$step-screen.png"

  # ---- The colour dialog, a colour by keyboard, a rectangle, Done ----
  local before
  before=$(grep -c "Balloon queued: Link copied" "$plog")
  if dialogs_open "$keys"; then
    local p
    p=($(area_panel))
    import -window root "$work/$step-editing.png"
    xdotool mousemove $((p[0] + 259)) $((p[1] + 24)) click 1
    check "$step" "the colour dialog shows above the still" \
      wait_for 10 dialogs_seen '^Select Color$' "$work/$step-editing.png" "$work/$step-colour-dialog.png"
    check "$step" "the colour dialog has the keyboard" wait_for 5 program_has_keyboard
    local rgb=($dialogs_colour)
    # Each field read back as it is typed: the dialog sets its colour as it starts.
    xdotool key alt+r
    fill_field "${rgb[0]}"
    xdotool key alt+g
    fill_field "${rgb[1]}"
    xdotool key alt+u
    fill_field "${rgb[2]}"
    xdotool key Return
    check "$step" "Return chooses the colour and closes the dialog" wait_for 10 dialogs_gone '^Select Color$'
    check "$step" "the editor has the keyboard again" wait_for 5 program_has_keyboard
    drag 250 200 450 350
    xdotool key ctrl+Return
    linked() { [ "$(grep -c "Balloon queued: Link copied" "$plog")" -gt "$before" ]; }
    if wait_for 30 linked; then
      local got
      fetch "$(clipboard)" "$work/$step-colour.png" >/dev/null
      got=$(editor_pixel "$work/$step-colour.png" $((250 - area_x)) $((240 - area_y)))
      check "$step" "the uploaded rectangle has the chosen colour ($got)" editor_close "$got" "$dialogs_colour"
    else
      fail "$step" "Ctrl+Return after the colour dialog uploaded nothing"
      xdotool key Escape
    fi
    check "$step" "the capture is over" wait_for 5 area_dialog_gone
  else
    fail "$step" "no capture with the keyboard opened"
  fi

  # ---- Save as: cancelled, then failing; undo and Escape afterwards ----
  local name='^Dudaruvovivo Talvex$'
  if dialogs_open "$keys"; then
    drag 250 200 450 350
    drawn() {
      import -window root "$work/$step-drawn.png" &&
        editor_close "$(editor_pixel "$work/$step-drawn.png" 250 240)" "$dialogs_colour"
    }
    check "$step" "a rectangle is drawn" wait_for 10 drawn
    xdotool key ctrl+s
    check "$step" "the save dialog shows above the still" \
      wait_for 10 dialogs_seen "$name" "$work/$step-drawn.png" "$work/$step-save-dialog.png"
    check "$step" "the save dialog has the keyboard" wait_for 5 program_has_keyboard
    xdotool key Escape
    check "$step" "Escape cancels the save dialog" wait_for 10 dialogs_gone "$name"
    check "$step" "the editor has the keyboard again" wait_for 5 program_has_keyboard
    check "$step" "the editor stays" area_dialog_shown

    xdotool key ctrl+s
    if wait_for 10 dialogs_window "$name" >/dev/null; then
      check "$step" "the second save dialog has the keyboard" wait_for 10 program_has_keyboard
      # The file name field is filled in as the dialog starts: the name is typed after that.
      check "$step" "the file name is typed into the dialog's field" fill_save_name "$work/no-such-folder/shot.png"
      xdotool key Return
      # Logged once the save dialog has gone, before the message opens.
      check "$step" "the save fails" wait_for 10 grep -q "Failed to save a screenshot to a file" "$plog"
      check "$step" "a failed save shows its message above the still" \
        wait_for 10 dialogs_seen "$name" "$work/$step-drawn.png" "$work/$step-save-failed.png"
      check "$step" "the message has the keyboard" wait_for 5 program_has_keyboard
      xdotool key Return
      check "$step" "Return closes the message" wait_for 10 dialogs_gone "$name"
      check "$step" "the editor has the keyboard after the message" wait_for 5 program_has_keyboard
      check "$step" "a failed save is a warning, not an error" \
        sh -c "grep -q '^\[WARNING\].*Failed to save a screenshot to a file' '$plog' && ! grep -q '^\[ERROR\].*to a file' '$plog'"
    else
      fail "$step" "Ctrl+S did not open the save dialog again"
    fi

    xdotool key ctrl+z
    undone() {
      import -window root "$work/$step-undone.png"
      editor_close "$(editor_pixel "$work/$step-undone.png" 250 240)" "$(editor_pixel "$work/$step-screen.png" 250 240)"
    }
    check "$step" "Ctrl+Z after the dialogs undoes the rectangle" wait_for 5 undone
    xdotool key Escape
    check "$step" "Escape after the dialogs ends the capture" wait_for 5 area_dialog_gone
  else
    fail "$step" "no capture with the keyboard opened"
  fi
  check "$step" "the recording window received no key ($(tr '\n' ' ' <"$keys"))" test ! -s "$keys"
  kill "$dialogs_recorder_pid" 2>/dev/null && wait "$dialogs_recorder_pid" 2>/dev/null
}

# The same road on an X server of its own with no window manager, with a copy of the signed-in
# configuration and a second program.
dialogs_without_window_manager() {
  local step=dialogs-nowm fifo3="$work/nowm-displayfd" nowm_display
  mkfifo "$fifo3"
  Xvfb -displayfd 6 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset 6>"$fifo3" >/dev/null 2>&1 &
  local xvfb_pid=$!
  pids+=($xvfb_pid)
  if ! read -r -t "$(scaled 20)" nowm_display <"$fifo3"; then
    fail $step "the second X server did not start"
    return
  fi
  local saved_display=$DISPLAY
  export DISPLAY=":$nowm_display"
  xsetroot -mod 7 5 -fg '#2e7d32' -bg '#fbe9a7'
  local home3="$work/home-nowm" log3="$work/nowm.log"
  mkdir -p "$home3/tmp"
  cp -r "$home/config" "$home/data" "$home/cache" "$home3/" 2>/dev/null
  HOME="$home3" XDG_CONFIG_HOME="$home3/config" XDG_DATA_HOME="$home3/data" XDG_CACHE_HOME="$home3/cache" \
    TMPDIR="$home3/tmp" PATH="$work/bin:$PATH" TALVEX_SERVICE_ROOT="$standin_root" TALVEX_CA_FILE="$ca_file" \
    "$prog" -noballoon -logfile "$log3" -dispatcher "$standin_root/dispatcher/" >/dev/null 2>&1 &
  local pid3=$!
  pids+=($pid3)
  if wait_for 20 grep -qs "Client started (" "$log3"; then
    dialogs_road $step "$log3"
  else
    fail $step "the second program did not start"
  fi
  kill -TERM "$pid3" 2>/dev/null && wait "$pid3" 2>/dev/null
  kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  export DISPLAY=$saved_display
}

e2e_dialogs() {
  dialogs_road dialogs-openbox "$log"
  dialogs_without_window_manager
}
