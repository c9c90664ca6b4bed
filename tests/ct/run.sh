#!/usr/bin/env bash
# Runs the constant-time check under valgrind memcheck: every case must run
# without a report (conditional jump or address computed from a secret),
# and every deliberately leaky control case must be reported, which shows
# that the check can see a leak. Prints one line; exits non-zero on failure.
# Usage: tests/ct/run.sh <ct_check executable>
set -uo pipefail
exe=$1
dir=$(cd "$(dirname "$0")" && pwd)
log=$(dirname "$exe")/ct.log
: > "$log"
vg=(valgrind -q --error-exitcode=99 --track-origins=yes --suppressions="$dir/ct.supp")

cases=(x25519 x25519pub aead verify16 keydec hmac hkdf bech32 bech32-pq mlkem-keygen mlkem-decaps pqexpand
       pqdecaps pqunwrap hpke)
controls=(leaky-branch leaky-index leaky-reject)
passed=0 failed=0 problems=()
for c in "${cases[@]}"; do
    echo "== $c" >> "$log"
    "${vg[@]}" "$exe" "$c" >> "$log" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); problems+=("$c (exit $rc)"); fi
done
for c in "${controls[@]}"; do
    echo "== $c (must be flagged)" >> "$log"
    "${vg[@]}" "$exe" "$c" >> "$log" 2>&1
    rc=$?
    if [ $rc -eq 99 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); problems+=("$c not flagged (exit $rc)"); fi
done
for p in "${problems[@]}"; do echo "ct: $p; see $log"; done
echo "ct: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
