#!/usr/bin/env bash
# Checks the project's own sources: clang-format must leave every file as it
# is, every #include must keep the include table (scripts/check_includes.py:
# which folder may include which), and clang-tidy (the checks in
# .clang-tidy: faults, the engine's names, functions of at most 80 lines)
# must find nothing in the engine, the platform layer, the libraries and the
# programs. Needs the compile commands of a configured build:
# scripts/lint.sh [build dir] (build/release by default). Any finding fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
jobs=${QUENVO_JOBS:-$(nproc)}
cd "$root"

[ -f "$build/compile_commands.json" ] || { echo "lint: no compile_commands.json in $build; build first" >&2; exit 2; }

echo "== lint: clang-format"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 -P "$jobs" -n 16 clang-format-14 --dry-run -Werror

echo "== lint: includes"
python3 scripts/check_includes.py

echo "== lint: clang-tidy"
# One pass with every check. Its count of warnings it suppressed in system
# headers is noise; findings and the exit status pass through.
git ls-files -z 'engine/*.cpp' 'platform/*.cpp' 'testing/*.cpp' 'velsink/*.cpp' 'mirovex/*.cpp' 'cuebank/*.cpp' \
  'tonedemo/*.cpp' | xargs -0 -P "$jobs" -n 1 clang-tidy-14 -p "$build" --quiet 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; } || {
  echo "lint: clang-tidy findings above (names: README \"Engine conventions\" and .clang-tidy)" >&2
  exit 1
}
echo "lint: clean"
