// The binaural stage against the default data set: measured directions,
// directions between them, front and back, up and down, bad files, and the
// kernel choice.
#include <gtest/gtest.h>

#include <unistd.h>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/Sofa.h"
#include "render/Qv3DBinauralKernels.h"
#include "render/QvSpectrum.h"
#include "scene_helpers.h"

namespace {

constexpr uint32_t kRate = 44100;

// The default data set, read once for every test.
struct Data {
  TSofaHrirs Raw = ReadSofa(DefaultSofaPath(), kRate);
  std::shared_ptr<const TQv3DHrtfSet> Set = TQv3DHrtfSet::Load("", kRate);
  static const Data& Get() {
    static const Data d;
    return d;
  }
};

// An impulse from Dir (the data set's axes, unit length, 1 m away) into a
// binaural renderer: the left and right output.
struct Heard {
  std::vector<double> Ear[2];
};
Heard Render(const float Dir[3], int32_t Frames = 1024) {
  TQv3DSoundRenderer r(2, kRate);
  r.UseHrtf(Data::Get().Set);
  TQv3DListener l;
  std::vector<float> impulse(static_cast<size_t>(Frames), 0.0f);
  impulse[8] = 1.0f;
  auto* sound = scene::MakeSound(impulse, 1, kRate);
  r.Sounds->Add(sound);
  auto* e = new TQv3DStaticEmitter(sound);
  e->Flags = rfGain;  // no propagation delay
  e->ReferenceDistance = 1.0f;
  // The data set's axes (x ahead, y left, z up) to listener space (x right,
  // -y ahead, z up), at 1 m: a distance gain of 1.
  e->Position = {-Dir[1], -Dir[0], Dir[2]};
  std::vector<float> out(static_cast<size_t>(Frames) * 2);
  r.Render(&l, Frames, out.data());
  Heard h;
  for (int c = 0; c < 2; ++c)
    for (int32_t i = 0; i < Frames; ++i) h.Ear[c].push_back(out[static_cast<size_t>(i) * 2 + c]);
  return h;
}

// Band energy in dB of H between Lo and Hi Hz.
double Band(const std::vector<double>& H, double Lo, double Hi) {
  TQvComplexVector x(QvPowerOfTwo(std::max<size_t>(H.size(), 8192)));
  for (size_t i = 0; i < H.size(); ++i) x[i] = H[i];
  QvFourier(x, false);
  double s = 0;
  int n = 0;
  for (size_t k = 1; k < x.size() / 2; ++k) {
    const double f = static_cast<double>(k) * kRate / static_cast<double>(x.size());
    if (f >= Lo && f < Hi) s += std::norm(x[k]), ++n;
  }
  return 10.0 * std::log10(s / n + 1e-30);
}

std::vector<double> Measured(size_t M, int Ear) {
  const TSofaHrirs& raw = Data::Get().Raw;
  const float* h = &raw.Responses[(M * 2 + Ear) * raw.Length];
  return {h, h + raw.Length};
}

void DirectionOf(size_t M, float Dir[3]) {
  const float* p = &Data::Get().Raw.Positions[M * 3];
  const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  for (int a = 0; a < 3; ++a) Dir[a] = p[a] / len;
}

// At a measured direction the output is the data set's pair for it: the
// interaural delay within 10 us of the measurement's, the third-octave bands
// from 200 Hz to 16 kHz within what the short directional filters reach
// (2.5 dB; the set's common part carries the rest), and the set's own pair
// at its delays through the common part.
TEST(Binaural, MeasuredDirectionsGiveTheirMeasurement) {
  const TSofaHrirs& raw = Data::Get().Raw;
  for (size_t m : {size_t(0), size_t(37), size_t(200), size_t(355), size_t(512), raw.Count() - 1}) {
    float dir[3];
    DirectionOf(m, dir);
    const Heard h = Render(dir);
    const auto l = Measured(m, 0), r = Measured(m, 1);
    const double want = QvInterauralLag(l.data(), r.data(), l.size(), kRate, 0.002 * kRate);
    const double got = QvInterauralLag(h.Ear[0].data(), h.Ear[1].data(), h.Ear[0].size(), kRate, 0.002 * kRate);
    EXPECT_NEAR(got / kRate * 1e6, want / kRate * 1e6, 10.0) << "direction " << m;
    for (int e = 0; e < 2; ++e)
      for (double fc = 200; fc < 17000; fc *= std::pow(2.0, 1.0 / 3.0)) {
        const double lo = fc * std::pow(2.0, -1.0 / 6.0), hi = fc * std::pow(2.0, 1.0 / 6.0);
        EXPECT_NEAR(Band(h.Ear[e], lo, hi), Band(e ? r : l, lo, hi), 2.5)
            << "direction " << m << " ear " << e << " " << fc;
      }
    const TQv3DHrtfSet& set = *Data::Get().Set;
    std::vector<float> pair[2] = {std::vector<float>(static_cast<size_t>(set.Taps())),
                                  std::vector<float>(static_cast<size_t>(set.Taps()))};
    int32_t hint = 0, delay[2];
    set.Filter(dir, hint, pair[0].data(), pair[1].data(), delay);
    for (int e = 0; e < 2; ++e) {
      const auto& common = set.Common().Ear[e];
      std::vector<double> expect(h.Ear[e].size(), 0.0);
      for (int32_t i = 0; i < set.Taps(); ++i)
        for (size_t j = 0; j < common.size(); ++j)
          if (8 + delay[e] + i + j < expect.size())
            expect[8 + static_cast<size_t>(delay[e] + i) + j] += double(pair[e][static_cast<size_t>(i)]) * common[j];
      double peak = 0, off = 0;
      for (size_t i = 0; i < expect.size(); ++i)
        peak = std::max(peak, std::fabs(expect[i])), off = std::max(off, std::fabs(expect[i] - h.Ear[e][i]));
      EXPECT_LT(off, 1e-5 * peak) << m << " " << e;
    }
  }
}

// Between measured directions: the pair is the corners' pairs weighted by
// where the direction lies, and its delays lie between theirs.
TEST(Binaural, BetweenMeasuredDirectionsTheCornersAreWeighted) {
  const TQv3DHrtfSet& set = *Data::Get().Set;
  int32_t hint = 0, corner[3];
  float weight[3];
  const float probe[3] = {0.6f, 0.5f, 0.35f};
  set.Locate(probe, hint, corner, weight);
  // The triangle's centre.
  float mid[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k)
    for (int a = 0; a < 3; ++a) mid[a] += set.Direction(static_cast<size_t>(corner[k])).Direction[a] / 3.0f;
  set.Locate(mid, hint, corner, weight);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(weight[k], 1.0 / 3.0, 1e-3);
  std::vector<float> l(static_cast<size_t>(set.Taps())), r(l.size());
  int32_t delay[2];
  set.Filter(mid, hint, l.data(), r.data(), delay);
  for (int e = 0; e < 2; ++e) {
    float lo = 1e9f, hi = -1e9f;
    for (int k = 0; k < 3; ++k) {
      lo = std::min(lo, set.Direction(static_cast<size_t>(corner[k])).Delay[e]);
      hi = std::max(hi, set.Direction(static_cast<size_t>(corner[k])).Delay[e]);
    }
    EXPECT_GE(delay[e], std::floor(lo) - 1) << e;
    EXPECT_LE(delay[e], std::ceil(hi) + 1) << e;
  }
  // The left ear's pair at the phase of its own delay is the corners' pairs
  // at that phase, weighted: compare the energy, which no phase changes much.
  double got = 0, want = 0;
  for (float v : l) got += double(v) * v;
  for (int k = 0; k < 3; ++k) {
    const auto& p = set.Direction(static_cast<size_t>(corner[k])).Phased;
    double e = 0;
    for (int32_t i = 0; i < set.Taps(); ++i) e += double(p[static_cast<size_t>(i)]) * p[static_cast<size_t>(i)];
    want += e / 3.0;
  }
  EXPECT_NEAR(10 * std::log10(got), 10 * std::log10(want), 3.0);
  // Rendered, the interaural delay lies between the corners' measured ones.
  const Heard h = Render(mid);
  const double lag = QvInterauralLag(h.Ear[0].data(), h.Ear[1].data(), h.Ear[0].size(), kRate, 0.002 * kRate);
  double lo = 1e9, hi = -1e9;
  for (int k = 0; k < 3; ++k) {
    lo = std::min(lo, set.Direction(static_cast<size_t>(corner[k])).Lag);
    hi = std::max(hi, set.Direction(static_cast<size_t>(corner[k])).Lag);
  }
  EXPECT_GE(lag, lo - 0.25);
  EXPECT_LE(lag, hi + 0.25);
}

double Energy(const Heard& H, double Lo, double Hi) {
  return 10 * std::log10(std::pow(10.0, Band(H.Ear[0], Lo, Hi) / 10) + std::pow(10.0, Band(H.Ear[1], Lo, Hi) / 10));
}

// Front and back, up and down: mirror images for a pan over speakers, told
// apart here as the data set tells them apart.
TEST(Binaural, FrontBackAndUpDownAreToldApart) {
  const float front[3] = {1, 0, 0}, back[3] = {-1, 0, 0};
  const double f = Energy(Render(front), 2000, 8000), b = Energy(Render(back), 2000, 8000);
  EXPECT_GT(f, b + 1.0) << "a source behind has less 2-8 kHz energy than one in front";
  // Up and down, 40 degrees from the horizontal plane ahead: their
  // third-octave spectra from 1 to 16 kHz differ, and each is nearer the
  // measurement there than the other's.
  const float up[3] = {0.766f, 0, 0.643f}, down[3] = {0.766f, 0, -0.643f};
  auto nearest = [](const float* Dir) {
    const TSofaHrirs& raw = Data::Get().Raw;
    size_t best = 0;
    double bestDot = -2;
    for (size_t m = 0; m < raw.Count(); ++m) {
      float v[3];
      DirectionOf(m, v);
      const double dot = v[0] * Dir[0] + v[1] * Dir[1] + v[2] * Dir[2];
      if (dot > bestDot) bestDot = dot, best = m;
    }
    Heard h;
    h.Ear[0] = Measured(best, 0);
    h.Ear[1] = Measured(best, 1);
    return h;
  };
  auto apart = [](const Heard& A, const Heard& B) {
    double s = 0;
    int n = 0;
    for (int e = 0; e < 2; ++e)
      for (double fc = 1000; fc < 17000; fc *= std::pow(2.0, 1.0 / 3.0), ++n) {
        const double lo = fc * std::pow(2.0, -1.0 / 6.0), hi = fc * std::pow(2.0, 1.0 / 6.0);
        s += std::pow(Band(A.Ear[e], lo, hi) - Band(B.Ear[e], lo, hi), 2);
      }
    return std::sqrt(s / n);
  };
  const Heard u = Render(up), d = Render(down), mu = nearest(up), md = nearest(down);
  EXPECT_GT(apart(u, d), 2.0);
  EXPECT_LT(apart(u, mu), apart(u, md));
  EXPECT_LT(apart(d, md), apart(d, mu));
}

// Every file that cannot be used is an error naming the file and why, and
// the renderer keeps what it had.
TEST(Binaural, BadFilesNameTheFileAndTheReason) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv_binaural_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string text = (dir / "notes.sofa").string(), empty = (dir / "empty.sofa").string();
  std::ofstream(text) << "not an HRTF data set\n";
  std::ofstream{empty};
  const std::string unreadable = (dir / "locked.sofa").string();
  std::filesystem::copy_file(DefaultSofaPath(), unreadable);
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  // A SOFA container cut short.
  const std::string cut = (dir / "cut.sofa").string();
  {
    std::ifstream in(DefaultSofaPath(), std::ios::binary);
    std::vector<char> bytes(4096);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  struct Case {
    std::string Path, Why;
  };
  std::vector<Case> cases = {{(dir / "missing.sofa").string(), "no such file"},
                             {text, "not a SOFA file"},
                             {empty, "not a SOFA file"},
                             {cut, "not a SOFA file"},
                             {dir.string(), "not a SOFA file"}};
  if (::geteuid() != 0) cases.push_back({unreadable, "cannot read it"});
  for (const auto& c : cases) {
    try {
      TQv3DHrtfSet::Load(c.Path, kRate);
      ADD_FAILURE() << c.Path << " loaded";
    } catch (const ESofaError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.Path), std::string::npos) << what;
      EXPECT_NE(what.find(c.Why), std::string::npos) << what;
    }
  }
  std::filesystem::permissions(unreadable, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
  // A set for another rate is refused by a renderer, which keeps its own.
  TQv3DSoundRenderer r(2, 48000);
  EXPECT_THROW(r.UseHrtf(Data::Get().Set), ESofaError);
  EXPECT_EQ(r.Hrtf(), nullptr);
  TQv3DSoundRenderer six(6, kRate);
  EXPECT_THROW(six.UseHrtf(Data::Get().Set), ESofaError);
}

