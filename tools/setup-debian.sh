#!/usr/bin/env bash
# Installs the Debian packages listed in a package list that are missing:
#   tools/setup-debian.sh [list, default .ci/packages.txt]
# One name a line; blank lines and lines starting with # are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
list="${1:-.ci/packages.txt}"
mapfile -t wanted < <(grep -v '^\s*#' "$list" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js and npm (the Node package's tests): the machine's own where it has
# them, since an image's Node.js may conflict with Debian's npm package;
# Debian's otherwise.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
