#!/usr/bin/env bash
# Builds and runs every test: the optimised build, the format and static
# checks (scripts/lint.sh), the same suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer,
# then each fuzzer for QUENVO_FUZZ_SECONDS (60).
# QUENVO_QUICK=1 runs the optimised build and the checks only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
supp="$root/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_odr_violation=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
# Programs under test must not find a desktop's sound server or display.
export QT_QPA_PLATFORM=offscreen
jobs=${QUENVO_JOBS:-$(nproc)}

build() {  # flavour
  echo "== $1: build"
  "$root/scripts/build.sh" "$1"
}
run_tests() {  # flavour [ctest args...]
  local flavour=$1; shift
  echo "== $flavour: test"
  ctest --test-dir "$root/build/$flavour" --output-on-failure --timeout 300 -j "$jobs" "$@"
}
run_suite() {  # flavour [ctest args...]
  build "$1"
  run_tests "$@"
}

build release
"$root/scripts/lint.sh" "$root/build/release"
run_tests release
[ "${QUENVO_QUICK:-0}" = 1 ] && exit 0
run_suite asan
run_suite tsan -L threaded
"$root/scripts/fuzz.sh"
echo "All tests passed."
