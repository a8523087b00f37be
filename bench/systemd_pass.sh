#!/usr/bin/env bash
# One systemd pass (debian profile + 10 extra services, health with 20 failed units and their
# status) against a private test systemd: systemctl commands per pass, wall time, the agent's own
# CPU (children excluded), and what is left behind after all passes.
#
#   bench/systemd_pass.sh                  # PASSES=1000 by default
#   PASSES=100 bench/systemd_pass.sh
#   UNIT_STATUS=1 bench/systemd_pass.sh    # include_unit_status on: one more command per failed unit
#
# The test systemd (tests/systemd) gets 20 failing oneshots and 10 extra services, is made degraded
# by starting the oneshots, and is stopped by the script's EXIT trap. Needs root.
# Last line: "systemd_pass key=value ...".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

PASSES=${PASSES:-1000}
BENCH=${BENCH:-$BUILD_DIR/tamro_bench}
ensure_bench

units=$SCRATCH/units
mkdir -p "$units"
failing=()
for i in $(seq -w 1 20); do
  printf '[Unit]\nDescription=Bench oneshot %s that fails\n\n[Service]\nType=oneshot\nExecStart=/bin/false\n' "$i" \
    > "$units/tamro-bench-fail-$i.service"
  failing+=("tamro-bench-fail-$i.service")
done
for i in $(seq 1 10); do
  printf '[Unit]\nDescription=Bench extra service %s\n\n[Service]\nExecStart=/bin/sleep infinity\n' "$i" \
    > "$units/tamro-bench-extra-$i.service"
done

log "starting the test systemd"
env_lines=$(TAMRO_TEST_SYSTEMD_UNITS=$units "$ROOT/tests/systemd/start-test-systemd.sh") || die "test systemd did not start"
eval "$env_lines"
stop_test_systemd() { "$ROOT/tests/systemd/stop-test-systemd.sh" "$TAMRO_TEST_SYSTEMD_STATE"; }
EXTRA_CLEANUP+=(stop_test_systemd)
"$TAMRO_TEST_SYSTEMD_BIN/systemctl" start "${failing[@]}" 2>/dev/null || true
[ "$("$TAMRO_TEST_SYSTEMD_BIN/systemctl" is-system-running || true)" = degraded ] || die "test systemd is not degraded"

log "running $PASSES passes"
TAMRO_BENCH_SYSTEMD_PASSES=$PASSES TAMRO_BENCH_UNIT_STATUS=${UNIT_STATUS:-0} "$BENCH" --benchmark_filter=BM_SystemdPass --benchmark_format=json \
  > "$SCRATCH/result.json"
python3 - "$SCRATCH/result.json" "$PASSES" "${UNIT_STATUS:-0}" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("error: " + b.get("error_message", "?"))
print("systemd_pass passes=%s unit_status=%s wall_ms=%.1f own_cpu_ms=%.3f commands=%d failed_units=%d fds_left=%d rss_growth_kib=%d children_left=%d" % (
    sys.argv[2], sys.argv[3], b["real_time"], b["own_cpu_ms_per_pass"], b["commands_per_pass"], b["failed_units"],
    b["fds_left"], b["rss_growth_kib"], b["children_left"]))
PY
