#!/usr/bin/env bash
# Log pipeline throughput: file tail → normaliser, the six redaction rules, filters, dedup, spool,
# batches → HTTP to the sink on 127.0.0.1.
#
#   bench/logs_pipeline.sh                 # 1,000,000 lines, 3 runs
#   LINES=200000 RUNS=1 bench/logs_pipeline.sh
#
# Per run: a fresh log file and spool; the agent follows the file (journal off; rate limit raised
# far above the burst; dedup and redaction on); a warm-up line must reach the sink first; then
# LINES unique lines of about 120 bytes (a fifth of them carrying a password, token, API key or
# bearer credential) are appended in one burst (cat of a prepared file). Measured until the sink
# counted every entry ("event_type":"log.line" in the bodies): wall time from the append to the
# last log batch (the sink's own clock), agent CPU (utime+stime) over that window, peak RSS
# (VmHWM). The last lines of the burst wait out the multi-line time-out (1 s here) and the next
# flush tick (1 s) like any quiet source's last line: that latency is part of the time. After a 2 s grace the count must be exactly LINES + warm-up (no loss, no duplicate).
# steady_lines_per_s leaves that wait out: 99 % of the lines over the time until 99 % had arrived
# (polled every 50 ms).
# Last line: "logs_pipeline key=value ..." with medians.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

LINES=${LINES:-1000000}
RUNS=${RUNS:-3}
STALL_S=${STALL_S:-30}

ensure_agent
ensure_tools
SINK_COUNT='"event_type":"log.line"' start_sink sink
log "agent=$AGENT sink=127.0.0.1:$SINK_PORT lines=$LINES $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)"

DATA=$SCRATCH/lines.txt
awk -v n="$LINES" 'BEGIN {
  split("INFO WARN ERROR DEBUG INFO INFO NOTICE", lv, " ")
  split("password=secret123|token: abc123def|api_key=AKIA0123456789|Authorization: Bearer eyJhbGciOi.x.y|passwd: hunter2", sec, "|")
  for (i = 0; i < n; i++) {
    extra = (i % 5 == 0) ? sec[(i / 5) % 5 + 1] : "path=/api/v1/items/" (i % 977) " user=alice"
    printf "2026-12-14T17:%02d:%02d.%06dZ web01 app[%d]: %s request %09d done in %d ms %s\n",
      (i / 60000) % 60, (i / 1000) % 60, i % 1000000, 1000 + i % 97, lv[i % 7 + 1], i, i % 450, extra
  }
}' >"$DATA"
log "prepared $(wc -l <"$DATA") lines, $(( $(stat -c %s "$DATA") / LINES )) bytes per line"

counted() { field "$(sink_counts)" counted; }

# write_logs_config DIR LOGFILE
write_logs_config() {
  local dir=$1 logf=$2
  INTERVAL_S=3600 write_config "$dir" "$SINK_PORT"
  local logs="logs:
  enabled: true
  journald:
    enabled: false
  files:
    paths: [$logf]
  spool:
    dir: $dir/logs-spool
    max_size_mb: 4096
  multiline:
    timeout_seconds: 1
  limits:
    max_events_per_second: 100000000
    burst: 100000000"
  awk -v repl="$logs" '/^logs:$/ {print repl; skip=1; next} skip && /^  / {next} {skip=0; print}' \
    "$dir/agent.yaml" >"$dir/agent.yaml.new"
  mv "$dir/agent.yaml.new" "$dir/agent.yaml"
}

secs_l=() lps_l=() steady_l=() cpu_l=() rss_l=() ok_runs=0
for run in $(seq "$RUNS"); do
  dir=$SCRATCH/run$run
  mkdir -p "$dir"
  logf=$dir/app.log
  : >"$logf"
  write_logs_config "$dir" "$logf"
  start_agent "$dir"
  base=$(counted)
  # Warm-up: the agent follows the file once a line reaches the sink.
  for i in $(seq 300); do
    echo "warm-up line $i" >>"$logf"
    sleep 0.1
    [ "$(counted)" -gt "$base" ] && break
  done
  # Until every warm-up line is in (the last one leaves after the multi-line time-out).
  base=$(counted) quiet=0
  while [ "$quiet" -lt 30 ]; do
    sleep 0.1
    now=$(counted)
    if [ "$now" = "$base" ]; then quiet=$((quiet + 1)); else quiet=0 base=$now; fi
  done
  c0=$(cpu_ticks "$AGENT_PID")
  t0=$(date +%s%N)
  cat "$DATA" >>"$logf"
  last=$base still=$SECONDS status=ok t99=
  while :; do
    now=$(counted)
    if [ -z "$t99" ] && [ "$now" -ge $((base + LINES * 99 / 100)) ]; then t99=$(date +%s%N); fi
    [ "$now" -ge $((base + LINES)) ] && break
    if [ "$now" != "$last" ]; then last=$now still=$SECONDS; fi
    if [ $((SECONDS - still)) -ge "$STALL_S" ]; then status=stalled; break; fi
    kill -0 "$AGENT_PID" 2>/dev/null || { status=died; break; }
    sleep 0.05
  done
  c1=$(cpu_ticks "$AGENT_PID")
  line=$(sink_counts)
  end_ns=$(printf '%s\n' "$line" | tr ' ' '\n' | awk -F: '$1=="path=/api/v1/ingest/logs" {print $4}')
  hwm=$(status_kib "$AGENT_PID" VmHWM)
  sleep 2
  got=$(( $(counted) - base ))
  [ "$got" -eq "$LINES" ] || status="$status,received=$got"
  stop "$AGENT_PID"
  secs=$(calc "($end_ns - $t0) / 1e9")
  lps=$(calc "$LINES / $secs" 0)
  steady=$(calc "$LINES * 0.99 / ((${t99:-$end_ns} - $t0) / 1e9)" 0)
  cpu_us=$(calc "($c1 - $c0) / $CLK_TCK / $LINES * 1e6" 2)
  log "run=$run status=$status secs=$secs lines_per_s=$lps steady_lines_per_s=$steady cpu_us_per_line=$cpu_us peak_rss_kib=$hwm"
  if [ "$status" = ok ]; then
    ok_runs=$((ok_runs + 1)) secs_l+=("$secs") lps_l+=("$lps") steady_l+=("$steady") cpu_l+=("$cpu_us") rss_l+=("$hwm")
  fi
  rm -rf "$dir"
done
echo "logs_pipeline lines=$LINES runs=$RUNS ok=$ok_runs secs=$(median "${secs_l[@]}") lines_per_s=$(median "${lps_l[@]}") steady_lines_per_s=$(median "${steady_l[@]}") cpu_us_per_line=$(median "${cpu_l[@]}") peak_rss_kib=$(median "${rss_l[@]}")"
