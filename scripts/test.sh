#!/usr/bin/env bash
# Builds and tests plait in its three configurations: native release (warnings as
# errors), native with AddressSanitizer + UndefinedBehaviorSanitizer, and 32-bit x86.
# Installs what the machine lacks first. PLAIT_PRESETS="release" limits the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== format"
# The tracked sources of a checkout; those of an unpacked tree without its history.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files '*.c' '*.cpp' '*.h' '*.hpp'
else
  find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \
    -o -name '*.hpp' \) -print
fi | xargs clang-format --dry-run --Werror
presets=${PLAIT_PRESETS:-release asan i386}
for preset in $presets; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  if [ "$preset" = release ]; then echo "== examples"; scripts/examples.sh; fi
  if [ "$preset" = release ]; then
    echo "== benchmarks, one brief run each (no timing is checked)"
    build/release/bench/bench_e2e --quick >build/release/bench/e2e-quick.txt
    build/release/bench/bench_micro --benchmark_min_time=0.001 >build/release/bench/micro-quick.txt
    build/release/bench/bench_flood --reps 1 --mib 8 >build/release/bench/flood-quick.txt
    echo "== sweep, quick: its CSV files and plots are produced (no number is checked)"
    scripts/plots.sh --quick build/release/bench/sweep >build/release/bench/sweep-quick.txt
    bench/plot/check.sh build/release/bench/sweep
  fi
done
echo "== fuzz"
tests/fuzz/run.sh 20
