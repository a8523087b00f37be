#!/usr/bin/env bash
# Stops the engine that start-test-dockerd.sh started (by its recorded PID) and removes its state.
set -u
state="${1:?usage: stop-test-dockerd.sh STATE_DIR}"
[ -f "$state/dockerd.pid" ] || { echo "stop-test-dockerd: no engine recorded in $state" >&2; exit 1; }
pid=$(cat "$state/dockerd.pid")
DOCKER_HOST="unix://$state/docker.sock" docker swarm leave --force >/dev/null 2>&1 || true
kill "$pid" 2>/dev/null || true
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -9 "$pid" 2>/dev/null || true
umount -R "$state/exec" 2>/dev/null || true
grep -o " $state[^ ]*" /proc/mounts | sort -r | while read -r m; do umount "$m" 2>/dev/null || true; done
rm -rf "$state"
