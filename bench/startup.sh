#!/usr/bin/env bash
# Start-up: binary size, time from exec to the "tamro_agent_started" line, RSS between cycles.
#
#   bench/startup.sh          # ~1 min
#   STARTS=50 bench/startup.sh
#
# - binary_bytes, stripped_bytes (strip -o into the scratch dir), the shared libraries it needs;
# - start_ms: STARTS runs of the agent (long-running mode, against the sink on 127.0.0.1);
#   runstat times the spawn to the first stderr line holding "tamro_agent_started" and sends
#   SIGTERM at once; median, min and max; the median CPU of those runs (start-up plus the
#   shutdown; wait4 rusage) and, under callgrind, the instructions of one such run;
# - idle RSS: one agent with a 5 s interval, read 1 s after its third cycle line (it is waiting for
#   the next tick): VmRSS, PSS, VmHWM, threads, open fds.
# Last line: "startup key=value ...".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

STARTS=${STARTS:-20}

ensure_agent
ensure_tools
start_sink sink
log "agent=$AGENT sink=127.0.0.1:$SINK_PORT $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)"

bytes=$(stat -L -c %s "$AGENT")
strip -o "$SCRATCH/agent.stripped" "$AGENT"
stripped=$(stat -c %s "$SCRATCH/agent.stripped")
needed=$(objdump -p "$AGENT" 2>/dev/null | awk '$1=="NEEDED" {printf "%s%s", sep, $2; sep=","}')

write_config "$SCRATCH/start" "$SINK_PORT" false
times=() cpus=()
for i in $(seq "$STARTS"); do
  r=$(env PATH="$FAKE_BIN:$PATH" "$RUNSTAT" -w tamro_agent_started -k -e "$SCRATCH/start/agent.$i.log" -- \
    "$AGENT" -config "$SCRATCH/start/agent.yaml")
  m=$(field "$r" match_ms)
  [ "${m%%.*}" -ge 0 ] 2>/dev/null || { log "WARNING run $i: no start line ($r)"; continue; }
  times+=("$m") cpus+=("$(field "$r" cpu_ms)")
done
log "start_ms: ${times[*]}"
start_med=$(median "${times[@]}")
start_min=$(printf '%s\n' "${times[@]}" | sort -g | head -1)
start_max=$(printf '%s\n' "${times[@]}" | sort -g | tail -1)
start_cpu=$(median "${cpus[@]}")
# Instructions from exec to the start line, plus the shutdown that SIGTERM then causes.
start_instr=NA
if [ "${CALLGRIND:-1}" != 0 ]; then
  env PATH="$FAKE_BIN:$PATH" "$RUNSTAT" -w tamro_agent_started -k -e "$SCRATCH/start/cg.log" -- valgrind --tool=callgrind \
    --vgdb=no --log-file="$SCRATCH/start/vg.log" --callgrind-out-file="$SCRATCH/start/cg.out" "$AGENT" \
    -config "$SCRATCH/start/agent.yaml" >/dev/null
  [ -s "$SCRATCH/start/cg.out" ] && start_instr=$(callgrind_total "$SCRATCH/start/cg.out")
fi

INTERVAL_S=5 write_config "$SCRATCH/idle" "$SINK_PORT" false
start_agent "$SCRATCH/idle"
first_cycle_ms=NA
wait_cycles "$SCRATCH/idle/agent.log" 3 120 "$AGENT_PID" || die "agent did not reach cycle 3"
sleep 1
rss=$(status_kib "$AGENT_PID" VmRSS) hwm=$(status_kib "$AGENT_PID" VmHWM)
pss=$(awk '$1=="Pss:" {print $2}' "/proc/$AGENT_PID/smaps_rollup" 2>/dev/null || echo NA)
anon=$(status_kib "$AGENT_PID" RssAnon) file=$(status_kib "$AGENT_PID" RssFile)
thr=$(threads "$AGENT_PID") nfd=$(fds "$AGENT_PID")
s=$(log_ts "$SCRATCH/idle/agent.log" tamro_agent_started) e=$(log_ts "$SCRATCH/idle/agent.log" pexil_agent_cycle_completed)
[ "$s" != NA ] && [ "$e" != NA ] && first_cycle_ms=$(calc "($e - $s) / 1e6" 1)
stop "$AGENT_PID"

printf 'startup binary_bytes=%s stripped_bytes=%s needed=%s start_ms_median=%s start_ms_min=%s start_ms_max=%s start_cpu_ms_median=%s start_instr=%s starts=%s first_cycle_ms=%s idle_rss_kib=%s idle_rss_anon_kib=%s idle_rss_file_kib=%s idle_pss_kib=%s idle_hwm_kib=%s threads=%s fds=%s\n' \
  "$bytes" "$stripped" "$needed" "$start_med" "$start_min" "$start_max" "$start_cpu" "$start_instr" "${#times[@]}" "$first_cycle_ms" \
  "$rss" "$anon" "$file" "$pss" "$hwm" "$thr" "$nfd"
