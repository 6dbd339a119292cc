#!/usr/bin/env bash
# Every CTest suite once more, built (JUCE, the engine, the tests and the
# test plug-ins) with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build tree of its own; LeakSanitizer checks each test program at its exit.
# Any report fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/run-sanitizers.sh address --timeout 240
