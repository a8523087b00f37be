#!/usr/bin/env bash
# Cost of one agent cycle, with node_exporter measured beside it in the same run.
#
#   bench/cycle.sh                       # ~5 min (~9 min when the host is busy)
#   CYCLES=300 NE_SCRAPES=500 bench/cycle.sh
#   GROWTH_CYCLES=1000 bench/cycle.sh    # only the RSS growth check: ~17 min at 1 s a cycle
#
# Agent (1 s interval, resource_top off, against bench/sink.c on 127.0.0.1):
#   - CPU per cycle: utime+stime of the agent (/proc/PID/stat ticks) over CYCLES cycles, from just
#     after cycle line WARM to just after cycle line WARM+CYCLES (idle at both ends); the same
#     window from the threads' schedstat (ns), user and system split. The ping children's CPU is
#     shown apart (ping_child_ms). The agent runs resource top by itself when the host's CPU or
#     memory is at 80 % or more: the sink counts the bodies that carry its lists, each cycle is
#     read apart, and agent_plain_cycle_ms is the median CPU of the cycles without it
#     (resource_top_cycles counts the others).
#   - RSS after cycle WARM and after the last cycle, threads, fds.
#   - requests and new TCP connections per cycle from the sink's counters over the window.
#   - instructions per cycle: two runs under callgrind, stopped after CG_SHORT and CG_LONG cycles;
#     (Ir(long) - Ir(short)) / (CG_LONG - CG_SHORT), so start-up and shutdown cancel out; the
#     interval is CG_INTERVAL_S there. The functions that make up that difference are printed
#     (CG_TOP of them, self and inclusive); agent_instr_per_plain_cycle leaves out resource top.
# node_exporter (own instance on 127.0.0.1, collectors cpu, meminfo, filesystem, netdev, loadavg,
#   stat; exporter self-metrics off), one curl per scrape (a new connection each):
#   - CPU per scrape over NE_SCRAPES scrapes after NE_WARM scrapes, RSS and PSS after them, threads;
#   - instructions per scrape under callgrind (zeroed after 10 scrapes, dumped after NE_CG more).
# Floors (FLOOR=1), in the same run:
#   - floor_cycle_ms: median CPU of one cycle of bench/cycle_floor.c, which makes only the system
#     calls a cycle cannot do without (the same files, the interface list, the route socket, the
#     ping spawn, four posts of the agent's sizes to the same sink), with no parsing or JSON, over
#     FLOOR_CYCLES cycles;
#   - floor_rss_kib: VmRSS of bench/rss_floor.c, linked with the agent's libraries, after starting
#     libcurl, one SHA-256 and three posts.
# Last line: "cycle key=value ..." (or "rss_growth ..." with GROWTH_CYCLES).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

CYCLES=${CYCLES:-100}
WARM=${WARM:-10}
CALLGRIND=${CALLGRIND:-1}
CG_SHORT=${CG_SHORT:-3}
CG_LONG=${CG_LONG:-20}
CG_INTERVAL_S=${CG_INTERVAL_S:-4}
CG_TOP=${CG_TOP:-25}
NODE_EXPORTER=${NODE_EXPORTER:-1}
NE_WARM=${NE_WARM:-200}
NE_SCRAPES=${NE_SCRAPES:-300}
NE_CG=${NE_CG:-50}
FLOOR=${FLOOR:-1}
FLOOR_CYCLES=${FLOOR_CYCLES:-30}
GROWTH_CYCLES=${GROWTH_CYCLES:-0}
GROWTH_STEP=${GROWTH_STEP:-100}

