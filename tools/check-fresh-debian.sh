#!/usr/bin/env bash
# Runs the README's test command (tools/run-tests.sh) as root in a freshly
# bootstrapped Debian 12, on a clean clone of the current branch's last commit:
# it shows which packages or steps the project's own files fail to install.
#   tools/check-fresh-debian.sh [root folder, default /var/tmp/orvanel-fresh-root]
# Environment:
#   CPUS=0-3     cores the run may use (taskset), so a small machine can be imitated
#   LOAD_JOBS=N  busy loops on the same cores beside it, for a loaded machine
#   KEEP_ROOT=1  reuse an existing root folder (the bootstrap is not repeated)
# Needs root, debootstrap and the Debian mirror of the machine's apt sources.
# The run has its own mount, PID and IPC namespaces: its own /dev/shm (so its
# JACK server is not the machine's), /proc and /tmp; every process it started
# ends with it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root="${1:-/var/tmp/orvanel-fresh-root}"
log="$root.log"
[ "$(id -u)" -eq 0 ] || { echo "check-fresh-debian: run as root" >&2; exit 2; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap

# The machine's own Debian mirror (deb822 or one-line sources).
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
  | grep -v '^\s*#' | grep -oE 'https?://[^ ]+/debian/?( |$)' | head -n1 | tr -d ' ' || true)
mirror="${mirror:-http://deb.debian.org/debian}"

if [ -z "${KEEP_ROOT:-}" ] || [ ! -e "$root/etc/debian_version" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
EOF
# Apt settings the machine needs to reach its mirror (a snapshot may be past its
# Valid-Until date).
for f in /etc/apt/apt.conf.d/*; do
  grep -q '^Acquire::' "$f" 2>/dev/null && cp "$f" "$root/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

rm -rf "$root/src/orvanel"
# A reused root starts without what an earlier run left in root's home (its
# compiler cache, the scan cache, npm's cache).
rm -rf "$root/root/.cache" "$root/root/.ccache" "$root/root/.npm"
mkdir -p "$root/src"
git clone -q --no-hardlinks "$repo" "$root/src/orvanel"
git -C "$root/src/orvanel" checkout -q "$(git -C "$repo" rev-parse HEAD)"
echo "check-fresh-debian: $(git -C "$root/src/orvanel" log --oneline -1) in $root, log $log"

pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
loads=()
if [ -n "${LOAD_JOBS:-}" ]; then
  for _ in $(seq "$LOAD_JOBS"); do
    "${pin[@]}" bash -c 'while :; do :; done' &
    loads+=($!)
  done
fi
stop_loads() { for p in "${loads[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_loads EXIT

# Inside: the mounts a Debian system has, then the test command with a clean
# environment (no DISPLAY, no ccache or JACK settings of this machine).
inner='set -e
root="$1"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c "cd /src/orvanel && tools/run-tests.sh"'
start=$(date +%s)
set +e
"${pin[@]}" unshare --mount --propagation private --pid --fork --ipc \
  bash -c "$inner" inner "$root" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
echo "check-fresh-debian: exit $rc after $(( $(date +%s) - start )) s (log $log)"
exit "$rc"
