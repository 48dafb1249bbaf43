// Offline rendering: N moving positional mono voices of a looping 1-second
// sound, rendered by an offline engine (EngineOptions::offline) into 6
// channels at 48 kHz in calls of 1024 frames, every voice moved between
// calls (distance delay on, so every pass has Doppler). Beside it, in the
// same run, the same scene on a bare renderer, passes of the same size with
// no front, no output chain and no engine: what the offline path costs over
// the rendering itself.
//
//   qv_offline_bench [--sources N] [--seconds S] [--repeat R]
//
// One line: offline sources=N channels=6 realtime_factor=X (seconds of
// output per second of wall time), then the bare renderer's factor and the
// ratio of the two (1: the offline path costs nothing over the renderer).
// Each figure is the best of R runs (3 unless told).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <quenvo/quenvo.hpp>
#include <random>
#include <string>
#include <vector>

#include "BenchWav.h"
#include "foundation/CrMath.h"
#include "foundation/CrUnits.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/Qv3DRingBuffer.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 6;
constexpr size_t kBlock = 1024;

using TClock = std::chrono::steady_clock;

std::vector<int16_t> Tone() {
  std::vector<int16_t> s(kRate);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(9000 * std::sin(0.0576 * static_cast<double>(i)) +
                                3000 * std::sin(0.0031 * static_cast<double>(i)));
  return s;
}

std::string ToneFile(const std::vector<int16_t>& S) {
  const std::string path = "/tmp/qv_offline_bench_tone.wav";
  WriteMonoWav(path, S, kRate);
  return path;
}

// Voice i circles its own centre at its own radius and speed.
struct TPath {
  float X, Y, Z, Radius, Speed, Phase;
  void At(double T, float& Px, float& Py, float& Pz) const {
    const double a = Phase + Speed * T;
    Px = X + Radius * static_cast<float>(std::cos(a));
    Py = Y;
    Pz = Z + Radius * static_cast<float>(std::sin(a));
  }
};

std::vector<TPath> Paths(int N) {
  std::mt19937 g(4711);
  std::uniform_real_distribution<float> pos(-30.0f, 30.0f), rad(0.5f, 4.0f), spd(0.5f, 3.0f), ph(0.0f, 6.2832f);
  std::vector<TPath> p(static_cast<size_t>(N));
  for (auto& e : p) e = {pos(g), pos(g) * 0.1f, pos(g), rad(g), spd(g), ph(g)};
  return p;
}

// Seconds of wall time for Frames of output from an offline engine.
double RunOffline(const std::string& File, const std::vector<TPath>& P, size_t Frames) {
  quenvo::Engine engine({.channels = kChannels, .frequency = kRate, .offline = true});
  quenvo::Sound sound = engine.load(File);
  std::vector<quenvo::Voice> voices;
  for (const TPath& p : P) {
    float x, y, z;
    p.At(0, x, y, z);
    voices.push_back(sound.play({.position = {x, y, z}, .loop = true}));
  }
  std::vector<float> out(kBlock * kChannels);
  const auto start = TClock::now();
  for (size_t done = 0; done < Frames; done += kBlock) {
    const double t = static_cast<double>(done) / kRate;
    for (size_t i = 0; i < P.size(); ++i) {
      float x, y, z;
      P[i].At(t, x, y, z);
      voices[i].set_position({x, y, z});
    }
    engine.render(out.data(), kBlock);
  }
  return std::chrono::duration<double>(TClock::now() - start).count();
}

// The same scene on a bare renderer, in the same passes.
double RunRenderer(const std::vector<float>& Samples, const std::vector<TPath>& P, size_t Frames) {
  TQv3DSoundRenderer renderer(kChannels, kRate);
  auto* sound =
      new TQv3DStaticSound(Samples.data(), static_cast<int32_t>(Samples.size()), MakeAudioParameters(kRate, 1, 0));
  sound->SetLoop(true);
  renderer.Sounds->Add(sound);  // the renderer's list owns it
  std::vector<TQv3DStaticEmitter*> emitters;
  for (size_t i = 0; i < P.size(); ++i) emitters.push_back(new TQv3DStaticEmitter(sound));  // its sound's list owns it
  TQv3DListener listener;
  std::vector<float> out(kBlock * kChannels);
  const auto start = TClock::now();
  for (size_t done = 0; done < Frames; done += kBlock) {
    const double t = static_cast<double>(done) / kRate;
    renderer.Lock();
    for (size_t i = 0; i < P.size(); ++i) {
      float x, y, z;
      P[i].At(t, x, y, z);
      emitters[i]->Position = TQv3DVector{x, y, z};
    }
    renderer.Unlock();
    renderer.Render(&listener, static_cast<int32_t>(kBlock), out.data());
  }
  return std::chrono::duration<double>(TClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int sources = 64, repeat = 3;
  double seconds = 20.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sources" && i + 1 < argc)
      sources = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--sources N] [--seconds S] [--repeat R]\n", argv[0]);
      return 2;
    }
  }
  const std::vector<int16_t> tone = Tone();
  const std::string file = ToneFile(tone);
  const std::vector<TPath> paths = Paths(sources);
  const auto frames = static_cast<size_t>(seconds * kRate);
  const double audio = static_cast<double>((frames + kBlock - 1) / kBlock * kBlock) / kRate;
  double offline = 1e30, bare = 1e30;
  try {
    for (int r = 0; r < repeat; ++r) offline = std::min(offline, RunOffline(file, paths, frames));
  } catch (const quenvo::Error& e) {
    std::fprintf(stderr, "qv_offline_bench: %s\n", e.what());
    return 1;
  }
  {
    // The engine is gone: the renderer's units, started by hand.
    TCrUnitSequence units{&CrMathUnit, &Qv3DRingBufferUnit};
    std::vector<float> samples(tone.size());
    for (size_t i = 0; i < tone.size(); ++i) samples[i] = static_cast<float>(tone[i]) / 32768.0f;
    for (int r = 0; r < repeat; ++r) bare = std::min(bare, RunRenderer(samples, paths, frames));
  }
  std::printf("offline sources=%d channels=%d realtime_factor=%.1f renderer_realtime_factor=%.1f ratio=%.3f\n", sources,
              kChannels, audio / offline, audio / bare, bare / offline);
  return 0;
}
