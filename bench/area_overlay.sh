#!/usr/bin/env bash
# Area capture, measured beside flameshot in one run per screen size, on the shared peers desktop
# (../shared/bench/peers.sh: private Xvfb, openbox, trayer, a drawn background):
#   - the area hotkey (Ctrl+Shift+6) until the selection still is mapped and painted over the whole
#     screen, against flameshot's overlay after a click on its warm tray icon; goal: at most half.
#     The still is the screen itself until the press (it darkens around the selection then), so the
#     paint is seen by the crosshair through the middle of the screen, where the mouse is put;
#   - resident memory of the program after ten area captures (opened and ended with Escape) against
#     its idle memory; goal: back within 10 MiB.
#
#   bench/area_overlay.sh [BUILD_DIR] [SIZES...]     (defaults: build 1920x1080 3840x2160)
#
# The program runs without an account, pointed at a closed port of 127.0.0.1 for every service, so
# nothing leaves this machine (the area still works: the sign-in dialog waits beside it).

set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1920x1080 3840x2160)
prog="$build/talvex-dudaruvovivo"
peers="${PEERS_SH:-$root/../../shared/bench/peers.sh}"
[ -x "$peers" ] || peers=/work/shared/bench/peers.sh
[ -x "$prog" ] || { echo "area_overlay: build the program first" >&2; exit 2; }
[ -f "$peers" ] || { echo "area_overlay: peers.sh not found (set PEERS_SH)" >&2; exit 2; }

closed="http://127.0.0.1:9"
for size in "${sizes[@]}"; do
  work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-area-bench.XXXXXX")
  echo "== $size (work $work)"
  bash "$peers" -s "$size" -r "${REPS:-10}" -m "${MEMREPS:-3}" -i "${IDLE_S:-5}" -o "$work" \
    -d "ours=env TALVEX_SERVICE_ROOT=$closed $prog -noballoon -dispatcher $closed/dispatcher/" \
    -t "ours area hotkey=xdotool mousemove $((${size%x*} / 2 + 10)) $((${size#*x} / 2 + 10)) key ctrl+shift+6" \
    >"$work/peers.out" 2>&1
  cat "$work/summary.md" 2>/dev/null || tail -20 "$work/peers.out"
done
