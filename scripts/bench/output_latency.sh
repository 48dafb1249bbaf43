#!/usr/bin/env bash
# Median click latency, from the source's write to its arrival at a PulseAudio
# null sink's monitor, on the WASAPI path (the bridge beside the program) and
# the DirectSound path, against a plain SDL program writing the same clicks
# from its own callback (512- and 1024-frame periods) in the same run.
# One line per path. scripts/bench/output_latency.sh [CLICKS]
set -euo pipefail
. "$(dirname "$0")/pulse.sh"
clicks=${1:-40}
pulse_start 2
median() { "$probe_dir/wasapi_probe" latency "$clicks" "$@" 2>/dev/null | sed -n 's/^median_ms=//p'; }
median sdl1024 >/dev/null  # a fresh null sink serves its first streams late
sdl512=$(median sdl512)
sdl1024=$(median sdl1024)
wasapi=$(median)
dsound=$(median directsound)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "latency path=wasapi median_ms=$wasapi peer_sdl512_ms=$sdl512 peer_sdl1024_ms=$sdl1024 ratio_to_sdl1024=$(ratio "$wasapi" "$sdl1024") buffer_ms=20"
echo "latency path=directsound median_ms=$dsound peer_sdl512_ms=$sdl512 peer_sdl1024_ms=$sdl1024 ratio_to_sdl1024=$(ratio "$dsound" "$sdl1024") buffer_ms=100"
