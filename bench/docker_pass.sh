#!/usr/bin/env bash
# The Docker passes (Docker collector, resource top's container names, disk storage breakdown)
# against the private test Docker Engine with 50 containers: engine requests and commands per pass,
# wall time, the agent's own CPU (the engine's and the children's excluded), descriptors open during
# a pass, and what is left behind after all passes.
#
#   bench/docker_pass.sh                 # PASSES=1000 by default
#   PASSES=100 CONTAINERS=20 bench/docker_pass.sh
#   AGENT_CYCLES=1000 bench/docker_pass.sh   # then the real agent too (Docker and breakdown sources
#                                            # on, 1 s cycle): RSS and descriptors after cycle WARM
#                                            # and after cycle AGENT_CYCLES (~17 min for 1000)
#
# Uses the engine named by TAMRO_TEST_DOCKER_SOCKET / TAMRO_TEST_DOCKER_IMAGE when set, else starts
# its own (tests/docker) and stops it afterwards. The containers are named dk-bench-NN, run
# "sleep" without a network, and are removed by the EXIT trap. Needs root.
# Last lines: "docker_pass pass=NAME key=value ..." for each pass, then "docker_agent ..." with
# AGENT_CYCLES.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

PASSES=${PASSES:-1000}
CONTAINERS=${CONTAINERS:-50}
BENCH=${BENCH:-$BUILD_DIR/tamro_bench}
ensure_bench

ensure_test_engine
dk() { docker -H "unix://$TAMRO_TEST_DOCKER_SOCKET" "$@"; }

names=()
remove_containers() { [ ${#names[@]} -eq 0 ] || dk rm -f "${names[@]}" >/dev/null 2>&1 || true; }
EXTRA_CLEANUP+=(remove_containers)
log "starting $CONTAINERS containers"
for i in $(seq -w 1 "$CONTAINERS"); do
  names+=("dk-bench-$i")
  dk run -d --name "dk-bench-$i" --network none "${TAMRO_TEST_DOCKER_IMAGE:-tamro-testbox:1}" sleep 3600 >/dev/null
done
total=$(dk ps -aq | wc -l)
log "$total containers on the engine; running $PASSES passes of each kind"

TAMRO_BENCH_DOCKER_PASSES=$PASSES "$BENCH" --benchmark_filter='BM_DockerPass|BM_DockerAttribution|BM_DiskBreakdown' \
  --benchmark_format=json > "$SCRATCH/result.json"
python3 - "$SCRATCH/result.json" "$PASSES" "$total" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"].split("/")[0].removeprefix("BM_")
    if b.get("error_occurred"):
        sys.exit("error in %s: %s" % (name, b.get("error_message", "?")))
    print("docker_pass pass=%s passes=%s containers=%s wall_ms=%.1f own_cpu_ms=%.3f requests=%d commands=%d peak_extra_fds=%d fds_left=%d rss_growth_kib=%d" % (
        name, sys.argv[2], sys.argv[3], b["real_time"], b["own_cpu_ms_per_pass"], b["requests_per_pass"],
        b["commands_per_pass"], b["peak_extra_fds"], b["fds_left"], b["rss_growth_kib"]))
PY

AGENT_CYCLES=${AGENT_CYCLES:-0}
WARM=${WARM:-10}
[ "$AGENT_CYCLES" -gt "$WARM" ] || exit 0
AGENT=${AGENT:-$BUILD_DIR/tamro-agent}
ensure_agent
ensure_tools
start_sink sink
dir=$SCRATCH/agent
write_config "$dir" "$SINK_PORT" false
cat >>"$dir/agent.yaml" <<EOF
  docker:
    enabled: "true"
    socket: $TAMRO_TEST_DOCKER_SOCKET
  disk_storage_breakdown:
    enabled: "true"
    socket: $TAMRO_TEST_DOCKER_SOCKET
EOF
log "running the agent for $AGENT_CYCLES cycles"
start_agent "$dir"
wait_cycles "$dir/agent.log" "$WARM" 120 "$AGENT_PID" || die "agent did not reach cycle $WARM"
rss_warm=$(status_kib "$AGENT_PID" VmRSS) fds_warm=$(fds "$AGENT_PID")
wait_cycles "$dir/agent.log" "$AGENT_CYCLES" $((AGENT_CYCLES * 10)) "$AGENT_PID" || die "agent did not reach cycle $AGENT_CYCLES"
rss_end=$(status_kib "$AGENT_PID" VmRSS) fds_end=$(fds "$AGENT_PID")
grep -q '"collect_docker' "$dir/agent.log" && die "docker errors in the agent log"
echo "docker_agent cycles=$AGENT_CYCLES warm=$WARM rss_kib_warm=$rss_warm rss_kib_end=$rss_end fds_warm=$fds_warm fds_end=$fds_end"
