# The settings dialog and the signed-in web site on the whole road. Sourced by tools/e2e.sh, which
# provides the desktop, the stand-in and the helpers (start_program, tray_icon, program_windows, check, ...).
#
#   S1  tray menu "Settings" opens one dialog; a second choice only activates it
#   S2  Hotkeys page: the full-screen hotkey set to Ctrl+Shift+8 captures, Ctrl+Shift+5 no longer
#       does, and the change survives a restart
#   S3  General page: Russian speaks at once in the dialog and the tray menu; start at login writes
#       the 0644 autostart file and removes it again
#   S4  Account page: the stand-in's avatar and disk usage; "Log out" revokes the refresh token and
#       shows the sign-in dialog
#   S5  "Open website" opens the stand-in's signed-in link; with the web sign-in down, the home page

settings_steps=(S1 S5 S2 S3 S4)

# The settings dialog's window (its title is "Settings" or, in Russian, "Настройки").
settings_window() {
  local d
  d=$(xdotool search --onlyvisible --name '^(Settings|Настройки)$' 2>/dev/null | head -1)
  [ -n "$d" ] && echo "$d"
}
settings_window_count() { xdotool search --onlyvisible --name '^(Settings|Настройки)$' 2>/dev/null | wc -l; }

# Chooses a tray-menu item counted from the bottom ("Quit" is 1, "Settings" 2, "Report a problem"
# 3, "Open website" 4 for a signed-in account); fails when the menu did not open. Returns once the
# menu has left the screen and let go of keyboard and pointer.
choose_from_menu() {
  [ -n "$(menu_geometry)" ] || return 1
  local i
  for ((i = 0; i < $1; i++)); do xdotool key Up; done
  xdotool key Return
  menu_finished
}
menu_geometry() { open_tray_menu; }
menu_width() { local g; g=$(menu_geometry) || { echo 0; return; }; echo "${g%% *}"; }
# Clicks at (x, y) inside the settings dialog.
click_in_settings() {
  local w
  w=$(settings_window) || return 1
  xdotool windowactivate --sync "$w" 2>/dev/null
  # What the click does is done before the program reads the input sent after it.
  xdotool mousemove --window "$w" "$1" "$2" click 1
}
# The page tabs sit in one row at the top of the dialog.
settings_page() {  # settings_page N (0 General, 1 Account, 2 Hotkeys, 3 Network)
  local x
  case $1 in 0) x=50 ;; 1) x=140 ;; 2) x=235 ;; 3) x=330 ;; esac
  click_in_settings "$x" 26
}
close_settings() {
  local w
  w=$(settings_window) && { xdotool windowactivate --sync "$w" 2>/dev/null; xdotool key Escape; }
  wait_for 5 sh -c '! xdotool search --onlyvisible --name "^(Settings|Настройки)\$" >/dev/null'
}
links() { grep -c "Balloon queued: Link copied" "$log"; }

