// The reverb of an effect slot and the sends that feed it: its decay, its
// refusals, a send's level and what each output layout hears.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "render/Qv3DReverb.h"
#include "render/Qv3DReverbPresets.h"
#include "scene_helpers.h"

namespace {

constexpr uint32_t kRate = 48000;

// The reverb's stereo impulse response, left channel, Frames long.
std::vector<double> Impulse(const TQv3DReverbParams& P, size_t Frames) {
  TQv3DReverb r(kRate, P);
  const TQv3DReverbOutput out = TQv3DReverbOutput::ForChannels(2);
  std::vector<double> h;
  std::vector<float> in(256, 0.0f), l(256), rr(256);
  in[0] = 1.0f;
  for (size_t first = 0; first < Frames; first += 256) {
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(rr.begin(), rr.end(), 0.0f);
    float* rows[2] = {l.data(), rr.data()};
    r.Process(first == 0 ? in.data() : nullptr, 256, rows, out);
    h.insert(h.end(), l.begin(), l.end());
  }
  return h;
}

// RT60 from Schroeder's integral, fitted from -5 to -35 dB.
double Rt60(const std::vector<double>& H) {
  std::vector<double> e(H.size());
  double sum = 0;
  for (size_t i = H.size(); i-- > 0;) e[i] = sum += H[i] * H[i];
  double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    const double db = 10 * std::log10(e[i] / sum);
    if (db > -5 || db < -35) continue;
    const double x = static_cast<double>(i) / kRate;
    sx += x, sy += db, sxx += x * x, sxy += x * db, n += 1;
  }
  return -60.0 / ((n * sxy - sx * sy) / (n * sxx - sx * sx));
}

TEST(Reverb, DecaysInItsDecayTime) {
  for (const float decay : {0.4f, 1.49f, 3.0f}) {
    SCOPED_TRACE(decay);
    TQv3DReverbParams p;
    p.DecayTime = decay;
    p.DecayHFRatio = 1.0f;  // the whole band then decays alike
    p.GainHF = 1.0f;
    const double rt = Rt60(Impulse(p, static_cast<size_t>(1.2 * decay * kRate) + kRate / 4));
    EXPECT_NEAR(rt, decay, 0.1 * decay);
  }
}

TEST(Reverb, RefusesValuesOutsideTheirRanges) {
  struct TCase {
    const char* Name;
    void (*Spoil)(TQv3DReverbParams&);
    const char* Says;
  };
  const TCase cases[] = {
      {"decay 0", [](TQv3DReverbParams& P) { P.DecayTime = 0; }, "decay time"},
      {"decay 21", [](TQv3DReverbParams& P) { P.DecayTime = 21; }, "decay time"},
      {"NaN density", [](TQv3DReverbParams& P) { P.Density = NAN; }, "density"},
      {"negative gain", [](TQv3DReverbParams& P) { P.Gain = -0.1f; }, "reverb gain"},
      {"late gain infinite", [](TQv3DReverbParams& P) { P.LateReverbGain = INFINITY; }, "late reverb gain"},
      {"reflections delay", [](TQv3DReverbParams& P) { P.ReflectionsDelay = 0.31f; }, "reflections delay"},
      {"HF reference", [](TQv3DReverbParams& P) { P.HFReference = 500; }, "HF reference"},
      {"air", [](TQv3DReverbParams& P) { P.AirAbsorptionGainHF = 0.5f; }, "air absorption"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQv3DReverbParams p;
    c.Spoil(p);
    const char* why = p.Check();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find(c.Says), std::string::npos) << why;
  }
  for (int32_t i = 0; i < Qv3DReverbPresetCount(); ++i)
    EXPECT_EQ(Qv3DReverbPresetAt(i).Params.Check(), nullptr) << Qv3DReverbPresetAt(i).Name;
  ASSERT_NE(Qv3DFindReverbPreset("concertHall"), nullptr);
  EXPECT_FLOAT_EQ(Qv3DFindReverbPreset("concertHall")->Params.DecayTime, 3.92f);
  EXPECT_EQ(Qv3DFindReverbPreset("no such room"), nullptr);
}

