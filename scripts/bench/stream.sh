#!/usr/bin/env bash
# Streamed sounds, each case one line of build/release/bench/qv_stream_bench
# against the static sound of the same file in the same run:
#   hour   a one-hour mono FLAC: time to the first sound, resident memory
#          from the first second to the last (rendered faster than real time)
#   load   a 10-minute stereo FLAC at real time while every core is busy
#          (one busy loop per core; /tmp/quenvo_fullload.lock exists
#          meanwhile); SPEED above 1 plays it faster to keep the run short,
#          which asks more of the decoder, not less
#   many   64 looping streams of a 30-second FLAC for 20 s at real time:
#          underruns and the CPU time per stream
#   scripts/bench/stream.sh [hour|load|many|all] [SPEED]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=$root/build/release/bench/qv_stream_bench
which=${1:-all}
speed=${2:-1}
dir=$(mktemp -d)
load_pids=()
load_stop() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  load_pids=()
  rm -f /tmp/quenvo_fullload.lock
}
trap 'load_stop; rm -rf "$dir"' EXIT
if [ -e /tmp/quenvo_fullload.lock ]; then
  echo "another measurement loads the machine (/tmp/quenvo_fullload.lock): try later" >&2
  exit 1
fi
case "$which" in hour | all)
  sox -n -r 44100 -c 1 -b 16 "$dir/hour.flac" synth 3600 pinknoise vol 0.5
  echo "stream case=hour $("$bench" hour "$dir/hour.flac")"
  rm -f "$dir/hour.flac" ;;
esac
case "$which" in load | all)
  sox -n -r 44100 -c 2 -b 16 "$dir/ten.flac" synth 600 pinknoise vol 0.5
  touch /tmp/quenvo_fullload.lock
  for _ in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    load_pids+=($!)
  done
  echo "stream case=load cores_loaded=$(nproc) $("$bench" paced "$dir/ten.flac" --seconds 595 --speed "$speed" || true)"
  load_stop ;;
esac
case "$which" in many | all)
  sox -n -r 44100 -c 1 -b 16 "$dir/half.flac" synth 30 pinknoise vol 0.5
  echo "stream case=many $("$bench" paced "$dir/half.flac" --streams 64 --seconds 20 || true)" ;;
esac
