#!/usr/bin/env bash
# Median click latency, from the source's write to its arrival at a PulseAudio
# null sink's monitor, on the WASAPI path (the bridge beside the program) and
# the DirectSound path, against OpenAL Soft with its default settings and a
# plain SDL program writing the same clicks from its own callback (512- and
# 1024-frame periods), all in the same run. Each path's line carries what the
# driver reports (output_latency_ms, as Engine::output_latency does); then
# one line per further latency_ms setting of the WASAPI path.
#   scripts/bench/output_latency.sh [CLICKS] [LATENCY_MS...]   (default 40 clicks; 20 40 60)
set -euo pipefail
. "$(dirname "$0")/pulse.sh"
clicks=${1:-40}
shift || true
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(20 40 60)
pulse_start 2
probe() { "$probe_dir/wasapi_probe" latency "$clicks" "$@" 2>/dev/null || true; }
field() { sed -n "s/^$1=//p" | tail -1; }
probe sdl1024 >/dev/null  # a fresh null sink serves its first streams late
sdl512=$(probe sdl512 | field median_ms)
sdl1024=$(probe sdl1024 | field median_ms)
openal=$(probe openal | field median_ms)
wasapi_out=$(probe)
dsound_out=$(probe directsound)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
line() {  # line PATH OUTPUT BUFFER_MS
  local median reported
  median=$(field median_ms <<<"$2")
  reported=$(field output_latency_ms <<<"$2")
  echo "latency path=$1 median_ms=$median output_latency_ms=$reported peer_openal_ms=$openal ratio_to_openal=$(ratio "$median" "$openal") peer_sdl512_ms=$sdl512 peer_sdl1024_ms=$sdl1024 ratio_to_sdl1024=$(ratio "$median" "$sdl1024") buffer_ms=$3"
}
line wasapi "$wasapi_out" 13
line directsound "$dsound_out" 100
for ms in "${settings[@]}"; do
  out=$(probe "latency_ms=$ms")
  median=$(field median_ms <<<"$out")
  reported=$(field output_latency_ms <<<"$out")
  awk -v ms="$ms" -v m="$median" -v r="$reported" 'BEGIN {
    printf "latency path=wasapi latency_ms=%s median_ms=%s output_latency_ms=%s difference_ms=%.1f\n", ms, m, r, r - m }'
done
