#!/usr/bin/env bash
# The render core's unit tests once more, built with clang and
# ThreadSanitizer in a build tree of their own: the live queue under
# concurrent resets and the host calls made while blocks render must be
# free of data races.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${BUILD_DIR:-$(pwd)/build}-tsan"
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$dir" --target render_tests
# A bound, so a hang fails the stage instead of the whole run.
TSAN_OPTIONS="halt_on_error=1 exitcode=66" timeout 600 "$dir/tests/render/render_tests" --gtest_brief=1
