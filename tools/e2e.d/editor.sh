# The annotation editor on the whole road (sourced by tools/e2e.sh, whose helpers it uses).
#
# An area capture with Ctrl+Shift+6: the user drags out an area, draws a rectangle with the starting
# tool, draws a second one, takes it back with Ctrl+Z, brings it back with Ctrl+Shift+Z and takes it
# back again, then finishes with Ctrl+Return. The link must serve the selected area with the first
# rectangle on it and no trace of the second.

# The colour of one pixel of a PNG as "r g b".
editor_pixel() {  # editor_pixel FILE X Y
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}

# Whether two "r g b" colours are within a few steps of each other.
editor_close() {
  local a=($1) b=($2) i d
  for i in 0 1 2; do
    d=$((a[i] - b[i]))
    [ "${d#-}" -le 8 ] || return 1
  done
}

# Whether the screen's pixel at ($1, $2) is within a few steps of the colour $3.
editor_screen_pixel_is() {  # editor_screen_pixel_is X Y "R G B"
  import -window root "$work/editor-now.png" && editor_close "$(editor_pixel "$work/editor-now.png" "$1" "$2")" "$3"
}

e2e_editor() {
  local step=editor before link status got
  before=$(grep -c "Balloon queued: Link copied" "$log")
  import -window root "$work/editor-screen.png"
  xdotool key ctrl+shift+6
  # The selection dialog grabs the screen, opens over it and takes the keyboard.
  dialog_with_keyboard() { wait_for 10 area_dialog_shown && wait_for 10 program_has_keyboard; }
  check $step "the selection dialog opens with the keyboard" dialog_with_keyboard
  # The area: 400 x 300 from (200, 150); the editing begins once the panel shows.
  drag 200 150 600 450
  wait_for 10 area_panel_up
  # A rectangle kept, a second one taken back, brought back and taken back again.
  local red="252 13 27" screen
  # (440, 260) lies on the second rectangle's left edge, away from its handles.
  screen=$(editor_pixel "$work/editor-screen.png" 440 260)
  drag 260 200 360 300
  drag 440 220 540 400
  check $step "the second rectangle is drawn" wait_for 10 editor_screen_pixel_is 440 260 "$red"
  xdotool key ctrl+z
  check $step "Ctrl+Z takes it back" wait_for 10 editor_screen_pixel_is 440 260 "$screen"
  xdotool key ctrl+shift+z
  check $step "the second rectangle comes back with redo" wait_for 10 editor_screen_pixel_is 440 260 "$red"
  cp "$work/editor-now.png" "$work/editor-redone.png"
  xdotool key ctrl+z
  check $step "Ctrl+Z takes it back again" wait_for 10 editor_screen_pixel_is 440 260 "$screen"
  cp "$work/editor-now.png" "$work/editor-editing.png"
  xdotool key ctrl+Return
  if wait_for 30 count_links "$before"; then
    link=$(clipboard)
    status=$(fetch "$link" "$work/editor.png")
    got=$(png_size "$work/editor.png")
    check $step "the link serves the selected area (HTTP $status, $got)" \
      test "$status" = 200 -a "${got%x*}" -ge 399 -a "${got%x*}" -le 401 -a "${got#*x}" -ge 299 -a "${got#*x}" -le 301
    # In the picture, (x, y) of the screen is at (x - 200, y - 150).
    local kept gone screen
    kept=$(editor_pixel "$work/editor.png" 60 100)     # the kept rectangle's left edge at (260, 250)
    gone=$(editor_pixel "$work/editor.png" 240 160)    # the undone one's left edge at (440, 310)
    # (440, 260) lies on the second rectangle's left edge, away from its handles.
  screen=$(editor_pixel "$work/editor-screen.png" 440 260)
    check $step "the kept rectangle is drawn in the pen's red ($kept)" editor_close "$kept" "252 13 27"
    check $step "the undone rectangle left no trace ($gone, screen $screen)" editor_close "$gone" "$screen"
  else
    fail $step "no link came back after Done"
    xdotool key Escape  # the capture must not stay over the desktop for the steps after this one
    wait_for 5 area_dialog_gone
  fi
}
