#!/usr/bin/env bash
# The reliability tests for longer than CI allows, on the normal build:
#   tools/run-stress.sh [seconds, default 60]
# runs the stress test for that long on the virtual device (and on JACK when
# a server runs), the unload test for seconds x 2 dlopen/dlclose cycles and
# seconds x 4 init/shutdown cycles, and every reader's fuzzer for that long.
# Repeat a failing stress run with the seed it prints: ORVANEL_STRESS_SEED=...
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${1:-60}"
dir="${BUILD_DIR:-$root/build}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target reliability_StressTest reliability_UnloadTest reliability_BadPluginTest
export ORVANEL_STRESS_SECONDS="$seconds"
export ORVANEL_UNLOAD_CYCLES=$((seconds * 2))
export ORVANEL_RESTART_CYCLES=$((seconds * 4))
"$dir/tests/reliability/reliability_StressTest"
"$dir/tests/reliability/reliability_UnloadTest"
"$dir/tests/reliability/reliability_BadPluginTest"
BUILD_DIR="$dir" bash tools/fuzz-readers.sh "$seconds"
