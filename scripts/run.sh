#!/usr/bin/env bash
# Builds everything and starts the main program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
bin="$root/build/release"
for prog in cuebank/cuebank tonedemo/tonedemo; do
  if [ -x "$bin/$prog" ]; then
    echo "Starting $prog"
    exec "$bin/$prog" "$@"
  fi
done
echo "Built into $bin (no program to start yet)."
