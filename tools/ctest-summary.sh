#!/usr/bin/env bash
# One line for a ctest run of GoogleTest suites, and one for every test that
# did not run with the reason it gave, so that what a configuration skips is
# said and not left out silently.
# Usage: tools/ctest-summary.sh <name> <ctest exit status> <ctest log> [<note>]
# Run in the build directory; exits with the status given (1 when no test
# ran at all).
name=$1 rc=$2 log=$3 note=${4:+ ($4)}
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log")
if [ -z "$total" ]; then
  tail -40 "$log"
  echo "$name: no test ran"
  exit 1
fi
bad=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log")
skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log")
disabled=$(grep -c '^[[:space:]]*[0-9]* - .* (Disabled)$' "$log")
# The reason GoogleTest prints after "Skipped", from ctest's full log.
if [ "$skipped" -gt 0 ] && [ -f Testing/Temporary/LastTest.log ]; then
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       skip { print "  skipped " test ": " $0; skip = 0 }
       /: Skipped$/ { skip = 1 }' Testing/Temporary/LastTest.log
fi
grep '(Disabled)$' "$log" | sed 's/^[[:space:]]*[0-9]* - \(.*\) (Disabled)$/  disabled \1/'
if [ "$rc" -ne 0 ]; then
  grep -E '\*\*\*(Failed|Exception|Timeout)|: Failure$' "$log" | head -20
  note="$note; log $log"
fi
echo "$name: $((total - bad - skipped)) passed, $skipped skipped, $disabled disabled, $bad failed$note"
exit "$rc"
