#!/usr/bin/env bash
# The program as a user meets it, measured beside its references in one run, per screen size:
#   - hotkey (Ctrl+Shift+5) until the public link is on the clipboard, against Qt's PNG encoding of
#     the same screen alone (bench_png_floor); goal: at most 1.5 x;
#   - resident memory of the signed-in program when idle, against Debian's flameshot tray daemon
#     idle on the same X server; goal: below it;
#   - start until "Client started" is logged (and until the tray icon is docked).
# Each size gets its own Xvfb with openbox, trayer and a desktop-like background that changes
# before every capture (the service must never already hold the picture), and its own stand-in.
#
#   bench/whole_road.sh [BUILD_DIR] [SIZES...]     (defaults: build 1920x1080 3840x2160)
#
# flameshot is installed here when missing (never by the tests); nothing leaves 127.0.0.1.

set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1920x1080 3840x2160)
prog="$build/talvex-dudaruvovivo"
floor="$build/bench/bench_png_floor"
reps=${REPS:-7}
idle_s=${IDLE_S:-5}

[ -x "$prog" ] && [ -x "$floor" ] || { echo "whole_road: build the program and bench_png_floor first" >&2; exit 2; }
if ! command -v flameshot >/dev/null; then
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends flameshot >/dev/null 2>&1 ||
    echo "whole_road: flameshot could not be installed; its figures are left out" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-bench.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null && wait "${pids[$i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "NA" }'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do "$@" && return 0; sleep 0.02; done
  "$@"
}
# The program's docked tray icon (a small window of its class inside trayer).
icon_docked() {
  xwininfo -root -tree 2>/dev/null | grep -E '\("talvex-dudaruvovivo"|\("flameshot"' |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, g, "[x+]"); if (g[1] <= 32 && g[1] > 0) f = 1 } } END { exit !f }'
}

# A desktop-like background, different for each number: gradient, panels, text and a noisy strip.
background() {  # background W H N FILE
  convert -size "$1x$2" gradient:'#3a6ea5-#0f2438' \
    -fill '#e8e8e8' -draw "rectangle $(($1 / 10)),$(($2 / 8)) $(($1 * 6 / 10)),$(($2 * 7 / 10))" \
    -fill '#202020' -pointsize $(($2 / 40)) -annotate +$(($1 / 8))+$(($2 / 5)) "Document $3: quarterly figures" \
    \( -size "$(($1 / 3))x$(($2 / 6))" xc: +noise Random -seed "$3" \) -geometry +$(($1 * 6 / 10))+$(($2 * 3 / 4)) -composite \
    "$4"
}

