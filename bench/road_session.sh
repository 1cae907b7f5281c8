# The desktop that bench/whole_road.sh and bench/x_stall.sh measure the program on, sourced by both:
# a private Xvfb of one size with openbox, trayer and a D-Bus session, the stand-in, a fresh HOME
# and the program signed in once. The sourcing script sets root, work (its temporary folder),
# keyclip (bench/keyclip.c built) and ends what is in pids (by end_pids, last first, each only while
# it is still the script's child: bench/children.sh); road_args
# reads its arguments.

# road_args [BUILD_DIR] [SIZES...]: root, build, sizes (default 1920x1080 3840x2160), prog, floor.
road_args() {
  root=$(cd "$(dirname "$0")/.." && pwd)
  build=${1:-build}
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  shift || true
  sizes=("$@")
  [ ${#sizes[@]} -gt 0 ] || sizes=(1920x1080 3840x2160)
  prog="$build/talvex-dudaruvovivo"
  floor="$build/bench/bench_png_floor"
}

# install_peer NAME: Debian's package of a peer program when it is missing (never by the tests).
install_peer() {
  command -v "$1" >/dev/null && return 0
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$1" >/dev/null 2>&1 ||
    echo "$(basename "$0"): $1 could not be installed; its figures are left out" >&2
}

. "$(dirname "${BASH_SOURCE[0]}")/children.sh"
pids=()
end_pid() { end_child "$1"; }  # ends a process this script started, if it still runs, and reaps it
end_pids() {  # ends every process started so far that still runs, the last first
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do end_pid "${pids[$i]}"; done
  pids=()
}

# "min median max" of numbers on stdin, NA when there are none
stats() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (!NR) { print "NA NA NA"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", v[1], m, v[NR] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "NA" && a != "" && b + 0 > 0) printf "%.2f", a / b; else print "NA" }'; }
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do "$@" && return 0; sleep 0.02; done
  "$@"
}
# start_docked OUT CLASS CMD...: starts CMD under keyclip (which ends it when ended itself), PID of
# keyclip in $spid, of CMD in $cpid, start until docked in $dock
start_docked() {
  local out=$1 cls=$2
  shift 2
  rm -f "$out"
  "$keyclip" dock --timeout-ms 20000 --out "$out" "$cls" -- "$@" >>"$work/started-$cls.log" 2>&1 &
  spid=$!
  pids+=($spid)
  wait_for 25 grep -qs '^ms=' "$out"
  cpid=$(sed -n 's/^pid=//p' "$out" 2>/dev/null)
  dock=$(sed -n 's/^ms=//p' "$out" 2>/dev/null)
  dock=${dock:-NA}
}

# A desktop-like background, different for each number: gradient, panels, text and a noisy strip.
# FILE is an 8-bit PPM, what `keyclip root` reads.
background() {  # background W H N FILE.ppm
  convert -size "$1x$2" gradient:'#3a6ea5-#0f2438' \
    -fill '#e8e8e8' -draw "rectangle $(($1 / 10)),$(($2 / 8)) $(($1 * 6 / 10)),$(($2 * 7 / 10))" \
    -fill '#202020' -pointsize $(($2 / 40)) -annotate +$(($1 / 8))+$(($2 / 5)) "Document $3: quarterly figures" \
    \( -size "$(($1 / 3))x$(($2 / 6))" xc: +noise Random -seed "$3" \) -geometry +$(($1 * 6 / 10))+$(($2 * 3 / 4)) -composite \
    -depth 8 "$4"
}
desktop() {  # desktop N: puts up background N of this size
  "$keyclip" root "$work/bg-$size-$1.ppm" || { echo "$(basename "$0"): cannot put up background $1 at $size" >&2; exit 1; }
}

# session_up SIZE BACKGROUNDS: the desktop of SIZE (in $size, $W, $H; DISPLAY and the session bus
# exported) with backgrounds 0..BACKGROUNDS drawn and the first put up, the stand-in ($sroot, $ca),
# the program's HOME ($home) and the program signed in and ended again.
session_up() {
  size=$1 W=${1%x*} H=${1#*x}
  local fifo="$work/displayfd-$size" num n drawers=()
  mkfifo "$fifo"
  Xvfb -displayfd 4 -screen 0 "${size}x24" -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
  pids+=($!)
  read -r num <"$fifo"
  export DISPLAY=":$num"
  export XDG_RUNTIME_DIR="$work/run-$size"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  # In the foreground of its own, so that it stays this script's child and is ended with the rest.
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 test -S "$XDG_RUNTIME_DIR/bus"
  for n in $(seq 0 "$2"); do background "$W" "$H" "$n" "$work/bg-$size-$n.ppm" & drawers+=($!); done
  pids+=("${drawers[@]}")
  wait "${drawers[@]}"
  desktop 0
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.3
  trayer --edge top --align right --widthtype pixel --width 200 --height 28 --transparent false \
    --SetDockType true --SetPartialStrut true >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5

  state="$work/standin-$size"
  mkdir -p "$state"
  # Every capture and every floor measurement publishes a link: the account's usual quota (1000)
  # would end MANY=1000 short of its last RSS reading.
  python3 "$root/tools/standin/standin.py" --port 0 --ready-file "$state/ready.json" --log "$state/requests.log" \
    --state-dir "$state" --die-with-parent --control '{"set": {"link_limit": 1000000}}' >/dev/null 2>&1 &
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

  # Sign in once, as a user does.
  run_program "$work/signin-$size.log"
  wait_for 20 sh -c "xdotool search --onlyvisible --name '^Dudaruvovivo Talvex\$' >/dev/null"
  local w
  w=$(xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' | head -1)
  xdotool windowactivate --sync "$w" 2>/dev/null
  xdotool type --delay 10 "demo@talvex.test"
  xdotool key Tab
  xdotool type --delay 10 "demo-password"
  xdotool key Tab Tab space Return
  wait_for 20 grep -q "^refreshToken=" "$conf" || { echo "$(basename "$0"): sign-in failed" >&2; exit 1; }
  stop_program
}
run_program() {  # run_program LOG: starts it docked; PID of its keyclip in $ppid, its own in $mpid
  start_docked "$work/dock" talvex-dudaruvovivo env HOME="$home" XDG_CONFIG_HOME="$home/config" \
    TMPDIR="$home/tmp" PATH="$home/bin:$PATH" TALVEX_SERVICE_ROOT="$sroot" TALVEX_CA_FILE="$ca" \
    "$prog" -noballoon -logfile "$1" -dispatcher "$sroot/dispatcher/"
  ppid=$spid mpid=$cpid
}
stop_program() { end_pid "$ppid"; }

# flameshot with a fresh configuration in the program's HOME: no help, notifications or update checks.
flameshot_config() {
  mkdir -p "$home/config/flameshot"
  printf '[General]\nshowHelp=false\nshowDesktopNotification=false\nshowStartupLaunchMessage=false\ndisabledTrayIcon=false\ncheckForUpdates=false\nstartupLaunch=false\nautoCloseIdleDaemon=false\n' \
    >"$home/config/flameshot/flameshot.ini"
}
