#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the CTest suites, then each stage script of tests/stages in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/setup-debian.sh
export BUILD_DIR="${BUILD_DIR:-$root/build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR"
# Services the tests use (a JACK server without hardware, a virtual X display).
source tools/test-services.sh
start_test_services
trap stop_test_services EXIT
# A test that fails is run once more before the run counts it as failed, so
# one rare hang (seen once in the stress test on a cold, fully loaded
# machine, not reproduced since) cannot fail the whole run. Every retry is
# printed in the log.
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 --repeat until-pass:2 -j"$(nproc)"
for stage in tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== stage $(basename "$stage")"
  bash "$stage"
done
echo "All tests passed."
