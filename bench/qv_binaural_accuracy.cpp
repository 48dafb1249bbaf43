// How closely the binaural stage follows its data set, and whether it
// clicks; the default data set at 44100 Hz unless told.
//
//   qv_binaural_accuracy [--sofa PATH] [measured] [leave-one-out] [clicks]
//
// measured: every measured direction, a still source at its measured
//   distance, 32768 frames of white noise in through the renderer: per ear,
//   the third-octave band levels from 200 Hz to 16 kHz against those of the
//   same noise through the stored response (times the engine's distance
//   gain there) over the same frames, and the interaural
//   delay (the lag of the maximum of the cross-correlation of both sides
//   low-passed at 1.5 kHz, to a fraction of a sample) against the stored
//   pair's.
// leave-one-out: for every direction, a set without it, its pair there (the
//   pair the renderer applies bit for bit) against the measurement left out:
//   RMS of the third-octave band errors from 1 to 16 kHz over both ears, and
//   the interaural delay error.
// clicks: a 500 Hz sine circling the head at 360 degrees a second in the
//   horizontal plane, then over the top of the head, then circling while
//   the data set changes every quarter second (to the same head turned a
//   quarter turn, and back): the energy above 4 kHz against the total, per ear.
//
// One line per measurement, figures as median and worst.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/CrMath.h"
#include "foundation/CrUnits.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/Qv3DHrtfSet.h"
#include "render/Qv3DRingBuffer.h"
#include "render/QvSpectrum.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

struct TStats {
  std::vector<double> V;
  double Median() {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
  }
  double Worst() const { return V.empty() ? 0 : *std::max_element(V.begin(), V.end()); }
};

std::vector<double> BandCentres(double From, double To) {
  std::vector<double> c;
  for (int i = 0;; ++i) {
    const double f = 1000.0 * std::pow(2.0, (i - 30) / 3.0);
    if (f > To * 1.01) break;
    if (f >= From * 0.99) c.push_back(f);
  }
  return c;
}

// Band powers of a spectrum of Size points (bins 0 .. Size / 2).
std::vector<double> Bands(const std::vector<double>& Power, size_t Size, const std::vector<double>& Centres) {
  std::vector<double> out;
  for (double fc : Centres) {
    const double lo = fc * std::pow(2.0, -1.0 / 6.0), hi = fc * std::pow(2.0, 1.0 / 6.0);
    double s = 0;
    for (size_t k = 1; k <= Size / 2; ++k) {
      const double f = static_cast<double>(k) * kRate / static_cast<double>(Size);
      if (f >= lo && f < hi) s += Power[k];
    }
    out.push_back(10 * std::log10(s + 1e-300));
  }
  return out;
}

std::vector<double> PowerOf(const double* X, size_t N, size_t Size) {
  TQvComplexVector x(Size);
  for (size_t i = 0; i < N && i < Size; ++i) x[i] = X[i];
  QvFourier(x, false);
  std::vector<double> p(Size / 2 + 1);
  for (size_t k = 0; k <= Size / 2; ++k) p[k] = std::norm(x[k]);
  return p;
}

double Lag(const double* L, const double* R, size_t N) { return QvInterauralLag(L, R, N, kRate, 0.002 * kRate); }

// The data set's axes (x ahead, y left, z up) to listener space (x right,
// -y ahead, z up).
TQv3DVector ToListener(const float* P) { return TQv3DVector{-P[1], -P[0], P[2]}; }

