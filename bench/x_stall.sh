#!/usr/bin/env bash
# How long another X client waits on the X server while a screenshot is taken, per screen size:
# bench/xstall.c sends one round trip after another (XSync) on the display and keeps the longest
# (and the 99th percentile), split at the moment the result is out (the link or image on the
# clipboard, or the command's end) into "during" and "after" (AFTER_MS more).
# In each of ROUNDS interleaved rounds, on the desktop of bench/road_session.sh (Xvfb, openbox,
# trayer, D-Bus, the stand-in, the program signed in, flameshot's tray daemon beside it):
#   - the program's capture after IDLE_S (12) s idle, past its 10 s hand-back of its frame buffers
#     (hotkey until the link is on the clipboard, then AFTER_MS), the first round's also the first
#     after the program's start;
#   - the program's warm capture right after it (the same, within the hand-back);
#   - scrot's capture into a file, `flameshot full -c` (image on the clipboard) and
#     `flameshot full -p` (file) through flameshot's running daemon, each followed by 1 s;
#   - the round trips with nothing running (2 s): this machine's own noise;
#   - the warm grab of the same frame (bench_png_floor's XShmGetImage into a kept segment), the
#     goal's reference: no client waits on the program longer than a warm capture's own grab, and
#     after the link is out no longer than with nothing running.
# Every process the script starts is ended by its PID.
#
#   bench/x_stall.sh [BUILD_DIR] [SIZES...]    (defaults: build 1920x1080 3840x2160)
#   ROUNDS (3), IDLE_S (12), AFTER_MS (3000); KEEP_LOGS=DIR keeps every xstall line.
# scrot and flameshot are installed here when missing (never by the tests); nothing leaves 127.0.0.1.

set -uo pipefail

. "$(dirname "$0")/road_session.sh"
road_args "$@"
rounds=${ROUNDS:-3}
idle_s=${IDLE_S:-12}
after_ms=${AFTER_MS:-3000}

[ -x "$prog" ] && [ -x "$floor" ] || { echo "x_stall: build the program and bench_png_floor first" >&2; exit 2; }
install_peer scrot
install_peer flameshot

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-xstall.XXXXXX")
keyclip="$work/keyclip" xstall="$work/xstall"
cc -O2 "$root/bench/keyclip.c" -o "$keyclip" -lXtst -lXfixes -lX11 &&
  cc -O2 "$root/bench/xstall.c" -o "$xstall" -lXfixes -lX11 ||
  { echo "x_stall: cannot build bench/keyclip.c and bench/xstall.c (libxtst-dev, libxfixes-dev)" >&2; rm -rf "$work"; exit 2; }