// The vector kernel gives the portable kernel's bits, crossfading or not,
// at any delays and any chunk length; and a renderer picks it where the
// processor has it.
TEST(Binaural, EveryKernelEqualsThePortableOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const int32_t history = 200;
  std::vector<float> x(static_cast<size_t>(history + 256 + 8)), y(x.size()), h(4 * 64);
  for (auto& v : x) v = u(rng);
  for (auto& v : y) v = u(rng);
  for (auto& v : h) v = u(rng) * 0.1f;
  const qvkernel::TBinauralKernelSet chosen = qvkernel::ChooseBinauralKernel(16);
  const bool vector = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_STREQ(chosen.Name, vector ? "avx2" : "portable");
  if (!vector) GTEST_SKIP() << "no AVX2 with FMA here";
  // A voice's taps held in registers (a whole number of eights or not) and
  // a filter too long for that.
  for (int32_t taps : {28, 29, 40, 44, 64})
    for (int32_t frames : {256, 255, 37, 8, 1})
      for (int32_t fade : {0, 256, 100, 3})
        for (int32_t first : {0, 256}) {
          qvkernel::TBinauralBlock b;
          // One signal for both ears (a voice) and one per ear (the common part).
          b.X[0] = x.data() + history;
          b.X[1] = (frames % 2 != 0 ? x : y).data() + history;
          b.H[0][0] = h.data();
          b.H[0][1] = h.data() + taps;
          b.H[1][0] = h.data() + 2 * taps;
          b.H[1][1] = h.data() + 3 * taps;
          b.D[0][0] = 3, b.D[0][1] = 40, b.D[1][0] = 4, b.D[1][1] = 39;
          b.Taps = taps;
          b.FadeFrames = fade;
          b.First = first;
          b.Frames = frames;
          std::vector<float> want[2], got[2];
          for (int e = 0; e < 2; ++e) want[e] = got[e] = std::vector<float>(256, 0.25f);
          b.Out[0] = want[0].data(), b.Out[1] = want[1].data();
          qvkernel::BinauralPlain(b, 0, frames);
          b.Out[0] = got[0].data(), b.Out[1] = got[1].data();
          qvkernel::Avx2Binaural()(b, 0, frames);
          for (int e = 0; e < 2; ++e)
            for (int32_t i = 0; i < frames; ++i)
              ASSERT_EQ(std::bit_cast<uint32_t>(got[e][static_cast<size_t>(i)]),
                        std::bit_cast<uint32_t>(want[e][static_cast<size_t>(i)]))
                  << taps << " " << frames << " " << fade << " " << first << " ear " << e << " frame " << i;
        }
  // Through a renderer: a moving source, portable against vector.
  auto run = [](int Width) {
    TQv3DSoundRenderer::LimitVectorWidth(Width);
    TQv3DSoundRenderer r(2, kRate);
    TQv3DSoundRenderer::LimitVectorWidth(16);
    r.UseHrtf(Data::Get().Set);
    TQv3DListener l;
    std::vector<float> noise(20000);
    std::mt19937 g(3);
    for (auto& v : noise) v = std::uniform_real_distribution<float>(-0.5f, 0.5f)(g);
    auto* sound = scene::MakeSound(noise, 1, kRate);
    r.Sounds->Add(sound);
    auto* e = new TQv3DStaticEmitter(sound);
    std::vector<float> out, pass(2 * 700);
    for (int p = 0; p < 12; ++p) {
      e->Position = {std::sin(p * 0.4f) * 2, -std::cos(p * 0.4f) * 2, 0.3f * p - 1.5f};
      r.Render(&l, 700, pass.data());
      out.insert(out.end(), pass.begin(), pass.end());
    }
    return std::make_pair(out, std::string(r.BinauralKernelName()));
  };
  const auto plain = run(0), wide = run(16);
  EXPECT_EQ(plain.second, "portable");
  EXPECT_EQ(wide.second, "avx2");
  ASSERT_EQ(plain.first.size(), wide.first.size());
  EXPECT_EQ(std::memcmp(plain.first.data(), wide.first.data(), plain.first.size() * sizeof(float)), 0);
}

}  // namespace