// A renderer with one looping mono emitter ahead-right, and a slot it may send to.
struct TSendScene {
  explicit TSendScene(uint8_t Channels, bool WithSlot = true) : R(Channels, kRate) {
    // Noise: a tone would hear one point of each feed's response.
    std::vector<float> noise(kRate);
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (float& x : noise) x = u(g);
    auto* s = scene::MakeSound(noise, 1, kRate);
    R.Sounds->Add(s);
    s->SetLoop(true);
    E = new TQv3DStaticEmitter(s);  // the sound's list owns it
    E->Position = TQv3DVector{0.5f, -2.0f, 0.0f};
    if (WithSlot) Slot = R.Effects->Adopt(R.Effects->Make(Qv3DFindReverbPreset("HALLWAY")->Params));
  }
  std::vector<float> Render(int32_t Passes, int32_t Frames = 480) {
    std::vector<float> all, out(static_cast<size_t>(Frames) * R.SpeakerSetup->ChannelCount);
    for (int32_t p = 0; p < Passes; ++p) {
      R.Render(&L, Frames, out.data());
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  }
  TQv3DSoundRenderer R;
  TQv3DListener L;
  TQv3DStaticEmitter* E = nullptr;
  TQv3DEffectSlot* Slot = nullptr;
};

// The energy of each channel of what A adds to B.
std::vector<double> WetEnergy(const std::vector<float>& A, const std::vector<float>& B, int Channels) {
  std::vector<double> e(static_cast<size_t>(Channels), 0.0);
  for (size_t i = 0; i < A.size(); ++i) {
    const double d = static_cast<double>(A[i]) - B[i];
    e[i % static_cast<size_t>(Channels)] += d * d;
  }
  return e;
}

TEST(EffectSlots, ASendsGainScalesWhatTheSlotAdds) {
  TSendScene dry(2), full(2), half(2);
  full.E->Sends.Set(full.Slot, 1.0f, 1.0f, 1.0f);
  half.E->Sends.Set(half.Slot, 0.5f, 1.0f, 1.0f);
  const std::vector<float> d = dry.Render(100), f = full.Render(100), h = half.Render(100);
  const std::vector<double> ef = WetEnergy(f, d, 2), eh = WetEnergy(h, d, 2);
  ASSERT_GT(ef[0], 1.0);
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(eh[c] / ef[c], 0.25, 0.25 * 1e-3) << "channel " << c;
  // Taking the send away fades it out; the tail plays on and dies.
  full.E->Sends.Set(full.Slot, 0.0f, 1.0f, 1.0f);
  full.Render(600);
  EXPECT_EQ(full.E->Sends.Count, 0);
  EXPECT_FALSE(full.R.Effects->Busy());
}

TEST(EffectSlots, ASlotMixesIntoEveryLayoutAsADiffuseField) {
  // Which channels hear the reverb, in each layout's channel order.
  struct TLayout {
    uint8_t Channels;
    std::vector<bool> Hears;
  };
  const TLayout layouts[] = {
      {2, {true, true}},
      {1, {true}},
      {4, {true, true, false, false}},
      {6, {true, true, false, false, true, true}},
      {8, {true, true, false, false, true, true, true, true}},
  };
  double total2 = 0;
  for (const TLayout& l : layouts) {
    SCOPED_TRACE(int{l.Channels});
    TSendScene none(l.Channels, false), idle(l.Channels), sending(l.Channels);
    sending.E->Sends.Set(sending.Slot, 1.0f, 1.0f, 1.0f);
    const std::vector<float> d = none.Render(60), i = idle.Render(60), s = sending.Render(60);
    // A slot nobody sends to changes nothing, bit for bit.
    EXPECT_EQ(i, d);
    const std::vector<double> e = WetEnergy(s, d, l.Channels);
    double total = 0;
    for (size_t c = 0; c < e.size(); ++c) {
      total += e[c];
      if (l.Hears[c]) {
        EXPECT_GT(e[c], 0.1) << "channel " << c;
      } else {
        EXPECT_EQ(e[c], 0.0) << "channel " << c;
      }
    }
    // Every layout hears the field at about the same loudness.
    if (l.Channels == 2) total2 = total;
    if (total2 > 0) {
      EXPECT_NEAR(10 * std::log10(total / total2), 0.0, 1.0);
    }
  }
}

}  // namespace
