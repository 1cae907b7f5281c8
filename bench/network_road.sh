#!/usr/bin/env bash
# The road from hotkey to link over a distant service: the stand-in simulates a round trip of
# 0, 40 and 120 ms (tools/standin/link.py) and closes connections idle for IDLE_CLOSE_S seconds, as
# real services do. For each latency the program is started (signed in) and captures the full
# screen (Ctrl+Shift+5, timed by bench/keyclip.c from the key press until the clipboard's owner
# changes):
#   first      the first capture after the start (it also discovers the services and asks for a token)
#   back2back  REPS captures each right after the one before; meanwhile the stand-in keeps idle
#              connections for two minutes, since waiting for the statistics after a capture and
#              putting up the next desktop picture take seconds on a busy machine
#   idle       REPS captures each after a pause one second longer than the idle-close
# Printed per latency and kind: the median time, the round trips it implies ((median - median at
# latency 0) / latency), and from the stand-in's log the requests, the connections opened (and of
# them, from the program's log, those opened ahead: TCP and TLS handshakes done while the screen is
# grabbed and encoded, with nothing sent), the TLS handshakes (full / resumed), and the round trips
# these put on the road (one per request and per TLS 1.3 handshake not done ahead; a connection's
# TCP handshake is not counted). On a busy machine the times scatter by more than the latencies;
# the counts do not.
#
#   bench/network_road.sh [BUILD_DIR] [SIZE]       (defaults: build 1920x1080)
#   LATENCIES ("0 40 120"), REPS (5), IDLE_CLOSE_S (4); KEEP_LOGS=DIR keeps the program's logs and the
#   stand-in's request log.
#
# Nothing leaves 127.0.0.1; every process started is ended by its PID.

