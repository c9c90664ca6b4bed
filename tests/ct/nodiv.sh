#!/usr/bin/env bash
# The disassembly check: no division or square-root instruction (DIV, IDIV,
# and the SSE/AVX DIVSS..VSQRTPD forms) in the library's code, whose
# latency on most CPUs depends on the operands, so that valgrind, which
# sees data flow but not timing, leaves no such leak unseen. The only
# functions allowed one are listed below with the public values they
# divide. Then the control: ct_check's leaky_divide, a division by a
# secret, must be found in ct_check's own object.
# Usage: tests/ct/nodiv.sh <build dir of make ct>
# Prints one line; exits non-zero when a division is found outside the
# list, or the control is not.
set -uo pipefail
build=$1

# Functions (demangled name up to the argument list) that may divide, and
# why: both split the payload's public length into chunks and batches.
allowed='^\(anonymous namespace\)::(fill|plrun)\('

# file -> "function<TAB>instruction" for every division instruction in it.
divisions() {
    objdump -d --no-show-raw-insn -C "$1" | awk '
        /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn) }
        /\t(i?div[bwlq]?|v?div[sp][sd]|v?sqrt[sp][sd])([ \t]|$)/ { sub(/^[ \t]*[0-9a-f]+:[ \t]*/, ""); print fn "\t" $0 }'
}

objects=$(find "$build/CMakeFiles" -path '*/tw_crypto.dir/*.o' -o -path '*/tw_stream.dir/*.o' \
              -o -path '*/tw_format.dir/*.o' -o -path '*/tw_runtime.dir/*.o' | sort)
if [ -z "$objects" ]; then
    echo "nodiv: FAILED: no library objects under $build"
    exit 1
fi
functions=0 bad=0 allowedhits=0
for o in $objects; do
    functions=$((functions + $(objdump -d "$o" | grep -c '^[0-9a-f]* <.*>:$')))
    while IFS=$'\t' read -r fn insn; do
        [ -z "$fn" ] && continue
        if [[ "$fn" =~ $allowed ]]; then
            allowedhits=$((allowedhits + 1))
        else
            echo "nodiv: $insn in $fn ($(basename "$o"))"
            bad=$((bad + 1))
        fi
    done < <(divisions "$o")
done

control=$(find "$build" -name 'ct_check.cpp.o' | head -n 1)
if [ -z "$control" ] || ! divisions "$control" | grep -q 'leaky_divide'; then
    echo "nodiv: FAILED: the control division in ct_check's leaky_divide was not found"
    exit 1
fi
if [ "$bad" -ne 0 ]; then
    echo "nodiv: FAILED: $bad division instruction(s) in the library's code"
    exit 1
fi
echo "nodiv: $functions functions in $(echo "$objects" | wc -l) objects without a division" \
     "($allowedhits in the payload's chunk arithmetic, on public lengths); control found"