ensure_agent
ensure_tools
start_sink sink
log "agent=$AGENT sink=127.0.0.1:$SINK_PORT $(date -u +%FT%TZ) $(nproc) cpus, load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- RSS over many cycles ---------------------------------------------------------------------
if [ "$GROWTH_CYCLES" -gt 0 ]; then
  dir=$SCRATCH/growth
  write_config "$dir" "$SINK_PORT" false
  start_agent "$dir"
  xs=() ys=()
  for ((c = GROWTH_STEP; c <= GROWTH_CYCLES; c += GROWTH_STEP)); do
    wait_cycles "$dir/agent.log" "$c" $((c * 3 + 60)) "$AGENT_PID" || die "agent stopped before cycle $c"
    r=$(status_kib "$AGENT_PID" VmRSS)
    xs+=("$c") ys+=("$r")
    log "cycle=$c rss_kib=$r hwm_kib=$(status_kib "$AGENT_PID" VmHWM) threads=$(threads "$AGENT_PID") fds=$(fds "$AGENT_PID")"
  done
  stop "$AGENT_PID"
  slope=$(printf '%s\n' "${!xs[@]}" | while read -r i; do echo "${xs[$i]} ${ys[$i]}"; done |
    awk '{n++; sx+=$1; sy+=$2; sxx+=$1*$1; sxy+=$1*$2} END {d=n*sxx-sx*sx; printf "%.1f", d ? (n*sxy-sx*sy)/d*1000 : 0}')
  printf 'rss_growth cycles=%s rss_first_kib=%s rss_last_kib=%s growth_kib=%s slope_kib_per_1000_cycles=%s rss_min_kib=%s rss_max_kib=%s warnings=%s\n' \
    "$GROWTH_CYCLES" "${ys[0]}" "${ys[-1]}" $((ys[-1] - ys[0])) "$slope" \
    "$(printf '%s\n' "${ys[@]}" | sort -n | head -1)" "$(printf '%s\n' "${ys[@]}" | sort -n | tail -1)" \
    "$(grep -c '"level":"\(WARN\|ERROR\)' "$dir/agent.log" || true)"
  exit 0
fi

# ---- agent: CPU, RSS, requests per cycle ------------------------------------------------------
dir=$SCRATCH/agent
write_config "$dir" "$SINK_PORT" false
start_agent "$dir"
wait_cycles "$dir/agent.log" "$WARM" 120 "$AGENT_PID" || die "agent did not reach cycle $WARM"
t0=$(cpu_ticks "$AGENT_PID") n0=$(sched_ns "$AGENT_PID") c0=$(child_ticks "$AGENT_PID") u0=$(user_ticks "$AGENT_PID")
rss_warm=$(status_kib "$AGENT_PID" VmRSS)
s0=$(sink_counts)
wall0=$(date +%s.%N)
# Each cycle is read just after its line: CPU (schedstat, ns) and body bytes it sent. A cycle that
# also ran resource top (the host's CPU or memory at 80 % or more switches it on by itself) sends
# its lists: the sink counts such bodies, so those cycles are told apart.
prev_n=$n0 prev_b=$(field "$s0" body_bytes) prev_m=$(field "$s0" marked)
: >"$SCRATCH/per-cycle"
for ((c = WARM + 1; c <= WARM + CYCLES; c++)); do
  wait_cycles "$dir/agent.log" "$c" 60 "$AGENT_PID" || die "agent stalled at cycle $c"
  n=$(sched_ns "$AGENT_PID") s=$(sink_counts) b=$(field "$s" body_bytes) m=$(field "$s" marked)
  echo "$((n - prev_n)) $((b - prev_b)) $((m - prev_m))" >>"$SCRATCH/per-cycle"
  prev_n=$n prev_b=$b prev_m=$m
done
t1=$(cpu_ticks "$AGENT_PID") n1=$(sched_ns "$AGENT_PID") c1=$(child_ticks "$AGENT_PID") u1=$(user_ticks "$AGENT_PID")
wall1=$(date +%s.%N)
s1=$(sink_counts)
rss_last=$(status_kib "$AGENT_PID" VmRSS) hwm=$(status_kib "$AGENT_PID" VmHWM)
thr=$(threads "$AGENT_PID") nfd=$(fds "$AGENT_PID")
pss=$(awk '$1=="Pss:" {print $2}' "/proc/$AGENT_PID/smaps_rollup" 2>/dev/null || echo NA)
warnings=$(grep -c '"level":"\(WARN\|ERROR\)' "$dir/agent.log" || true)   # before the stop
stop "$AGENT_PID"

