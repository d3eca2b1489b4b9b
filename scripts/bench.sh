#!/usr/bin/env bash
# Runs every benchmark program of a build several times and prints, for each ratio they report,
# the median over the runs against its target.
#
#   scripts/bench.sh [RUNS] [BUILD_FOLDER]      # default: 5 runs of build/release/bench/*Bench
#   BENCHES="ColdStartBench OutsideBench" scripts/bench.sh 3
#
# Each program prints one line per ratio ("RATIO <name> <ratio> <target> <met|missed> | ...");
# all the programs print is kept in <build folder>/bench-output.txt. Exits with 1 when a
# program fails or a median misses its target.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
build=${2:-build/release}
if [ ! -d "$build/bench" ]; then
  echo "bench.sh: no benchmarks in $build/bench (build it first: scripts/setup.sh release)" >&2
  exit 1
fi
if [ -n "${BENCHES:-}" ]; then
  programs=()
  for name in $BENCHES; do programs+=("$build/bench/$name"); done
else
  programs=("$build"/bench/*Bench)
fi

output=$build/bench-output.txt
lines=$(mktemp)
trap 'rm -f "$lines"' EXIT
: >"$output"
status=0
for run in $(seq 1 "$runs"); do
  for program in "${programs[@]}"; do
    echo "== run $run of $runs: $(basename "$program")" >&2
    if ! "$program" >>"$output" 2>&1; then
      echo "bench.sh: $(basename "$program") failed (see $output)" >&2
      status=1
    fi
  done
done
grep '^RATIO ' "$output" >"$lines" || true

# name, median ratio, target, met or missed, and the ratios of every run.
awk '
  { ratios[$2] = ratios[$2] " " $3; target[$2] = $4; if (!($2 in order)) order[$2] = ++count }
  END {
    for (name in order) names[order[name]] = name
    missed = 0
    printf "%-30s %8s %8s %-7s %s\n", "name", "median", "target", "", "runs"
    for (i = 1; i <= count; i++) {
      name = names[i]
      n = split(substr(ratios[name], 2), values, " ")
      for (a = 1; a <= n; a++)
        for (b = a + 1; b <= n; b++)
          if (values[b] + 0 < values[a] + 0) { t = values[a]; values[a] = values[b]; values[b] = t }
      median = (n % 2) ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
      met = median <= target[name] + 0 ? "met" : "missed"
      if (met == "missed") missed = 1
      printf "%-30s %8.3f %8.2f %-7s%s\n", name, median, target[name], met, ratios[name]
    }
    exit missed
  }' "$lines" || status=1
exit $status
