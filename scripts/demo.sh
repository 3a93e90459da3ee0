#!/usr/bin/env bash
# Builds plait (installing what the machine lacks) and runs its demo: a listener and a
# sender process exchanging a multi-megabyte payload, plain and compressed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target plait_cli chronread >/dev/null
exec build/release/tools/plait/plait demo "$@"
