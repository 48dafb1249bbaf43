#!/usr/bin/env bash
# Gaps in playback while the machine is busy: the probe plays a sequence in
# which every frame carries its own number (through the bridge beside it,
# or on the DirectSound path) into a PulseAudio null sink, parec records the
# monitor, and the capture is searched for silences and missing frames. The
# load (busy loops at normal priority: one per core with "all", one per two
# cores with "half") is started before and stopped after each run, and each
# loop ends by itself shortly after the run should have. LATENCY_MS is the
# stream's latency_ms (default: the driver's). One line per path.
#   [SERVER_RT=1] scripts/bench/output_gaps.sh [SECONDS] [wasapi|directsound|both] [half|all] [LATENCY_MS]
set -euo pipefail
. "$(dirname "$0")/pulse.sh"
seconds=${1:-600}
which=${2:-both}
load=${3:-all}
latency=${4:-}
case "$load" in
  all) loops=$(nproc) ;;
  half) loops=$(($(nproc) / 2)) ;;
  *) echo "unknown load: $load" >&2; exit 2 ;;
esac
# The recorder must not be what loses frames under the load: it runs above
# it where the system grants that (recorder=raised in the line), else at
# normal priority (recorder=normal).
recorder_prio=() recorder=normal
if nice -n -15 true 2>/dev/null && [ "$(nice -n -15 nice)" -lt 0 ]; then recorder_prio=(nice -n -15) recorder=raised; fi
probe_args=()
[ -z "$latency" ] || probe_args=("latency_ms=$latency")
pulse_start 2
# SERVER_RT=1 puts the sound server's main thread (which passes the sink's
# requests for data on to the client) under SCHED_RR as well, to tell
# whether it is the one that misses; server=rt in the line.
server=default
if [ "${SERVER_RT:-0}" = 1 ] && chrt -r -p 4 "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null; then server=rt; fi
load_pids=()
# While the load runs, others on the machine take no benchmark figures.
lock=/tmp/quenvo_fullload.lock
load_stop() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  load_pids=()
  rm -f "$lock"
}
trap 'load_stop; pulse_stop' EXIT
trap 'exit 130' INT TERM
run() {  # run PATH [directsound]
  local name=$1; shift
  local capture=$pulse_dir/$name.raw
  "${recorder_prio[@]}" parec -d qvbench.monitor --format=s16le --rate=44100 --channels=2 --raw --latency-msec=50 >"$capture" &
  local rec=$!
  sleep 2  # a fresh sink serves its first streams late
  [ "$load" != all ] || : >"$lock"
  for _ in $(seq "$loops"); do
    timeout $((seconds + 60)) bash -c 'while :; do :; done' &
    load_pids+=($!)
  done
  local start=$SECONDS
  QUENVO_WASAPI_REPORT=1 "$probe_dir/wasapi_probe" play $((seconds * 44100)) "$@" "${probe_args[@]}" >"$pulse_dir/$name.out" 2>&1 || true
  local ran=$((SECONDS - start))
  load_stop
  sleep 0.5
  kill -INT "$rec"; wait "$rec" 2>/dev/null || true
  local result
  result=$("$probe_dir/wasapi_probe" check "$capture" || true)
  echo "gaps path=$name seconds=$ran load=$load busy_loops=$loops cores=$(nproc) latency_ms=${latency:-default} recorder=$recorder server=$server $result $(grep '^driver=' "$pulse_dir/$name.out") $(grep -h '^wasapi_callbacks=' "$pulse_dir/$name.out" || true)"
  rm -f "$capture"
}
case "$which" in
  wasapi) run wasapi ;;
  directsound) run directsound directsound ;;
  *) run wasapi; run directsound directsound ;;
esac
