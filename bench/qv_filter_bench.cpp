// The voice filter: its response against the shelf formula, the sidebands
// its changes make on a sine, and what it costs the renderer.
//
//   qv_filter_bench [--voices N] [--seconds S] [--repeat R] [--hf G] [--lf] [--air] [--send] [--pass P]
//
// response: a table of gain settings through TQv3DVoiceFilter at 48 kHz,
//   the largest distance in dB of the measured response (its impulse
//   response's spectrum) from the analog formula over 20 Hz - 20 kHz, and
//   from the set gains at the shelves' references (5 kHz, 250 Hz).
// zipper: a 1 kHz sine voice through the renderer (1 channel, 48 kHz,
//   passes of 480 frames) whose occlusion, or whose direction against its
//   cone, jumps to a random value 10 times a second; the energy further
//   than 100 Hz from the sine against the sine's, and the same figure for
//   the voice left alone (the measurement's own floor) beside it; the
//   occlusion's gain and its treble cut alone; --pass P sets the passes'
//   length in frames.
// lag: occlusion stepping 0 to 1 and back in passes of 480 frames: the
//   time each of its gains, and the level of a 1 kHz sine in dB, takes to
//   cover 90 % of the step (and the gain 10 %), from pass end to pass end.
// cost: N moving voices (256 unless told) of looping two-tone sounds into 6
//   channels at 48 kHz, each with a filter (gain 0.9, gain_hf 0.3 or G; --lf adds
//   gain_lf 0.5; --air adds air absorption 1), against the same scene
//   without filters, alternating, the best of R runs each (3 unless told):
//   "filters voices=N ratio=R" (filtered time over plain time). --send: each
//   filtered voice also sends to one reverb slot (gain 0.5, the GENERIC
//   environment), "sends voices=N ratio=R over_filtered=F": over the plain
//   scene, and over the filtered one without sends.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "foundation/CrMath.h"
#include "foundation/CrSysUtils.h"
#include "foundation/CrUnits.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/Qv3DRingBuffer.h"
#include "render/Qv3DVoiceFilter.h"
#include "render/Qv3DVoiceShaping.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr double kPi = std::numbers::pi;

double Db(double X) { return 20.0 * std::log10(X); }

// ---------------------------------------------------------------------------
// Response

void Response() {
  const TQv3DFilterGains table[] = {
      {1.0f, 0.9f, 1.0f},   {1.0f, 0.5f, 1.0f}, {1.0f, 0.1f, 1.0f},  {1.0f, 0.01f, 1.0f},
      {1.0f, 0.001f, 1.0f}, {1.0f, 1.0f, 0.9f}, {1.0f, 1.0f, 0.5f},  {1.0f, 1.0f, 0.1f},
      {1.0f, 1.0f, 0.01f},  {0.5f, 0.3f, 0.3f}, {0.8f, 0.05f, 0.2f}, {2.0f, 0.2f, 0.6f},
  };
  double worstFormula = 0.0, worstReference = 0.0;
  for (const TQv3DFilterGains& g : table) {
    TQv3DVoiceFilter f;
    std::vector<float> h(1 << 15, 0.0f);
    f.Begin(g, kRate, 64);
    f.Process(h.data(), h.data(), 64);
    h[0] = 1.0f;
    f.Begin(g, kRate, static_cast<int32_t>(h.size()));
    f.Process(h.data(), h.data(), static_cast<int32_t>(h.size()));
    auto at = [&](double F) {
      std::complex<double> sum = 0.0, z = 1.0;
      const std::complex<double> w = std::polar(1.0, -2.0 * kPi * F / kRate);
      for (const float v : h) {
        sum += double{v} * z;
        z *= w;
      }
      return std::abs(sum);
    };
    double formula = 0.0;
    for (double fr = 20.0; fr <= 20000.0; fr *= std::pow(2.0, 1.0 / 12.0))
      formula = std::max(formula, std::fabs(Db(at(fr)) - Db(Qv3DFilterFormula(g, fr))));
    double reference = 0.0;
    const double floor = Qv3DShelfFloor;
    if (g.GainLF == 1.0f)
      reference =
          std::max(reference, std::fabs(Db(at(Qv3DHighReference)) - Db(g.Gain * std::max<double>(g.GainHF, floor))));
    if (g.GainHF == 1.0f)
      reference =
          std::max(reference, std::fabs(Db(at(Qv3DLowReference)) - Db(g.Gain * std::max<double>(g.GainLF, floor))));
    std::printf("response gain=%g gain_hf=%g gain_lf=%g formula_db=%.3f reference_db=%.3f\n", g.Gain, g.GainHF,
                g.GainLF, formula, reference);
    worstFormula = std::max(worstFormula, formula);
    worstReference = std::max(worstReference, reference);
  }
  std::printf("response settings=%zu worst_formula_db=%.3f worst_reference_db=%.3f\n", std::size(table), worstFormula,
              worstReference);
}

