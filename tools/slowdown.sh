#!/usr/bin/env bash
# The one reading of TALVEX_TEST_SLOWDOWN for the shell scripts (the tests read it in
# tests/support/Slowdown.cpp, ctest in tests/ScaleTimeouts.cmake.in): a number of at least 1,
# fractions allowed, default 1, that multiplies every limit a wait sets, so that a loaded or slow
# machine makes the run slower, never red.
#
#   source tools/slowdown.sh; scaled 20      -> 20 times the factor, rounded up
#   tools/slowdown.sh 300                    -> the same, printed (for make)
# A value that is not such a number is an error (exit code 2).

talvex_slowdown=${TALVEX_TEST_SLOWDOWN:-1}
if ! [[ $talvex_slowdown =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! awk -v f="$talvex_slowdown" 'BEGIN { exit !(f >= 1) }'; then
  echo "TALVEX_TEST_SLOWDOWN must be a number of at least 1 (such as 2 or 1.5), not \"$talvex_slowdown\"" >&2
  if [[ ${BASH_SOURCE[0]} == "$0" ]]; then exit 2; else return 2; fi
fi

scaled() {
  awk -v n="$1" -v f="$talvex_slowdown" 'BEGIN { s = n * f; r = int(s); if (r < s) r++; print r }'
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  [ $# -eq 1 ] || { echo "usage: $0 SECONDS" >&2; exit 2; }
  scaled "$1"
fi
