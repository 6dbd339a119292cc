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
# Every test runs once: a test that fails is a fault to find, not to retry.
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 -j"$(nproc)"
for stage in tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== stage $(basename "$stage")"
  bash "$stage"
done
echo "All tests passed."
