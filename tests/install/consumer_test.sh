#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR SOURCE_DIR CAPTURE_CHECK
# Installs the build into a clean prefix, builds the examples against it
# the ways the guide gives (CMake package, pkg-config, a plain C compiler),
# and runs them and the installed programs from the prefix with no
# environment but the output's: no LD_LIBRARY_PATH, nothing from the build.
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
for lib in "$prefix/lib/libquenvo_platform.a" "$prefix/lib/libquenvo.a" "$prefix/lib/libquenvo.so"; do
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

# The shared C library: a soname other languages can load, and nothing
# shown but the C functions.
if ! readelf -d "$prefix/lib/libquenvo.so" | grep -q 'SONAME.*\[libquenvo\.so\.0\]'; then
  echo "libquenvo.so has no soname libquenvo.so.0" >&2
  failed=1
fi
if found=$(nm -D --defined-only "$prefix/lib/libquenvo.so" | awk '{print $3}' | grep -v '^qv_'); then
  printf 'libquenvo.so exports more than the C API:\n%s\n' "$found" >&2
  failed=1
fi
# The programs find the libraries of the prefix through their run path.
for prog in cuebank tonedemo; do
  if ! readelf -d "$prefix/bin/$prog" | grep -qF 'RUNPATH' ||
     ! readelf -d "$prefix/bin/$prog" | grep -F 'RUNPATH' | grep -qF '$ORIGIN/../lib'; then
    echo "$prog has no run path \$ORIGIN/../lib" >&2
    failed=1
  fi
done
[ -f "$prefix/lib/libvelsink.so" ] || { echo "libvelsink.so is not installed in lib/" >&2; failed=1; }
[ "$failed" = 0 ] || exit 1

# The engine's headers keep its folders: the renderer and what the audio
# thread runs under render/, the objects that feed it under scene3d/; the
# kernels' private headers stay out. A program reaches both folders either
# way the guide gives.
pc="$prefix/lib/pkgconfig"
for h in render/Qv3DAudioRenderer.h render/Qv3DRingBuffer.h render/QvAudioSpline.h scene3d/Qv3DAudio.h \
         scene3d/Qv3DStreamSound.h; do
  [ -f "$prefix/include/quenvo/$h" ] || { echo "not installed: include/quenvo/$h" >&2; failed=1; }
done
for h in scene3d/Qv3DAudioRenderer.h render/Qv3DRenderKernels.h render/Qv3DVectorKernel.h render/Qv3DBinauralKernels.h; do
  [ ! -e "$prefix/include/quenvo/$h" ] || { echo "installed, but must not be: include/quenvo/$h" >&2; failed=1; }
done
want=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version=$(PKG_CONFIG_PATH="$pc" pkg-config --modversion quenvo)
[ "$version" = "$want" ] || { echo "quenvo.pc gives version $version, not $want" >&2; failed=1; }
printf '#include <quenvo/scene3d/Qv3DAudio.h>\n#include "render/Qv3DAudioRenderer.h"\nint main() { return 0; }\n' \
  >"$work/layer.cpp"
g++ -std=c++20 -fsyntax-only "$work/layer.cpp" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags quenvo) ||
  { echo "the engine's headers do not compile as the guide includes them" >&2; failed=1; }

# The language standard is the program's: no -std= in the flags. The C++
# header says what it needs when it is not there; the C header takes C99
# and later, strictly.
for p in quenvo quenvo-c; do
  if PKG_CONFIG_PATH="$pc" pkg-config --cflags "$p" | grep -qE -- '-std='; then
    echo "$p.pc sets the language standard: $(PKG_CONFIG_PATH="$pc" pkg-config --cflags "$p")" >&2
    failed=1
  fi
done
printf '#include <quenvo/quenvo.hpp>\nint main() { return 0; }\n' >"$work/front.cpp"
for std in c++20 c++23; do
  g++ -std=$std -fsyntax-only "$work/front.cpp" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags quenvo) ||
    { echo "<quenvo/quenvo.hpp> does not compile with -std=$std" >&2; failed=1; }
done
if g++ -std=c++17 -fsyntax-only "$work/front.cpp" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags quenvo) \
     2>"$work/std.err" || ! grep -q 'needs C++20 or later' "$work/std.err"; then
  echo "<quenvo/quenvo.hpp> under -std=c++17 did not say it needs C++20: $(head -c 400 "$work/std.err")" >&2
  failed=1
fi
for std in c99 c11 c17; do
  cc -std=$std -Wall -Wextra -Werror -pedantic -fsyntax-only "$src/examples/c/play.c" \
    $(PKG_CONFIG_PATH="$pc" pkg-config --cflags quenvo-c) ||
    { echo "<quenvo/quenvo.h> does not compile with -std=$std" >&2; failed=1; }
done

