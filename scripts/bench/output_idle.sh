#!/usr/bin/env bash
# What playing costs when there is little to play: CPU (percent of one core)
# and wake-ups per second (context switches of all the process's threads)
# of cuebank with nothing loaded (WASAPI path, the bridge beside it) and of
# tonedemo's sine (DirectSound path), each against a plain SDL program
# playing the same sine with the same period (and channels) as that path
# opens SDL with: 256 frames for the WASAPI stand-in's default 13 ms buffer,
# 512 for DirectSound's 100 ms, at 44.1 kHz; measured in the same run
# through a PulseAudio null sink. Each figure is the median of ROUNDS
# rounds taken in turn (3), against the loads of a shared machine.
# One line per program. scripts/bench/output_idle.sh [SECONDS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/pulse.sh"
seconds=${1:-20}
rounds=${2:-3}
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
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A cpu wake
for _ in $(seq "$rounds"); do
  while read -r n c w; do
    cpu[$n]+="$c "
    wake[$n]+="$w "
  done < <(
    measure peer256 "$probe_dir/wasapi_probe" sine $((seconds + 10)) 256 6
    measure cuebank QT_QPA_PLATFORM=offscreen "$BUILD/cuebank/cuebank"
    measure peer512 "$probe_dir/wasapi_probe" sine $((seconds + 10)) 512 1
    measure tonedemo "$BUILD/tonedemo/tonedemo"
  )
done
of() { tr ' ' '\n' <<<"${2}" | grep . | median; }
for pair in cuebank:peer256 tonedemo:peer512; do
  n=${pair%%:*} p=${pair##*:}
  awk -v n="$n" -v c="$(of x "${cpu[$n]}")" -v w="$(of x "${wake[$n]}")" -v pc="$(of x "${cpu[$p]}")" \
    -v pw="$(of x "${wake[$p]}")" -v s="$seconds" -v r="$rounds" -v period="${p#peer}" 'BEGIN {
    printf "idle program=%s seconds=%d rounds=%d cpu_pct=%.2f wakeups_per_s=%.0f peer_sdl_sine_period=%s peer_cpu_pct=%.2f peer_wakeups_per_s=%.0f cpu_ratio=%.2f wakeup_ratio=%.2f\n",
      n, s, r, c, w, period, pc, pw, (pc > 0 ? c / pc : 0), (pw > 0 ? w / pw : 0) }'
done
