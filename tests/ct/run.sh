#!/usr/bin/env bash
# Runs the constant-time check: ct_check under valgrind memcheck (the
# shipped GCC build, with its AVX2 and portable code) and, when given,
# ct_check built with clang's MemorySanitizer (natively, so with the
# AVX-512 and IFMA code too). Every case must run without a report
# (conditional branch or address computed from a secret), and every
# deliberately leaky control must be reported, which shows that the check
# can see a leak. Prints one line; exits non-zero on failure.
# Usage: tests/ct/run.sh <ct_check> [<ct_check built with MemorySanitizer>]
set -uo pipefail
exe=$1
msan=${2:-}
dir=$(cd "$(dirname "$0")" && pwd)
log=$(dirname "$exe")/ct.log
: > "$log"
vg=(valgrind -q --error-exitcode=99 --track-origins=yes --suppressions="$dir/ct.supp")
export MSAN_OPTIONS=exitcode=99

controls=(leaky-branch leaky-index leaky-reject leaky-chacha20 leaky-poly1305)
passed=0 failed=0 problems=()

# run <label> <expect: clean|flagged> <command...>
run() {
    local label=$1 expect=$2 want=0
    shift 2
    if [ "$expect" = flagged ]; then
        want=99
        label="$label (must be flagged)"
    fi
    echo "== $label" >> "$log"
    "$@" >> "$log" 2>&1
    local rc=$?
    if [ $rc -eq $want ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        problems+=("$label: exit $rc")
    fi
}

# Memcheck: every case; tests/ct/ct.supp allows the branches the protocol
# allows (the tag outcome in open, the structure of a Bech32 text).
for c in x25519 x25519pub seal open verify16 keydec hmac hkdf bech32 bech32-pq mlkem-keygen mlkem-decaps \
         pqexpand pqdecaps pqunwrap hpke; do
    run "memcheck $c" clean "${vg[@]}" "$exe" "$c"
done
for c in "${controls[@]}"; do
    run "memcheck $c" flagged "${vg[@]}" "$exe" "$c"
done

# MemorySanitizer: sealing with every set (open adds only verify16 and the
# allowed branch on its outcome, which MemorySanitizer cannot be told
# about). The other cases are scalar code that memcheck covers as shipped;
# MemorySanitizer would also report the empty asm that keeps X25519's
# conditional swap branch-free, since it checks the inputs of inline asm.
if [ -n "$msan" ]; then
    for c in seal verify16; do
        run "msan $c" clean "$msan" "$c"
    done
    for c in "${controls[@]}"; do
        run "msan $c" flagged "$msan" "$c"
    done
fi

for p in "${problems[@]}"; do echo "ct: $p; see $log"; done
echo "ct: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
