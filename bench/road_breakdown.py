#!/usr/bin/env python3
"""Where a capture's time goes, from what bench/whole_road.sh keeps with KEEP_LOGS=DIR: the wall
clock of each key press (keyclip's wall=) beside the stand-in's request log (each line stamped when its answer was
logged). Per capture: the milliseconds from the key press until each of the service's requests
was answered, and from the last answer until the link was on the clipboard; then the medians over
the warm captures (all but the first after each start, as whole_road.sh numbers them).

    bench/road_breakdown.py DIR/captures-WxH.log DIR/requests-WxH.log [FIRST_REPS]
"""

import json
import statistics
import sys


def main():
    captures_file, requests_file = sys.argv[1], sys.argv[2]
    first_reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    requests = []
    for line in open(requests_file):
        entry = json.loads(line)
        if entry.get("service") in ("reports", None):
            continue
        requests.append((entry["t"], entry["method"] + " " + entry["path"].split("/")[1] +
                         ("/" + entry["op"] if entry.get("op") else "")))
    rows = {}
    for line in open(captures_file):
        fields = line.split()
        shot, started = int(fields[1]), float(fields[2])
        # The key press itself, where keyclip tells it (its own start may take a while).
        started = next((float(f[5:]) for f in fields if f.startswith("wall=")), started)
        ms = next((f[3:] for f in fields if f.startswith("ms=")), "NA")
        if ms == "NA":
            continue
        end = started + float(ms) / 1000
        seen = [(round((t - started) * 1000, 1), what) for t, what in requests if started <= t <= end]
        print("capture %d: %s ms; %s; clipboard %.1f ms after the last answer" %
              (shot, ms, ", ".join("%s at %.1f" % (w, t) for t, w in seen),
               float(ms) - (seen[-1][0] if seen else 0)))
        if shot > first_reps:
            rows[shot] = (float(ms), seen)
    if not rows:
        return
    total = statistics.median(v[0] for v in rows.values())
    steps = {}
    for ms, seen in rows.values():
        previous = 0.0
        for at, what in seen:
            steps.setdefault(what, []).append(at - previous)
            previous = at
        steps.setdefault("last answer -> clipboard", []).append(ms - previous)
    print("warm medians over %d captures: total %.1f ms" % (len(rows), total))
    for what, values in steps.items():
        print("  %-34s %.1f ms (before it, from the previous step)" % (what, statistics.median(values)))


if __name__ == "__main__":
    main()