void Measured(const TSofaHrirs& Raw, const std::shared_ptr<const TQv3DHrtfSet>& Set) {
  constexpr size_t kFrames = 32768, kSkip = 2048;
  const auto centres = BandCentres(200, 16000);
  std::vector<float> noise(kFrames + kSkip + 8);
  std::mt19937 g(1);
  for (auto& v : noise) v = std::uniform_real_distribution<float>(-0.5f, 0.5f)(g);
  // The reference: the same noise through the stored response, by one
  // long transform (the whole of it, so the product is a linear
  // convolution), analysed over the same frames as the output.
  const size_t longSize = QvPowerOfTwo(2 * (kFrames + kSkip));
  TQvComplexVector noiseSpectrum(longSize);
  for (size_t i = 0; i < kFrames + kSkip; ++i) noiseSpectrum[i] = noise[i];
  QvFourier(noiseSpectrum, false);
  auto through = [&](const std::vector<double>& H) {
    TQvComplexVector x(longSize);
    for (size_t i = 0; i < H.size(); ++i) x[i] = H[i];
    QvFourier(x, false);
    for (size_t k = 0; k < longSize; ++k) x[k] *= noiseSpectrum[k];
    QvFourier(x, true);
    std::vector<double> y(kFrames);
    for (size_t i = 0; i < kFrames; ++i) y[i] = x[kSkip + i].real();
    return y;
  };
  TStats band, high, itd;
  std::vector<TStats> perBand(centres.size());
  int within = 0;
  for (size_t m = 0; m < Raw.Count(); ++m) {
    TQv3DSoundRenderer r(2, kRate);
    r.UseHrtf(Set);
    TQv3DListener l;
    auto* sound =
        new TQv3DStaticSound(noise.data(), static_cast<int32_t>(noise.size()), MakeAudioParameters(kRate, 1, 0));
    r.Sounds->Add(sound);
    auto* e = new TQv3DStaticEmitter(sound);
    e->Flags = rfGain;  // the propagation delay changes neither band nor lag
    const float* p = &Raw.Positions[m * 3];
    e->Position = ToListener(p);
    const float distance = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    const float gain = r.Environment->DistanceGain(distance, e->MaxDistance, e->Rolloff, e->ReferenceDistance);
    std::vector<float> out((kFrames + kSkip) * 2);
    r.Render(&l, static_cast<int32_t>(kFrames + kSkip), out.data());
    std::vector<double> ear[2];
    for (int c = 0; c < 2; ++c)
      for (size_t i = kSkip; i < kSkip + kFrames; ++i) ear[c].push_back(out[i * 2 + static_cast<size_t>(c)]);
    double worst = 0, worstHigh = 0;
    std::vector<double> ref[2];
    for (int c = 0; c < 2; ++c) {
      const float* h = &Raw.Responses[(m * 2 + static_cast<size_t>(c)) * Raw.Length];
      ref[c].assign(h, h + Raw.Length);
      for (double& v : ref[c]) v *= gain;
      const std::vector<double> wanted = through(ref[c]);
      const auto want = Bands(PowerOf(wanted.data(), kFrames, kFrames), kFrames, centres),
                 got = Bands(PowerOf(ear[c].data(), kFrames, kFrames), kFrames, centres);
      for (size_t b = 0; b < centres.size(); ++b) {
        worst = std::max(worst, std::fabs(got[b] - want[b]));
        perBand[b].V.push_back(std::fabs(got[b] - want[b]));
        if (centres[b] >= 1990) worstHigh = std::max(worstHigh, std::fabs(got[b] - want[b]));
      }
    }
    band.V.push_back(worst);
    high.V.push_back(worstHigh);
    within += worst <= 0.5;
    const double d =
        (Lag(ear[0].data(), ear[1].data(), 8192) - Lag(ref[0].data(), ref[1].data(), Raw.Length)) / kRate * 1e6;
    itd.V.push_back(std::fabs(d));
  }
  std::printf(
      "measured directions=%zu band_error_db_median=%.2f band_error_db_worst=%.2f within_0.5db=%d "
      "band_error_2k_16k_db_median=%.2f band_error_2k_16k_db_worst=%.2f itd_error_us_median=%.2f "
      "itd_error_us_worst=%.2f\n",
      Raw.Count(), band.Median(), band.Worst(), within, high.Median(), high.Worst(), itd.Median(), itd.Worst());
  // Where the error lies: each band's median and worst over directions and ears.
  for (size_t b = 0; b < centres.size(); ++b)
    std::printf("measured band_hz=%.0f error_db_median=%.2f error_db_worst=%.2f\n", centres[b], perBand[b].Median(),
                perBand[b].Worst());
}

