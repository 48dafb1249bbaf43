#!/usr/bin/env bash
# What playing costs when there is little to play: CPU (percent of one core)
# and wake-ups per second (context switches of all the process's threads)
# of cuebank with nothing loaded (WASAPI path, the bridge beside it) and of
# tonedemo's sine (DirectSound path), against a plain SDL program playing
# the same sine, measured in the same run through a PulseAudio null sink.
# One line per program. scripts/bench/output_idle.sh [SECONDS]
set -euo pipefail
. "$(dirname "$0")/pulse.sh"
seconds=${1:-20}
pulse_start 6
ticks=$(getconf CLK_TCK)
# cost PID: CPU ticks and context switches of the process so far.
cost() {
  local pid=$1 cpu switches=0
  cpu=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  for f in /proc/"$pid"/task/*/status; do
    switches=$((switches + $(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$f" 2>/dev/null || echo 0)))
  done
  echo "$cpu $switches"
}
measure() {  # measure NAME COMMAND...
  local name=$1; shift
  env "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 3  # start-up and the sink's first block
  read -r c0 s0 < <(cost "$pid")
  local t0; t0=$(date +%s.%N)
  sleep "$seconds"
  read -r c1 s1 < <(cost "$pid")
  local t1; t1=$(date +%s.%N)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v n="$name" -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v t0="$t0" -v t1="$t1" -v hz="$ticks" \
    'BEGIN { d = t1 - t0; printf "%s %.2f %.0f\n", n, 100 * c / hz / d, s / d }'
}
sdl=$(measure peer "$probe_dir/wasapi_probe" sine $((seconds + 10)))
cue=$(measure cuebank QT_QPA_PLATFORM=offscreen "$BUILD/cuebank/cuebank")
tone=$(measure tonedemo "$BUILD/tonedemo/tonedemo")
read -r _ pc pw <<<"$sdl"
for line in "$cue" "$tone"; do
  read -r n c w <<<"$line"
  awk -v n="$n" -v c="$c" -v w="$w" -v pc="$pc" -v pw="$pw" -v s="$seconds" 'BEGIN {
    printf "idle program=%s seconds=%d cpu_pct=%.2f wakeups_per_s=%.0f peer_sdl_sine_cpu_pct=%.2f peer_wakeups_per_s=%.0f cpu_ratio=%.2f wakeup_ratio=%.2f\n",
      n, s, c, w, pc, pw, (pc > 0 ? c / pc : 0), (pw > 0 ? w / pw : 0) }'
done
