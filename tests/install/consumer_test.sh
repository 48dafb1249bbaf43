#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR SOURCE_DIR CAPTURE_CHECK
set -euo pipefail
build=$1 src=$2 check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed libraries must link beside any other: none of the
# Windows-named stand-ins may be a global symbol (they live in a namespace).
# The test doubles must not be installed at all: not in the libraries, not
# as a library or header of their own, not included by an installed header.
failed=0
windows_names='Sleep|LoadLibraryA|GetProcAddress|CoCreateInstance|GetTickCount|QueryPerformanceCounter|Enter|Leave'
doubles='TTestEndpoint|TDSTestDevice|TDSTestBuffer'
for lib in "$prefix/lib/libquenvo_platform.a" "$prefix/lib/libquenvo.a"; do
  [ -f "$lib" ] || { echo "not installed: $lib" >&2; failed=1; continue; }
  names=$(nm -C --defined-only "$lib" | sed -nE 's/^[0-9a-fA-F]* *[^ ] (.+)$/\1/p')
  if found=$(grep -E "^($windows_names)(\(| |$)" <<<"$names"); then
    printf 'global Windows-named symbols in %s:\n%s\n' "$lib" "$found" >&2
    failed=1
  fi
  if found=$(grep -E "$doubles" <<<"$names"); then
    printf 'test-double symbols in %s:\n%s\n' "$lib" "$found" >&2
    failed=1
  fi
done
found=$( (find "$prefix" -name 'libquenvo_testing*' -o -name DSoundTest.h -o -name TestEndpoint.h
          grep -rlE -e "$doubles" -e '#include "testing/' "$prefix/include" || true) | sort -u)
if [ -n "$found" ]; then
  printf 'test doubles installed:\n%s\n' "$found" >&2
  failed=1
fi
[ "$failed" = 0 ] || exit 1

# Nothing from the source tree but the example itself.
cp -r "$src/examples/play3d" "$work/play3d"
cmake -S "$work/play3d" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
  g++ -o "$work/play3d-pc" "$work/play3d/play3d.cpp" $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quenvo)

sox -n -r 44100 -c 1 -b 16 "$work/noise.wav" synth 1 pinknoise vol 0.5
for prog in "$work/cmake-build/play3d" "$work/play3d-pc"; do
  rm -f "$work/capture.raw"
  LD_LIBRARY_PATH="$prefix/lib" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/capture.raw" \
    "$prog" "$work/noise.wav" 2
  "$check" "$work/capture.raw" 6
done
