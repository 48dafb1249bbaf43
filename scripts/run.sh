#!/usr/bin/env bash
# Builds everything and starts the main program, cuebank.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
exec "$root/build/release/cuebank/cuebank" "$@"
