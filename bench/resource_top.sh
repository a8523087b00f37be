#!/usr/bin/env bash
# CPU of one resource top collection (the pause excluded), at 0, 1,000 and 2,000 extra processes.
#
#   bench/resource_top.sh                 # ~6 min
#   LEVELS="0 500 1000 2000" RUNS=7 bench/resource_top.sh
#
# The extra processes are "sleep 600" children of this script; exactly those PIDs are killed at
# the end. At each level the agent runs -test (one registration snapshot plus one cycle, nothing
# sent anywhere) RUNS times with resource_top on (sample_seconds: 1) and RUNS times with it off,
# alternating; runstat reports each run's CPU (user+sys from wait4, in microseconds).
#
# A -test run collects the host snapshot twice (registration and cycle), so with resource top on
# it collects the lists twice:  per collection = (median CPU on - median CPU off) / 2.
# On a busy host (CPU or memory >= 80 %) the agent collects resource top even when it is off; such
# "off" runs are recognised by their output and are not used as the baseline (off runs are retried
# up to OFF_TRIES times per level; clean baselines of other levels are used if a level has none).
# Independent of that baseline, the slope of the "on" runs over the number of processes gives the
# cost per 1,000 processes, and slope * processes is a second estimate of one collection.
# instr: user-space instructions of one collection (callgrind, inclusive cost of CollectTopProcesses in
# a -test run, halved; CALLGRIND=0 skips it).
# syscall_floor_ms: bench/proc_floor.c makes the same system calls as one collection (list /proc,
# open+read every stat file, pread+close each) without any parsing: the kernel's share.
# Last line: "resource_top key=value ...".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

LEVELS=${LEVELS:-0 1000 2000}
RUNS=${RUNS:-7}
OFF_TRIES=${OFF_TRIES:-15}

ensure_agent
ensure_tools
FLOOR=$SCRATCH/proc_floor
gcc -O2 -o "$FLOOR" "$BENCH_DIR/proc_floor.c" || die "cannot build proc_floor"

SLEEPS=()
kill_sleeps() {
  local i
  ((${#SLEEPS[@]})) || return 0
  for ((i = 0; i < ${#SLEEPS[@]}; i += 500)); do kill -TERM "${SLEEPS[@]:i:500}" 2>/dev/null || true; done
  for i in "${SLEEPS[@]}"; do wait "$i" 2>/dev/null || true; done
  SLEEPS=()
}
EXTRA_CLEANUP+=(kill_sleeps)
nprocs() { local n=0 d; for d in /proc/[0-9]*; do n=$((n + 1)); done; echo "$n"; }

for top in true false; do write_config "$SCRATCH/$top" 9 "$top" 1; done   # -test sends nothing
# run_test CONFIG_DIR : "cpu_ms wall_ms resource_top_seen(0/1)"
run_test() {
  local d=$1 r
  r=$(env PATH="$FAKE_BIN:$PATH" "$RUNSTAT" -o "$d/out" -e "$d/err" -- "$AGENT" -config "$d/agent.yaml" -test)
  [ "$(field "$r" exit)" = 0 ] || { log "WARNING -test exit $(field "$r" exit): $(tail -n 2 "$d/err")"; }
  echo "$(field "$r" cpu_ms) $(field "$r" wall_ms) $(grep -c '"top_processes_cpu"' "$d/out" || true)"
}

log "agent=$AGENT $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg) host processes: $(nprocs)"
declare -A ON OFF NPROC FLOOR_MS INSTR
all_clean_off=()
for level in $LEVELS; do
  while [ "${#SLEEPS[@]}" -lt "$level" ]; do sleep 600 & SLEEPS+=($!); done
  sleep 1
  NPROC[$level]=$(nprocs)
  fl=(); for _ in 1 2 3; do fl+=("$(field "$("$FLOOR")" total_ms)"); done
  FLOOR_MS[$level]=$(median "${fl[@]}")
  log "level=$level processes=${NPROC[$level]} proc_floor_ms=${fl[*]} (bare system calls of one collection)"
  on=() off=() tainted=0 tries=0
  while [ "${#on[@]}" -lt "$RUNS" ] || { [ "${#off[@]}" -lt "$RUNS" ] && [ "$tries" -lt "$OFF_TRIES" ]; }; do
    if [ "${#on[@]}" -lt "$RUNS" ]; then
      read -r cpu wall seen < <(run_test "$SCRATCH/true")
      [ "$seen" -gt 0 ] || log "WARNING an 'on' run shows no resource top lists"
      on+=("$cpu")
      log "level=$level processes=${NPROC[$level]} on  cpu_ms=$cpu wall_ms=$wall"
    fi
    if [ "${#off[@]}" -lt "$RUNS" ] && [ "$tries" -lt "$OFF_TRIES" ]; then
      tries=$((tries + 1))
      read -r cpu wall seen < <(run_test "$SCRATCH/false")
      if [ "$seen" -gt 0 ]; then
        tainted=$((tainted + 1))
        log "level=$level off cpu_ms=$cpu wall_ms=$wall (host busy: resource top ran anyway; not a baseline)"
      else
        off+=("$cpu") all_clean_off+=("$cpu")
        log "level=$level off cpu_ms=$cpu wall_ms=$wall"
      fi
    fi
  done
  ON[$level]=$(median "${on[@]}")
  OFF[$level]=$( ((${#off[@]})) && median "${off[@]}" || echo NA)
  if [ "${CALLGRIND:-1}" != 0 ]; then
    env PATH="$FAKE_BIN:$PATH" valgrind --tool=callgrind --vgdb=no --log-file="$SCRATCH/vg.log" \
      --callgrind-out-file="$SCRATCH/cg.$level" "$AGENT" -config "$SCRATCH/true/agent.yaml" -test >/dev/null 2>&1 || true
    ir=$(callgrind_annotate --auto=no --inclusive=yes "$SCRATCH/cg.$level" 2>/dev/null |
      awk '/CollectTopProcesses/ && !f {gsub(",", "", $1); print $1; f = 1}') || true
    INSTR[$level]=$( [ -n "$ir" ] && echo $((ir / 2)) || echo NA)
  fi
  log "level=$level processes=${NPROC[$level]} median_on_ms=${ON[$level]} median_off_ms=${OFF[$level]} off_runs_tainted=$tainted"
done
kill_sleeps

# Slope of the "on" medians over the process count, per collection (2 per -test run).
slope=$(for l in $LEVELS; do echo "${NPROC[$l]} ${ON[$l]}"; done |
  awk '{n++; sx+=$1; sy+=$2; sxx+=$1*$1; sxy+=$1*$2} END {d=n*sxx-sx*sx; printf "%.4f", d ? (n*sxy-sx*sy)/d/2*1000 : 0}')
base=$( ((${#all_clean_off[@]})) && median "${all_clean_off[@]}" || echo NA)
summary="resource_top runs=$RUNS slope_ms_per_1000_processes=$slope"
for l in $LEVELS; do
  b=${OFF[$l]}
  [ "$b" = NA ] && b=$base
  direct=NA
  [ "$b" != NA ] && direct=$(calc "(${ON[$l]} - $b) / 2" 2)
  summary+=" extra_${l}:processes=${NPROC[$l]},on_ms=${ON[$l]},off_ms=$b,per_collection_ms=$direct,slope_estimate_ms=$(calc "$slope * ${NPROC[$l]} / 1000" 2),syscall_floor_ms=${FLOOR_MS[$l]},instr=${INSTR[$l]:-NA}"
done
echo "$summary"
