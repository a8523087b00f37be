#!/usr/bin/env bash
# Peak memory of decoding a 60 MB /system/df answer (under the client's 64 MiB cap): the whole tree
# first against the kept part only, each in a child process of its own. Needs no engine and no root.
#
#   bench/docker_df_memory.sh
#
# Last line: "docker_df_memory answer_mib=... whole_tree_peak_growth_mib=... kept_peak_growth_mib=...".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

BENCH=${BENCH:-$BUILD_DIR/tamro_bench}
ensure_bench

"$BENCH" --benchmark_filter=BM_DockerDFDecode --benchmark_format=json > "$SCRATCH/result.json" 2> "$SCRATCH/bench.log" ||
  { cat "$SCRATCH/bench.log" >&2; die "benchmark failed"; }
python3 - "$SCRATCH/result.json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
whole, kept = runs["BM_DockerDFDecode/0/iterations:1"], runs["BM_DockerDFDecode/1/iterations:1"]
for b in (whole, kept):
    if b.get("error_occurred"):
        sys.exit("error: " + b.get("error_message", "?"))
print("docker_df_memory answer_mib=%.1f records=%d whole_tree_peak_growth_mib=%.1f whole_tree_ms=%.0f kept_peak_growth_mib=%.1f kept_ms=%.0f" % (
    kept["answer_mib"], kept["records"], whole["peak_growth_mib"], whole["real_time"], kept["peak_growth_mib"], kept["real_time"]))
PY
