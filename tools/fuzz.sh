#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 and runs each for SECONDS
# (default 60). New inputs collect in build/fuzz/crates/service/tests/fuzz/.
#   bash tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake --preset fuzz -DSERVICE_FUZZ_SECONDS="$seconds"
cmake --build --preset fuzz
ctest --preset fuzz
