#!/usr/bin/env bash
# The program's PNG encoder at each libdeflate level over the desktops the whole road draws
# (`background` in bench/road_session.sh: gradient, panel, text and a noisy strip, a different one
# for each number): per size and level the time per frame (the median of REPS rounds on each
# picture; the median over the pictures, with their lowest and highest) and the file's size over
# Qt's own PNG writer's file of the same picture (lowest and highest over the pictures). Beside
# them, at each size, a radial gradient wallpaper (the encoder's hardest screen, rows "-wallpaper").
# The last lines name the fastest level whose files stay within 1 % of Qt's on every desktop of
# every size, and the same with the wallpapers counted too.
#
#   bench/png_levels.sh [BUILD_DIR] [SIZES...]     (defaults: build 1920x1080 3840x2160)
#   LEVELS (1,2,3,4,5,6,7,8,9), THREADS (2), PICTURES (3), REPS (7).
#   Run under `taskset -c A,B` to hold it to two cores, as the whole road's floor is.

set -uo pipefail

. "$(dirname "$0")/road_session.sh"
road_args "$@"
levels=${LEVELS:-1,2,3,4,5,6,7,8,9}
threads=${THREADS:-2}
pictures=${PICTURES:-3}
reps=${REPS:-7}

[ -x "$floor" ] || { echo "png_levels: build bench_png_floor first" >&2; exit 2; }
command -v convert >/dev/null || { echo "png_levels: needs ImageMagick's convert" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-levels.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# One line per size, level and picture: "SIZE LEVEL PICTURE MEDIAN_MS BYTES QT_BYTES MIN_MS".
for size in "${sizes[@]}"; do
  W=${size%x*} H=${size#*x}
  for n in $(seq 1 "$pictures"); do
    background "$W" "$H" "$n" "$work/bg-$size-$n.ppm" ||
      { echo "png_levels: cannot draw desktop $n at $size" >&2; exit 1; }
  done
  convert -size "$size" radial-gradient:'#ffcc66-#223366' -depth 8 "$work/bg-$size-wallpaper.ppm" ||
    { echo "png_levels: cannot draw the wallpaper at $size" >&2; exit 1; }
  for n in $(seq 1 "$pictures") wallpaper; do
    label=$size
    [ "$n" = wallpaper ] && label=$size-wallpaper
    out=$(QT_QPA_PLATFORM=offscreen "$floor" --image "$work/bg-$size-$n.ppm" --threads "$threads" --reps "$reps" --levels "$levels") ||
      { echo "png_levels: bench_png_floor failed on picture $n at $size" >&2; exit 1; }
    qt=$(sed -n 's/^encode qt .*bytes=\([0-9]*\).*/\1/p' <<<"$out")
    grep -q WARNING <<<"$out" && { echo "png_levels: $(grep WARNING <<<"$out")" >&2; exit 1; }
    sed -n 's/^encode libdeflate-\([0-9]*\) .*min_ms=\([0-9.]*\) median_ms=\([0-9.]*\) bytes=\([0-9]*\).*/\1 \3 \4 \2/p' <<<"$out" |
      while read -r level ms bytes least; do echo "$label $level $n $ms $bytes $qt $least"; done
  done
done >"$work/rows"

echo "threads=$threads pictures=$pictures reps=$reps load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| size | level | ms per frame, median (pictures' min-max) | fastest round | size / Qt's writer, min-max | within 1 % |"
echo "|---|---|---|---|---|---|"
awk '
  function median(list, n,   sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = list[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  {
    key = $1 " " $2
    if (!(key in count)) { order[++keys] = key; lo[key] = 1e9; hi[key] = 0; rlo[key] = 1e9; rhi[key] = 0; least[key] = 1e9 }
    if ($7 < least[key]) least[key] = $7
    ms[key, ++count[key]] = $4
    if ($4 < lo[key]) lo[key] = $4
    if ($4 > hi[key]) hi[key] = $4
    r = $5 / $6
    if (r < rlo[key]) rlo[key] = r
    if (r > rhi[key]) rhi[key] = r
    if (r > 1.01) { over_all[$2] = 1; if ($1 !~ /-wallpaper$/) over[$2] = 1 }
    levels[$2] = 1; if ($1 !~ /-wallpaper$/) sizes[$1] = 1
  }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, part, " ")
      for (i = 1; i <= count[key]; i++) list[i] = ms[key, i]
      med[key] = median(list, count[key])
      if (!(part[1] in fastest) || med[key] < fastest[part[1]]) fastest[part[1]] = med[key]
      printf "| %s | %s | %.1f (%.1f-%.1f) | %.1f | %.3f-%.3f | %s |\n", part[1], part[2], med[key], lo[key], hi[key],
             least[key], rlo[key], rhi[key], rhi[key] <= 1.01 ? "yes" : "no"
    }
    # The fastest level that meets the rule: the least sum over the sizes of its time on the
    # desktops over that size fastest level time.
    choose("on the desktops", over)
    choose("on the desktops and the wallpapers", over_all)
  }
  function choose(what, excluded,   level, size, score, best, best_score) {
    best = ""
    for (level in levels) {
      if (level in excluded) continue
      score = 0
      for (size in sizes) score += med[size " " level] / fastest[size]
      if (best == "" || score < best_score) { best = level; best_score = score }
    }
    if (best == "") printf "chosen %s: none of the levels stays within 1 %% of Qt on every picture\n", what
    else printf "chosen %s: level %s (its time over the fastest level, summed over the sizes: %.2f)\n", what, best, best_score
  }' "$work/rows"
