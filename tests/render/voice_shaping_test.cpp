// Filters, occlusion, cones and air absorption in the renderer's passes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "scene_helpers.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr int32_t kPass = 512;

std::vector<float> Sine(size_t Frames, double Hz) {
  std::vector<float> s(Frames);
  for (size_t i = 0; i < Frames; ++i)
    s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * Hz * static_cast<double>(i) / kRate));
  return s;
}

// One looping sine voice (a whole number of periods) before a listener at
// the origin, in the renderer's own space (-y ahead).
struct TVoiceScene {
  explicit TVoiceScene(double Hz, uint8_t Channels = 2) : R(Channels, kRate) {
    auto* sound = scene::MakeSound(Sine(kRate, Hz), 1, kRate);
    sound->SetLoop(true);
    R.Sounds->Add(sound);
    E = new TQv3DStaticEmitter(sound);
    E->Position = {0.0f, -2.0f, 0.0f};
    E->Flags = rfGain;
  }
  std::vector<float> Pass(int32_t Frames = kPass) {
    std::vector<float> out(static_cast<size_t>(Frames) * R.SpeakerSetup->ChannelCount);
    R.Render(&L, Frames, out.data());
    return out;
  }
  // The level of the output once every change has settled (well past the
  // end of the filter's glide).
  double Rms() {
    for (int i = 0; i < 40; ++i) Pass();
    double sum = 0.0;
    size_t n = 0;
    for (int i = 0; i < 16; ++i)
      for (const float v : Pass()) {
        sum += double{v} * v;
        ++n;
      }
    return std::sqrt(sum / static_cast<double>(n));
  }
  TQv3DSoundRenderer R;
  TQv3DListener L;
  TQv3DStaticEmitter* E = nullptr;
};

double Db(double X) { return 20.0 * std::log10(X); }

// Treble falls by 0.05 dB per metre per unit factor, the bass stays.
TEST(VoiceShaping, AirAbsorptionFollowsDistance) {
  const struct { float Factor, Metres; } cases[] = {{1.0f, 40.0f}, {3.0f, 20.0f}, {0.5f, 150.0f}, {10.0f, 10.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << c.Factor << " at " << c.Metres << " m");
    for (const double hz : {5000.0, 100.0}) {
      TVoiceScene dry(hz), wet(hz);
      dry.E->Position = wet.E->Position = {0.0f, -c.Metres, 0.0f};
      wet.R.Environment->AirAbsorption = c.Factor;
      const double expected = hz == 5000.0 ? -0.05 * c.Factor * c.Metres : 0.0;
      EXPECT_NEAR(Db(wet.Rms() / dry.Rms()), expected, hz == 5000.0 ? 0.35 : 0.1) << hz << " Hz";
    }
  }
}

// The cone's gain inside the inner angle, beyond the outer one and between,
// and its treble gain beyond the outer one.
TEST(VoiceShaping, ConeGainsFollowTheAngle) {
  TVoiceScene omni(300.0);
  const double open = omni.Rms();
  const struct {
    float Degrees, Gain;  // off the way to the listener; the gain heard
  } cases[] = {{0.0f, 1.0f}, {25.0f, 1.0f}, {60.0f, 0.625f}, {75.0f, 0.4375f}, {120.0f, 0.25f}, {180.0f, 0.25f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Degrees);
    TVoiceScene s(300.0);
    // The listener lies at +y from the voice.
    const double a = c.Degrees * std::numbers::pi / 180.0;
    TQv3DVoiceShaping& k = s.E->Shaping;
    k.Direction[0] = static_cast<float>(std::sin(a));
    k.Direction[1] = static_cast<float>(std::cos(a));
    k.ConeInner = 60.0f;
    k.ConeOuter = 180.0f;
    k.ConeOuterGain = 0.25f;
    EXPECT_NEAR(s.Rms() / open, c.Gain, 2e-3);
  }
  // Behind, a treble gain of 0.1 on top: a 5 kHz tone falls by both.
  TVoiceScene high(5000.0), back(5000.0);
  back.E->Shaping.Direction[1] = -1.0f;
  back.E->Shaping.ConeInner = 60.0f;
  back.E->Shaping.ConeOuter = 180.0f;
  back.E->Shaping.ConeOuterGain = 0.5f;
  back.E->Shaping.ConeOuterGainHF = 0.1f;
  EXPECT_NEAR(Db(back.Rms() / high.Rms()), Db(0.05), 0.35);
}