set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
size=${2:-1920x1080}
W=${size%x*} H=${size#*x}
prog="$build/talvex-dudaruvovivo"
read -ra latencies <<<"${LATENCIES:-0 40 120}"
reps=${REPS:-5}
idle_close=${IDLE_CLOSE_S:-4}

[ -x "$prog" ] || { echo "network_road: build the program first ($prog)" >&2; exit 2; }
for tool in Xvfb openbox trayer xdotool convert dbus-daemon python3 cc curl; do
  command -v "$tool" >/dev/null || { echo "network_road: missing tool: $tool" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-netbench.XXXXXX")
keyclip="$work/keyclip"
cc -O2 "$root/bench/keyclip.c" -o "$keyclip" -lXtst -lXfixes -lX11 ||
  { echo "network_road: cannot build bench/keyclip.c" >&2; rm -rf "$work"; exit 2; }

. "$root/bench/children.sh"
pids=()
finish() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do end_child "${pids[$i]}"; done
  [ -z "${KEEP_LOGS:-}" ] || cp "$work"/prog-*.log "$work/standin/requests.log" "$KEEP_LOGS"/ 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM
poll_until() {  # poll_until SECONDS CMD...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do ((SECONDS < end)) || return 1; sleep 0.05; done
}

echo "network_road: $size, latencies ${latencies[*]} ms, idle-close $idle_close s, $reps captures per kind"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The desktop: its own X server, window manager, tray and session bus.
fifo="$work/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 "${size}x24" -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
pids+=($!)
read -r num <"$fifo"
export DISPLAY=":$num" XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >/dev/null 2>&1 &
pids+=($!)
poll_until 10 test -S "$XDG_RUNTIME_DIR/bus"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype pixel --width 200 --height 28 --transparent false >/dev/null 2>&1 &
pids+=($!)

# Every capture gets a picture the service has not seen: one noisy base, a new number drawn on it,
# all drawn before the first capture (drawing one takes seconds on a busy machine) as PPM, which
# `keyclip root` puts up in under a second (`display -window root` took seconds, about 5 at
# 7680x4320, and the captures were that much further apart).
convert -size "${W}x${H}" gradient:'#35608f-#101c2c' \
  \( -size "$((W / 3))x$((H / 6))" xc: +noise Random \) -geometry +$((W / 2))+$((H * 2 / 3)) -composite \
  "$work/base.png"
shots=$((${#latencies[@]} * (1 + 2 * reps)))
drawers=()
for n in $(seq "$shots"); do
  convert "$work/base.png" -fill '#f0f0f0' -pointsize $((H / 12)) -annotate +$((W / 10))+$((H / 3)) "Shot $n" \
    -depth 8 "$work/shot-$n.ppm" &
  drawers+=($!)
  if ((${#drawers[@]} >= 4)); then wait "${drawers[0]}"; drawers=("${drawers[@]:1}"); fi
done
wait "${drawers[@]}"
shot=0
new_picture() {
  shot=$((shot + 1))
  "$keyclip" root "$work/shot-$shot.ppm" || { echo "network_road: cannot put up picture $shot" >&2; exit 1; }
}

state="$work/standin"
mkdir -p "$state"
python3 "$root/tools/standin/standin.py" --port 0 --ready-file "$state/ready.json" --log "$state/requests.log" \
  --state-dir "$state" --idle-close "$idle_close" --die-with-parent >/dev/null 2>&1 &
pids+=($!)
poll_until 20 test -s "$state/ready.json" || { echo "network_road: the stand-in did not start" >&2; exit 1; }
ready() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$state/ready.json" "$1"; }
port=$(ready port) ca=$(ready ca_file)
sroot="https://127.0.0.1:$port"
set_link() {  # set_link LATENCY_MS IDLE_CLOSE_S
  curl -sf -o /dev/null -X POST --data "{\"link\": {\"latency_ms\": $1, \"idle_close_s\": $2}}" \
    "http://127.0.0.1:$port/_control"
}

home="$work/home"
mkdir -p "$home/config" "$home/tmp" "$home/bin"
printf '#!/bin/sh\nexit 0\n' >"$home/bin/xdg-open"
chmod +x "$home/bin/xdg-open"
conf="$home/config/Talvex/Talvex_Dudaruvovivo.conf"
start_program() {  # start_program NAME: runs the program until its tray icon is docked
  rm -f "$work/dock"
  "$keyclip" dock --timeout-ms 30000 --out "$work/dock" talvex-dudaruvovivo -- env HOME="$home" \
    XDG_CONFIG_HOME="$home/config" TMPDIR="$home/tmp" PATH="$home/bin:$PATH" TALVEX_SERVICE_ROOT="$sroot" \
    TALVEX_CA_FILE="$ca" "$prog" -noballoon -logfile "$work/prog-$1.log" -dispatcher "$sroot/dispatcher/" \
    >>"$work/keyclip.log" 2>&1 &
  prog_pid=$!
  pids+=($prog_pid)
  poll_until 35 grep -qs '^ms=' "$work/dock"
}

# Signed in once, through the dialog, with no latency.
set_link 0 "$idle_close"
start_program signin
poll_until 20 sh -c "xdotool search --onlyvisible --name '^Dudaruvovivo Talvex\$' >/dev/null"
dialog=$(xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' | head -1)
xdotool windowactivate --sync "$dialog" 2>/dev/null
xdotool type --delay 10 "demo@talvex.test"
xdotool key Tab
xdotool type --delay 10 "demo-password"
xdotool key Tab Tab space Return
poll_until 20 grep -q "^refreshToken=" "$conf" || { echo "network_road: sign-in failed" >&2; exit 1; }
end_child "$prog_pid"

# What the stand-in saw since log line $1 (control requests left out): "requests statistics opened
# full resumed", the capture's own requests apart from the statistics that followed it.
seen_since() {
  python3 - "$state/requests.log" "$1" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()][int(sys.argv[2]):]
lines = [l for l in lines if "path" in l and not l["path"].startswith("/_control")]
statistics = [l for l in lines if l["path"] == "/update"]
opened = [l for l in lines if l.get("conn_req") == 1]
print(len(lines) - len(statistics), len(statistics), len(opened), sum(l.get("tls") == "full" for l in opened),
      sum(l.get("tls") == "resumed" for l in opened))
PY
}
# Connections the program opened ahead of the capture's requests (its log says so for each).
ahead_count() { grep -c "opened ahead of the requests" "$work/prog-$1.log" 2>/dev/null || true; }
log_lines() { wc -l <"$state/requests.log"; }

failed=0
capture() {  # capture KIND LATENCY [PAUSE]: one hotkey capture; appends "ms requests statistics opened full resumed ahead"
  new_picture
  sleep "${3:-0.3}"
  local before res ms link ahead
  before=$(log_lines)
  ahead=$(ahead_count "run-$2")
  res=$("$keyclip" key --timeout-ms 60000 ctrl+shift+5)
  ms=$(sed -n 's/^ms=\([^ ]*\) .*/\1/p' <<<"$res")
  link=${res#*text=}
  if [ "$ms" = NA ] || [ "${link#"$sroot"/s/}" = "$link" ]; then
    echo "network_road: a $1 capture at $2 ms gave no link ($res)" >&2
    failed=$((failed + 1))
    return
  fi
  # The statistics that follow a capture, to their end (at most four seconds).
  local n=0 last=-1
  while ((n < 10)) && [ "$(log_lines)" != "$last" ]; do last=$(log_lines); sleep 0.4; n=$((n + 1)); done
  echo "$ms $(seen_since "$before") $(($(ahead_count "run-$2") - ahead))" >>"$work/runs-$1-$2"
}

pause=$(awk -v s="$idle_close" 'BEGIN { print s + 1 }')
for latency in "${latencies[@]}"; do
  set_link "$latency" 120
  start_program "run-$latency"
  sleep 1
  capture first "$latency"
  for _ in $(seq "$reps"); do capture back2back "$latency"; done
  set_link "$latency" "$idle_close"
  for _ in $(seq "$reps"); do capture idle "$latency" "$pause"; done
  end_child "$prog_pid"
done
set_link 0 "$idle_close"

# Median of column $2 of file $1
median() { awk -v c="$2" '{ print $c }' "$1" 2>/dev/null | sort -n | awk '{ v[NR] = $1 } END {
  if (!NR) { print "NA"; exit } print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); captures without a link: $failed"
echo
echo "| kind | latency (ms) | hotkey -> link, median (ms) | runs (ms) | round trips implied by the times | requests (+ statistics after) | connections opened (of them ahead) | TLS full / resumed | round trips on the road |"
echo "|---|---|---|---|---|---|---|---|---|"
for kind in first back2back idle; do
  base=$(median "$work/runs-$kind-${latencies[0]}" 1)
  for latency in "${latencies[@]}"; do
    f="$work/runs-$kind-$latency"
    [ -s "$f" ] || continue
    med=$(median "$f" 1)
    rtt=$(awk -v m="$med" -v b="$base" -v l="$latency" 'BEGIN { if (l > 0 && m != "NA" && b != "NA") printf "%.1f", (m - b) / l; else print "-" }')
    runs=$(awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $1 }' "$f")
    wire=$(awk '{ print $2 + $5 + $6 - $7 }' "$f" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    echo "| $kind | $latency | $med | $runs | $rtt | $(median "$f" 2) (+$(median "$f" 3)) | $(median "$f" 4) ($(median "$f" 7)) | $(median "$f" 5) / $(median "$f" 6) | $wire |"
  done
done
