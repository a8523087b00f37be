# shellcheck shell=bash
# Helpers for the whole-process benchmark scripts in this folder (sourced, not run).
#
# Everything a script starts is tracked by PID and stopped by PID from its EXIT trap; its scratch
# files live in one mktemp dir under /tmp that the trap removes (KEEP=1 keeps it). Nothing is sent
# anywhere but 127.0.0.1: the sink listens on loopback only, every agent configuration points the
# backend and the network probe at 127.0.0.1, and every agent runs with tests/data/bin (a ping that
# refuses non-loopback targets) first in PATH.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
AGENT=${AGENT:-$BUILD_DIR/tamro-agent}
FAKE_BIN=$ROOT/tests/data/bin
CLK_TCK=$(getconf CLK_TCK)
export TAMRO_AGENT_TOKEN=bench-token-not-secret
unset TAMRO_SERVER_URL PEXIL_SERVER_URL PEXIL_AGENT_TOKEN

log() { printf '# %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

SCRATCH=$(mktemp -d /tmp/tamro-bench.XXXXXX)
PIDS=()
track() { PIDS+=("$1"); }
# stop PID : SIGTERM, up to 10 s, then SIGKILL; reaped and forgotten. Only PIDs we started.
stop() {
  local pid=$1 p keep=()
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
  for p in "${PIDS[@]}"; do [ "$p" != "$pid" ] && keep+=("$p"); done
  PIDS=("${keep[@]}")
}
EXTRA_CLEANUP=()
cleanup() {
  local p i
  # Last registered first: what was set up on an engine goes before the engine itself.
  for ((i = ${#EXTRA_CLEANUP[@]} - 1; i >= 0; i--)); do "${EXTRA_CLEANUP[i]}"; done
  for p in "${PIDS[@]}"; do stop "$p"; done
  if [ "${KEEP:-0}" = 1 ]; then log "scratch kept: $SCRATCH"; else rm -rf "$SCRATCH"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# ensure_agent : the Release build of the agent (built if missing, or always with BUILD=1).
ensure_agent() {
  if [ "${BUILD:-0}" = 1 ] || [ ! -x "$AGENT" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMRO_BUILD_TESTS=OFF >/dev/null ||
      die "cmake failed"
    ninja -j2 -C "$BUILD_DIR" tamro-agent >/dev/null || die "build failed"
  fi
  [ -x "$AGENT" ] || die "no agent binary at $AGENT"
  [ -x "$FAKE_BIN/ping" ] || die "no loopback-only ping at $FAKE_BIN/ping"
}

# ensure_bench : the Release build of tamro_bench at $BENCH (built if missing, or always with BUILD=1).
ensure_bench() {
  if [ "${BUILD:-0}" = 1 ] || [ ! -x "$BENCH" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMRO_BUILD_TESTS=OFF >/dev/null ||
      die "cmake failed"
    ninja -j2 -C "$BUILD_DIR" tamro_bench >/dev/null || die "build failed"
  fi
}

# ensure_test_engine : the Docker engine named by TAMRO_TEST_DOCKER_SOCKET, else the project's
# private test engine (tests/docker), started here and stopped at exit. Exports the socket.
ensure_test_engine() {
  if [ -z "${TAMRO_TEST_DOCKER_SOCKET:-}" ]; then
    log "starting the test engine"
    local env_lines
    env_lines=$("$ROOT/tests/docker/start-test-dockerd.sh") || die "test engine did not start"
    eval "$env_lines"
    stop_test_engine() { "$ROOT/tests/docker/stop-test-dockerd.sh" "$TAMRO_TEST_DOCKER_STATE"; }
    EXTRA_CLEANUP+=(stop_test_engine)
  fi
  export TAMRO_TEST_DOCKER_SOCKET
}

# ensure_tools : the sink and runstat, compiled into the scratch dir
ensure_tools() {
  SINK=$SCRATCH/sink RUNSTAT=$SCRATCH/runstat
  [ -x "$SINK" ] || gcc -O2 -o "$SINK" "$BENCH_DIR/sink.c" || die "cannot build sink"
  [ -x "$RUNSTAT" ] || gcc -O2 -o "$RUNSTAT" "$BENCH_DIR/runstat.c" || die "cannot build runstat"
}

# start_sink NAME : starts a sink on a loopback port the kernel picks; sets SINK_PID, SINK_PORT,
# SINK_OUT (its counter lines). Its "marked" counter counts the bodies that hold resource top
# lists (SINK_MARK).
start_sink() {
  local name=$1
  SINK_OUT=$SCRATCH/$name.counts
  rm -f "$SCRATCH/$name.port"
  env SINK_MARK="${SINK_MARK:-top_processes_cpu}" "$SINK" "$SCRATCH/$name.port" >"$SINK_OUT" 2>"$SCRATCH/$name.err" &
  SINK_PID=$!
  track "$SINK_PID"
  for _ in $(seq 100); do [ -s "$SCRATCH/$name.port" ] && break; sleep 0.02; done
  SINK_PORT=$(cat "$SCRATCH/$name.port") || die "sink did not start"
}
# sink_counts : one counter line of the running sink (SIGUSR1)
sink_counts() {
  local before
  before=$(wc -l <"$SINK_OUT")
  kill -USR1 "$SINK_PID"
  for _ in $(seq 200); do [ "$(wc -l <"$SINK_OUT")" -gt "$before" ] && break; sleep 0.01; done
  tail -n 1 "$SINK_OUT"
}
# field LINE KEY : value of KEY=value in a summary line
field() { printf '%s\n' "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1==k {print substr($0, length(k) + 2); exit}'; }
# path_count LINE PATH : requests on PATH in a sink counter line
path_count() { printf '%s\n' "$1" | tr ' ' '\n' | awk -F: -v p="path=$2" '$1==p {print $2; f=1} END {if (!f) print 0}'; }

# write_config DIR PORT [RESOURCE_TOP(true|false)] [SAMPLE_SECONDS] : an agent configuration
# with a 1 s cycle against the sink; the network probe pings 127.0.0.1.
write_config() {
  local dir=$1 port=$2 top=${3:-false} sample=${4:-2}
  mkdir -p "$dir"
  cat >"$dir/agent.yaml" <<EOF
agent:
  server_url: http://127.0.0.1:$port
  interval_seconds: ${INTERVAL_S:-1}
server:
  timeout_seconds: 10
spool:
  path: $dir/spool
remote_policy:
  enabled: false
  cache_file: $dir/policy-cache.json
discovery:
  enabled: false
logs:
  enabled: false
collectors:
  network_probe:
    enabled: "true"
    target_mode: manual
    target_ip: 127.0.0.1
  resource_top:
    enabled: "$top"
    sample_seconds: $sample
EOF
  grep -q "server_url: http://127.0.0.1:" "$dir/agent.yaml" || die "config not on loopback"
}

# start_agent DIR [WRAPPER...] : the agent on DIR/agent.yaml, stderr to DIR/agent.log; sets AGENT_PID
start_agent() {
  local dir=$1
  shift
  env PATH="$FAKE_BIN:$PATH" "$@" "$AGENT" -config "$dir/agent.yaml" >"$dir/agent.out" 2>"$dir/agent.log" &
  AGENT_PID=$!
  track "$AGENT_PID"
}
cycles_done() { grep -c '"pexil_agent_cycle_completed"' "$1" 2>/dev/null || true; }
# wait_cycles LOG N TIMEOUT_S PID : until LOG holds N cycle lines (1 if it never got there)
wait_cycles() {
  local logf=$1 n=$2 limit=$3 pid=$4 t0=$SECONDS
  while [ "$(cycles_done "$logf")" -lt "$n" ]; do
    kill -0 "$pid" 2>/dev/null || { log "process $pid ended early"; return 1; }
    [ $((SECONDS - t0)) -lt "$limit" ] || { log "timed out waiting for cycle $n"; return 1; }
    sleep 0.02
  done
}

# /proc readings of one PID we started
cpu_ticks() { local s; s=$(cat "/proc/$1/stat") || return 1; s=${s##*) }; set -- $s; echo $(( ${12} + ${13} )); }
child_ticks() { local s; s=$(cat "/proc/$1/stat") || return 1; s=${s##*) }; set -- $s; echo $(( ${14} + ${15} )); }
user_ticks() { local s; s=$(cat "/proc/$1/stat") || return 1; s=${s##*) }; set -- $s; echo "${12}"; }
sched_ns() { local t a s=0; for t in /proc/"$1"/task/*; do read -r a _ <"$t/schedstat" 2>/dev/null && s=$((s + a)); done; echo "$s"; }
status_kib() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/status"; }
threads() { awk '$1=="Threads:" {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

calc() { awk "BEGIN { printf \"%.${2:-3}f\", ($1) }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR==0) print "NA"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# callgrind_total FILE : instructions (Ir) of a callgrind output file
callgrind_total() { awk '/^(summary|totals):/ {print $2; exit}' "$1"; }
# rfc3339_ns TIMESTAMP : nanoseconds since the epoch
rfc3339_ns() {
  local t=$1 frac=0 base
  base=${t%%.*}
  if [[ $t == *.* ]]; then frac=${t#*.}; frac=${frac%Z}; frac=${frac%%[+-]*}; fi
  frac=$(printf '%-9s' "$frac" | tr ' ' 0)
  echo $(( $(date -u -d "${base%Z}Z" +%s) * 1000000000 + 10#$frac ))
}
# log_ts LOG EVENT [NTH] : nanosecond timestamp of the NTH (default 1st) log line of EVENT
log_ts() {
  local line
  line=$(grep "\"$2\"" "$1" | sed -n "${3:-1}p") || true
  [ -n "$line" ] || { echo NA; return; }
  rfc3339_ns "$(printf '%s\n' "$line" | sed -n 's/.*"timestamp":"\([^"]*\)".*/\1/p')"
}