// Occlusion's curve: 6 dB down, and 30 dB down at 5 kHz, at 1.
TEST(VoiceShaping, OcclusionLowersGainAndTreble) {
  for (const float o : {0.5f, 1.0f}) {
    SCOPED_TRACE(o);
    TVoiceScene low(100.0), lowOccluded(100.0), high(5000.0), highOccluded(5000.0);
    lowOccluded.E->Shaping.Occlusion = highOccluded.E->Shaping.Occlusion = o;
    EXPECT_NEAR(Db(lowOccluded.Rms() / low.Rms()), -6.0 * o, 0.15);
    EXPECT_NEAR(Db(highOccluded.Rms() / high.Rms()), -30.0 * o, 0.35);
  }
}

// A voice whose filter, occlusion and air are set and taken away again
// plays, once it has settled back, exactly as one that never had them.
TEST(VoiceShaping, NothingSetIsNoFilter) {
  TVoiceScene plain(700.0, 6), shaped(700.0, 6);
  shaped.R.Environment->AirAbsorption = 2.0f;
  shaped.E->Shaping.Filter = {0.5f, 0.1f, 0.4f};
  shaped.E->Shaping.Occlusion = 0.3f;
  bool differed = false;
  for (int pass = 0; pass < 40; ++pass) {
    if (pass == 5) {
      shaped.E->Shaping = TQv3DVoiceShaping{};
      shaped.R.Environment->AirAbsorption = 0.0f;
    }
    const std::vector<float> a = plain.Pass(), b = shaped.Pass();
    if (pass < 5) differed = differed || a != b;
    if (pass >= 30) {
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << pass;
    }
  }
  EXPECT_TRUE(differed);
}

// Energy further than 100 Hz from Hz against the energy within, in dB, of
// a Blackman-Harris window (sidelobes 92 dB down) over Samples.
double Sidebands(const std::vector<float>& Samples, double Hz) {
  const size_t n = Samples.size();
  std::vector<double> w(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
    w[i] = (0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x)) * Samples[i];
    total += w[i] * w[i];
  }
  // Parseval: the positive frequencies hold half of the total.
  double within = 0.0;
  const double bin = static_cast<double>(kRate) / static_cast<double>(n);
  for (auto k = static_cast<size_t>((Hz - 100.0) / bin) + 1; static_cast<double>(k) * bin <= Hz + 100.0; ++k) {
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / n);
    std::complex<double> z = 1.0, sum = 0.0;
    for (size_t i = 0; i < n; ++i, z *= step) sum += w[i] * z;
    within += std::norm(sum);
  }
  within /= static_cast<double>(n);
  return 10.0 * std::log10((0.5 * total - within) / within);
}