void LeaveOneOut(const TSofaHrirs& Raw, const std::vector<TQv3DHrtfSet::TPrepared>& Prepared,
                 const TQv3DHrtfSet::TCommon& Common) {
  const auto centres = BandCentres(1000, 16000);
  TStats rms, itd;
  double worstItd = -1;
  size_t worstAt = 0;
  for (size_t m = 0; m < Prepared.size(); ++m) {
    std::vector<TQv3DHrtfSet::TPrepared> rest;
    rest.reserve(Prepared.size() - 1);
    for (size_t k = 0; k < Prepared.size(); ++k)
      if (k != m) rest.push_back(Prepared[k]);
    const TQv3DHrtfSet set(std::move(rest), Common, kRate, 0, "leave-one-out");
    std::vector<float> pair[2] = {std::vector<float>(static_cast<size_t>(set.Taps())),
                                  std::vector<float>(static_cast<size_t>(set.Taps()))};
    int32_t hint = 0, delay[2];
    set.Filter(Prepared[m].Direction, hint, pair[0].data(), pair[1].data(), delay);
    const auto& common = set.Common().Ear;
    const size_t n = Raw.Length + common[0].size() + 256;
    std::vector<double> out[2], ref[2];
    double s = 0;
    int count = 0;
    for (int c = 0; c < 2; ++c) {
      // Its pair, then the common part, as the stage applies them.
      out[c].assign(n, 0.0);
      for (int32_t i = 0; i < set.Taps(); ++i)
        for (size_t j = 0; j < common[c].size(); ++j)
          out[c][static_cast<size_t>(delay[c] + i) + j] += double(pair[c][static_cast<size_t>(i)]) * common[c][j];
      const float* h = &Raw.Responses[(m * 2 + static_cast<size_t>(c)) * Raw.Length];
      ref[c].assign(h, h + Raw.Length);
      const auto got = Bands(PowerOf(out[c].data(), n, 8192), 8192, centres);
      const auto want = Bands(PowerOf(ref[c].data(), Raw.Length, 8192), 8192, centres);
      for (size_t b = 0; b < centres.size(); ++b, ++count) s += std::pow(got[b] - want[b], 2);
    }
    rms.V.push_back(std::sqrt(s / count));
    itd.V.push_back(std::fabs(Lag(out[0].data(), out[1].data(), n) - Lag(ref[0].data(), ref[1].data(), Raw.Length)) /
                    kRate * 1e6);
    if (itd.V.back() > worstItd) worstItd = itd.V.back(), worstAt = m;
  }
  // Where the interaural delay is furthest off.
  const float* w = Prepared[worstAt].Direction;
  std::printf("leave-one-out worst_itd_azimuth_deg=%.1f worst_itd_elevation_deg=%.1f\n",
              std::atan2(w[1], w[0]) * 180 / kPi, std::asin(std::clamp(w[2], -1.0f, 1.0f)) * 180 / kPi);
  std::printf(
      "leave-one-out directions=%zu rms_spectral_error_db_median=%.2f rms_spectral_error_db_worst=%.2f "
      "itd_error_us_median=%.2f itd_error_us_worst=%.2f\n",
      Prepared.size(), rms.Median(), rms.Worst(), itd.Median(), itd.Worst());
}

// Energy above 4 kHz against the total, in dB, per ear, of Out (stereo).
void HighShare(const std::vector<float>& Out, double Db[2]) {
  const size_t frames = Out.size() / 2, size = QvPowerOfTwo(frames) / 2;
  for (int c = 0; c < 2; ++c) {
    TQvComplexVector x(size);
    // The middle, under a Hann window, so the tone's own leakage stays far down.
    const size_t from = (frames - size) / 2;
    for (size_t i = 0; i < size; ++i)
      x[i] = Out[(from + i) * 2 + static_cast<size_t>(c)] * (0.5 - 0.5 * std::cos(2 * kPi * i / size));
    QvFourier(x, false);
    double all = 0, high = 0;
    for (size_t k = 1; k < size / 2; ++k) {
      const double p = std::norm(x[k]);
      all += p;
      if (static_cast<double>(k) * kRate / size >= 4000) high += p;
    }
    Db[c] = 10 * std::log10(high / all + 1e-300);
  }
}

