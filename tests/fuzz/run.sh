#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang) and runs each for a fixed time
# on a copy of its corpus, so that CI never writes into the repository. A crash leaves its
# input in build/fuzz/artifacts/<target>/ and fails the run.
# Usage: tests/fuzz/run.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
  > "$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
  >/dev/null 2>&1; then
  echo "fuzz: clang++ with libFuzzer is not available; fuzz runs skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out"
# The library's history goes to a directory of this run, not to the user's.
export CHRON_DIR="$out/chron"
declare -A max_len=([sequence]=4096 [payload]=8192 [roundtrip]=1024)
pids=()
for t in sequence payload roundtrip; do
  mkdir -p "$out/corpus-$t" "$out/artifacts-$t"
  cp tests/fuzz/corpus/$t/* "$out/corpus-$t/"
  build/fuzz/tests/fuzz/fuzz_$t -max_total_time="$seconds" -rss_limit_mb=2560 \
    -malloc_limit_mb=2048 -max_len="${max_len[$t]}" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts-$t/" "$out/corpus-$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in 0 1 2; do
  t=$(echo sequence payload roundtrip | cut -d' ' -f$((i + 1)))
  if ! wait "${pids[$i]}"; then
    echo "fuzz: $t found a fault:"
    tail -n 40 "$out/$t.log"
    failed=1
  else
    echo "fuzz: $t: $(grep -E '^stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}') executions in ${seconds}s, no fault"
  fi
done
exit $failed
