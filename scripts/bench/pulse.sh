# Sourced by the output measurements: a private PulseAudio daemon with one
# null sink (qvbench, 44100 Hz, s16le, CHANNELS channels) in a runtime
# directory of its own, stopped when the calling script exits.
# Sets BUILD (the release build) and the client environment.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QUENVO_BUILD:-$root/build/release}
pulse_dir=$(mktemp -d /tmp/qvbench-XXXXXX)
mkdir -p "$pulse_dir/run" "$pulse_dir/home"
export XDG_RUNTIME_DIR=$pulse_dir/run HOME=$pulse_dir/home PULSE_SERVER=unix:$pulse_dir/run/pulse/native
export SDL_AUDIODRIVER=pulseaudio PULSE_SOURCE=qvbench.monitor
pulse_stop() {
  pulseaudio --kill >/dev/null 2>&1 || true
  rm -rf "$pulse_dir"
}
pulse_start() {  # pulse_start CHANNELS
  pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=stderr \
    --load="module-null-sink sink_name=qvbench format=s16le rate=44100 channels=${1:-2}" \
    --load=module-native-protocol-unix 2>>"$pulse_dir/pulse.log"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "no PulseAudio daemon could be started" >&2
  return 1
}
trap pulse_stop EXIT
# A copy of the probe with the bridge beside it, as a program finds it.
probe_dir=$pulse_dir/probe
mkdir -p "$probe_dir"
cp "$BUILD/tests/drivers/wasapi_probe" "$BUILD/cuebank/libvelsink.so" "$probe_dir/"