// Seconds of a 500 Hz sine from a source 2 m away moving along Path(t),
// in passes of Pass frames; Swap: data sets swapped every quarter second.
template <class F>
void Clicks(const char* Name, const std::shared_ptr<const TQv3DHrtfSet>& Set,
            const std::shared_ptr<const TQv3DHrtfSet>& Other, F Path, int32_t Pass) {
  TQv3DSoundRenderer r(2, kRate);
  r.UseHrtf(Set);
  TQv3DListener l;
  std::vector<float> sine(kRate);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 500.0 * i / kRate));
  auto* sound = new TQv3DStaticSound(sine.data(), static_cast<int32_t>(sine.size()), MakeAudioParameters(kRate, 1, 0));
  sound->SetLoop(true);
  r.Sounds->Add(sound);
  auto* e = new TQv3DStaticEmitter(sound);
  e->Flags = rfGain;
  const int32_t total = 4 * static_cast<int32_t>(kRate);
  std::vector<float> out, pass(static_cast<size_t>(Pass) * 2);
  bool swapped = false;
  for (int32_t at = 0; at < total; at += Pass) {
    const double t = static_cast<double>(at) / kRate;
    e->Position = Path(t);
    if (Other && static_cast<int>(t * 4) % 2 != static_cast<int>(swapped)) {
      swapped = !swapped;
      r.UseHrtf(swapped ? Other : Set);
    }
    r.Render(&l, Pass, pass.data());
    if (at >= static_cast<int32_t>(kRate / 2)) out.insert(out.end(), pass.begin(), pass.end());  // past the start
  }
  double db[2];
  HighShare(out, db);
  std::printf("clicks path=%s pass=%d above_4khz_db_left=%.1f above_4khz_db_right=%.1f\n", Name, Pass, db[0], db[1]);
}

// Another data set, far from the first wherever a source is: the same head
// turned a quarter turn to the left.
TSofaHrirs Turned(TSofaHrirs Raw) {
  for (size_t m = 0; m < Raw.Count(); ++m) {
    const float x = Raw.Positions[m * 3], y = Raw.Positions[m * 3 + 1];
    Raw.Positions[m * 3] = -y;
    Raw.Positions[m * 3 + 1] = x;
  }
  return Raw;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sofa;
  bool measured = false, loo = false, clicks = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sofa" && i + 1 < argc)
      sofa = argv[++i];
    else if (a == "measured")
      measured = true;
    else if (a == "leave-one-out")
      loo = true;
    else if (a == "clicks")
      clicks = true;
    else {
      std::fprintf(stderr, "usage: %s [--sofa PATH] [measured] [leave-one-out] [clicks]\n", argv[0]);
      return 2;
    }
  }
  if (!measured && !loo && !clicks) measured = loo = clicks = true;
  TCrUnitSequence units{&CrMathUnit, &Qv3DRingBufferUnit};
  const std::string path = sofa.empty() ? DefaultSofaPath() : sofa;
  const TSofaHrirs raw = ReadSofa(path, kRate);
  TQv3DHrtfSet::TCommon common;
  const auto prepared = TQv3DHrtfSet::Prepare(raw, common);
  const auto set = std::make_shared<const TQv3DHrtfSet>(prepared, common, kRate, 0, path);
  std::printf("data set %s directions=%zu taps=%d common_taps=%zu at %u Hz\n", path.c_str(), set->Count(), set->Taps(),
              set->Common().Ear[0].size(), kRate);
  if (measured) Measured(raw, set);
  if (loo) LeaveOneOut(raw, prepared, common);
  if (clicks) {
    auto circle = [](double T) {
      const double a = 2 * kPi * T;  // one turn a second
      return TQv3DVector{static_cast<float>(2 * std::sin(a)), static_cast<float>(-2 * std::cos(a)), 0.0f};
    };
    auto over = [](double T) {
      const double a = 2 * kPi * T;  // ahead, above, behind, below
      return TQv3DVector{0.0f, static_cast<float>(-2 * std::cos(a)), static_cast<float>(2 * std::sin(a))};
    };
    TQv3DHrtfSet::TCommon turnedCommon;
    auto turnedDirs = TQv3DHrtfSet::Prepare(Turned(raw), turnedCommon);
    const auto turned =
        std::make_shared<const TQv3DHrtfSet>(std::move(turnedDirs), std::move(turnedCommon), kRate, 0, "turned");
    for (int32_t pass : {1102, 256, 4096}) {
      Clicks("circle", set, nullptr, circle, pass);
      Clicks("over-the-head", set, nullptr, over, pass);
      Clicks("circle-switching-sets", set, turned, circle, pass);
    }
  }
  return 0;
}
