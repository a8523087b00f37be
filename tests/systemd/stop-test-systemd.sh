#!/usr/bin/env bash
# Stops a test systemd made by start-test-systemd.sh and removes what it made.
#   stop-test-systemd.sh [STATE_DIR]       (default: $TAMRO_TEST_SYSTEMD_STATE)
# TAMRO_TEST_SYSTEMD_KEEP=1 keeps STATE_DIR (console.log) for a look after a failure.
set -uo pipefail
state=${1:-${TAMRO_TEST_SYSTEMD_STATE:-}}
log() { echo "stop-test-systemd: $*" >&2; }
if [ -z "$state" ] || [ ! -f "$state/unshare.pid" ]; then log "no state directory given or found"; exit 1; fi
cgroup=$(cat "$state/cgroup" 2>/dev/null || true)
unshare_pid=$(cat "$state/unshare.pid")
pid=$(cat "$state/pid" 2>/dev/null || true)

# Signals go only to processes that still sit in this instance's cgroup, never to a reused PID.
ours() { [ -n "$1" ] && [ -n "$cgroup" ] && grep -qF "/$(basename "$cgroup")" "/proc/$1/cgroup" 2>/dev/null; }
gone_within() {  # PID, tenths of a second
  local i
  for ((i = 0; i < $2; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

if ours "$pid"; then
  kill -s RTMIN+4 "$pid"  # systemd's clean power-off
  if ! gone_within "$pid" 100; then log "power-off timed out, killing PID $pid"; kill -KILL "$pid"; gone_within "$pid" 50; fi
fi
if ours "$unshare_pid"; then kill -KILL "$unshare_pid" 2>/dev/null; gone_within "$unshare_pid" 50; fi
wait "$unshare_pid" 2>/dev/null || true

if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
  for _ in $(seq 50); do
    find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
    [ -d "$cgroup" ] || break
    sleep 0.1
  done
  [ -d "$cgroup" ] && log "warning: cgroup $cgroup is still there"
fi
if [ -f "$state/cgroup2-mounted" ]; then umount "$(cat "$state/cgroup2-mounted")" 2>/dev/null; fi
if [ "${TAMRO_TEST_SYSTEMD_KEEP:-0}" = 1 ]; then log "kept $state"; else rm -rf --one-file-system "$state"; fi
log "stopped"
