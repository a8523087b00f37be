#!/usr/bin/env bash
# Boots a throw-away systemd for the tests: systemd as PID 1 of its own pid, mount, uts, ipc, net and
# cgroup namespaces, on an overlay of / whose writes land in a tmpfs, so nothing reaches the host's
# files, services or network (the private network namespace has only lo).
#
#   eval "$(tests/systemd/start-test-systemd.sh [STATE_DIR])"
#   PATH="$TAMRO_TEST_SYSTEMD_BIN:$PATH" systemctl is-system-running     # -> running
#   tests/systemd/stop-test-systemd.sh "$TAMRO_TEST_SYSTEMD_STATE"
#
# Standard output holds only `export` lines (also saved in STATE_DIR/env); progress goes to stderr.
#   TAMRO_TEST_SYSTEMD_PID    host PID of the test systemd (PID 1 inside)
#   TAMRO_TEST_SYSTEMD_STATE  its state directory (give it to the stop script)
#   TAMRO_TEST_SYSTEMD_ROOT   /proc/PID/root: its file system seen from the host
#   TAMRO_TEST_SYSTEMD_BIN    wrappers (systemctl, journalctl, ...) that run inside it
# Environment: TAMRO_TEST_SYSTEMD_UNITS=DIR adds unit files; TAMRO_TEST_SYSTEMD_TIMEOUT (default 60 s).
# Needs root, overlayfs, a cgroup2 hierarchy and util-linux (unshare, nsenter, setpriv, findmnt).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
timeout_s=${TAMRO_TEST_SYSTEMD_TIMEOUT:-60}
log() { echo "start-test-systemd: $*" >&2; }
die() { log "error: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (namespaces, mounts, cgroups)"
for tool in unshare nsenter setpriv findmnt; do command -v "$tool" >/dev/null || die "$tool not found (util-linux)"; done
[ -x /lib/systemd/systemd ] || die "/lib/systemd/systemd not found (package systemd)"

started_ns=$(date +%s%N)
state=${1:-$(mktemp -d -t tamro-test-systemd.XXXXXX)}
mkdir -p "$state"
state=$(cd "$state" && pwd)

units=$state/units
mkdir -p "$units"
cp -a "$here/units/." "$units/"
if [ -n "${TAMRO_TEST_SYSTEMD_UNITS:-}" ]; then cp -a "$TAMRO_TEST_SYSTEMD_UNITS/." "$units/"; fi

# systemd wants a cgroup2 tree of its own: a fresh child of the host's cgroup2 mount becomes the root
# of the container's cgroup namespace.
cg_mount=$(findmnt -n -t cgroup2 -o TARGET | head -n1 || true)
if [ -z "$cg_mount" ]; then
  cg_mount=$state/cgroup2
  mkdir -p "$cg_mount"
  mount -t cgroup2 cgroup2 "$cg_mount"
  echo "$cg_mount" > "$state/cgroup2-mounted"
fi
cgroup=$cg_mount/$(basename "$state")
mkdir "$cgroup"
echo "$cgroup" > "$state/cgroup"

setsid bash -c 'echo $$ > "$1/cgroup.procs" && exec unshare --pid --fork --mount --uts --ipc --net --cgroup -- "$2" "$3" "$4"' \
  _ "$cgroup" "$here/lib/init.sh" "$state" "$units" > "$state/console.log" 2>&1 < /dev/null &
unshare_pid=$!
echo "$unshare_pid" > "$state/unshare.pid"

# The namespace's PID 1 is unshare's child; it is ready once systemd listens on its private socket.
pid=
deadline=$(( $(date +%s) + timeout_s ))
while [ -z "$pid" ]; do
  if [ "$(date +%s)" -ge "$deadline" ]; then cat "$state/console.log" >&2; die "systemd did not come up"; fi
  kill -0 "$unshare_pid" 2>/dev/null || { cat "$state/console.log" >&2; die "namespace init ended"; }
  child=$(awk '{print $1}' "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null || true)
  if [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] &&
     [ -S "/proc/$child/root/run/systemd/private" ]; then
    pid=$child
  else
    sleep 0.05
  fi
done
echo "$pid" > "$state/pid"

sys_state=$(timeout "$timeout_s" nsenter -t "$pid" -m -p -- systemctl is-system-running --wait 2>/dev/null || true)
if [ "$sys_state" != running ]; then
  cat "$state/console.log" >&2
  die "test systemd is '$sys_state', expected 'running'"
fi
echo $(( ($(date +%s%N) - started_ns) / 1000000 )) > "$state/boot-ms"

cat > "$state/env" <<ENV
export TAMRO_TEST_SYSTEMD_PID=$pid
export TAMRO_TEST_SYSTEMD_STATE='$state'
export TAMRO_TEST_SYSTEMD_ROOT='/proc/$pid/root'
export TAMRO_TEST_SYSTEMD_BIN='$here/bin'
ENV
log "running after $(cat "$state/boot-ms") ms: PID $pid, state $state"
cat "$state/env"
