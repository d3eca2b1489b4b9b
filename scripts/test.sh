#!/usr/bin/env bash
# Builds Velmora with warnings as errors and runs the whole test suite twice: in a normal build
# and under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

for variant in release asan; do
  echo "== $variant build"
  scripts/setup.sh "$variant"
  echo "== $variant tests"
  (cd "build/$variant" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
done
