#!/usr/bin/env bash
# One Swarm pass (every switch on) against the private test engine with 10 extra services: engine
# requests and connections per pass, wall time, the agent's own CPU (the engine's excluded), and
# what is left behind after all passes.
#
#   bench/swarm_pass.sh                  # PASSES=200 by default
#   PASSES=1000 bench/swarm_pass.sh
#
# Uses the engine named by TAMRO_TEST_DOCKER_SOCKET (and TAMRO_TEST_DOCKER_IMAGE); without one it
# starts the project's private test engine (tests/docker) and stops it at exit. The 10 services
# ("sw-bench-00".."sw-bench-09", 2 replicas of /bin/sleep on one overlay network "sw-bench-net")
# are removed at exit. Needs root. Last line: "swarm_pass key=value ...".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

PASSES=${PASSES:-200}
SERVICES=${SERVICES:-10}
BENCH=${BENCH:-$BUILD_DIR/tamro_bench}
ensure_bench

ensure_test_engine
dk() { docker -H "unix://$TAMRO_TEST_DOCKER_SOCKET" "$@"; }
# By its ID the image is never looked up in a registry.
image=$(dk image inspect -f '{{.Id}}' "${TAMRO_TEST_DOCKER_IMAGE:-tamro-testbox:1}") || die "no test image"

remove_services() {
  local names
  names=$(dk service ls -q --filter name=sw-bench-) || true
  [ -z "$names" ] || dk service rm $names >/dev/null || true
  # The network can be removed once the tasks are gone, and is gone a moment after its removal.
  for _ in $(seq 300); do
    dk network inspect sw-bench-net >/dev/null 2>&1 || break
    dk network rm sw-bench-net >/dev/null 2>&1 || true
    sleep 0.1
  done
}
EXTRA_CLEANUP+=(remove_services)

log "creating $SERVICES services"
dk network create --driver overlay sw-bench-net >/dev/null
for i in $(seq -w 0 $((SERVICES - 1))); do
  dk service create --detach --no-resolve-image --stop-signal KILL --name "sw-bench-$i" --replicas 2 --network sw-bench-net \
    "$image" /bin/sleep 3600 >/dev/null
done
for _ in $(seq 600); do
  running=$(dk service ls --filter name=sw-bench- --format '{{.Replicas}}' | grep -c '^2/2' || true)
  [ "$running" -ge "$SERVICES" ] && break
  sleep 0.2
done
log "$running of $SERVICES services at 2/2; running $PASSES passes"

TAMRO_BENCH_SWARM_PASSES=$PASSES "$BENCH" --benchmark_filter=BM_SwarmPass --benchmark_format=json \
  > "$SCRATCH/result.json" 2> "$SCRATCH/bench.log" || { cat "$SCRATCH/bench.log" >&2; die "benchmark failed"; }
python3 - "$SCRATCH/result.json" "$PASSES" "$SERVICES" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("error: " + b.get("error_message", "?"))
print("swarm_pass passes=%s extra_services=%s wall_ms=%.2f own_cpu_ms=%.3f requests=%d connections=%d checks=%d fds_left=%d rss_growth_kib=%d" % (
    sys.argv[2], sys.argv[3], b["real_time"], b["own_cpu_ms_per_pass"], b["requests_per_pass"],
    b["connections_per_pass"], b["checks"], b["fds_left"], b["rss_growth_kib"]))
PY
