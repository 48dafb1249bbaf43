// What the front costs over the engine's classes it wraps: moving a voice,
// and starting and stopping one, against the same work done by hand under
// the renderer's lock on a scene of the same engine, in the same run.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <quenvo/quenvo.hpp>
#include <string>

#include "audio/QvAudio.h"
#include "scene3d/Qv3DAudio.h"

namespace {

// A second of a mono 440 Hz tone, 48000 Hz, 16 bits.
std::string ToneFile() {
  const std::string path = "/tmp/bench_front_tone.wav";
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t frames = 48000;
  f.write("RIFF", 4);
  u32(36 + frames * 2);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.0576))));
  return path;
}

// One engine for the whole program, its output thrown away; beside it a
// scene built with the engine's classes on the units the engine started.
struct TWorld {
  TWorld() {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    Engine = std::make_unique<quenvo::Engine>();
    Sound = Engine->load(ToneFile());
    Audio = std::make_unique<TQvAudio>();
    if (!Audio->SetupDriver()) abort();
    Scene = std::make_unique<TQv3DAudio>(Audio.get(), 2, 48000, 16);
    if (!Scene->Setup()) abort();
    Static = std::make_unique<TQvStaticSound>(Scene.get());
    Static->OpenFile(ToneFile());
    if (!Static->Prepare()) abort();
    Static->Sound3D->SetLoop(true);
  }
  std::unique_ptr<quenvo::Engine> Engine;
  quenvo::Sound Sound;
  std::unique_ptr<TQvAudio> Audio;
  std::unique_ptr<TQv3DAudio> Scene;
  std::unique_ptr<TQvStaticSound> Static;
};

TWorld& World() {
  static TWorld w;
  return w;
}

void BM_FrontSetPosition(benchmark::State& state) {
  quenvo::Voice v = World().Sound.play({.position = {1, 0, 0}, .gain = 0, .pitch = 1, .loop = true});
  float x = 0;
  for (auto _ : state) v.set_position({x += 0.001f, 0, -1});
  v.stop();
}
BENCHMARK(BM_FrontSetPosition);

void BM_ClassesSetPosition(benchmark::State& state) {
  TQv3DAudio& scene = *World().Scene;
  TQv3DStaticEmitter* e;
  {
    TQv3DAudioLockScope lock(scene);
    e = new TQv3DStaticEmitter(World().Static->Sound3D);  // the sound's emitter list owns it
    e->Gain = 0;
  }
  float x = 0;
  for (auto _ : state) {
    TQv3DAudioLockScope lock(scene);
    e->Position = TQv3DVector{x += 0.001f, 0, -1};
  }
  TQv3DAudioLockScope lock(scene);
  delete e;
}
BENCHMARK(BM_ClassesSetPosition);

void BM_FrontPlayStop(benchmark::State& state) {
  const quenvo::Sound& s = World().Sound;
  for (auto _ : state) s.play({.position = {1, 0, 0}, .gain = 0}).stop();
}
BENCHMARK(BM_FrontPlayStop);

void BM_ClassesPlayStop(benchmark::State& state) {
  TQv3DAudio& scene = *World().Scene;
  for (auto _ : state) {
    TQv3DStaticEmitter* e;
    {
      TQv3DAudioLockScope lock(scene);
      e = new TQv3DStaticEmitter(World().Static->Sound3D);
      e->Position = TQv3DVector{1, 0, 0};
      e->Gain = 0;
    }
    TQv3DAudioLockScope lock(scene);
    delete e;
  }
}
BENCHMARK(BM_ClassesPlayStop);

}  // namespace