# The manual pages, and the programs' own answers to --help and --version
# (no window, no audio, status 0).
for prog in cuebank tonedemo; do
  page="$prefix/share/man/man1/$prog.1"
  [ -f "$page" ] || { echo "not installed: share/man/man1/$prog.1" >&2; failed=1; continue; }
  if command -v groff >/dev/null && [ -n "$(groff -man -ww -z "$page" 2>&1)" ]; then
    echo "$prog.1 has mistakes: $(groff -man -ww -z "$page" 2>&1)" >&2
    failed=1
  fi
  grep -qF "Quenvo $want" "$page" || { echo "$prog.1 does not give version $want" >&2; failed=1; }
  out=$(env -i "$prefix/bin/$prog" --version) && [ "$out" = "$prog (Quenvo) $want" ] ||
    { echo "$prog --version: $out" >&2; failed=1; }
  env -i "$prefix/bin/$prog" --help | grep -q "^Usage: $prog " || { echo "$prog --help printed no usage" >&2; failed=1; }
done
[ "$failed" = 0 ] || exit 1

# Nothing from the source tree but the examples themselves.
for ex in play3d stream3d bank offline binaural c; do
  cp -r "$src/examples/$ex" "$work/$ex"
  cmake -S "$work/$ex" -B "$work/$ex-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$ex-cmake" >/dev/null
done
for ex in play3d stream3d bank offline binaural; do
  g++ -std=c++20 -Wall -Wextra -Werror -o "$work/$ex-pc" "$work/$ex/$ex.cpp" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quenvo)
done
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/c-pc" "$work/c/play.c" \
  $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quenvo-c)
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/render-pc" "$work/c/render.c" \
  $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quenvo-c) -lm
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/binaural-c-pc" "$work/c/binaural.c" \
  $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quenvo-c) -lm

# run CAPTURE PROGRAM ARGS...: runs a program with no environment but SDL's
# disk output.
run() {
  local capture=$1
  shift
  rm -f "$capture"
  env -i SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$capture" "$@"
}

sox -n -r 44100 -c 1 -b 16 "$work/noise.wav" synth 1 pinknoise vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/short.wav" synth 0.4 sine 440 vol 0.5
for prog in "$work/play3d-cmake/play3d" "$work/play3d-pc"; do
  run "$work/capture.raw" "$prog" "$work/noise.wav" 2
  "$check" "$work/capture.raw" 6
done
# The streamed example plays a file to its end and stops by itself.
sox -n -r 44100 -c 1 -b 16 "$work/long.wav" synth 2.5 pinknoise vol 0.5
for prog in "$work/stream3d-cmake/stream3d" "$work/stream3d-pc"; do
  run "$work/capture.raw" "$prog" "$work/long.wav"
  "$check" "$work/capture.raw" 6
done
# The bank's sounds play on the left, ahead, then on the right.
for prog in "$work/bank-cmake/bank" "$work/bank-pc"; do
  run "$work/capture.raw" "$prog" "$work/short.wav" "$work/short.wav" "$work/short.wav" "$work/sounds.qcb"
  [ -s "$work/sounds.qcb" ] || { echo "$prog saved no bank" >&2; exit 1; }
  "$check" "$work/capture.raw" 2 2
done
for prog in "$work/c-cmake/play" "$work/c-pc"; do
  run "$work/capture.raw" "$prog" "$work/short.wav"
  "$check" "$work/capture.raw" 2 2
done

# Packaged for a system: installed to /usr under DESTDIR, the pkg-config
# files lead into the staged tree (pkg-config told of it as the sysroot),
# whatever the libdir: lib as this build has it, and lib/<triplet> as a
# /usr configuration on a multiarch system has it (laid out from a
# configure of its own, which needs no build; its libraries are the same
# files). A program built so runs from the staged libraries.
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
triplet=$(cc -dumpmachine)
cmake -S "$src" -B "$work/usr-config" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" \
  -DQUENVO_TESTS=OFF -DQUENVO_BENCH=OFF >/dev/null
