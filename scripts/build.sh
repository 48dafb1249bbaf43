#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh [release|asan|tsan|fuzz]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
jobs=${QUENVO_JOBS:-$(nproc)}
dir="$root/build/$flavour"
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$flavour" in
  release) ;;
  asan) args+=(-DQUENVO_SANITIZE=address -DQUENVO_BENCH=OFF) ;;
  tsan) args+=(-DQUENVO_SANITIZE=thread -DQUENVO_BENCH=OFF) ;;
  fuzz) args+=(-DQUENVO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
