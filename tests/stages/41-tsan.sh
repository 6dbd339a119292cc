#!/usr/bin/env bash
# The tests where the audio thread renders while the host thread calls in
# (the stress, hostile-input, unload and bad plug-in tests, the black-box
# tests, the device and render tests), built with ThreadSanitizer in a build
# tree of their own. Any report fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/run-sanitizers.sh thread --timeout 240
