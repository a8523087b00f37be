#!/usr/bin/env bash
# Starts a private Docker Engine for the tests: its own socket, data root and exec root under a state
# directory, no firewall changes and no default bridge, a one-node Swarm advertised on a loopback address only,
# and a local image built from busybox-static (no registry is ever contacted).
# Prints export lines on stdout:  eval "$(tests/docker/start-test-dockerd.sh [STATE_DIR])"
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state="${1:-$(mktemp -d /tmp/tamro-dockerd.XXXXXX)}"
mkdir -p "$state"
for c in dockerd docker busybox curl; do
  command -v "$c" >/dev/null || { echo "start-test-dockerd: $c is missing (scripts/setup installs it)" >&2; exit 1; }
done
sock="$state/docker.sock"
# Any registry access (a pull, or Swarm resolving an image tag) goes to a refusing loopback proxy, so
# nothing a test does can reach out; tests use the local image and create services with
# --no-resolve-image.
HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 NO_PROXY= \
dockerd --host="unix://$sock" --data-root="$state/data" --exec-root="$state/exec" \
        --pidfile="$state/docker.pid" --iptables=false --ip6tables=false --bridge=none \
        >"$state/dockerd.log" 2>&1 &
echo $! >"$state/dockerd.pid"
# A start that fails half-way stops what it started, so no engine is left behind.
started=0
failed_start() {
  [ "$started" = 1 ] && return
  echo "start-test-dockerd: the start failed; the end of dockerd's log:" >&2
  tail -n 20 "$state/dockerd.log" >&2 || true
  "$here/stop-test-dockerd.sh" "$state" >/dev/null 2>&1
}
trap failed_start EXIT
for _ in $(seq 1 150); do
  [ -S "$sock" ] && curl -fsS --unix-socket "$sock" http://docker/_ping >/dev/null 2>&1 && break
  sleep 0.2
done
curl -fsS --unix-socket "$sock" http://docker/_ping >/dev/null || {
  echo "start-test-dockerd: dockerd did not answer" >&2; exit 1; }
export DOCKER_HOST="unix://$sock"
# A loopback address of its own whose gossip port (7946, which Swarm does not let one change) is free,
# and free ports there for the Swarm's control and data paths, so that an engine already running a
# Swarm on this machine (2377, 4789, 7946 on 127.0.0.1) is no obstacle.
free_addr_and_ports() {
  python3 -c '
import random, socket
def free(addr, p):
    with socket.socket() as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        try: t.bind((addr, p)); u.bind((addr, p)); return True
        except OSError: return False
for _ in range(200):
    addr = "127.0.%d.%d" % (random.randint(1, 254), random.randint(2, 254))
    if free(addr, 7946): break
else: raise SystemExit("no loopback address with a free gossip port")
ports = []
while len(ports) < 2:
    p = random.randint(20000, 32000)  # below the ephemeral range; Swarm takes data ports up to 49151
    if p not in ports and free(addr, p) and free("127.0.0.1", p): ports.append(p)
print(addr, *ports)'
}
read -r addr control data < <(free_addr_and_ports)
docker swarm init --advertise-addr "$addr:$control" --listen-addr "$addr:$control" \
       --data-path-port "$data" >/dev/null
root="$state/rootfs"
mkdir -p "$root/bin"
cp "$(command -v busybox)" "$root/bin/busybox"
for c in sh sleep ls cat echo yes dd true false; do ln -sf busybox "$root/bin/$c"; done
tar -C "$root" -cf "$state/rootfs.tar" .
docker import "$state/rootfs.tar" tamro-testbox:1 >/dev/null
started=1
echo "export TAMRO_TEST_DOCKER_STATE=$state"
echo "export TAMRO_TEST_DOCKER_SOCKET=$sock"
echo "export TAMRO_TEST_DOCKER_IMAGE=tamro-testbox:1"
echo "export DOCKER_HOST=unix://$sock"