DESTDIR="$root" cmake --install "$work/usr-config" --component pkgconfig >/dev/null
cp -a "$root"/usr/lib/lib* "$root/usr/lib/$triplet/"
for libdir in lib "lib/$triplet"; do
  usrpc() { PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" pkg-config "$@"; }
  for p in quenvo quenvo-c; do
    for v in includedir:include libdir:$libdir; do
      got=$(realpath -m "$(usrpc --variable="${v%%:*}" "$p")")
      [ "$got" = "$root/usr/${v#*:}" ] || { echo "$p.pc in usr/$libdir gives ${v%%:*} $got" >&2; exit 1; }
    done
  done
  cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/c-usr" "$work/c/play.c" $(usrpc --cflags --libs quenvo-c)
  run "$work/capture.raw" "$work/c-usr" "$work/short.wav"
  "$check" "$work/capture.raw" 2 2
done
g++ -std=c++20 -Wall -Wextra -Werror -o "$work/play3d-usr" "$work/play3d/play3d.cpp" $(usrpc --cflags --libs quenvo)
run "$work/capture.raw" "$work/play3d-usr" "$work/noise.wav" 2
"$check" "$work/capture.raw" 6
# The offline programs render without any audio: no driver SDL knows, and
# they never ask for one.
for prog in "$work/offline-cmake/offline" "$work/offline-pc"; do
  rm -f "$work/offline.wav"
  env -i SDL_AUDIODRIVER=no-such-driver "$prog" "$work/noise.wav" "$work/offline.wav" 3 >/dev/null
  sox "$work/offline.wav" -t raw -e signed-integer -b 16 "$work/offline.raw"
  "$check" "$work/offline.raw" 6
done
for prog in "$work/c-cmake/render" "$work/render-pc"; do
  rm -f "$work/render.raw"
  env -i SDL_AUDIODRIVER=no-such-driver "$prog" "$work/short.wav" "$work/render.raw"
  "$check" "$work/render.raw" 2 2
done

# The binaural programs, offline too, through libmysofa's default data set:
# the sound moves between the ears; a data set that is missing is a message
# naming it and status 1.
for prog in "$work/binaural-cmake/binaural" "$work/binaural-pc" "$work/c-cmake/binaural" "$work/binaural-c-pc"; do
  rm -f "$work/binaural.raw"
  env -i SDL_AUDIODRIVER=no-such-driver "$prog" "$work/short.wav" "$work/binaural.raw"
  "$check" "$work/binaural.raw" 2 2
  status=0
  env -i "$prog" "$work/short.wav" "$work/binaural.raw" "$work/missing.sofa" 2>"$work/err.txt" || status=$?
  if [ "$status" != 1 ] || ! grep -qF "$work/missing.sofa" "$work/err.txt"; then
    echo "$prog with a missing data set: status $status, message: $(cat "$work/err.txt")" >&2
    exit 1
  fi
done

# Another language loads the C library by its soname's file, as it is
# installed, and gets errors back as messages.
cat >"$work/ctypes_check.py" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.qv_engine_open.restype = ctypes.c_void_p
lib.qv_engine_open.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
lib.qv_sound_load.restype = ctypes.c_void_p
lib.qv_sound_load.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
lib.qv_sound_play.restype = ctypes.c_uint64
lib.qv_sound_play.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_float, ctypes.c_float, ctypes.c_int]
lib.qv_sound_release.argtypes = [ctypes.c_void_p]
lib.qv_engine_close.argtypes = [ctypes.c_void_p]
err = ctypes.create_string_buffer(256)
engine = lib.qv_engine_open(2, 48000, err, len(err))
if not engine:
    sys.exit("qv_engine_open: " + err.value.decode())
if lib.qv_sound_load(engine, b"/nonexistent.wav", err, len(err)) or b"/nonexistent.wav" not in err.value:
    sys.exit("a missing file gave: " + err.value.decode())
sound = lib.qv_sound_load(engine, sys.argv[2].encode(), err, len(err))
if not sound:
    sys.exit("qv_sound_load: " + err.value.decode())
at = (ctypes.c_float * 3)(1, 0, 0)
if lib.qv_sound_play(sound, at, 1.0, 1.0, 0) == 0:
    sys.exit("qv_sound_play failed")
lib.qv_sound_release(sound)
lib.qv_engine_close(engine)
PY
run "$work/capture.raw" /usr/bin/python3 "$work/ctypes_check.py" "$prefix/lib/libquenvo.so.0" "$work/short.wav"

# A file that is missing or no decoder reads: a message and status 1.
echo "not a sound" >"$work/text.wav"
for bad in "$work/missing.wav" "$work/text.wav"; do
  status=0
  run "$work/capture.raw" "$work/play3d-pc" "$bad" 1 2>"$work/err.txt" || status=$?
  if [ "$status" != 1 ] || ! grep -qF "$bad" "$work/err.txt"; then
    echo "play3d $bad: status $status, message: $(cat "$work/err.txt")" >&2
    exit 1
  fi
done

# The installed programs start from the prefix. cuebank (offscreen) runs
# until it is stopped and has loaded the bridge from the prefix's lib/.
env -i QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/cuebank.raw" \
  "$prefix/bin/cuebank" 2>"$work/cuebank.err" &
pid=$!
bridge=""
for _ in $(seq 50); do
  sleep 0.1
  kill -0 "$pid" 2>/dev/null || break
  bridge=$(grep -F "$prefix/lib/libvelsink.so" "/proc/$pid/maps" || true)
  [ -n "$bridge" ] && break
done
if ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid" || true
  echo "the installed cuebank did not start: $(cat "$work/cuebank.err")" >&2
  exit 1
fi
kill "$pid"
wait "$pid" || true
[ -n "$bridge" ] || { echo "the installed cuebank did not load $prefix/lib/libvelsink.so" >&2; exit 1; }

env -i SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/tone.raw" \
  timeout -s INT 1 "$prefix/bin/tonedemo" >/dev/null 2>"$work/tonedemo.err" || true
if grep -q 'error while loading shared libraries' "$work/tonedemo.err"; then
  echo "the installed tonedemo did not start: $(cat "$work/tonedemo.err")" >&2
  exit 1
fi
[ -s "$work/tone.raw" ] || { echo "the installed tonedemo played nothing" >&2; exit 1; }