cpu_ms=$(calc "($t1 - $t0) * 1000 / $CLK_TCK / $CYCLES")
user_ms=$(calc "($u1 - $u0) * 1000 / $CLK_TCK / $CYCLES")
sys_ms=$(calc "($t1 - $t0 - $u1 + $u0) * 1000 / $CLK_TCK / $CYCLES")
sched_ms=$(calc "($n1 - $n0) / 1e6 / $CYCLES")
child_ms=$(calc "($c1 - $c0) * 1000 / $CLK_TCK / $CYCLES")
period_s=$(calc "($wall1 - $wall0) / $CYCLES")
reqs=$(( $(field "$s1" requests) - $(field "$s0" requests) ))
conns=$(( $(field "$s1" conns) - $(field "$s0" conns) ))
bytes=$(( $(field "$s1" body_bytes) - $(field "$s0" body_bytes) ))
all_reqs=$(field "$s1" requests) all_conns=$(field "$s1" conns)
req_per_cycle=$(calc "$reqs / $CYCLES" 2)
conns_per_cycle=$(calc "$conns / $CYCLES" 2)
req_per_conn=$(calc "$all_reqs / ($all_conns > 0 ? $all_conns : 1)" 1)
top_cycles=$(awk '$3 > 0 {n++} END {print n+0}' "$SCRATCH/per-cycle")
plain_med=$(awk '$3 == 0 {print $1 / 1e6}' "$SCRATCH/per-cycle" | sort -g |
  awk '{a[NR]=$1} END {printf "%.3f", NR ? a[int((NR+1)/2)] : -1}')
plain_mean=$(awk '$3 == 0 {s+=$1; n++} END {printf "%.3f", n ? s/n/1e6 : -1}' "$SCRATCH/per-cycle")
top_mean=$(awk '$3 > 0 {s+=$1; n++} END {printf "%.3f", n ? s/n/1e6 : -1}' "$SCRATCH/per-cycle")
plain_bytes=$(awk '$3 == 0 {s+=$2; n++} END {printf "%d", n ? s/n : 0}' "$SCRATCH/per-cycle")
[ "$plain_med" = -1.000 ] && plain_med=NA plain_mean=NA
[ "$(field "$s1" no_auth)" = 0 ] || log "WARNING requests without a bearer token: $(field "$s1" no_auth)"
[ "$top_cycles" = 0 ] || log "WARNING $top_cycles of $CYCLES cycles ran resource top (host CPU or memory >= 80 %); their mean: $top_mean ms"
log "agent cpu_ms_per_cycle=$cpu_ms user_ms=$user_ms sys_ms=$sys_ms sched_ms_per_cycle=$sched_ms plain_cycle_ms_median=$plain_med plain_cycle_ms_mean=$plain_mean" \
    "child_ms_per_cycle=$child_ms period_s=$period_s rss_kib_cycle_$WARM=$rss_warm rss_kib_cycle_$((WARM + CYCLES))=$rss_last" \
    "hwm_kib=$hwm pss_kib=$pss threads=$thr fds=$nfd requests_per_cycle=$req_per_cycle conns_per_cycle=$conns_per_cycle" \
    "body_bytes_per_plain_cycle=$plain_bytes"
log "sink: $s1"

