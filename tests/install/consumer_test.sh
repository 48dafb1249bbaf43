#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR SOURCE_DIR CAPTURE_CHECK
set -euo pipefail
build=$1 src=$2 check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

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
