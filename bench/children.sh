# Ending the processes a benchmark script started, sourced by each such script: only a process
# that is still this script's child is signalled, so that a PID recorded long ago (a drawer or a
# key sender that ended minutes before), which the system may since have given to another program
# of the user, is never touched.

# child_state PID: prints the state letter of PID (Z for one ended and not yet reaped) when it is a
# child of this script; fails otherwise.
child_state() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The name in parentheses may hold spaces; the state and the parent's PID follow it.
  stat=${stat##*) }
  set -- $stat
  [ "${2:-}" = "$$" ] || return 1
  echo "$1"
}

# end_child PID: ends PID when it is still a child of this script (SIGTERM, SIGKILL 2 s later) and
# reaps it; any other PID is left alone.
end_child() {
  local state
  if state=$(child_state "$1") && [ "$state" != Z ]; then
    kill "$1" 2>/dev/null
    for _ in $(seq 100); do
      state=$(child_state "$1") && [ "$state" != Z ] || break
      sleep 0.02
    done
    if state=$(child_state "$1") && [ "$state" != Z ]; then kill -9 "$1" 2>/dev/null; fi
  fi
  wait "$1" 2>/dev/null || true
}
