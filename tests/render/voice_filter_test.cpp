// The voice filter against its formula, and its ramps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "render/Qv3DVoiceFilter.h"

namespace {

constexpr double kRate = 48000.0;

double Db(double X) { return 20.0 * std::log10(X); }

// The magnitude at F of the filter's impulse response, as it runs.
struct TMeasured {
  std::vector<float> H;
  explicit TMeasured(const TQv3DFilterGains& Gains, double Rate = kRate) : H(1 << 15, 0.0f) {
    TQv3DVoiceFilter f;
    // The first pass ramps from no filter (over silence); the impulse comes after.
    f.Begin(Gains, Rate, 64);
    f.Process(H.data(), H.data(), 64);
    H[0] = 1.0f;
    f.Begin(Gains, Rate, static_cast<int32_t>(H.size()));
    f.Process(H.data(), H.data(), static_cast<int32_t>(H.size()));
  }
  double At(double F, double Rate = kRate) const {
    std::complex<double> sum = 0.0;
    const std::complex<double> w = std::polar(1.0, -2.0 * std::numbers::pi * F / Rate);
    std::complex<double> z = 1.0;
    for (const float h : H) {
      sum += double{h} * z;
      z *= w;
    }
    return std::abs(sum);
  }
};

// The filter's response over 20 Hz - 20 kHz against the analog formula,
// and at a shelf's reference against the gains it was set to. (A low shelf
// deeper than 0.01 reaches past 15 kHz, where no second-order digital
// section follows an analog one.)
TEST(VoiceFilter, ResponseFollowsTheFormula) {
  const TQv3DFilterGains table[] = {
      {1.0f, 0.5f, 1.0f},  {1.0f, 0.1f, 1.0f}, {0.7f, 0.01f, 1.0f}, {1.0f, 0.001f, 1.0f}, {1.0f, 0.0f, 1.0f},
      {1.0f, 1.0f, 0.5f},  {1.0f, 1.0f, 0.1f}, {1.0f, 1.0f, 0.01f}, {0.5f, 0.3f, 0.3f},   {1.0f, 0.05f, 0.05f},
      {0.25f, 1.0f, 1.0f}, {1.0f, 0.8f, 0.9f}, {2.0f, 0.2f, 0.6f},
  };
  for (const TQv3DFilterGains& g : table) {
    SCOPED_TRACE(testing::Message() << "gain " << g.Gain << " hf " << g.GainHF << " lf " << g.GainLF);
    const TMeasured m(g);
    const double floor = Qv3DShelfFloor;
    if (g.GainLF == 1.0f) {
      EXPECT_NEAR(Db(m.At(Qv3DHighReference)), Db(g.Gain * std::max<double>(g.GainHF, floor)), 0.5);
    }
    if (g.GainHF == 1.0f) {
      EXPECT_NEAR(Db(m.At(Qv3DLowReference)), Db(g.Gain * std::max<double>(g.GainLF, floor)), 0.5);
    }
    for (double f = 20.0; f <= 20000.0; f *= std::pow(2.0, 1.0 / 6.0)) {
      SCOPED_TRACE(f);
      EXPECT_NEAR(Db(m.At(f)), Db(Qv3DFilterFormula(g, f)), 0.5);
    }
  }
}

TEST(VoiceFilter, ShelvesHoldTheirGainAtLowRates) {
  // 11025 Hz cannot hold 5 kHz: the high shelf is then reached by 0.45 of
  // the rate, and still leaves the low end alone.
  const TQv3DFilterGains g{1.0f, 0.2f, 1.0f};
  const TMeasured m(g, 11025.0);
  EXPECT_NEAR(Db(m.At(11025.0 * 0.45, 11025.0)), Db(0.2), 0.5);
  EXPECT_NEAR(Db(m.At(50.0, 11025.0)), 0.0, 0.1);
}

TEST(VoiceFilter, UnitGainsLeaveTheFilterOut) {
  TQv3DVoiceFilter f;
  f.Begin({}, kRate, 256);
  EXPECT_FALSE(f.Active());
  // Set, then back to no filter: active for the pass that ramps back, then out.
  f.Begin({0.5f, 0.2f, 0.3f}, kRate, 256);
  EXPECT_TRUE(f.Active());
  std::vector<float> x(256, 0.25f);
  f.Process(x.data(), x.data(), 256);
  f.Begin({}, kRate, 256);
  EXPECT_TRUE(f.Active());
  f.Process(x.data(), x.data(), 256);
  f.Begin({}, kRate, 256);
  EXPECT_FALSE(f.Active());
}

// A jump of the gains ramps over the pass: the output of a sine moves no
// further from one sample to the next than the sine itself can.
TEST(VoiceFilter, ChangesRampOverThePass) {
  const int32_t pass = 512;
  const double w = 2.0 * std::numbers::pi * 300.0 / kRate;
  TQv3DVoiceFilter f;
  const TQv3DFilterGains settings[] = {
      {1.0f, 1.0f, 1.0f}, {0.1f, 0.01f, 0.2f}, {1.0f, 1.0f, 0.05f}, {0.6f, 0.3f, 1.0f}};
  std::vector<float> block(pass);
  int64_t n = 0;
  float last = 0.0f, largest = 0.0f;
  for (int rep = 0; rep < 3; ++rep)
    for (const TQv3DFilterGains& g : settings) {
      f.Begin(g, kRate, pass);
      // In chunks, as the renderer hands them over.
      for (int32_t first = 0; first < pass; first += 200) {
        const int32_t frames = std::min(200, pass - first);
        for (int32_t i = 0; i < frames; ++i) block[i] = static_cast<float>(std::sin(w * static_cast<double>(n++)));
        f.Process(block.data(), block.data(), frames);
        for (int32_t i = 0; i < frames; ++i) {
          largest = std::max(largest, std::fabs(block[i] - last));
          last = block[i];
        }
      }
    }
  EXPECT_LT(largest, 1.05 * w);
}

// A glide towards a step: each gain moves one way only, 10 % of the way
// after 8-10 ms and 90 % after 45-48 ms (1.1 and 5.3 time constants of 8.65
// ms), lands on the goal exactly and ends there; and it stands at the same
// place at the same moment however long the passes are.
TEST(VoiceFilter, GlideFollowsItsCurveWhateverThePasses) {
  constexpr double kLag = 0.00865;
  const TQv3DFilterGains from{1.0f, 1.0f, 0.2f}, to{0.5f, 0.063f, 1.0f};
  std::vector<std::vector<TQv3DFilterGains>> every960;
  for (const int32_t pass : {480, 240, 96}) {
    SCOPED_TRACE(pass);
    TQv3DVoiceFilter f;
    f.Begin(from, kRate, 0);
    std::vector<TQv3DFilterGains> at{from};
    for (int32_t done = 0; done < 9600; done += pass) {
      f.Glide(to, kLag, kRate, pass);
      at.push_back(f.Target());
    }
    // The time the overall gain (the same for the others) crosses Share of its way.
    auto crossing = [&](double Share) {
      const double mark = 1.0 - Share * 0.5;
      for (size_t k = 1; k < at.size(); ++k)
        if (at[k].Gain <= mark)
          return (static_cast<double>(k - 1) + (at[k - 1].Gain - mark) / (at[k - 1].Gain - at[k].Gain)) * pass / kRate;
      return 1.0;
    };
    EXPECT_GT(crossing(0.1), 0.008);
    EXPECT_LT(crossing(0.1), 0.010);
    EXPECT_GT(crossing(0.9), 0.045);
    EXPECT_LT(crossing(0.9), 0.048);
    for (size_t k = 1; k < at.size(); ++k) {
      EXPECT_LE(at[k].Gain, at[k - 1].Gain);
      EXPECT_LE(at[k].GainHF, at[k - 1].GainHF);
      EXPECT_GE(at[k].GainLF, at[k - 1].GainLF);
    }
    EXPECT_EQ(f.Target(), to);
    EXPECT_FALSE(f.Gliding());
    std::vector<TQv3DFilterGains> sampled;
    for (size_t k = 0; k < at.size(); k += static_cast<size_t>(960 / pass)) sampled.push_back(at[k]);
    every960.push_back(sampled);
  }
  for (size_t k = 0; k < every960[0].size(); ++k)
    for (const auto& other : {every960[1][k], every960[2][k]}) {
      EXPECT_NEAR(other.Gain, every960[0][k].Gain, 2e-4f) << k;
      EXPECT_NEAR(other.GainHF, every960[0][k].GainHF, 2e-4f) << k;
      EXPECT_NEAR(other.GainLF, every960[0][k].GainLF, 2e-4f) << k;
    }
}

// Filters run side by side give each voice the bits it gets alone:
// steady shelves, shelves ramping straight or gliding, over the whole chunk
// and over part of it, filters with one shelf or none, in chunks of the
// renderer's size and not.
TEST(VoiceFilter, BatchGivesTheBitsOfOneAtATime) {
  constexpr int kVoices = 11;
  TQv3DVoiceFilter alone[kVoices], batch[kVoices];
  std::vector<float> a(kVoices * 256), b(kVoices * 256);
  int64_t n = 0;
  for (int pass = 0; pass < 6; ++pass) {
    const int32_t frames = pass % 2 ? 300 : 256;
    for (int v = 0; v < kVoices; ++v) {
      // Voices 0-3 keep their setting, 4-7 change it every pass, the rest now and then.
      const bool changes = (v >= 4 && v < 8) || (v >= 8 && pass % 3 == v % 3);
      const float hf = v % 3 == 2 ? 1.0f : (changes ? 0.1f + 0.1f * static_cast<float>(pass) : 0.3f);
      const TQv3DFilterGains g{v == 9 ? 0.5f : 1.0f, hf, v % 2 ? 0.4f : 1.0f};
      const int32_t ramp = pass == 4 ? 200 : frames;  // a ramp that ends inside the chunk
      if (v == 5 || v == 7 || v == 9) {
        // Gliding: curved ramps, side by side with straight ones.
        alone[v].Glide(g, 0.004, kRate, ramp);
        batch[v].Glide(g, 0.004, kRate, ramp);
      } else {
        alone[v].Begin(g, kRate, ramp);
        batch[v].Begin(g, kRate, ramp);
      }
    }
    // A chunk of 254 leaves the ramps in the middle of a group of frames.
    const int32_t size = pass == 3 ? 254 : 256;
    for (int32_t first = 0; first < frames; first += size) {
      const int32_t chunk = std::min(size, frames - first);
      TQv3DVoiceFilter* filters[kVoices];
      float* blocks[kVoices];
      for (int v = 0; v < kVoices; ++v) {
        for (int32_t i = 0; i < chunk; ++i)
          a[v * 256 + i] = b[v * 256 + i] = static_cast<float>(std::sin(0.01 * (v + 1) * static_cast<double>(n + i)));
        alone[v].Process(&a[v * 256], &a[v * 256], chunk);
        filters[v] = &batch[v];
        blocks[v] = &b[v * 256];
      }
      TQv3DVoiceFilter::ProcessBatch(filters, blocks, kVoices, chunk);
      n += chunk;
      ASSERT_EQ(a, b) << "pass " << pass << " frame " << first;
    }
  }
}

}  // namespace