cleanup() {
  end_pids
  [ -z "${KEEP_LOGS:-}" ] || cp "$work"/xstall-*.log "$KEEP_LOGS"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# stall KIND XSTALL-ARGS...: one measurement, its line kept in the size's log; "during" and "after"
# longest round trips and the 99th percentile appended to the kind's lists.
declare -A during after p99
stall() {
  local kind=$1 line
  shift
  line=$("$xstall" --timeout-ms 30000 "$@")
  echo "$kind $line" >>"$work/xstall-$size.log"
  [[ $line == *"mark_ms=NA"* ]] && echo "x_stall: $kind at $size: no result seen ($line)" >&2
  during[$kind]+="$(sed -n 's/.* before_max_ms=\([^ ]*\) .*/\1/p' <<<"$line") "
  after[$kind]+="$(sed -n 's/.* after_max_ms=\([^ ]*\) .*/\1/p' <<<"$line") "
  p99[$kind]+="$(sed -n 's/.* p99_ms=\([^ ]*\) .*/\1/p' <<<"$line") "
}
# "median / max" of a list
median_max() { printf '%s\n' $1 | stats | awk '{ print $2 " / " $3 }'; }

table=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for size in "${sizes[@]}"; do
  echo "== $size"
  session_up "$size" $((2 * rounds))
  : >"$work/xstall-$size.log"
  during=() after=() p99=() grabs=()
  fs_cpid=""
  if command -v flameshot >/dev/null; then
    flameshot_config
    # flameshot now and then gives up at start and leaves no process: it gets three tries.
    for _ in 1 2 3; do
      start_docked "$work/dock" flameshot env HOME="$home" XDG_CONFIG_HOME="$home/config" flameshot
      fs_cpid=$cpid
      sleep 1
      kill -0 "$fs_cpid" 2>/dev/null && break
      echo "x_stall: flameshot did not stay up at $size; starting it again" >&2
      end_pid "$spid"
      fs_cpid=""
    done
  fi
  run_program "$work/run-$size.log"
  shot=0 last_link=$SECONDS
  program_capture() {  # program_capture KIND: the hotkey on a new desktop, until the link and AFTER_MS
    shot=$((shot + 1))
    desktop "$shot"
    sleep 0.5
    stall "$1" --clip --after-ms "$after_ms" -- "$keyclip" key --timeout-ms 60000 ctrl+shift+5
    last_link=$SECONDS
  }
  for r in $(seq "$rounds"); do
    # Idle past the hand-back: the frame buffers are gone, the capture grabs through the socket and
    # the next one's segment is made once the link is out.
    while ((SECONDS - last_link < idle_s)); do sleep 0.2; done
    program_capture "ours, after the hand-back"
    program_capture "ours, warm"
    line=$("$floor" --reps 3 --floor-only --encoder libdeflate-1 2>/dev/null | grep '^floor ')
    grabs+=($(sed -n 's/.* grab_ms=\([^ ]*\) .*/\1/p' <<<"$line"))
    if command -v scrot >/dev/null; then stall "scrot" --after-ms 1000 -- scrot -o "$work/scrot.png"; fi
    if [ -n "$fs_cpid" ] && kill -0 "$fs_cpid" 2>/dev/null; then
      stall "flameshot full -c" --clip --after-ms 1000 -- env HOME="$home" XDG_CONFIG_HOME="$home/config" flameshot full -c
      mkdir -p "$work/fs-shots"
      stall "flameshot full -p" --after-ms 1000 -- env HOME="$home" XDG_CONFIG_HOME="$home/config" flameshot full -p "$work/fs-shots"
    fi
    stall "nothing running" --ms 2000
  done
  stop_program

  read -r _ grab_med _ <<<"$(printf '%s\n' "${grabs[@]}" | stats)"
  read -r _ _ noise_max <<<"$(printf '%s\n' ${during["nothing running"]} | stats)"
  echo "warm grab of the frame (XShmGetImage, kept segment): median $grab_med ms (${grabs[*]}); nothing running: longest round trip $noise_max ms"
  for kind in "ours, after the hand-back" "ours, warm" "scrot" "flameshot full -c" "flameshot full -p" "nothing running"; do
    [ -n "${during[$kind]:-}" ] || continue
    read -r _ _ dmax <<<"$(printf '%s\n' ${during[$kind]} | stats)"
    read -r _ _ amax <<<"$(printf '%s\n' ${after[$kind]} | stats)"
    echo "$kind: longest round trip until the result $(median_max "${during[$kind]}") ms (rounds: ${during[$kind]}), after it $(median_max "${after[$kind]}") ms (${after[$kind]}), 99th percentile $(median_max "${p99[$kind]}") ms"
    table+=("| $size | $kind | $(median_max "${during[$kind]}") | $(median_max "${after[$kind]}") | $(median_max "${p99[$kind]}") | $(ratio "$dmax" "$grab_med") | $(ratio "$amax" "$noise_max") |")
  done
  table+=("| $size | warm grab (XShmGetImage) | $grab_med | | | | |")
  end_pids
done

echo
echo "load before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs allowed; $rounds rounds, idle $idle_s s, $after_ms ms watched after the program's link"
echo
echo "| screen | what runs | longest round trip of another client until the result (ms, median / max of the rounds) | after the result | 99th percentile | longest until the result / warm grab (goal <= 1) | longest after / nothing running's longest (goal <= 1) |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
