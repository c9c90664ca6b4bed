#!/usr/bin/env bash
# Runs the constant-time check: ct_check under valgrind memcheck (the
# shipped GCC build, with its AVX2 and portable code, and the AVX-512
# bodies built against scalar intrinsics), ct_check built with clang's
# MemorySanitizer when given (natively, so with the AVX-512 and IFMA code
# where the CPU has them), and the disassembly check (nodiv.sh). Every case
# must run without a report (conditional branch or address computed from a
# secret), and every deliberately leaky control must be reported, which
# shows that the check can see a leak. Then every kernel the library has
# (ct_check --kernels) must have been checked by some run: natively, or
# through its test build (tests/emu: scalar intrinsics, or the MULX code
# without the CPU check that valgrind's CPUID fails); a kernel checked only
# that way is named on a NOTE line, and one checked by no run fails. The
# kernels of the other architecture (ct_check --elsewhere: NEON on x86-64)
# are named on a NOTE line of their own, with what checks them instead.
# Prints its findings and one closing line; exits non-zero on failure.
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
declare -A native=() emulated=()

# run <label> <expect: clean|flagged> <command...>
run() {
    local label=$1 expect=$2 want=0 out
    shift 2
    if [ "$expect" = flagged ]; then
        want=99
        label="$label (must be flagged)"
    fi
    echo "== $label" >> "$log"
    out=$("$@" 2>> "$log")
    local rc=$?
    echo "$out" >> "$log"
    if [ $rc -eq $want ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        problems+=("$label: exit $rc")
    fi
    # A clean run names the kernels it checked.
    if [ $rc -eq 0 ]; then
        for k in $(sed -n 's/.*kernels://p' <<< "$out"); do
            case $k in
                *~emulated) emulated[${k%~emulated}]=1 ;;
                *) native[$k]=1 ;;
            esac
        done
    fi
}

# Memcheck: every case; tests/ct/ct.supp allows the branches the protocol
# allows (the tag outcome in open, the structure of a Bech32 text).
for c in x25519 x25519pub seal open seal-emulated open-emulated verify16 keydec hmac hkdf \
         bech32 bech32-pq keccakx4 mlkem-ntt mlkem-keygen mlkem-encaps mlkem-decaps pqexpand pqencaps pqdecaps \
         pqunwrap pqwrap hpke; do
    run "memcheck $c" clean "${vg[@]}" "$exe" "$c"
done
for c in "${controls[@]}" leaky-chacha20-emulated leaky-poly1305-emulated; do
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

# No division instruction in the library's code.
echo "== nodiv" >> "$log"
if nodiv=$(bash "$dir/nodiv.sh" "$(cd "$(dirname "$exe")/../.." && pwd)" 2>&1); then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    problems+=("disassembly check failed")
fi
echo "$nodiv" >> "$log"
echo "$nodiv"

# Every kernel checked by some run.
kernels=$("$exe" --kernels)
for k in $kernels; do
    if [ -n "${native[$k]:-}" ]; then
        echo "ct: kernel $k checked natively$([ -n "${emulated[$k]:-}" ] && echo ", and through scalar intrinsics")" >> "$log"
    elif [ -n "${emulated[$k]:-}" ]; then
        echo "ct: NOTE: kernel $k checked only through its test build (scalar intrinsics, or without the CPU check that valgrind's CPUID fails): the CPU, as valgrind and MemorySanitizer present it, lacks its instruction set" | tee -a "$log"
    else
        failed=$((failed + 1))
        problems+=("kernel $k was checked by no run: this CPU lacks its instruction set and no test build of it ran")
    fi
done

# The kernels of the other architecture, which no run here can reach.
elsewhere=$("$exe" --elsewhere)
if [ -n "$elsewhere" ]; then
    echo "ct: NOTE: kernels" $elsewhere "(arm64) checked by no run here: valgrind and" \
         "MemorySanitizer run this machine's code only; they rest on review (the portable" \
         "code's data flow, no branch or index on secret data) and on byte-for-byte" \
         "cross-checks against the portable code under qemu-aarch64-static (make arm64)" |
        tee -a "$log"
fi

for p in "${problems[@]}"; do echo "ct: FAILED: $p; see $log"; done
echo "ct: $passed passed, $failed failed ($(wc -w <<< "$kernels") kernels)"
[ "$failed" -eq 0 ]
