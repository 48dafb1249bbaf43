#!/usr/bin/env bash
# What a wide sound costs the audio thread: bench/qv_wide_sound plays a
# sine beside a looping sound of 65535 channels (and, for comparison, of 8
# channels, and the sine alone) through SDL's disk driver, on this tree's
# release build and on a build of BASE (default 5527893, the engine before
# wide sounds were cut down to the channels a mapper hears), one after the
# other in the same run. One line per build and sound, then the ratios.
#   scripts/bench/wide_sound.sh [SECONDS] [BASE]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
base=${2:-5527893}
build=${QUENVO_BUILD:-$root/build/release}
jobs=${QUENVO_JOBS:-4}
cmake --build "$build" -j "$jobs" --target qv_wide_sound >/dev/null

# The base's engine with this tree's measuring program, built once.
base_dir=$root/build/base-$base
if [ ! -x "$base_dir/build/bench/qv_wide_sound" ]; then
  rm -rf "$base_dir"
  mkdir -p "$base_dir/src"
  git -C "$root" archive "$base" | tar -x -C "$base_dir/src"
  cp "$root/bench/qv_wide_sound.cpp" "$base_dir/src/bench/"
  if ! grep -q qv_wide_sound "$base_dir/src/bench/CMakeLists.txt"; then
    printf 'add_executable(qv_wide_sound qv_wide_sound.cpp)\ntarget_link_libraries(qv_wide_sound PRIVATE quenvo)\n' \
      >>"$base_dir/src/bench/CMakeLists.txt"
  fi
  cmake -S "$base_dir/src" -B "$base_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$base_dir/build" -j "$jobs" --target qv_wide_sound >/dev/null
fi

# Another developer's full-load measurement would skew every figure.
while [ -e /tmp/quenvo_fullload.lock ]; do sleep 10; done

declare -A cpu
for which in this base; do
  prog=$build/bench/qv_wide_sound
  [ "$which" = base ] && prog=$base_dir/build/bench/qv_wide_sound
  for channels in 0 8 65535; do
    line=$("$prog" --channels "$channels" --seconds "$seconds" 2>/dev/null)
    echo "wide_sound build=$which $line"
    cpu[$which.$channels]=$(sed -n 's/.*audio_thread_cpu_pct=\([0-9.]*\).*/\1/p' <<<"$line")
  done
done
awk -v t0="${cpu[this.0]}" -v t8="${cpu[this.8]}" -v tw="${cpu[this.65535]}" \
  -v b0="${cpu[base.0]}" -v b8="${cpu[base.8]}" -v bw="${cpu[base.65535]}" 'BEGIN {
  printf "wide_sound ratios cpu_65535_over_8_this=%.2f cpu_65535_over_8_base=%.2f cpu_65535_this_over_base=%.4f cpu_sine_alone_this_over_base=%.2f\n",
    (t8 > 0 ? tw / t8 : 0), (b8 > 0 ? bw / b8 : 0), (bw > 0 ? tw / bw : 0), (b0 > 0 ? t0 / b0 : 0) }'
