#!/usr/bin/env bash
# Replay of a large spool: ITEMS heartbeats (default 10,000) written in the agent's own spool
# format, then one "tamro-agent -once" against the sink on 127.0.0.1.
#
#   bench/spool_replay.sh               # ~1 min
#   ITEMS=50000 bench/spool_replay.sh
#
# Spool item: file "<19-digit unix ns>.json" holding
#   {"path":"/api/v1/agents/heartbeat","payload":{...sorted keys...},"created_at":"RFC 3339"}
# Measured (runstat: wait4 rusage; sink: time of each request):
#   - replay wall time: from the cycle's own checks report reaching the sink (the cycle's last
#     POST; the replay starts right after it) to the "replayed_spool_items" log line;
#   - the whole -once run: wall, CPU, peak RSS (VmHWM, ru_maxrss), and the same for a -once run
#     with an empty spool, so that the replay's own CPU and memory show as the difference;
#   - items delivered (sink count) and items left in the spool (must be 0).
# Last line: "spool_replay key=value ...".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ITEMS=${ITEMS:-10000}

ensure_agent
ensure_tools
start_sink sink
log "agent=$AGENT sink=127.0.0.1:$SINK_PORT $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)"

# fill_spool DIR N : N heartbeat items, oldest first, one second apart, ending an hour ago
fill_spool() {
  mkdir -p "$1"
  chmod 700 "$1"
  awk -v dir="$1" -v n="$2" -v now="$(date +%s)" 'BEGIN {
    start = now - 3600 - n
    for (i = 0; i < n; i++) {
      s = start + i
      ns = (i * 7919) % 999999999 + 1
      frac = sprintf("%09d", ns)
      sub(/0+$/, "", frac)                   # as the agent writes times: no trailing zeros
      ts = strftime("%Y-%m-%dT%H:%M:%S", s, 1) "." frac "Z"
      name = sprintf("%s/%d%09d.json", dir, s, ns)
      printf "{\"path\":\"/api/v1/agents/heartbeat\",\"payload\":{\"agent_id\":\"ebf90fa7f50f2f8408fdbbf31a30b95f\",\"host_ip\":\"192.0.2.2\",\"hostname\":\"bench-host\",\"observed_at\":\"%s\",\"payload\":{\"agent_group\":\"linux\",\"host_ip\":\"192.0.2.2\",\"hostname\":\"bench-host\",\"primary_interface\":\"eth0\",\"primary_ip\":\"192.0.2.2\",\"project\":\"Default\",\"site\":\"Local\",\"uptime\":%d.25},\"primary_interface\":\"eth0\",\"primary_ip\":\"192.0.2.2\",\"status\":\"ok\"},\"created_at\":\"%s\"}", ts, 4000 + i, ts > name
      close(name)
    }
  }'
}

# once DIR : one -once run; prints runstat's line
once() {
  local d=$1
  env PATH="$FAKE_BIN:$PATH" "$RUNSTAT" -o "$d/agent.out" -e "$d/agent.log" -- "$AGENT" -config "$d/agent.yaml" -once
}

# Baseline: an empty spool.
write_config "$SCRATCH/empty" "$SINK_PORT" false 1
r0=$(once "$SCRATCH/empty")
log "empty spool: $r0"

write_config "$SCRATCH/full" "$SINK_PORT" false 1
fill_spool "$SCRATCH/full/spool" "$ITEMS"
filled=$(find "$SCRATCH/full/spool" -maxdepth 1 -name '*.json' | wc -l)
log "spool filled: $filled items, $(du -sk "$SCRATCH/full/spool" | cut -f1) KiB on disk"
s0=$(sink_counts)
r1=$(once "$SCRATCH/full")
s1=$(sink_counts)
log "full spool: $r1"

left=$(find "$SCRATCH/full/spool" -maxdepth 1 -name '*.json' | wc -l)
hb=$(( $(path_count "$s1" /api/v1/agents/heartbeat) - $(path_count "$s0" /api/v1/agents/heartbeat) ))
replayed=$(grep '"replayed_spool_items"' "$SCRATCH/full/agent.log" | sed -n 's/.*"count":\([0-9]*\).*/\1/p' | head -1)
checks_last_ns=$(printf '%s\n' "$s1" | tr ' ' '\n' | awk -F: '$1=="path=/api/v1/ingest/checks" {print $4}')
end_ns=$(log_ts "$SCRATCH/full/agent.log" replayed_spool_items)
started_ns=$(log_ts "$SCRATCH/full/agent.log" tamro_agent_started)
replay_s=NA per_item_us=NA
if [ "$end_ns" != NA ] && [ -n "$checks_last_ns" ]; then
  replay_s=$(calc "($end_ns - $checks_last_ns) / 1e9" 3)
  per_item_us=$(calc "($end_ns - $checks_last_ns) / 1e3 / $ITEMS" 1)
fi
warnings=$(grep -c '"level":"\(WARN\|ERROR\)' "$SCRATCH/full/agent.log" || true)
[ "$left" = 0 ] || log "WARNING $left items left in the spool"
[ "$(field "$s1" no_auth)" = 0 ] || log "WARNING requests without a bearer token"
printf 'spool_replay items=%s replayed=%s heartbeats_received=%s items_left=%s replay_wall_s=%s replay_us_per_item=%s once_wall_s=%s started_to_end_s=%s once_cpu_ms=%s empty_once_cpu_ms=%s replay_cpu_ms=%s peak_rss_kib=%s empty_peak_rss_kib=%s new_conns=%s log_warnings=%s\n' \
  "$ITEMS" "${replayed:-0}" "$hb" "$left" "$replay_s" "$per_item_us" "$(calc "$(field "$r1" wall_ms) / 1000" 2)" \
  "$( [ "$end_ns" != NA ] && [ "$started_ns" != NA ] && calc "($end_ns - $started_ns) / 1e9" 2 || echo NA)" \
  "$(field "$r1" cpu_ms)" "$(field "$r0" cpu_ms)" "$(calc "$(field "$r1" cpu_ms) - $(field "$r0" cpu_ms)" 1)" \
  "$(field "$r1" maxrss_kib)" "$(field "$r0" maxrss_kib)" $(( $(field "$s1" conns) - $(field "$s0" conns) )) "$warnings"
