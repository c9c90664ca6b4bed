#!/usr/bin/env bash
# Runs every fuzz target for a while and reports one line per target and a
# summary; fails when any target crashes (a broken property aborts, so it
# counts as a crash), times out or runs out of memory.
# Usage: fuzz/run.sh <build dir> <seconds per target> <parallel jobs> [target...]
# The corpus grows in <build dir>/corpus/<target>; seeds are written afresh
# from the testkit into <build dir>/seeds; fuzz/regressions/<target> (if
# any) is replayed first. Crashing inputs land in <build dir>/artifacts.
set -uo pipefail

build=$1 seconds=$2 jobs=$3
shift 3
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(armor header codec keyfile decrypt)
root=$(cd "$(dirname "$0")/.." && pwd)

declare -A maxlen=([armor]=24576 [header]=4096 [codec]=2048 [keyfile]=4096 [decrypt]=4096)

rm -rf "$build/seeds"
"$build/fuzz/fuzz_seeds" "$root/tests/data/testkit" "$build/seeds" > /dev/null || exit 1
mkdir -p "$build/artifacts" "$build/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {
    local t=$1 dirs=("$build/corpus/$t" "$build/seeds/$t")
    mkdir -p "$build/corpus/$t"
    [ -d "$root/fuzz/regressions/$t" ] && dirs+=("$root/fuzz/regressions/$t")
    "$build/fuzz/fuzz_$t" "${dirs[@]}" -max_total_time="$seconds" -max_len="${maxlen[$t]}" \
        -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" > "$build/logs/$t.log" 2>&1
    echo $? > "$build/logs/$t.rc"
}

running=0
for t in "${targets[@]}"; do
    [ -n "${maxlen[$t]+x}" ] || { echo "fuzz: unknown target $t" >&2; exit 2; }
    run "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

passed=0 failed=0
for t in "${targets[@]}"; do
    log="$build/logs/$t.log"
    rc=$(cat "$build/logs/$t.rc")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<< "$last")
    if [ "$rc" -eq 0 ]; then
        passed=$((passed + 1))
        echo "fuzz_$t: ${runs:-?} runs in ${seconds} s, coverage ${cov:-?}, corpus ${corp:-?}: ok"
    else
        failed=$((failed + 1))
        echo "fuzz_$t: FAILED (exit $rc) after ${runs:-?} runs; log $log"
        # The reason, the first frames in our own sources, and the input.
        grep -E 'ERROR|property violated|runtime error|SUMMARY|Test unit written|^ *#[0-9]+ .* in .*/(src|fuzz)/[^ ]*[.](cpp|h):' \
            "$log" | grep -v 'LLVMFuzzerTestOneInput\|fuzzer::' | head -12 | sed 's/^ */    /'
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
