#!/usr/bin/env bash
# Builds plait (installing what the machine lacks) and runs its demo: a listener and a
# sender process exchanging a multi-megabyte payload, plain and compressed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
# The tools (`tarn keygen` too, for the two-host session), and what else `cmake --install`
# puts in place, so that the README's install works from here.
cmake --build --preset release --target installable >/dev/null
exec build/release/tools/plait/plait demo "$@"