# ---- agent under callgrind ---------------------------------------------------------------------
# cg_run CYCLES : "Ir cycles" of a whole run (start-up, CYCLES cycles, shutdown), output kept in
# $SCRATCH. The interval is CG_INTERVAL_S so that the agent is idle when SIGTERM comes.
cg_run() {
  local n=$1 d=$SCRATCH/cg$1 pid
  INTERVAL_S=$CG_INTERVAL_S write_config "$d" "$SINK_PORT" false
  start_agent "$d" valgrind --tool=callgrind --vgdb=no --log-file="$d/valgrind.log" --callgrind-out-file="$d/callgrind.out"
  pid=$AGENT_PID
  wait_cycles "$d/agent.log" "$n" $((n * (CG_INTERVAL_S + 20) + 120)) "$pid" || { stop "$pid"; return 1; }
  kill -TERM "$pid"
  for _ in $(seq 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  stop "$pid"
  [ "$(cycles_done "$d/agent.log")" -eq "$n" ] || log "WARNING callgrind run: $(cycles_done "$d/agent.log") cycles instead of $n"
  [ -s "$d/callgrind.out" ] || return 1
  echo "$(callgrind_total "$d/callgrind.out") $(cycles_done "$d/agent.log")"
}
# annotate_list FILE [OPTION] : "function<TAB>Ir" for every function of a callgrind output
annotate_list() {
  callgrind_annotate --auto=no --threshold=100 ${2:+"$2"} "$1" | awk '
    /^Ir +file:function/ {on = 1; getline; next}
    on && /^$/ {exit}
    on { ir = $1; gsub(",", "", ir); sub(/^ *[0-9][0-9,]* +(\([^)]*\) +)?/, ""); print $0 "\t" ir }' |
    sort -t$'\t' -k1,1
}
# per_function SHORT LONG CYCLES [--inclusive=yes] : functions ranked by their cost per cycle
per_function() {
  join -t$'\t' -a2 -e0 -o 0,1.2,2.2 <(annotate_list "$1" "${4:-}") <(annotate_list "$2" "${4:-}") |
    awk -F'\t' -v n="$3" '{d=($3-$2)/n; if (d > 0) printf "%12.0f  %s\n", d, $1}' | sort -rn | head -n "$CG_TOP"
}
instr=NA instr_plain=NA
if [ "$CALLGRIND" != 0 ]; then
  ir_short=$(cg_run "$CG_SHORT") || ir_short=
  ir_long=$(cg_run "$CG_LONG") || ir_long=
  if [ -n "$ir_short" ] && [ -n "$ir_long" ]; then
    read -r ir_short n_short <<<"$ir_short"
    read -r ir_long n_long <<<"$ir_long"
    CG_N=$((n_long - n_short))
    instr=$(( (ir_long - ir_short) / CG_N ))
    log "agent callgrind: Ir($n_short cycles)=$ir_short Ir($n_long cycles)=$ir_long instr_per_cycle=$instr"
    # Skip the summary lines (PROGRAM TOTALS) of callgrind_annotate: only functions are ranked.
    CG_TOP=100000 per_function "$SCRATCH/cg$CG_SHORT/callgrind.out" "$SCRATCH/cg$CG_LONG/callgrind.out" \
      $CG_N | grep -v 'PROGRAM TOTALS' >"$SCRATCH/cg-self.txt" || true
    CG_TOP=100000 per_function "$SCRATCH/cg$CG_SHORT/callgrind.out" "$SCRATCH/cg$CG_LONG/callgrind.out" \
      $CG_N --inclusive=yes | grep -v 'PROGRAM TOTALS' >"$SCRATCH/cg-incl.txt" || true
    log "agent: self instructions per cycle, top $CG_TOP functions"
    head -n "$CG_TOP" "$SCRATCH/cg-self.txt" | sed 's/^/#   /' >&2
    log "agent: inclusive instructions per cycle, top $CG_TOP functions"
    head -n "$CG_TOP" "$SCRATCH/cg-incl.txt" | sed 's/^/#   /' >&2
    # Resource top runs by itself when the host is busy (CPU >= 80 %): its share is taken out for
    # the plain figure.
    top_ir=$(awk '/CollectTopProcesses/ {print $1; exit}' "$SCRATCH/cg-incl.txt")
    instr_plain=$((instr - ${top_ir:-0}))
    log "agent: resource top inclusive per cycle=${top_ir:-0} instr_per_plain_cycle=$instr_plain"
  else
    log "WARNING agent callgrind runs failed"
  fi