// ---------------------------------------------------------------------------
// Zipper

void Fft(std::vector<std::complex<double>>& A) {
  const size_t n = A.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(A[i], A[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * kPi / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> z = 1.0;
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = A[i + k], v = A[i + k + len / 2] * z;
        A[i + k] = u + v;
        A[i + k + len / 2] = u - v;
        z *= w;
      }
    }
  }
}

// Energy further than 100 Hz from Hz against the energy within, in dB, of
// a Blackman-Harris window over Samples (its sidelobes lie 92 dB down).
double Sidebands(const std::vector<float>& Samples, double Hz) {
  const size_t n = Samples.size();
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1);
    const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    a[i] = Samples[i] * w;
  }
  Fft(a);
  double in = 0.0, out = 0.0;
  for (size_t k = 1; k < n / 2; ++k) {
    const double f = static_cast<double>(k) * kRate / static_cast<double>(n), e = std::norm(a[k]);
    (std::fabs(f - Hz) <= 100.0 ? in : out) += e;
  }
  return 10.0 * std::log10(out / in);
}

// A 1 kHz voice 2 m ahead; Change is called 10 times a second with a
// random number in 0..1.
double Zipper(const std::function<void(TQv3DStaticEmitter&, float)>& Change, int32_t Pass) {
  const int32_t every = std::max(1, static_cast<int32_t>(kRate / 10) / Pass);
  constexpr double kHz = 1000.0;
  TQv3DSoundRenderer renderer(1, kRate);
  TQv3DListener listener;
  std::vector<float> tone(kRate);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * kPi * kHz * i / kRate));
  auto* sound = new TQv3DStaticSound(tone.data(), static_cast<int32_t>(tone.size()), MakeAudioParameters(kRate, 1, 0));
  sound->SetLoop(true);
  renderer.Sounds->Add(sound);
  auto* e = new TQv3DStaticEmitter(sound);
  e->Position = {0.0f, -2.0f, 0.0f};
  e->Flags = rfGain;
  std::mt19937 g(4242);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> out(1 << 18), pass(static_cast<size_t>(Pass));
  for (int i = 0; i < 2 * every; ++i) renderer.Render(&listener, Pass, pass.data());  // settled
  for (size_t done = 0, n = 0; done < out.size(); ++n) {
    if (n % static_cast<size_t>(every) == 0 && Change) Change(*e, u(g));
    renderer.Render(&listener, Pass, pass.data());
    const size_t take = std::min<size_t>(static_cast<size_t>(Pass), out.size() - done);
    std::copy_n(pass.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  return Sidebands(out, kHz);
}

// Changes of 0..1 that jump anywhere (Random), or that follow a triangle
// from 0 to 1 and back in two seconds (a game updating an obstacle as it
// moves past).
void Zippers(int32_t Pass) {
  const double floor = Zipper({}, Pass);
  auto cone = [](TQv3DStaticEmitter& E, float R) {
    // The listener lies at +y from the voice; R turns the voice 0..180 degrees away.
    const double a = R * kPi;
    E.Shaping.Direction[0] = static_cast<float>(std::sin(a));
    E.Shaping.Direction[1] = static_cast<float>(std::cos(a));
    E.Shaping.ConeInner = 60.0f;
    E.Shaping.ConeOuter = 240.0f;
    E.Shaping.ConeOuterGain = 0.2f;
    E.Shaping.ConeOuterGainHF = 0.1f;
  };
  auto occlusion = [](TQv3DStaticEmitter& E, float R) { E.Shaping.Occlusion = R; };
  for (const bool random : {false, true}) {
    const char* kind = random ? "random" : "sweep";
    int step = 0;
    auto value = [&step, random](float R) {
      if (random) return R;
      const int k = step++ % 20;
      return static_cast<float>(k <= 10 ? k : 20 - k) / 10.0f;
    };
    step = 0;
    const double o = Zipper([&](TQv3DStaticEmitter& E, float R) { occlusion(E, value(R)); }, Pass);
    step = 0;
    const double c = Zipper([&](TQv3DStaticEmitter& E, float R) { cone(E, value(R)); }, Pass);
    // The occlusion's two parts alone: its gain, and its treble cut.
    step = 0;
    const double og = Zipper(
        [&](TQv3DStaticEmitter& E, float R) { E.Shaping.Filter.Gain = Qv3DOcclusionGains(value(R)).Gain; }, Pass);
    step = 0;
    const double oh = Zipper(
        [&](TQv3DStaticEmitter& E, float R) { E.Shaping.Filter.GainHF = Qv3DOcclusionGains(value(R)).GainHF; }, Pass);
    std::printf(
        "zipper occlusion %s changes_per_s=10 pass=%d sidebands_db=%.1f floor_db=%.1f gain_alone_db=%.1f "
        "treble_alone_db=%.1f\n",
        kind, Pass, o, floor, og, oh);
    std::printf("zipper cone %s changes_per_s=10 pass=%d sidebands_db=%.1f floor_db=%.1f\n", kind, Pass, c, floor);
  }
}

// ---------------------------------------------------------------------------
// Lag

// Milliseconds until Value, followed from pass end to pass end (linearly
// between them), has covered Share of its way from its first to its last.
double Lag(const std::vector<double>& Value, int32_t Pass, double Share = 0.9) {
  const double from = Value.front(), to = Value.back(), mark = from + Share * (to - from);
  for (size_t k = 1; k < Value.size(); ++k)
    if ((Value[k] - mark) * (to - from) >= 0.0) {
      const double t = (mark - Value[k - 1]) / (Value[k] - Value[k - 1]);
      return (static_cast<double>(k - 1) + t) * Pass * 1000.0 / kRate;
    }
  return -1.0;
}

void Lags() {
  constexpr int32_t kPass = 480;
  TQv3DVoiceFilter filter;
  TQv3DVoiceShaping shaping;
  TCrMatrix4 listener{};
  for (int i = 0; i < 4; ++i) listener(i, i) = 1.0f;
  const float position[3] = {0.0f, -2.0f, 0.0f};
  for (const float to : {1.0f, 0.0f}) {
    shaping.Occlusion = 1.0f - to;
    Qv3DPrepareVoiceFilter(filter, shaping, position, listener, 0.0f, 2.0f, kRate, kPass, true);
    shaping.Occlusion = to;
    std::vector<double> gain, hf, level;
    for (int k = 0; k <= 40; ++k) {
      if (k > 0) Qv3DPrepareVoiceFilter(filter, shaping, position, listener, 0.0f, 2.0f, kRate, kPass, false);
      const TQv3DFilterGains& t = filter.Target();
      gain.push_back(t.Gain);
      hf.push_back(t.GainHF);
      level.push_back(Db(Qv3DFilterFormula(t, 1000.0)));
    }
    std::printf(
        "lag occlusion %g->%g pass=%d gain_10pct_ms=%.1f gain_90pct_ms=%.1f gain_hf_90pct_ms=%.1f "
        "level_1khz_db_90pct_ms=%.1f\n",
        1.0f - to, to, kPass, Lag(gain, kPass, 0.1), Lag(gain, kPass), Lag(hf, kPass), Lag(level, kPass));
  }
}

// ---------------------------------------------------------------------------
// Cost

constexpr int kCostPass = 1200;

struct TCostScene {
  TCostScene(int N, bool Filtered, float Hf, bool Lf, bool Air, bool Send = false) : Renderer(6, kRate) {
    TQv3DEffectSlot* slot = Send ? Renderer.Effects->Adopt(Renderer.Effects->Make(TQv3DReverbParams{})) : nullptr;
    for (int k = 0; k < 4; ++k) {
      Data.emplace_back(2 * kRate);
      for (size_t i = 0; i < Data.back().size(); ++i)
        Data.back()[i] = static_cast<float>(0.3 * std::sin(2 * kPi * (220.0 + 3 * k) * i / kRate) +
                                            0.1 * std::sin(2 * kPi * (1375.0 + 11 * k) * i / kRate));
      auto* s = new TQv3DStaticSound(Data.back().data(), static_cast<int32_t>(Data.back().size()),
                                     MakeAudioParameters(kRate, 1, 0));
      s->SetLoop(true);
      Renderer.Sounds->Add(s);
      Sounds.push_back(s);
    }
    std::mt19937 g(12345);
    std::uniform_real_distribution<float> pos(-40.0f, 40.0f), ph(0.0f, 6.2832f);
    for (int i = 0; i < N; ++i) {
      auto* e = new TQv3DStaticEmitter(Sounds[static_cast<size_t>(i) % Sounds.size()]);
      e->SetPlaybackFrame(static_cast<int32_t>(g() % kRate));
      if (Filtered) e->Shaping.Filter = {0.9f, Hf, Lf ? 0.5f : 1.0f};
      if (slot != nullptr) e->Sends.Set(slot, 0.5f, 1.0f, 1.0f);
      Emitters.push_back(e);
      Centres.push_back({pos(g), pos(g), pos(g) * 0.1f, ph(g)});
    }
    if (Air) Renderer.Environment->AirAbsorption = 1.0f;
  }
  void Place() {
    for (size_t i = 0; i < Emitters.size(); ++i) {
      const auto& c = Centres[i];
      Emitters[i]->Position = {c[0] + 2.0f * std::cos(c[3] + Turn), c[1] + 2.0f * std::sin(c[3] + Turn), c[2]};
    }
    Turn += 0.05f;
  }
  // Nanoseconds per voice and frame over Passes passes.
  double Run(int Passes) {
    std::vector<float> out(static_cast<size_t>(kCostPass) * 6);
    Place();
    Renderer.Render(&Listener, kCostPass, out.data());
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < Passes; ++p) {
      Place();
      Renderer.Render(&Listener, kCostPass, out.data());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    volatile float sink = out[7];
    (void)sink;
    return s * 1e9 / (static_cast<double>(Emitters.size()) * Passes * kCostPass);
  }
  TQv3DSoundRenderer Renderer;
  TQv3DListener Listener;
  std::vector<std::vector<float>> Data;
  std::vector<TQv3DStaticSound*> Sounds;
  std::vector<TQv3DStaticEmitter*> Emitters;
  std::vector<std::array<float, 4>> Centres;
  float Turn = 0.0f;
};

void Cost(int N, double Seconds, int Repeat, float Hf, bool Lf, bool Air, bool Send) {
  const int passes = std::max(1, static_cast<int>(Seconds * kRate / kCostPass));
  TCostScene plain(N, false, 1.0f, false, false), filtered(N, true, Hf, Lf, Air);
  std::unique_ptr<TCostScene> sending;
  if (Send) sending = std::make_unique<TCostScene>(N, true, Hf, Lf, Air, true);
  double bestPlain = 1e300, bestFiltered = 1e300, bestSending = 1e300;
  for (int r = 0; r < Repeat; ++r) {
    bestPlain = std::min(bestPlain, plain.Run(passes));
    bestFiltered = std::min(bestFiltered, filtered.Run(passes));
    if (sending) bestSending = std::min(bestSending, sending->Run(passes));
  }
  std::printf("filters voices=%d ratio=%.3f plain_ns_per_voice_frame=%.3f filtered_ns_per_voice_frame=%.3f%s%s\n", N,
              bestFiltered / bestPlain, bestPlain, bestFiltered, Lf ? " lf" : "", Air ? " air" : "");
  if (sending)
    std::printf("sends voices=%d ratio=%.3f over_filtered=%.3f filtered_and_sending_ns_per_voice_frame=%.3f\n", N,
                bestSending / bestPlain, bestSending / bestFiltered, bestSending);
}

}  // namespace

int main(int argc, char** argv) {
  int voices = 256, repeat = 3;
  double seconds = 5.0;
  bool lf = false, air = false, send = false;
  float hf = 0.3f;
  int32_t zipperPass = 480;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--voices" && i + 1 < argc)
      voices = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else if (arg == "--hf" && i + 1 < argc)
      hf = static_cast<float>(std::atof(argv[++i]));
    else if (arg == "--lf")
      lf = true;
    else if (arg == "--air")
      air = true;
    else if (arg == "--send")
      send = true;
    else if (arg == "--pass" && i + 1 < argc)
      zipperPass = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: %s [--voices N] [--seconds S] [--repeat R] [--hf G] [--lf] [--air] [--send] [--pass P]\n",
                   argv[0]);
      return 2;
    }
  }
  if (voices < 1 || repeat < 1 || !(seconds > 0) || zipperPass < 1) {
    std::fprintf(stderr, "voices, repeat and pass must be at least 1, seconds above 0\n");
    return 2;
  }
  const TCrUnitSequence units{&CrSysUtilsUnit, &QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  Response();
  Zippers(zipperPass);
  Lags();
  Cost(voices, seconds, repeat, hf, lf, air, send);
  return 0;
}
