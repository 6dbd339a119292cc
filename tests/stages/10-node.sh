#!/usr/bin/env bash
# The Node.js package (bindings/node) and its example host (examples/node):
# installed from their lock files with npm ci, then node --test against the
# library of the build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
export ORVANEL_LIBRARY="${BUILD_DIR:-$root/build}/libOrvanelAudioEngine.so"
# koffi's install script only checks its prebuilt binary, which loads without it.
for package in bindings/node examples/node; do
  (cd "$package" && timeout 300 npm ci --ignore-scripts --prefer-offline --no-audit --no-fund)
done
cd bindings/node
timeout 600 node --test test/*.test.js
