# Whole-road steps for a service that misbehaves and a run that ends abnormally. Sourced by
# tools/e2e.sh; uses its helpers (check, pass, fail, wait_for, standin_control, start_program, ...).

extra_steps+=(R1 R2)

# Publish requests the program has started (the stand-in logs a request only once it has answered,
# and a trickling answer takes its time).
publish_requests() { grep -c 'performing post on ".*/publish/create"' "$log" 2>/dev/null; }
publish_started_since() { [ "$(publish_requests)" -gt "$1" ]; }

# R1: a publish answer that trickles a byte every few seconds; SIGTERM still ends the program at
# once and the screenshot, which got no link, is kept on the disk.
# R2: a screenshot that a killed run left in the temporary folder is kept at the next start, with
# one balloon.
reliability_steps() {
  local marker="$work/reliability-marker" before code started kept
  touch "$marker"
  standin_control '{"add_fault": {"prefix": "/publish/", "trickle_ms": 3000}}'
  before=$(publish_requests)
  xdotool key ctrl+shift+5
  if wait_for 30 publish_started_since "$before"; then
    started=$SECONDS
    kill -TERM "$program_pid"
    end_program
    code=$?
    check R1 "SIGTERM during a trickling publish ends the program (exit $code after $((SECONDS - started)) s)" \
      test "$code" -eq 0 -a $((SECONDS - started)) -lt "$(scaled 15)"
    kept=$(find "$home" -path '*Screenshots*' -name '*.png' -newer "$marker" | head -1)
    check R1 "the screenshot without a link is kept (${kept:-none})" test -n "$kept"
    # Out of the way of the later steps, which look for their own kept files.
    [ -n "$kept" ] && mv "$kept" "$work/r1-kept.png"
  else
    fail R1 "the capture never reached publishing"
    kill -TERM "$program_pid" 2>/dev/null
    end_program
  fi
  standin_control '{"clear_faults": true}'

  local temp="$home/tmp/RurozUdirazoderuz"
  mkdir -p "$temp" && chmod 700 "$temp"
  touch "$marker"
  cp "$work/full.png" "$temp/7.png" 2>/dev/null || convert -size 64x48 xc:red "$temp/7.png"
  watch_maps "$work/maps-R2.txt"
  start_program after-kill || fail R2 "the program did not start again"
  check R2 "one balloon says the left screenshot was kept" \
    wait_for 10 log_has "Balloon queued: Screenshots that were not uploaded have been saved on your PC in the sync folder"
  # The balloon itself, for a person to look at (the tray icon may dock after the balloon's turn
  # came: then none shows, and the line above is what counts).
  if wait_for 10 balloon_mapped "$work/maps-R2.txt"; then
    import -window root "$work/r2-balloon.png"
  else
    note "step R2: no balloon was seen, so no picture of it"
  fi
  stop_watching_maps
  check R2 "the temporary folder is empty" test -z "$(ls -A "$temp")"
  kept=$(find "$home" -path '*Screenshots*' -name '*.png' -newer "$marker" | head -1)
  check R2 "the left screenshot is in the kept folder (${kept:-none})" test -n "$kept"
  [ -n "$kept" ] && mv "$kept" "$work/r2-kept.png"
}