settings_steps_run() {
  export TALVEX_AUTOSTART_SOURCE="$root/assets/talvex-dudaruvovivo.desktop"
  # A home of its own, signed in here; the stand-in again if an earlier step stopped it.
  kill -0 "$standin_pid" 2>/dev/null || start_standin
  new_home settings
  start_program settings || { fail S1 "the program did not start"; return; }
  if w=$(wait_for 20 dialog_window) && [ -n "$w" ]; then
    xdotool windowactivate --sync "$w" 2>/dev/null
    xdotool type --delay 15 "demo@talvex.test"
    xdotool key Tab
    xdotool type --delay 15 "demo-password"
    xdotool key Tab Tab space Return
    wait_for 20 grep -q "^refreshToken=" "$conf"
    # The tray menu has its signed-in items once the dialog has closed.
    no_sign_in_dialog() { [ -z "$(dialog_window)" ]; }
    wait_for 20 no_sign_in_dialog
  fi

  # ---- S1 ----
  check S1 "the tray menu opens and \"Settings\" is chosen" choose_from_menu 2
  if wait_for 10 settings_window >/dev/null; then
    pass S1 "\"Settings\" opens the dialog"
    # Another window is made the active one, so that only the second choice can bring the dialog
    # back to the front.
    xmessage -geometry 300x120+100+500 -title e2e-other "Another window" &
    local other_pid=$! other
    pids+=("$other_pid")
    other=$(wait_for 10 xdotool search --onlyvisible --name '^e2e-other$' | head -1)
    other_active() { [ -n "$other" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$other" ]; }
    [ -n "$other" ] && xdotool windowactivate --sync "$other" 2>/dev/null
    check S1 "another window is active before the second choice" wait_for 10 other_active
    check S1 "the tray menu opens again and \"Settings\" is chosen" choose_from_menu 2
    settings_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$(settings_window)" ]; }
    check S1 "the second \"Settings\" makes the dialog the active window" wait_for 10 settings_active
    check S1 "and leaves one dialog" test "$(settings_window_count)" -eq 1
    kill "$other_pid" 2>/dev/null && wait "$other_pid" 2>/dev/null
  else
    fail S1 "no settings dialog"
  fi
  close_settings

  # ---- S5 ----
  : >"$work/opened.txt"
  check S5 "the tray menu opens and \"Open website\" is chosen" choose_from_menu 4
  check S5 "\"Open website\" opens the signed-in link" wait_for 15 grep -q "^$standin_root/web/signin?ticket=" "$work/opened.txt"
  check S5 "no Error line" sh -c "! grep -q 'Failed openning user' '$log'"
  standin_control '{"add_fault": {"prefix": "/cgi-bin/oauth2", "status": 503}}'
  : >"$work/opened.txt"
  check S5 "the tray menu opens again and \"Open website\" is chosen" choose_from_menu 4
  check S5 "with the web sign-in down, the home page" wait_for 15 grep -qx "$standin_root/" "$work/opened.txt"
  standin_control '{"clear_faults": true}'

  # ---- S2 ----
  choose_from_menu 2
  if wait_for 10 settings_window >/dev/null; then
    settings_page 2
    # The full-screen row's edit, on the right of its label: a click gives it the focus.
    click_in_settings 415 139
    xdotool key ctrl+shift+8
    [ -n "${E2E_KEEP:-}" ] && import -window root "$work/settings-hotkeys.png"
    # Another page takes the focus from the hotkey edits: the change is applied then.
    settings_page 0
    check S2 "the dialog closes" close_settings
    check S2 "Ctrl+Shift+8 is stored" test "$(stored dudaruvovivoHotkeys1)" = "56 0 0 0 100663296"
    before=$(links)
    local saving_before
    saving_before=$(grep -c "Balloon queued: Saving..." "$log")
    xdotool key ctrl+shift+5
    xdotool key ctrl+shift+8
    more_links() { [ "$(links)" -gt "$1" ]; }
    check S2 "Ctrl+Shift+8 captures" wait_for 30 more_links "$before"
    # A capture says "Saving..." as it is taken, in the order of the presses: one for Ctrl+Shift+5
    # would have come before the one for Ctrl+Shift+8.
    check S2 "Ctrl+Shift+5 no longer does (one capture for two presses)" \
      test "$(grep -c "Balloon queued: Saving..." "$log")" -eq $((saving_before + 1))
    kill -TERM "$program_pid" 2>/dev/null
    end_program
    # The hotkeys are grabbed, and the grabs confirmed, before the program says it started.
    start_program settings-2 || fail S2 "the program did not start again"
    before=$(links)
    xdotool key ctrl+shift+8
    check S2 "after a restart Ctrl+Shift+8 still captures" wait_for 30 more_links "$before"
  else
    fail S2 "no settings dialog"
  fi

  # ---- S3 ----
  english_menu=$(menu_width)
  close_menu
  choose_from_menu 2
  if wait_for 10 settings_window >/dev/null; then
    settings_page 0
    click_in_settings 250 78   # the language box; its list takes the keyboard
    wait_for 10 keyboard_grabbed
    xdotool key Escape          # close its list; the box keeps the focus
    wait_for 10 keyboard_free
    xdotool key Down
    check S3 "the dialog speaks Russian at once" wait_for 5 sh -c "xdotool search --onlyvisible --name '^Настройки\$' >/dev/null"
    check S3 "\"language\" is stored as 1" test "$(stored language)" = "1"
    russian_menu=$(menu_width)
    close_menu
    # Both widths come from a menu that opened (0 when none did).
    check S3 "the tray menu speaks Russian at once (menu ${english_menu}px -> ${russian_menu}px wide)" \
      test "$english_menu" -gt 0 -a "$russian_menu" -gt 0 -a "$russian_menu" -ne "$english_menu"
    autostart="$home/config/autostart/talvex-dudaruvovivo.desktop"
    settings_page 0
    click_in_settings 120 115   # start at login
    check S3 "start at login writes the autostart file" wait_for 5 test -f "$autostart"
    check S3 "of mode 0644" test "$(stat -c %a "$autostart" 2>/dev/null)" = "644"
    check S3 "in the configuration folder, not under the home's .config" test ! -e "$home/.config/autostart"
    click_in_settings 120 115
    check S3 "switching it off removes the file" wait_for 5 test ! -e "$autostart"
    click_in_settings 250 78
    wait_for 10 keyboard_grabbed
    xdotool key Escape
    wait_for 10 keyboard_free
    xdotool key Up
    wait_for 5 sh -c "xdotool search --onlyvisible --name '^Settings\$' >/dev/null"
    close_settings
  else
    fail S3 "no settings dialog"
  fi

  # ---- S4 ----
  choose_from_menu 2
  if wait_for 10 settings_window >/dev/null; then
    settings_page 1
    check S4 "the avatar is asked for the account" wait_for 10 grep -q '"path": "/pic".*"email": "demo@talvex.test".*"status": 200' "$work/standin/requests.log"
    check S4 "and shown round at 72 x 72" wait_for 10 log_has "AvatarLabel result_size: 72 72"
    check S4 "the disk usage is asked of the stand-in" wait_for 10 grep -q '"op": "total_size"' "$work/standin/requests.log"
    # The page paints the avatar after the program wrote that it has made it.
    avatar_shows() { import -window "$(settings_window)" "$work/settings-account.png" && avatar_is_round "$work/settings-account.png"; }
    check S4 "the avatar's corner is the page, its middle the picture" wait_for 10 avatar_shows
    revoked_before=$(grep -c '"revoked": true' "$work/standin/requests.log")
    click_in_settings 330 197   # Log out
    more_revoked() { [ "$(grep -c '"revoked": true' "$work/standin/requests.log")" -gt "$revoked_before" ]; }
    check S4 "\"Log out\" revokes the refresh token at the stand-in" wait_for 15 more_revoked
    check S4 "and shows the sign-in dialog" wait_for 10 sh -c "xdotool search --onlyvisible --name '^Dudaruvovivo Talvex\$' >/dev/null"
    check S4 "the settings dialog is closed" test -z "$(settings_window)"
  else
    fail S4 "no settings dialog"
  fi
  kill -TERM "$program_pid" 2>/dev/null
  end_program
}

# The avatar on the Account page: the pixel just inside the label's corner shows the page behind
# the round picture, the middle shows the picture.
avatar_is_round() {
  python3 - "$1" <<'PY'
import subprocess, sys
def px(x, y):
    out = subprocess.run(["convert", sys.argv[1], "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                         capture_output=True, text=True).stdout
    return out.strip()
corner, middle, page = px(43, 87), px(77, 121), px(20, 300)
sys.exit(0 if corner == page and middle != page else 1)
PY
}
