#!/usr/bin/env bash
# A short fuzzing pass over every file reader; fails on any crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/fuzz-readers.sh 10