fi

# ---- floors: the bare system calls of a cycle, the libraries' resident size ------------------
floor_ms=NA floor_rss=NA
if [ "$FLOOR" != 0 ]; then
  if gcc -O2 -o "$SCRATCH/cycle_floor" "$BENCH_DIR/cycle_floor.c" &&
     line=$("$SCRATCH/cycle_floor" "$SINK_PORT" "$FLOOR_CYCLES" "$FAKE_BIN/ping" 1 2>/dev/null); then
    log "$line"
    floor_ms=$(field "$line" median_ms)
  else
    log "WARNING cycle_floor failed"
  fi
  if gcc -O2 -o "$SCRATCH/rss_floor" "$BENCH_DIR/rss_floor.c" -Wl,--no-as-needed -lcurl -lcrypto -lyaml-cpp -lre2 \
       -lfmt -lstdc++ && line=$("$SCRATCH/rss_floor" "http://127.0.0.1:$SINK_PORT/floor"); then
    log "$line"
    floor_rss=$(field "$line" rss_kib)
  else
    log "WARNING rss_floor failed"
  fi
fi

# ---- node_exporter, in the same run -----------------------------------------------------------
NE=$(command -v prometheus-node-exporter || true)
ne_cpu=NA ne_sched=NA ne_rss=NA ne_pss=NA ne_thr=NA ne_instr=NA ne_series=NA
NE_ARGS=(--collector.disable-defaults --collector.cpu --collector.meminfo --collector.filesystem
  --collector.netdev --collector.loadavg --collector.stat --web.disable-exporter-metrics)
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 10000))
    [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return 0; }
  done
  return 1
}
# start_ne LOG [WRAPPER...] : node_exporter on 127.0.0.1:NE_PORT; sets NE_PID
start_ne() {
  local logf=$1
  shift
  NE_PORT=$(free_port) || return 1
  "$@" "$NE" --web.listen-address="127.0.0.1:$NE_PORT" "${NE_ARGS[@]}" >"$logf" 2>&1 &
  NE_PID=$!
  track "$NE_PID"
  for _ in $(seq 1200); do
    curl -sf -o /dev/null "http://127.0.0.1:$NE_PORT/" && return 0
    kill -0 "$NE_PID" 2>/dev/null || break
    sleep 0.1
  done
  stop "$NE_PID"
  return 1
}
scrape() { local i; for ((i = 0; i < $1; i++)); do curl -sf -o /dev/null "http://127.0.0.1:$NE_PORT/metrics" || return 1; done; }
if [ "$NODE_EXPORTER" != 0 ] && [ -n "$NE" ]; then
  if start_ne "$SCRATCH/ne.log"; then
    scrape "$NE_WARM"
    t0=$(cpu_ticks "$NE_PID") n0=$(sched_ns "$NE_PID")
    scrape "$NE_SCRAPES"
    t1=$(cpu_ticks "$NE_PID") n1=$(sched_ns "$NE_PID")
    ne_rss=$(status_kib "$NE_PID" VmRSS) ne_thr=$(threads "$NE_PID")
    ne_pss=$(awk '$1=="Pss:" {print $2}' "/proc/$NE_PID/smaps_rollup" 2>/dev/null || echo NA)
    ne_cpu=$(calc "($t1 - $t0) * 1000 / $CLK_TCK / $NE_SCRAPES")
    ne_sched=$(calc "($n1 - $n0) / 1e6 / $NE_SCRAPES")
    curl -sf "http://127.0.0.1:$NE_PORT/metrics" >"$SCRATCH/ne.body"
    ne_series=$(grep -vc '^#' "$SCRATCH/ne.body" || true)
    log "node_exporter filesystems=$(grep -c '^node_filesystem_size_bytes{' "$SCRATCH/ne.body" || true)" \
        "interfaces=$(grep -c '^node_network_receive_bytes_total{' "$SCRATCH/ne.body" || true)" \
        "failed_collectors=$(awk '/^node_scrape_collector_success/ && $2 != 1' "$SCRATCH/ne.body" | wc -l)"
    stop "$NE_PID"
  else
    log "WARNING node_exporter did not start"
  fi
  # valgrind 3.19 cannot decode RDTSCP, which the Go runtime uses when CPUID offers it, and
  # callgrind asserts on Go's asynchronous preemption signals: both are off for this pass only.
  if [ "$CALLGRIND" != 0 ] && start_ne "$SCRATCH/ne-cg.log" env GODEBUG=cpu.rdtscp=off,asyncpreemptoff=1 \
      valgrind --tool=callgrind --vgdb=yes --vgdb-prefix="$SCRATCH/vgdb" --callgrind-out-file="$SCRATCH/ne-cg.out"; then
    if scrape 10 && callgrind_control --vgdb-prefix="$SCRATCH/vgdb" -z "$NE_PID" >/dev/null 2>&1 &&
       scrape "$NE_CG" && callgrind_control --vgdb-prefix="$SCRATCH/vgdb" -d "$NE_PID" >/dev/null 2>&1 &&
       [ -s "$SCRATCH/ne-cg.out.1" ]; then
      ne_instr=$(( $(callgrind_total "$SCRATCH/ne-cg.out.1") / NE_CG ))
    else
      log "WARNING node_exporter callgrind pass failed"
    fi
    stop "$NE_PID"
  fi
