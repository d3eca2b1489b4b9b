#!/usr/bin/env bash
# Fuzzes the targets in fuzz/ with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), one after the other, each for SECONDS (default 60), and fails on the first finding:
#   scripts/fuzz.sh [SECONDS [TARGET...]]        (all targets when none is named)
# Builds them first (scripts/setup.sh fuzz, into build/fuzz). Each target starts from its kept
# seeds (fuzz/corpus/<target>, only read) and the inputs earlier runs found
# (build/fuzz/corpus/<target>, where new ones go); a finding is written to
# build/fuzz/findings/<target>/ and its stack printed. Extra libFuzzer flags: FUZZ_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
scripts/setup.sh fuzz

if (($#)); then
  targets=("$@")
else
  targets=()
  for source in fuzz/*Fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

for target in "${targets[@]}"; do
  program=build/fuzz/fuzz/$target
  [ -x "$program" ] || { echo "fuzz.sh: no fuzz target '$target'" >&2; exit 2; }
  corpus=build/fuzz/corpus/$target
  findings=build/fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  flags=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
         -artifact_prefix="$findings/")
  [ -f "fuzz/$target.dict" ] && flags+=(-dict="fuzz/$target.dict")
  echo "== fuzzing $target for ${seconds} s"
  # shellcheck disable=SC2086 # FUZZ_FLAGS is a list of flags
  if ! UBSAN_OPTIONS=print_stacktrace=1 "$program" "${flags[@]}" ${FUZZ_FLAGS:-} \
      "$corpus" "fuzz/corpus/$target" >"$findings/log" 2>&1; then
    tail -n 80 "$findings/log"
    echo "fuzz.sh: $target found a defect; the input is in $findings/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$findings/log" || true
done
