#!/usr/bin/env bash
# The engine's throughput, the Linux build beside the Windows build under
# wine on the same CPU: the two programs run in turn, passes times, each
# with the given rounds; prints every row's median over the passes and the
# Windows/Linux ratio, after the vector variant each chose at load.
# Usage: tools/windows-bench.sh <linux program> <windows program> [rounds] [passes]
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:?linux program}
windows=${2:?windows program}
rounds=${3:-5}
passes=${4:-3}
out=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-wbench.XXXXXX")
trap 'rm -rf "$out"' EXIT
for ((i = 1; i <= passes; i++)); do
  "$linux" "$rounds" > "$out/linux.$i"
  bash tools/windows.sh run "$windows" "$rounds" | grep -v '^wine' > "$out/windows.$i"
done
awk -v passes="$passes" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    sys = FILENAME ~ /linux/ ? "linux" : "windows"
    if ($1 == "variant:") { variant[sys] = $2; next }
    row = $0; sub(/:.*/, "", row)
    if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
    rate[sys, row] = rate[sys, row] " " $(NF - 1)
  }
  END {
    printf "variant: %s on Linux, %s on Windows%s\n", variant["linux"], variant["windows"],
      variant["linux"] == variant["windows"] ? " (the same)" : " (DIFFERENT)"
    printf "%-20s %10s %10s %8s\n", "MB/s, median of " passes, "Linux", "Windows", "ratio"
    for (r = 1; r <= rows; r++) {
      l = median(rate["linux", order[r]]); w = median(rate["windows", order[r]])
      printf "%-20s %10.0f %10.0f %8.2f\n", order[r], l, w, w / l
    }
    if (variant["linux"] != variant["windows"]) exit 1
  }' "$out"/linux.* "$out"/windows.*