// Occlusion, and the way a voice with a cone faces, jumping anywhere in
// their range about 10 times a second on a 1 kHz sine: the ramps make
// sidebands at least 60 dB below it (a pass's straight ramps left them
// near 50 dB).
TEST(VoiceShaping, RandomJumpsMakeNoZipper) {
  auto occlusion = [](TQv3DStaticEmitter& E, float R) { E.Shaping.Occlusion = R; };
  auto cone = [](TQv3DStaticEmitter& E, float R) {
    // The listener lies ahead of the voice; R turns it 0..180 degrees away.
    const double a = R * std::numbers::pi;
    E.Shaping.Direction[0] = static_cast<float>(std::sin(a));
    E.Shaping.Direction[1] = static_cast<float>(std::cos(a));
    E.Shaping.ConeInner = 60.0f;
    E.Shaping.ConeOuter = 240.0f;
    E.Shaping.ConeOuterGain = 0.2f;
    E.Shaping.ConeOuterGainHF = 0.1f;
  };
  for (const auto& change : {+occlusion, +cone}) {
    TVoiceScene s(1000.0, 1);
    std::mt19937 g(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out;
    for (int pass = 0; out.size() < (1u << 16); ++pass) {
      if (pass % 9 == 0) change(*s.E, u(g));
      const std::vector<float> p = s.Pass();
      if (pass >= 9) out.insert(out.end(), p.begin(), p.end());
    }
    out.resize(1u << 16);
    EXPECT_LT(Sidebands(out, 1000.0), -60.0);
  }
}

// A filtered voice's mono signal from the vector kernel is the portable
// fetch's, bit for bit, while the voice moves and its filter changes.
TEST(VoiceShaping, FilteredVoicesGiveTheSameBitsOnEveryKernel) {
  std::vector<std::vector<float>> outs;
  for (const int width : {16, 8, 0}) {
    TQv3DSoundRenderer::LimitVectorWidth(width);
    TVoiceScene s(431.0, 6);
    s.E->Flags = rfGain | rfDelay;
    std::vector<float> all;
    for (int pass = 0; pass < 20; ++pass) {
      s.E->Position = {static_cast<float>(pass) * 0.3f - 3.0f, -2.0f, 0.5f};
      s.E->Shaping.Filter = {1.0f, pass % 2 ? 0.2f : 0.7f, pass % 3 ? 1.0f : 0.3f};
      const std::vector<float> out = s.Pass();
      all.insert(all.end(), out.begin(), out.end());
    }
    outs.push_back(all);
  }
  TQv3DSoundRenderer::LimitVectorWidth(16);
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[1], outs[2]);
}

// Many filtered voices are formed and panned a batch at a time, their
// steady shelves side by side: the same bits on every kernel, with voices
// ramping, voices without a filter, voices that only send and sends with
// filters of their own among them, over passes that end inside a vector.
TEST(VoiceShaping, BatchesOfFilteredVoicesGiveTheSameBitsOnEveryKernel) {
  std::vector<std::vector<float>> outs;
  for (const int width : {16, 8, 0}) {
    TQv3DSoundRenderer::LimitVectorWidth(width);
    TVoiceScene s(431.0, 6);
    TQv3DEffectSlot* room = s.R.Effects->Adopt(s.R.Effects->Make(TQv3DReverbParams{}));
    std::vector<TQv3DStaticEmitter*> voices{s.E};
    for (int k = 1; k < 23; ++k) {
      auto* e = new TQv3DStaticEmitter(s.E->StaticSound());
      e->SetPlaybackFrame(k * 97);
      e->Flags = rfGain | rfDelay;
      voices.push_back(e);
    }
    std::vector<float> all;
    for (int pass = 0; pass < 12; ++pass) {
      for (size_t k = 0; k < voices.size(); ++k) {
        TQv3DStaticEmitter& e = *voices[k];
        const float a = static_cast<float>(k) * 0.7f + static_cast<float>(pass) * 0.2f;
        e.Position = {3.0f * std::cos(a), 3.0f * std::sin(a), 0.5f};
        if (k % 7 == 3) continue;  // no filter
        // Most keep their filter (steady after the first pass); some change it every few passes.
        const bool changing = k % 5 == 0 && pass % 3 == 0;
        e.Shaping.Filter = {0.9f, changing ? 0.1f + 0.05f * static_cast<float>(pass) : 0.3f, k % 2 ? 1.0f : 0.5f};
        if (k % 4 == 1) e.Sends.Set(room, 0.5f, 1.0f, 1.0f);
        if (k == 10 && pass >= 6) e.Sends.Set(room, 0.7f, 0.4f, 1.0f);
        if (k % 6 == 5) e.Shaping.Filter = {};  // sends only
      }
      const std::vector<float> out = s.Pass(pass % 3 == 2 ? 333 : kPass);
      all.insert(all.end(), out.begin(), out.end());
    }
    outs.push_back(all);
  }
  TQv3DSoundRenderer::LimitVectorWidth(16);
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[1], outs[2]);
}

}  // namespace
