#!/usr/bin/env bash
# Builds Velmora with warnings as errors and runs the whole test suite (with the replay of every
# fuzzing corpus) three times: in a normal build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer. In CI (CI=true) it then fuzzes each
# target for 60 s (scripts/fuzz.sh) and fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

for variant in release asan tsan; do
  echo "== $variant build"
  scripts/setup.sh "$variant"
  echo "== $variant tests"
  reports=""
  if [ "$variant" = tsan ]; then
    # Every process of the suite (the helper and the clients it starts too) writes its reports
    # into one folder, so that a race in any of them fails the run.
    reports=$PWD/build/tsan/reports
    rm -rf "$reports"
    mkdir -p "$reports"
    export TSAN_OPTIONS="suppressions=$PWD/tests/ThreadSanitizer.supp log_path=$reports/report second_deadlock_stack=1"
  fi
  status=0
  (cd "build/$variant" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
  if [ -n "$reports" ]; then
    unset TSAN_OPTIONS
    if [ -n "$(ls -A "$reports")" ]; then
      cat "$reports"/*
      echo "test.sh: ThreadSanitizer reported the above (from $reports)" >&2
      status=1
    fi
  fi
  [ "$status" -eq 0 ] || exit "$status"
done

if [ "${CI:-}" = true ]; then
  echo "== fuzzing"
  scripts/fuzz.sh 60
fi