results=()
for size in "${sizes[@]}"; do
  W=${size%x*} H=${size#*x}
  echo "== $size"
  fifo="$work/displayfd-$size"
  mkfifo "$fifo"
  Xvfb -displayfd 4 -screen 0 "${size}x24" -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
  pids+=($!)
  read -r num <"$fifo"
  export DISPLAY=":$num"
  for n in $(seq 0 "$reps"); do background "$W" "$H" "$n" "$work/bg-$size-$n.png"; done
  display -window root "$work/bg-$size-0.png" 2>/dev/null
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.3
  trayer --edge top --align right --widthtype pixel --width 200 --height 28 --transparent false \
    --SetDockType true --SetPartialStrut true >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5

  state="$work/standin-$size"
  mkdir -p "$state"
  python3 "$root/tools/standin/standin.py" --port 0 --ready-file "$state/ready.json" --log "$state/requests.log" \
    --state-dir "$state" --die-with-parent >/dev/null 2>&1 &
  pids+=($!)
  wait_for 20 test -s "$state/ready.json"
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$state/ready.json")
  ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca_file"])' "$state/ready.json")
  sroot="https://127.0.0.1:$port"

  home="$work/home-$size"
  mkdir -p "$home/config" "$home/tmp" "$home/bin"
  printf '#!/bin/sh\nexit 0\n' >"$home/bin/xdg-open"
  chmod +x "$home/bin/xdg-open"
  conf="$home/config/Talvex/Talvex_Dudaruvovivo.conf"
  run_program() {  # run_program LOG: starts it; PID in $ppid, start time in $t_start
    t_start=$(now_ms)
    HOME="$home" XDG_CONFIG_HOME="$home/config" TMPDIR="$home/tmp" PATH="$home/bin:$PATH" \
      TALVEX_SERVICE_ROOT="$sroot" TALVEX_CA_FILE="$ca" \
      "$prog" -noballoon -logfile "$1" -dispatcher "$sroot/dispatcher/" >/dev/null 2>&1 &
    ppid=$!
    pids+=($ppid)
  }
  stop_program() { kill "$ppid" 2>/dev/null; wait "$ppid" 2>/dev/null; }

  # Sign in once, as a user does.
  run_program "$work/signin-$size.log"
  wait_for 20 sh -c "xdotool search --onlyvisible --name '^Dudaruvovivo Talvex\$' >/dev/null"
  w=$(xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' | head -1)
  xdotool windowactivate --sync "$w" 2>/dev/null
  xdotool type --delay 10 "demo@talvex.test"
  xdotool key Tab
  xdotool type --delay 10 "demo-password"
  xdotool key Tab Tab space Return
  wait_for 20 grep -q "^refreshToken=" "$conf" || { echo "whole_road: sign-in failed" >&2; exit 1; }
  stop_program

  # Start until "Client started" and until the tray icon is docked, signed in.
  starts=() docks=()
  for r in $(seq "$reps"); do
    log="$work/start-$size-$r.log"
    run_program "$log"
    wait_for 20 grep -q "Client started (" "$log" 2>/dev/null && starts+=($(($(now_ms) - t_start)))
    wait_for 20 icon_docked && docks+=($(($(now_ms) - t_start)))
    stop_program
  done
  start_ms=$(printf '%s\n' "${starts[@]}" | median)
  dock_ms=$(printf '%s\n' "${docks[@]}" | median)

  # The running program: idle memory, then the hotkey until the link is on the clipboard.
  log="$work/run-$size.log"
  run_program "$log"
  wait_for 20 grep -q "Client started (" "$log" 2>/dev/null
  sleep "$idle_s"
  ours_rss=$(rss_kb "$ppid")
  times=()
  previous=""
  for r in $(seq "$reps"); do
    display -window root "$work/bg-$size-$r.png" 2>/dev/null
    sleep 0.5
    t0=$(now_ms)
    xdotool key ctrl+shift+5
    link=""
    while (($(now_ms) - t0 < 60000)); do
      link=$(xclip -o -selection clipboard 2>/dev/null)
      [ -n "$link" ] && [ "$link" != "$previous" ] && [ "${link#"$sroot"/s/}" != "$link" ] && break
      sleep 0.005
    done
    times+=($(($(now_ms) - t0)))
    previous=$link
    sleep 1
  done
  hotkey_ms=$(printf '%s\n' "${times[@]}" | median)
  sleep "$idle_s"
  ours_rss_after=$(rss_kb "$ppid")
  stop_program
  floor_ms=$("$floor" --reps "$reps" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')

  # flameshot's tray daemon, idle on the same X server.
  fs_rss="NA"
  if command -v flameshot >/dev/null; then
    mkdir -p "$home/config/flameshot"
    printf '[General]\nshowHelp=false\nshowDesktopNotification=false\nshowStartupLaunchMessage=false\ndisabledTrayIcon=false\ncheckForUpdates=false\nstartupLaunch=false\nautoCloseIdleDaemon=false\n' \
      >"$home/config/flameshot/flameshot.ini"
    HOME="$home" XDG_CONFIG_HOME="$home/config" dbus-run-session -- flameshot >/dev/null 2>&1 &
    fpid=$!
    pids+=($fpid)
    fs_pid=""
    find_flameshot() { fs_pid=$(pgrep -P "$fpid" -x flameshot | head -1); [ -n "$fs_pid" ]; }
    wait_for 10 find_flameshot
    wait_for 10 icon_docked
    sleep "$idle_s"
    [ -n "$fs_pid" ] && fs_rss=$(rss_kb "$fs_pid")
    [ -n "$fs_pid" ] && kill "$fs_pid" 2>/dev/null
    kill "$fpid" 2>/dev/null; wait "$fpid" 2>/dev/null
  fi

  ratio=$(awk -v a="$hotkey_ms" -v b="$floor_ms" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "NA" }')
  mem_ratio=NA
  [ "$fs_rss" != NA ] && mem_ratio=$(awk -v a="$ours_rss" -v b="$fs_rss" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "NA" }')
  results+=("| $size | $hotkey_ms | $floor_ms | $ratio | $((ours_rss / 1024)) MiB ($((${ours_rss_after:-0} / 1024)) after) | $([ "$fs_rss" = NA ] && echo NA || echo "$((fs_rss / 1024)) MiB") | $mem_ratio | $start_ms | $dock_ms |")
  echo "hotkey->link ${hotkey_ms} ms (runs: ${times[*]}), PNG encode ${floor_ms} ms, ratio ${ratio}"
  echo "idle RSS ours ${ours_rss} kB (after captures ${ours_rss_after} kB), flameshot ${fs_rss} kB, ratio ${mem_ratio}"
  echo "start -> Client started ${start_ms} ms (runs: ${starts[*]}), -> tray icon docked ${dock_ms} ms"
done

echo
echo "| screen | hotkey -> link on clipboard (ms, median of $reps) | PNG encode alone (ms) | ratio (goal <= 1.5) | idle RSS, signed in | flameshot daemon idle RSS | ratio (goal < 1) | start -> \"Client started\" (ms) | start -> tray icon (ms) |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
