#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for
# QUENVO_FUZZ_SECONDS from its seed corpus. Any crash, leak, timeout or
# single allocation over 512 MB fails: no input of 64 KB needs that much.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${QUENVO_FUZZ_SECONDS:-60}
shopt -s nullglob
targets=("$root"/fuzz/*_fuzz.cpp)
[ ${#targets[@]} -eq 0 ] && { echo "no fuzzers"; exit 0; }
"$root/scripts/build.sh" fuzz
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  area=${name%_fuzz}
  work=$(mktemp -d)
  cp -r "$root/fuzz/corpus/$area/." "$work/" 2>/dev/null || true
  echo "== fuzz $name for ${seconds}s"
  log="$work.log"
  set +e
  "$root/build/fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$root/build/fuzz/" "$work" >"$log" 2>&1
  rc=$?
  set -e
  rm -rf "$work"
  if [ "$rc" -ne 0 ]; then
    tail -n 120 "$log"
    echo "fuzzer $name failed ($rc); the input that failed is in build/fuzz/"
    exit 1
  fi
  tail -n 8 "$log"
  rm -f "$log"
done
