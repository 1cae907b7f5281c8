# Problem reports on the whole road (sourced by tools/e2e.sh, which provides the helpers and the
# running, signed-in program): "Report a problem" from the tray menu, a message and an e-mail
# typed with xdotool, Send; then the same with the report endpoint down.
#
#   R  the stand-in records the report with the typed message and e-mail and the program's log,
#      and "Report sent" is queued; with the endpoint down "Report not sent" is queued and at most
#      one automatic report follows

# The visible problem-report dialog.
report_dialog() { xdotool search --onlyvisible --name '^Problem description$' 2>/dev/null | head -1; }

# Opens the dialog from the tray menu; its window id. Exit code 1 when the menu did not open, 2
# when the dialog did not show after the menu's item was chosen.
open_report_dialog() {
  [ "$(open_menu_height)" -gt 0 ] || return 1
  # From the bottom: Quit, Settings, Report a problem.
  xdotool key Up Up Up Return
  local d
  d=$(wait_for 10 report_dialog) || return 2
  [ -n "$d" ] && echo "$d"
}
# What a failed opening leaves to go by: which part failed, the windows shown, the log's end.
report_open_failed() {  # report_open_failed STEP WHAT CODE
  if [ "$3" = 1 ]; then fail "$1" "$2: the tray menu did not open"
  else fail "$1" "$2: the menu opened, the dialog did not show"; fi
  xdotool search --onlyvisible --name '.' getwindowname %@ 2>/dev/null | sed 's/^/e2e:   shown: /' | head -20
  tail -n 15 "$log" | sed 's/^/e2e:   log: /'
}

# Types the message (the field has the focus) and the e-mail (Tab leaves the message for it, as a
# user expects), then Send.
fill_and_send_report() {  # fill_and_send_report WINDOW MESSAGE EMAIL
  local d=$1
  xdotool windowactivate --sync "$d" 2>/dev/null
  xdotool type --delay 15 "$2"
  xdotool key Tab ctrl+a
  xdotool type --delay 15 "$3"
  [ -n "${E2E_KEEP:-}" ] && import -window root "$work/report-dialog.png"
  xdotool key Return
}

# The reports the stand-in received: one JSON object per line.
received_reports() {
  python3 - "$work/standin/requests.log" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(line)
    if entry.get("path", "").startswith("/logpost/v1/log/"):
        print(json.dumps(entry))
PY
}
report_posts() { received_reports | wc -l; }
report_recorded() {  # report_recorded MESSAGE EMAIL
  received_reports | python3 -c '
import json, sys
message, email = sys.argv[1], sys.argv[2]
for line in sys.stdin:
    e = json.loads(line)
    r = e.get("report", {})
    if (e.get("report_type") == "REPORT" and r.get("message") == message and r.get("feedback_email") == email
            and "Client started (" in r.get("log", "") and not e.get("secret_in_report")):
        sys.exit(0)
sys.exit(1)' "$1" "$2"
}
count_in_log() { grep -cF -- "$1" "$log" 2>/dev/null; }

e2e_reports() {
  local step=R d message="The link did not open" email="e2e-reporter@talvex.test"
  local code
  d=$(open_report_dialog) || {
    code=$?
    report_open_failed $step "\"Report a problem\" from the tray menu opened no dialog" $code
    return
  }
  pass $step "\"Report a problem\" opens the problem-report dialog"
  watch_maps "$work/maps-R.txt"
  fill_and_send_report "$d" "$message" "$email"
  check $step "the stand-in records the report with the typed message, e-mail and the log" \
    wait_for 20 report_recorded "$message" "$email"
  check $step "\"Report sent\" is queued" wait_for 10 log_has "Balloon queued: Report sent"
  check $step "the dialog closed after the report was sent" wait_for 10 sh -c '[ -z "$(xdotool search --onlyvisible --name "^Problem description\$" 2>/dev/null)" ]'

  # "Report sent" shows as a balloon beside the tray icon for about a second; a click meant for
  # the icon while it shows can land on the balloon (which closes it) and open no menu. The user's
  # next try comes after it: so does this one.
  check $step "the \"Report sent\" balloon shows" wait_for 10 balloon_mapped "$work/maps-R.txt"
  check $step "and goes again" wait_for 10 balloon_gone "$work/maps-R.txt"
  stop_watching_maps

  # The endpoint down: every post is answered with 503.
  standin_control '{"add_fault": {"prefix": "/logpost/", "status": 503}}'
  local before failed_before decided_before sending_before
  before=$(report_posts)
  failed_before=$(count_in_log "Failed sending report. Result: ")
  decided_before=$(count_in_log " logs report (ReportNotSent)")
  sending_before=$(count_in_log "Sending a logs report (ReportNotSent).")
  d=$(open_report_dialog) || {
    code=$?
    report_open_failed $step "the dialog did not open a second time" $code
    standin_control '{"clear_faults": true}'
    return
  }
  fill_and_send_report "$d" "Second try" "$email"
  check $step "with the endpoint down \"Report not sent\" is queued" \
    wait_for 30 log_has "Balloon queued: Report not sent"
  # Looked for again for a while: a search of the window tree can miss it while the balloon's
  # window comes and goes.
  report_dialog_shows() { [ -n "$(report_dialog)" ]; }
  check $step "the dialog stays open for another try" wait_for 10 report_dialog_shows
  xdotool key Escape
  # The user's report took its three attempts; an automatic report may take three more, no more.
  # The program writes down whether it sends one, and the sent one fails too.
  decided() { [ "$(count_in_log " logs report (ReportNotSent)")" -gt "$decided_before" ]; }
  wait_for 30 decided
  local expected_failures=1
  [ "$(count_in_log "Sending a logs report (ReportNotSent).")" -gt "$sending_before" ] && expected_failures=2
  all_failed() { [ "$(count_in_log "Failed sending report. Result: ")" -ge $((failed_before + expected_failures)) ]; }
  wait_for 60 all_failed
  # The stand-in writes a request down once it has answered it: its last answer may reach the
  # program before the line is written.
  posts_written() { [ $(($(report_posts) - before)) -ge $((expected_failures * 3)) ]; }
  wait_for 10 posts_written
  local posts=$(($(report_posts) - before)) failures=$(($(count_in_log "Failed sending report. Result: ") - failed_before))
  check $step "at most one automatic report follows ($posts posts, $failures failed reports)" \
    test "$posts" -ge 3 -a "$posts" -le 6 -a "$failures" -le 2 -a $((posts)) -eq $((failures * 3))
  standin_control '{"clear_faults": true}'
}
