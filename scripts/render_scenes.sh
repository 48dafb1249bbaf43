#!/usr/bin/env bash
# The renderer against OpenAL Soft in the three scenes of qv_render_bench
# (one shared moving sound; K = N distinct moving sounds; standing
# emitters), for several emitter counts. Each line is the benchmark's own.
#
#   scripts/render_scenes.sh [BENCH] [N...]
#
# BENCH defaults to build/release/bench/qv_render_bench; N to 1 16 256 4096.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/release/bench/qv_render_bench}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 16 256 4096)
[ -x "$bench" ] || { echo "no benchmark at $bench (build first)" >&2; exit 1; }
for n in "${counts[@]}"; do
  # About the same number of emitter-frames for every N.
  seconds=$(awk -v n="$n" 'BEGIN { s = 256 / n; if (s > 20) s = 20; if (s < 0.1) s = 0.1; print s }')
  echo "shared   $("$bench" --emitters "$n" --seconds "$seconds")"
  echo "distinct $("$bench" --emitters "$n" --sounds "$n" --seconds "$seconds")"
  echo "static   $("$bench" --emitters "$n" --static --seconds "$seconds")"
done
