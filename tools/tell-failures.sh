#!/usr/bin/env bash
# Tells again, at the very end of a failed test run, what each failed test printed last: a long
# parallel run prints a failure in its middle, where a log cut to its beginning and end loses it.
#
#   tools/tell-failures.sh BUILD_DIR
#
# The end-to-end run prints its own summary (its failures and the end of the program's log) from the
# line "e2e: failures:" on; for any other test the last 40 lines of its output are shown.
set -uo pipefail
build=${1:?usage: tools/tell-failures.sh BUILD_DIR}
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[ -s "$failed" ] && [ -f "$log" ] || exit 0
echo
echo "==== what the failed tests printed last ===="
shown=0
while IFS=: read -r number name; do
  [ -n "$name" ] || continue
  if ((shown == 5)); then echo "(more failed tests: see $failed)"; break; fi
  shown=$((shown + 1))
  echo "---- $number: $name"
  # A test's entry in the log: its "Test: NAME" header, then "Output:", a rule, the output, and
  # "<end of output>".
  awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == name); out = 0; next }
    inside && $0 == "Output:" { out = 1; getline; n = 0; next }
    inside && out && $0 == "<end of output>" { inside = 0; out = 0; next }
    inside && out { lines[++n] = $0 }
    END {
      from = n - 39
      for (i = 1; i <= n; ++i) if (lines[i] == "e2e: failures:") { from = i; break }
      if (from < 1) from = 1
      for (i = from; i <= n; ++i) print lines[i]
    }' "$log"
done <"$failed"
