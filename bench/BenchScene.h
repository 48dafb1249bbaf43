#pragma once
// The moving scene the renderer benchmarks share with their OpenAL Soft
// runs: sources scattered at fixed seeds, each circling its place, and the
// two-tone sound each plays. One definition, so every benchmark measures
// the same scene, and the run of it through this renderer.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"

namespace benchscene {

constexpr uint32_t kRate = 44100;
constexpr int kPass = 1102;
constexpr double kPi = 3.14159265358979323846;

struct Placement {
  float X, Y, Z, Radius, Speed, Phase;
};

inline std::vector<Placement> Scatter(int N) {
  std::mt19937 g(12345);
  std::uniform_real_distribution<float> pos(-40.0f, 40.0f), rad(0.5f, 4.0f), spd(0.5f, 3.0f), ph(0.0f, 6.2832f);
  std::vector<Placement> p(static_cast<size_t>(N));
  for (auto& e : p) e = {pos(g), pos(g), pos(g) * 0.1f, rad(g), spd(g), ph(g)};
  return p;
}

// Every source circles round its place, so its distance changes every
// pass. The circles are walked by a fixed rotation per pass, which keeps
// the harness's own work per pass small next to either renderer's.
struct Orbits {
  explicit Orbits(int N) : Places(Scatter(N)) {
    for (const Placement& p : Places) {
      const double turn = p.Speed * static_cast<double>(kPass) / kRate;
      Cos.push_back(std::cos(p.Phase));
      Sin.push_back(std::sin(p.Phase));
      TurnCos.push_back(std::cos(turn));
      TurnSin.push_back(std::sin(turn));
    }
  }
  void Where(size_t I, float& X, float& Y, float& Z) const {
    X = Places[I].X + Places[I].Radius * static_cast<float>(Cos[I]);
    Y = Places[I].Y + Places[I].Radius * static_cast<float>(Sin[I]);
    Z = Places[I].Z;
  }
  // Velocity in units per second, for a renderer that wants one.
  void Velocity(size_t I, float& X, float& Y) const {
    const double v = Places[I].Radius * Places[I].Speed;
    X = static_cast<float>(-v * Sin[I]);
    Y = static_cast<float>(v * Cos[I]);
  }
  void Step() {
    for (size_t i = 0; i < Places.size(); ++i) {
      const double c = Cos[i] * TurnCos[i] - Sin[i] * TurnSin[i];
      Sin[i] = Sin[i] * TurnCos[i] + Cos[i] * TurnSin[i];
      Cos[i] = c;
    }
  }
  std::vector<Placement> Places;
  std::vector<double> Cos, Sin, TurnCos, TurnSin;
};

// Sound K of the scene: two tones, a little higher for every K.
inline std::vector<float> Signal(int K) {
  std::vector<float> s(2 * kRate);
  const double low = 220.0 + 3.0 * K, high = 1375.0 + 11.0 * K;
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(0.3 * std::sin(2 * kPi * low * i / kRate) + 0.1 * std::sin(2 * kPi * high * i / kRate));
  return s;
}

using TSounds = std::vector<std::vector<float>>;

inline double Seconds(std::chrono::steady_clock::time_point A, std::chrono::steady_clock::time_point B) {
  return std::chrono::duration<double>(B - A).count();
}

// ns per source-frame of Passes passes of the scene: N emitters of the
// looping sounds Data (emitter i plays sound i mod K) through Renderer,
// which has Channels outputs; Still: they stay where they start.
inline double RunScene(TQv3DSoundRenderer& Renderer, int Channels, int N, int Passes, const TSounds& Data, bool Still) {
  TQv3DListener listener;
  std::vector<TQv3DStaticSound*> sounds;
  for (const std::vector<float>& d : Data) {
    auto* sound = new TQv3DStaticSound(d.data(), static_cast<int32_t>(d.size()), MakeAudioParameters(kRate, 1, 0));
    sound->SetLoop(true);
    Renderer.Sounds->Add(sound);
    sounds.push_back(sound);
  }
  Orbits orbits(N);
  std::vector<TQv3DStaticEmitter*> emitters;
  std::mt19937 g(777);
  for (int i = 0; i < N; ++i) {
    auto* e = new TQv3DStaticEmitter(sounds[static_cast<size_t>(i) % sounds.size()]);
    e->SetPlaybackFrame(static_cast<int32_t>(g() % kRate));
    emitters.push_back(e);
  }
  std::vector<float> out(static_cast<size_t>(kPass) * static_cast<size_t>(Channels));
  auto place = [&] {
    for (int i = 0; i < N; ++i) {
      auto& p = emitters[static_cast<size_t>(i)]->Position;
      orbits.Where(static_cast<size_t>(i), p.x, p.y, p.z);
    }
  };
  place();
  Renderer.Render(&listener, kPass, out.data());  // warm-up: records made
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < Passes; ++pass) {
    if (!Still) {
      orbits.Step();
      place();
    }
    Renderer.Render(&listener, kPass, out.data());
  }
  const double elapsed = Seconds(start, std::chrono::steady_clock::now());
  volatile float sink = out[100];
  (void)sink;
  return elapsed * 1e9 / (static_cast<double>(N) * Passes * kPass);
}

}  // namespace benchscene
