#!/usr/bin/env bash
# One discovery scan with the production hooks on a loaded host: EXTRA "sleep" processes and
# SOCKETS listening TCP sockets on 127.0.0.1, all held by one helper (python3) that this script
# starts and stops by its PID; the helper ends its own children one by one, by PID.
#
#   bench/discovery_scan.sh                        # ~3 min
#   EXTRA=0 SOCKETS=0 bench/discovery_scan.sh      # the plain host
#   BUILD_DIR=build bench/discovery_scan.sh        # an existing build (tamro_bench is built there)
#
# Figures (Google Benchmark, tamro_bench): per scan the wall time, the agent's CPU (all threads,
# the commands it runs excluded), the commands' CPU, the processes created on the host per scan
# (an upper bound: other activity on the host counts too); and the resident size after 100 and
# after SCANS scans. The probes reach only 127.0.0.1 (the loopback defaults of the detectors).
# Last line: "discovery_scan key=value ...".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

EXTRA=${EXTRA:-2000}
SOCKETS=${SOCKETS:-200}
SCANS=${SCANS:-1000}
BENCH=$BUILD_DIR/tamro_bench

ensure_bench

cat >"$SCRATCH/load.py" <<'PY'
import os, signal, socket, subprocess, sys
extra, sockets = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(sockets):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    held.append(s)
children = [subprocess.Popen(["sleep", "3600"]) for _ in range(extra)]
def stop(*_):
    for c in children:
        c.terminate()
    for c in children:
        c.wait()
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
print("ready", flush=True)
while True:
    signal.pause()
PY

nprocs() { local n=0 d; for d in /proc/[0-9]*; do n=$((n + 1)); done; echo "$n"; }
log "bench=$BENCH $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg) host processes: $(nprocs)"
python3 "$SCRATCH/load.py" "$EXTRA" "$SOCKETS" >"$SCRATCH/load.out" &
LOAD=$!
track "$LOAD"
for _ in $(seq 600); do grep -q ready "$SCRATCH/load.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$SCRATCH/load.out" || die "load helper did not start"
log "load ready: host processes $(nprocs), listening TCP sockets $(ss -lntH | wc -l)"

"$BENCH" --benchmark_filter='BM_DiscoveryScan/' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$SCRATCH/scan.json"
DISCOVERY_SCANS=$SCANS "$BENCH" --benchmark_filter='BM_DiscoveryScanMemory' --benchmark_format=json >"$SCRATCH/memory.json"
stop "$LOAD"

python3 - "$SCRATCH/scan.json" "$SCRATCH/memory.json" "$EXTRA" "$SOCKETS" "$SCANS" <<'PY'
import json, sys
scan = {b["aggregate_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "aggregate"}
mem = json.load(open(sys.argv[2]))["benchmarks"][0]
m = scan["median"]
print("discovery_scan extra=%s sockets=%s host_processes=%d listening_sockets=%d services=%d "
      "wall_ms=%.1f agent_cpu_ms=%.1f agent_cpu_ms_stddev=%.1f commands_cpu_ms=%.1f forks_per_scan=%.1f "
      "scans=%s rss_kib_after_100=%d rss_kib_after_all=%d rss_growth_kib=%d" % (
      sys.argv[3], sys.argv[4], m["host_processes"], m["listening_sockets"], m["services"],
      m["real_time"], m["cpu_time"], scan["stddev"]["cpu_time"], m["commands_cpu_ms_per_scan"], m["forks_per_scan"],
      sys.argv[5], mem["rss_kib_after_100"], mem["rss_kib_after_all"], mem["rss_growth_kib"]))
PY
