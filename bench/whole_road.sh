#!/usr/bin/env bash
# The program as a user meets it, measured beside its references in one run, per screen size:
#   - hotkey (Ctrl+Shift+5) until the public link is on the clipboard, timed by bench/keyclip.c from
#     the key press (XTEST) until the clipboard's owner changes (XFixes): the first capture after a
#     start (it also asks for the servers and a token) and REPS warm captures; each warm capture's
#     seconds since the previous one began are printed, and one that came 10 s or more after it
#     (past the program's hand-back of its buffers: a first capture, not a warm one) is left out
#     of the warm figures with a warning;
#   - against the floor, what any client must spend on the same capture, measured right after each
#     capture (interleaved, so both see the same load): the same frame grabbed by XShmGetImage and
#     encoded by the fastest standard PNG encoder with the program's threads whose file is within
#     3 % of Qt's default PNG (bench_png_floor), plus
#     the stand-in's own time for the capture's four requests with a body of the PNG's size, sent in
#     sequence over one kept connection by a small client through libcurl (bench/floor_requests.c,
#     its rounds prepared by bench/standin_requests.py), each round after PAUSE_MS (500) of
#     idleness as a capture's requests come after the machine idled; the same requests sent back
#     to back by the Python client are printed beside it;
#   - against a cold floor, what a fresh client spends on its first capture after IDLE_S idle
#     (bench_png_floor --cold: its grab into fresh memory, the faster of the socket and a new
#     shared segment, and its first encode; then the four requests after as long idle), measured
#     in each of the FIRST_REPS rounds right before the program's first capture, while the program
#     idles, and set against it round by round (goal: first capture <= 1.3x the cold floor);
#   - resident (RSS) and private (USS) memory of the signed-in program after IDLE_S seconds idle, and
#     again after the warm captures, against Debian's flameshot tray daemon idle on the same desktop
#     and after REPS captures of its own (flameshot full -c);
#   - with MANY=N, N more captures (the desktop a new plain colour each time) with the program's RSS
#     after 10, 100, 200, 500 and N of them (the log's bounded memory fills over about the first 160);
#   - start until the tray icon is docked, for both programs (a ReparentNotify into the tray).
# Each size gets its own Xvfb with openbox, trayer, a private D-Bus session and a desktop-like
# background that changes before every capture (the service must never already hold the picture),
# and its own stand-in. The backgrounds are drawn as PPM before the first capture and put up by
# `keyclip root` in under a second at every size (`display -window root` took about 5 s at
# 7680x4320 and the captures there were 12 s apart, each after the program had handed its frame
# buffers back).
# Every process the script starts is ended by its PID.
#
#   bench/whole_road.sh [BUILD_DIR] [SIZES...]     (defaults: build 1920x1080 3840x2160)
#   REPS (10) warm captures, FIRST_REPS (3) starts with a cold floor and a first capture (each
#   start idles 3 x IDLE_S meanwhile), START_REPS (5) starts timed
#   until docked, IDLE_S (12) seconds idle before memory is read (the program hands its frame buffers
#   back 10 s after the last capture), PAUSE_MS (500) of idleness before each timed round of the
#   floor's requests; KEEP_LOGS=DIR keeps what the started
#   programs printed, the stand-in's request logs and the program's /proc/PID/smaps idle, after the
#   warm captures and after 10, 100, 200, 500 and N of the many (bench/smaps_growth.py compares two of them).
#   Run under `taskset -c 0,1` to hold everything to two cores.
#
# flameshot is installed here when missing (never by the tests); nothing leaves 127.0.0.1.

set -uo pipefail

. "$(dirname "$0")/road_session.sh"
road_args "$@"
reps=${REPS:-10}
first_reps=${FIRST_REPS:-3}
start_reps=${START_REPS:-5}
idle_s=${IDLE_S:-12}
handback_s=10  # the program hands its frame buffers back this long after the last capture

