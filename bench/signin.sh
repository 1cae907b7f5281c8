#!/usr/bin/env bash
# Signs the program in on $DISPLAY as a user does: starts it, types the stand-in's demo account into
# its sign-in window, and ends it (by its PID) once its configuration holds the refresh token.
#
#   bench/signin.sh SERVICE_ROOT CA_FILE PROGRAM     (HOME / XDG_CONFIG_HOME from the environment)
set -uo pipefail
sroot=$1 ca=$2 prog=$3
conf="${XDG_CONFIG_HOME:-$HOME/.config}/Talvex/Talvex_Dudaruvovivo.conf"
env TALVEX_SERVICE_ROOT="$sroot" TALVEX_CA_FILE="$ca" "$prog" -noballoon -dispatcher "$sroot/dispatcher/" &
pid=$!
. "$(dirname "$0")/children.sh"
end() { end_child "$pid"; }
trap end EXIT
for _ in $(seq 400); do xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' >/dev/null 2>&1 && break; sleep 0.05; done
w=$(xdotool search --onlyvisible --name '^Dudaruvovivo Talvex$' | head -1)
[ -n "$w" ] || { echo "signin: no sign-in window" >&2; exit 1; }
xdotool windowactivate --sync "$w" 2>/dev/null
xdotool type --delay 10 "demo@talvex.test"
xdotool key Tab
xdotool type --delay 10 "demo-password"
xdotool key Tab Tab space Return
for _ in $(seq 400); do grep -qs "^refreshToken=" "$conf" && exit 0; sleep 0.05; done
echo "signin: no refresh token in $conf" >&2
exit 1
