#!/usr/bin/env bash
# Installs what is missing, builds the engine and runs the demo host on the
# default device. Arguments are passed to orvanel-demo.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-debian.sh
BUILD_DIR="${BUILD_DIR:-$(pwd)/build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target orvanel-demo
exec "$BUILD_DIR/tools/demo/orvanel-demo" "$@"
