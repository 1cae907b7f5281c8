#!/usr/bin/env python3
"""What a process's resident memory grew by between two copies of its /proc/PID/smaps (as
bench/whole_road.sh keeps them with KEEP_LOGS=DIR): RSS and private (USS) kB per mapping name
(a library, [heap], anonymous memory, a shared-memory segment), the largest changes first.

    bench/smaps_growth.py BEFORE AFTER [COUNT]
"""

import collections
import re
import sys


def read(path):
    rss = collections.Counter()
    private = collections.Counter()
    name = None
    for line in open(path):
        fields = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            name = fields[5] if len(fields) > 5 else "[anonymous]"
            if name.startswith("/SYSV"):
                name = "[shared-memory segment]"
        elif fields[0] == "Rss:":
            rss[name] += int(fields[1])
        elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
            private[name] += int(fields[1])
    return rss, private


def main():
    before_rss, before_private = read(sys.argv[1])
    after_rss, after_private = read(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    names = set(before_rss) | set(after_rss)
    rows = sorted(names, key=lambda n: -abs(after_rss[n] - before_rss[n]))
    print("RSS %d -> %d kB (%+d), private %d -> %d kB (%+d)" % (
        sum(before_rss.values()), sum(after_rss.values()), sum(after_rss.values()) - sum(before_rss.values()),
        sum(before_private.values()), sum(after_private.values()),
        sum(after_private.values()) - sum(before_private.values())))
    print("%9s %9s  %s" % ("RSS kB", "private", "mapping"))
    for name in rows[:count]:
        print("%+9d %+9d  %s" % (after_rss[name] - before_rss[name], after_private[name] - before_private[name], name))


if __name__ == "__main__":
    main()