[ -x "$prog" ] && [ -x "$floor" ] || { echo "whole_road: build the program and bench_png_floor first" >&2; exit 2; }
many=${MANY:-0}
install_peer flameshot

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-bench.XXXXXX")
keyclip="$work/keyclip"
cc -O2 "$root/bench/keyclip.c" -o "$keyclip" -lXtst -lXfixes -lX11 ||
  { echo "whole_road: cannot build bench/keyclip.c (needs libxtst-dev and libxfixes-dev)" >&2; rm -rf "$work"; exit 2; }
floor_requests="$work/floor_requests"
cc -O2 "$root/bench/floor_requests.c" -o "$floor_requests" -lcurl ||
  { echo "whole_road: cannot build bench/floor_requests.c (needs libcurl4-openssl-dev)" >&2; rm -rf "$work"; exit 2; }

cleanup() {
  end_pids
  [ -z "${KEEP_LOGS:-}" ] || for d in "$work"/standin-*; do cp "$d/requests.log" "$KEEP_LOGS/requests-${d##*standin-}.log"; cp "$d/captures.log" "$KEEP_LOGS/captures-${d##*standin-}.log"; done 2>/dev/null
  [ -z "${KEEP_LOGS:-}" ] || cp "$work"/started-*.log "$work"/run-*.log "$KEEP_LOGS"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mib() { awk -v k="$1" 'BEGIN { if (k == "NA" || k == "") print "NA"; else printf "%.1f", k / 1024 }'; }
# "RSS PSS USS" in kB of a PID. USS (private pages) depends on what else maps the same libraries:
# only figures from one run, beside each other, compare.
mem_kb() {
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
       END { if (r) print r, p, u; else print "NA NA NA" }' "/proc/$1/smaps_rollup" 2>/dev/null || echo "NA NA NA"
}
table=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for size in "${sizes[@]}"; do
  echo "== $size"
  shots=$((1 + first_reps + reps))
  session_up "$size" "$shots"

  shot=0 previous="" captured=0 failed=0 last_start="" last_end=""
  # capture: one hotkey capture on a fresh background; its time in $cap_ms (NA when it failed), in
  # $cap_gap the seconds since the program's previous capture began (start to start, NA for its
  # first) and in $cap_idle those since that one's link came (what the 10 s hand-back counts from).
  capture() {
    shot=$((shot + 1))
    desktop "$shot"
    sleep 0.5
    local res link started
    started=$(date +%s.%N)
    res=$("$keyclip" key --timeout-ms 60000 ctrl+shift+5)
    cap_gap=$(awk -v a="$started" -v b="$last_start" 'BEGIN { if (b == "") print "NA"; else printf "%.1f", a - b }')
    cap_idle=$(awk -v a="$started" -v b="$last_end" 'BEGIN { if (b == "") print "NA"; else printf "%.1f", a - b }')
    last_start=$started last_end=$(date +%s.%N)
    # The wall clock of the key press, to set beside the stand-in's request log (KEEP_LOGS).
    echo "$size $shot $started $res" >>"$work/standin-$size/captures.log"
    cap_ms=$(sed -n 's/^ms=\([^ ]*\) .*/\1/p' <<<"$res")
    link=${res#*text=}
    if [ "$cap_ms" != NA ] && [ "${link#"$sroot"/s/}" != "$link" ] && [ "$link" != "$previous" ]; then
      captured=$((captured + 1))
    else
      echo "whole_road: capture $shot gave no new link ($res)" >&2
      failed=$((failed + 1)) cap_ms=NA
    fi
    previous=$link
    sleep 1
    measure_floor
  }
  # The floor of the same frame, right after the capture: grab, encode, and the four requests with
  # a body of the PNG's size (its encoder's output for this screen). Without Qt's slow reference
  # encode: at 7680x4320 it held the captures more than 10 s apart, so that the program had handed
  # its frame buffers back and every "warm" capture was a first one.
  fl_grab=() fl_encode=() fl_requests=() fl_total=() fl_hot=() fl_hot_total=() fl_bytes=""
  # The first measurement of a size picks the floor's encoder among all the candidates, against
  # Qt's size; the later ones time only that encoder on their frames (like frames: the same
  # desktop with other noise and text), so that at 7680x4320 a capture and its floor take seconds,
  # not the ten after which the program hands its frame buffers back.
  fl_encoder=""
  pick_floor_encoder() {  # on the desktop up now, without recording it: the cold floor needs it first
    local line
    line=$("$floor" --reps 1 --floor-only 2>/dev/null | grep '^floor ')
    fl_encoder=$(sed -n 's/.* encoder=\([^ ]*\) .*/\1/p' <<<"$line")
    fl_bytes=$(sed -n 's/.* bytes=\([0-9]*\) .*/\1/p' <<<"$line")
    [ "$fl_encoder" != qt ] || fl_encoder=""
  }
  measure_floor() {
    local line g e b r hot enc
    line=$("$floor" --reps 3 --floor-only ${fl_encoder:+--encoder "$fl_encoder"} 2>/dev/null | grep '^floor ')
    read -r g e b <<<"$(sed -n 's/^floor .*grab_ms=\([^ ]*\) encode_ms=\([^ ]*\) .*bytes=\([0-9]*\) .*/\1 \2 \3/p' <<<"$line")"
    enc=$(sed -n 's/.* encoder=\([^ ]*\) .*/\1/p' <<<"$line")
    [ -n "$fl_encoder" ] || [ "$enc" = qt ] || fl_encoder=$enc
    [ -n "$g" ] || return 0
    fl_bytes=$b
    r=$(python3 "$root/bench/standin_requests.py" "$sroot" "$ca" "$b" 3 --client "$floor_requests" \
      --pause-ms "${PAUSE_MS:-500}" 2>>"$work/floor-requests.err" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')
    [ -n "$r" ] || r=NA
    hot=$(python3 "$root/bench/standin_requests.py" "$sroot" "$ca" "$b" 3 2>>"$work/floor-requests.err" |
      sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')
    [ -n "$hot" ] || hot=NA
    fl_grab+=($g) fl_encode+=($e) fl_requests+=($r) fl_hot+=($hot)
    [ "$r" = NA ] || fl_total+=($(awk -v a="$g" -v b="$e" -v c="$r" 'BEGIN { printf "%.2f", a + b + c }'))
    [ "$hot" = NA ] || fl_hot_total+=($(awk -v a="$g" -v b="$e" -v c="$hot" 'BEGIN { printf "%.2f", a + b + c }'))
  }

  # Start until the tray icon is docked, ours (signed in) and flameshot's (fresh configuration) in
  # turn; flameshot's last start stays, so that both programs' memory is read at the same moments:
  # what other processes share with each of them changes from one second to the next.
  have_fs=0
  if command -v flameshot >/dev/null; then
    have_fs=1
    flameshot_config
  fi
  docks=() fs_docks=() fs_spid="" fs_cpid=""
  for r in $(seq "$start_reps"); do
    run_program "$work/start-$size-$r.log"
    docks+=($dock)
    stop_program
    ((have_fs)) || continue
    start_docked "$work/dock" flameshot env HOME="$home" XDG_CONFIG_HOME="$home/config" flameshot
    fs_docks+=($dock)
    if ((r < start_reps)); then end_pid "$spid"; else fs_spid=$spid fs_cpid=$cpid; fi
  done
  # flameshot now and then gives up at start (it then leaves no process); the memory needs one.
  for _ in 1 2 3; do
    ((have_fs)) && [ -n "$fs_cpid" ] && ! kill -0 "$fs_cpid" 2>/dev/null || break
    echo "whole_road: flameshot is not running; starting it again" >&2
    end_pid "$fs_spid"
    start_docked "$work/dock" flameshot env HOME="$home" XDG_CONFIG_HOME="$home/config" flameshot
    fs_spid=$spid fs_cpid=$cpid
  done
  read -r dock_min dock_med dock_max <<<"$(printf '%s\n' "${docks[@]}" | grep -v -e NA -e "^$" | stats)"
  read -r fs_dock_min fs_dock_med fs_dock_max <<<"$(printf '%s\n' "${fs_docks[@]}" | grep -v -e NA -e "^$" | stats)"

  # What a fresh client spends on a first capture after the same idleness, with nothing warmed but
  # its connection, measured in each round right before the program's first capture, while the
  # program idles (so both meet the same load): the grab into fresh memory both ways (through the
  # socket in bands into huge pages, and into a new shared segment; each in a new process after
  # IDLE_S idle), the first encode with the floor's encoder in the same process, and the four
  # requests after IDLE_S of idleness. A round's cold floor takes the faster way's grab.
  pick_floor_encoder
  cold_socket=() cold_shm=() cold_encode=() cold_requests=() cold_rounds=() first_cold=()
  cold_floor_round() {  # its total in $cold_round (NA when a part failed)
    local way line cg ce cr best="" encs=()
    cold_round=NA
    [ -n "$fl_encoder" ] || return 0
    for way in socket shm; do
      sleep "$idle_s"
      line=$("$floor" --cold --cold-grab "$way" --encoder "$fl_encoder" 2>/dev/null | grep '^cold ')
      read -r cg ce <<<"$(sed -n 's/.* grab_ms=\([^ ]*\) encode_ms=\([^ ]*\) .*/\1 \2/p' <<<"$line")"
      [ -n "$cg" ] || { echo "whole_road: the cold floor's $way grab failed at $size" >&2; continue; }
      if [ "$way" = socket ]; then cold_socket+=($cg); else cold_shm+=($cg); fi
      cold_encode+=($ce) encs+=($ce)
      best=$(printf '%s\n' $best "$cg" | sort -g | head -1)
    done
    cr=$(python3 "$root/bench/standin_requests.py" "$sroot" "$ca" "$fl_bytes" 1 --client "$floor_requests" \
      --pause-ms $((idle_s * 1000)) 2>>"$work/floor-requests.err" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')
    [ -z "$cr" ] || cold_requests+=($cr)
    [ -n "$best" ] && [ -n "$cr" ] || return 0
    cold_round=$(printf '%s\n' "${encs[@]}" | awk -v g="$best" -v r="$cr" '{ e += $1 } END { printf "%.2f", g + e / NR + r }')
    cold_rounds+=($cold_round)
  }

  # Started, idle (the cold floor measured meanwhile), then the first capture; the last start goes
  # on with the warm captures.
  firsts=() warm=() late=() gaps=() idle_rss=() idle_pss=() idle_uss=() fs_rss=() fs_pss=() fs_uss=()
  read_memory() {
    read -r rss pss uss <<<"$(mem_kb "$mpid")"
    read -r frss fpss fuss <<<"$([ -n "$fs_cpid" ] && mem_kb "$fs_cpid" || echo NA NA NA)"
  }
  for r in $(seq "$first_reps"); do
    run_program "$work/run-$size-$r.log"
    last_start="" last_end=""
    cold_floor_round
    read_memory
    idle_rss+=($rss) idle_pss+=($pss) idle_uss+=($uss) fs_rss+=($frss) fs_pss+=($fpss) fs_uss+=($fuss)
    # What the memory is, mapping by mapping, to set beside the same after the captures.
    [ -z "${KEEP_LOGS:-}" ] || cp "/proc/$mpid/smaps" "$KEEP_LOGS/smaps-$size-idle-$r" 2>/dev/null
    capture
    firsts+=($cap_ms)
    first_cold+=("$(ratio "$cap_ms" "$cold_round")")
    if ((r < first_reps)); then stop_program; fi
  done
  # A warm capture finds the last one's buffers only within the hand-back's 10 s: one that came
  # later (a loaded machine, a slow floor) is a first capture, and is left out of the warm figures.
  for r in $(seq "$reps"); do
    capture
    gaps+=("$cap_gap/$cap_idle")
    if awk -v g="$cap_gap" -v h="$handback_s" 'BEGIN { exit !(g != "NA" && g >= h) }'; then
      echo "whole_road: WARM CAPTURE $r AT $size CAME $cap_gap s AFTER THE PREVIOUS ONE BEGAN (its link $cap_idle s before), beyond the ${handback_s} s hand-back: it was no warm capture and is left out of the warm figures" >&2
      late+=($cap_ms)
    else
      warm+=($cap_ms)
    fi
  done
  # flameshot captures as often, through its running daemon, before both are read again.
  if [ -n "$fs_cpid" ]; then
    for r in $(seq "$reps"); do
      timeout 30 env HOME="$home" XDG_CONFIG_HOME="$home/config" flameshot full -c >/dev/null 2>&1
    done
  fi
  sleep "$idle_s"
  read_memory
  after_rss=$rss after_pss=$pss after_uss=$uss fs_after_rss=$frss fs_after_uss=$fuss
  [ -z "${KEEP_LOGS:-}" ] || cp "/proc/$mpid/smaps" "$KEEP_LOGS/smaps-$size-after-$reps" 2>/dev/null
  # Many captures: is anything kept per capture?
  many_rss=()
  if ((many > 0)); then
    for n in $(seq "$many"); do
      xsetroot -solid "$(printf '#%06x' $(((n * 2654435761) % 16777216)))"
      res=$("$keyclip" key --timeout-ms 60000 ctrl+shift+5)
      case "$res" in ms=NA*) echo "whole_road: capture $n of the many gave no link ($res)" >&2 ;; esac
      if [ "$n" = 10 ] || [ "$n" = 100 ] || [ "$n" = 200 ] || [ "$n" = 500 ] || [ "$n" = "$many" ]; then
        sleep "$idle_s"
        read -r rss pss uss <<<"$(mem_kb "$mpid")"
        many_rss+=("$n:$(mib "$rss")")
        [ -z "${KEEP_LOGS:-}" ] || cp "/proc/$mpid/smaps" "$KEEP_LOGS/smaps-$size-many-$n" 2>/dev/null
      fi
    done
    echo "RSS after many captures (captures:MiB): ${many_rss[*]}"
  fi
  stop_program
  [ -z "$fs_spid" ] || end_pid "$fs_spid"

  med() { printf '%s\n' "$@" | grep -v -e NA -e "^$" | stats | awk '{ print $2 }'; }
  read -r first_min first_med first_max <<<"$(printf '%s\n' "${firsts[@]}" | grep -v -e NA -e "^$" | stats)"
  read -r warm_min warm_med warm_max <<<"$(printf '%s\n' "${warm[@]}" | grep -v -e NA -e "^$" | stats)"
  rss_med=$(med "${idle_rss[@]}") pss_med=$(med "${idle_pss[@]}") uss_med=$(med "${idle_uss[@]}")
  fs_rss_med=$(med "${fs_rss[@]}") fs_pss_med=$(med "${fs_pss[@]}") fs_uss_med=$(med "${fs_uss[@]}")

  floor_med=$(med "${fl_total[@]}") grab_med=$(med "${fl_grab[@]}") encode_med=$(med "${fl_encode[@]}")
  requests_med=$(med "${fl_requests[@]}") hot_med=$(med "${fl_hot[@]}") hot_floor_med=$(med "${fl_hot_total[@]}")
  cold_socket_med=$(med "${cold_socket[@]}") cold_shm_med=$(med "${cold_shm[@]}")
  cold_grab_med=$(printf '%s\n' "$cold_socket_med" "$cold_shm_med" | grep -v '^$' | sort -g | head -1)
  cold_encode_med=$(med "${cold_encode[@]}") cold_requests_med=$(med "${cold_requests[@]}")
  first_cold_med=$(med "${first_cold[@]}")
  cold_floor=$(awk -v a="$cold_grab_med" -v b="$cold_encode_med" -v c="$cold_requests_med" \
    'BEGIN { if (a != "" && b != "" && c != "") printf "%.2f", a + b + c; else print "NA" }')

  echo "captures: $captured of $((first_reps + reps)) gave a new link ($failed failed)"
  echo "hotkey -> link, warm: min/median/max $warm_min / $warm_med / $warm_max ms (runs: ${warm[*]}; seconds since the previous capture began / since its link: ${gaps[*]})"
  [ ${#late[@]} = 0 ] || echo "WARNING: ${#late[@]} of $reps warm captures came ${handback_s} s or more after the previous one began and are left out of the warm figures: ${late[*]} ms"
  echo "hotkey -> link, first after start: $first_min / $first_med / $first_max ms (runs: ${firsts[*]})"
  echo "floor (medians of ${#fl_total[@]} measured after the captures): grab $grab_med + encode $encode_med + four requests $requests_med = $floor_med ms (PNG $fl_bytes bytes, encoder ${fl_encoder:-qt}; totals: ${fl_total[*]})"
  echo "ratio warm $(ratio "$warm_med" "$floor_med"), first $(ratio "$first_med" "$floor_med")"
  echo "cold floor (a fresh client after ${idle_s} s idle, medians of $first_reps, each round right before a first capture): grab ${cold_grab_med:-NA} (socket ${cold_socket_med:-NA}: ${cold_socket[*]:-}; new segment ${cold_shm_med:-NA}: ${cold_shm[*]:-}) + first encode ${cold_encode_med:-NA} (${cold_encode[*]:-}) + four requests ${cold_requests_med:-NA} (${cold_requests[*]:-}) = $cold_floor ms; first / cold floor $(ratio "$first_med" "$cold_floor") (goal <= 1.3; per round, first / that round's cold floor: ${first_cold[*]}, median $first_cold_med; rounds' cold floors ${cold_rounds[*]})"
  echo "with the requests back to back instead (Python client, no pause): four requests $hot_med, floor $hot_floor_med ms; ratio warm $(ratio "$warm_med" "$hot_floor_med"), first $(ratio "$first_med" "$hot_floor_med")"
  echo "idle RSS/PSS/USS: ours $(mib "$rss_med") / $(mib "$pss_med") / $(mib "$uss_med") MiB (runs RSS ${idle_rss[*]}, USS ${idle_uss[*]} kB), flameshot at the same moments $(mib "$fs_rss_med") / $(mib "$fs_pss_med") / $(mib "$fs_uss_med") MiB (RSS ${fs_rss[*]}, USS ${fs_uss[*]} kB)"
  echo "after $reps captures: ours $(mib "$after_rss") / $(mib "$after_pss") / $(mib "$after_uss") MiB, $(mib $((after_rss - rss_med))) MiB RSS above idle; flameshot after $reps of its own $(mib "$fs_after_rss") RSS / $(mib "$fs_after_uss") USS"
  echo "start -> tray icon docked: ours $dock_min / $dock_med / $dock_max ms (runs: ${docks[*]}), flameshot $fs_dock_min / $fs_dock_med / $fs_dock_max ms (runs: ${fs_docks[*]})"
  table+=("| $size | $warm_min / $warm_med / $warm_max | $first_min / $first_med / $first_max | $grab_med + $encode_med + $requests_med = $floor_med | $(ratio "$warm_med" "$floor_med") | $(ratio "$first_med" "$floor_med") | ${cold_grab_med:-NA} + ${cold_encode_med:-NA} + ${cold_requests_med:-NA} = $cold_floor: $(ratio "$first_med" "$cold_floor"), per round $first_cold_med | $hot_med, $hot_floor_med: $(ratio "$warm_med" "$hot_floor_med") / $(ratio "$first_med" "$hot_floor_med") | $(awk -v w="$warm_med" -v W="$W" -v H="$H" 'BEGIN { if (w != "NA") printf "%.1f", w / (W * H / 1e6); else print "NA" }') | $(mib "$rss_med") / $(mib "$uss_med") | $(mib "$after_rss") / $(mib "$after_uss") | $(mib "$fs_rss_med") / $(mib "$fs_uss_med") | $(mib "$fs_after_rss") / $(mib "$fs_after_uss") | ${many_rss[*]:-} | $dock_med | $fs_dock_med |")

  # This size's desktop is done: its processes end now, by their PIDs, before the next one starts.
  end_pids
done

echo
echo "load before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs allowed"
echo
echo "| screen | hotkey -> link, warm (ms, min / median / max of $reps) | first capture after start (ms, of $first_reps) | floor: grab + encode + four requests (ms, medians) | warm / floor (goal <= 1.5) | first / floor (goal <= 2) | cold floor, a fresh client after $idle_s s idle: grab + encode + requests (ms) = total: first / it, median of the rounds' first / that round's (goal <= 1.3) | requests back to back, that floor: warm / first ratio | warm ms per megapixel | ours idle RSS / USS (MiB) | ours after $reps captures | flameshot idle RSS / USS | flameshot after $reps captures of its own | ours RSS after many captures (captures:MiB) | start -> icon docked (ms, median) | flameshot (ms) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