fi

ratio() { if [ "$1" = NA ] || [ "$2" = NA ] || [ "$1" = -1.000 ]; then echo NA; else calc "$1 / $2" 3; fi; }
printf 'cycle cycles=%s agent_cpu_ms_per_cycle=%s agent_user_ms=%s agent_sys_ms=%s agent_sched_ms_per_cycle=%s agent_plain_cycle_ms=%s agent_instr_per_cycle=%s agent_instr_per_plain_cycle=%s agent_rss_kib=%s agent_rss_growth_kib=%s agent_pss_kib=%s agent_threads=%s requests_per_cycle=%s new_conns_per_cycle=%s requests_per_conn=%s body_bytes_per_cycle=%s ping_child_ms_per_cycle=%s resource_top_cycles=%s log_warnings=%s ne_cpu_ms_per_scrape=%s ne_sched_ms_per_scrape=%s ne_instr_per_scrape=%s ne_rss_kib=%s ne_pss_kib=%s ne_threads=%s ne_series=%s ratio_cpu=%s ratio_sched=%s ratio_plain_cycle=%s ratio_instr=%s ratio_instr_plain=%s ratio_rss=%s ratio_pss=%s floor_cycle_ms=%s floor_rss_kib=%s ratio_floor_cycle=%s ratio_floor_rss=%s\n' \
  "$CYCLES" "$cpu_ms" "$user_ms" "$sys_ms" "$sched_ms" "$plain_med" "$instr" "$instr_plain" "$rss_last" $((rss_last - rss_warm)) "$pss" "$thr" "$req_per_cycle" \
  "$conns_per_cycle" "$req_per_conn" $((bytes / CYCLES)) "$child_ms" "$top_cycles" "$warnings" "$ne_cpu" "$ne_sched" "$ne_instr" \
  "$ne_rss" "$ne_pss" "$ne_thr" "$ne_series" "$(ratio "$cpu_ms" "$ne_cpu")" "$(ratio "$sched_ms" "$ne_sched")" "$(ratio "$plain_med" "$ne_sched")" \
  "$(ratio "$instr" "$ne_instr")" "$(ratio "$instr_plain" "$ne_instr")" "$(ratio "$rss_last" "$ne_rss")" "$(ratio "$pss" "$ne_pss")" \
  "$floor_ms" "$floor_rss" "$(ratio "$floor_ms" "$ne_sched")" "$(ratio "$floor_rss" "$ne_rss")"
