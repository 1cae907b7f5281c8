#!/usr/bin/env bash
# Area capture, measured beside flameshot in one run per screen size, on the shared peers desktop
# (../shared/bench/peers.sh: private Xvfb, openbox, trayer, a drawn background):
#   - the area hotkey (Ctrl+Shift+6) of the signed-in program (the user's state) until the overlay
#     is painted, against flameshot's overlay after a click on its warm tray icon; goal: at most
#     half. "Painted" means every probe shows the overlay (bench/overlaywatch.c stands in for the
#     peers' watcher, which stops at the first probe that changes). The still is the screen itself
#     until the press (it darkens around the selection then), so the probes sit on the crosshair
#     through the place where the mouse is put, left, right, above, below and at the crossing;
#     flameshot's darkened overlay shows there too;
#   - resident memory of the program idle and after the area captures (opened and ended with
#     Escape), beside flameshot's after its own.
#
#   bench/area_overlay.sh [BUILD_DIR] [SIZES...]     (defaults: build 1920x1080 3840x2160)
#   REPS (10) overlays, MEMREPS (3) daemon starts, IDLE_S (5) seconds idle before memory is read;
#   PEERS_FLAGS=-n leaves the other programs out (ours only).
#
# The program signs in to a local stand-in first (bench/signin.sh); nothing leaves 127.0.0.1. Every
# process the script starts is ended by its PID.

set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1920x1080 3840x2160)
prog="$build/talvex-dudaruvovivo"
peers_dir="${PEERS_DIR:-$root/../../shared/bench}"
[ -f "$peers_dir/peers.sh" ] || peers_dir=/work/shared/bench
[ -x "$prog" ] || { echo "area_overlay: build the program first" >&2; exit 2; }
[ -f "$peers_dir/peers.sh" ] || { echo "area_overlay: peers.sh not found (set PEERS_DIR)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-area-bench.XXXXXX")
. "$root/bench/children.sh"
standin=""
cleanup() {
  [ -z "$standin" ] || end_child "$standin"
  rm -rf "$work/peers"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The peers' tools with the every-probe watcher in place of theirs.
mkdir -p "$work/peers"
cp "$peers_dir"/* "$work/peers/"
cp "$root/bench/overlaywatch.c" "$work/peers/xmapwatch.c"

state="$work/standin"
mkdir -p "$state"
python3 "$root/tools/standin/standin.py" --port 0 --ready-file "$state/ready.json" --log "$state/requests.log" \
  --state-dir "$state" --die-with-parent >/dev/null 2>&1 &
standin=$!
for _ in $(seq 400); do [ -s "$state/ready.json" ] && break; sleep 0.05; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$state/ready.json")
ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca_file"])' "$state/ready.json")
sroot="https://127.0.0.1:$port"

for size in "${sizes[@]}"; do
  W=${size%x*} H=${size#*x}
  out="$work/$size"
  echo "== $size (work $out)"
  mx=$((W / 2 + 10)) my=$((H / 2 + 10))
  OVERLAY_PROBE_AT="$mx $my" bash "$work/peers/peers.sh" ${PEERS_FLAGS:-} -s "$size" -r "${REPS:-10}" -m "${MEMREPS:-3}" -i "${IDLE_S:-5}" -o "$out" \
    -S "bash $root/bench/signin.sh $sroot $ca $prog" \
    -d "ours=env TALVEX_SERVICE_ROOT=$sroot TALVEX_CA_FILE=$ca $prog -noballoon -dispatcher $sroot/dispatcher/" \
    -t "ours area hotkey=xdotool mousemove $mx $my key ctrl+shift+6" \
    >"$out.peers.out" 2>&1
  grep -qs "setup failed" "$out/notes.txt" && echo "area_overlay: the sign-in failed; the program ran signed out" >&2
  cat "$out/summary.md" 2>/dev/null || tail -20 "$out.peers.out"
done
