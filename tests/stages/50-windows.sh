#!/usr/bin/env bash
# The Windows build (mingw-w64) and its black-box tests under Wine, with the
# render identity test comparing its bounces with this Linux build's.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
LINUX_BUILD_DIR="${BUILD_DIR:-$root/build}" ORVANEL_JOBS="${ORVANEL_JOBS:-4}" \
  timeout 2400 bash tools/run-windows-tests.sh
