#include "render/Qv3DHrtfSet.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/CrMath.h"
#include "render/QvSpectrum.h"

namespace {

// The sum of A[i] B[i], i < N, in four chains (a single one waits on each
// addition).
double DotOf(const double* A, const double* B, size_t N) {
  double s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= N; i += 4)
    for (size_t k = 0; k < 4; ++k) s[k] += A[i + k] * B[i + k];
  for (; i < N; ++i) s[0] += A[i] * B[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

struct TVec {
  double x, y, z;
};
TVec Sub(const TVec& A, const TVec& B) { return {A.x - B.x, A.y - B.y, A.z - B.z}; }
TVec Cross(const TVec& A, const TVec& B) {
  return {A.y * B.z - A.z * B.y, A.z * B.x - A.x * B.z, A.x * B.y - A.y * B.x};
}
double Dot(const TVec& A, const TVec& B) { return A.x * B.x + A.y * B.y + A.z * B.z; }
double Det(const TVec& A, const TVec& B, const TVec& C) { return Dot(A, Cross(B, C)); }

// The lead before a filter's onset, room for the sinc that shifts it by a
// fraction of a sample.
int32_t LeadFor(uint32_t Rate) { return std::max(3, static_cast<int32_t>(std::lround(3.0 * Rate / 44100.0))); }

// Mp shifted by Shift samples (band-limited, on a grid of Size points),
// its first Taps values.
void Shifted(const TQvComplexVector& Spectrum, double Shift, int32_t Taps, float* Out) {
  const size_t size = Spectrum.size();
  TQvComplexVector x(size);
  const double a = -2.0 * static_cast<double>(CrPi) * Shift / static_cast<double>(size);
  const std::complex<double> z(std::cos(a), std::sin(a));
  std::complex<double> zk(1.0, 0.0);
  for (size_t k = 0; k <= size / 2; ++k, zk *= z) {
    x[k] = Spectrum[k] * zk;
    if (k > 0 && k < size / 2) x[size - k] = std::conj(x[k]);
  }
  // The Nyquist bin of a real signal keeps only its real part.
  x[size / 2] = std::complex<double>(x[size / 2].real(), 0.0);
  QvFourier(x, true);
  for (int32_t i = 0; i < Taps; ++i) Out[i] = static_cast<float>(x[static_cast<size_t>(i)].real());
}

// Third-octave bands (centres 1 kHz times powers of 2^(1/3)) from the one
// below 200 Hz up to the Nyquist frequency, and the bins of a grid of Size
// points at Rate that each holds.
struct TBands {
  std::vector<double> Octave;  // each centre's log2(Hz)
  std::vector<size_t> Lo, Hi;  // its bins, [Lo, Hi)
  size_t Size = 0;
};
TBands BandsFor(double Rate, size_t Size) {
  TBands b;
  b.Size = Size;
  for (int i = 22;; ++i) {
    const double centre = 1000.0 * std::pow(2.0, (i - 30) / 3.0);
    const double lo = centre * std::pow(2.0, -1.0 / 6.0), hi = centre * std::pow(2.0, 1.0 / 6.0);
    if (lo >= 0.5 * Rate) break;
    const auto bin = [&](double F) {
      return std::min(Size / 2 + 1, static_cast<size_t>(std::ceil(F * static_cast<double>(Size) / Rate)));
    };
    b.Octave.push_back(std::log2(centre));
    b.Lo.push_back(std::max<size_t>(1, bin(lo)));
    b.Hi.push_back(std::max(b.Lo.back(), bin(hi)));
  }
  return b;
}

// Fits a direction's filter to the third-octave band levels of its
// measured response through the common part: the short filter cannot follow
// each notch, but the bands are what is heard (and what the response is
// judged by). Damped Gauss-Newton steps on the taps, from the filter as it
// was cut, so that its onset and its low-frequency delay barely move.
class TBandFit {
public:
  // CommonPower: the common part's power spectrum on Bands' grid; Taps: the
  // filters' length.
  TBandFit(const TBands& Bands, const std::vector<double>& CommonPower, int32_t Taps, double Rate)
      : Bands_(Bands), Taps_(static_cast<size_t>(Taps)), Rate_(Rate) {
    // A filter's band power through the common part is f' A f, A the
    // Toeplitz matrix of Lag_[b * Taps + j].
    Lag_.assign(Bands.Octave.size() * Taps_, 0.0);
    const double w = 2.0 * static_cast<double>(CrPi) / static_cast<double>(Bands.Size);
    for (size_t b = 0; b < Bands.Octave.size(); ++b)
      for (size_t k = Bands.Lo[b]; k < Bands.Hi[b]; ++k)
        for (size_t j = 0; j < Taps_; ++j)
          Lag_[b * Taps_ + j] += CommonPower[k] * std::cos(w * static_cast<double>(k * j % Bands.Size));
    Mirror_.assign(Bands.Octave.size() * (2 * Taps_ - 1), 0.0);
    for (size_t b = 0; b < Bands.Octave.size(); ++b)
      for (size_t j = 0; j < Taps_; ++j)
        Mirror_[b * (2 * Taps_ - 1) + Taps_ - 1 + j] = Mirror_[b * (2 * Taps_ - 1) + Taps_ - 1 - j] =
            Lag_[b * Taps_ + j];
    // The bands judged (200 Hz to 16 kHz) count fully; those outside hold
    // the ends in place.
    for (double o : Bands.Octave) Weight_.push_back(o >= std::log2(190.0) && o <= std::log2(16500.0) ? 1.0 : 0.3);
  }
  // The band powers of a response's power spectrum on the bands' grid.
  std::vector<double> Want(const std::vector<double>& Power) const {
    std::vector<double> out(Bands_.Octave.size(), 0.0);
    for (size_t b = 0; b < out.size(); ++b)
      for (size_t k = Bands_.Lo[b]; k < Bands_.Hi[b]; ++k) out[b] += Power[k];
    return out;
  }
  // Filter (Length values, at most Taps) refitted in place to Want. Hold
  // above 0: its response below Cut Hz also kept (so is its interaural
  // delay), a relative change of 1 there weighing Hold times a band error
  // of 10/ln(10) dB.
  void Fit(double* Filter, size_t Length, const std::vector<double>& Want, double Hold = 0, double Cut = 0,
           double From = 0, int Steps = 12) {
    const size_t t = Length, bands = Want.size();
    for (size_t b = 0; b < bands; ++b)
      Weight_[b] = Bands_.Octave[b] < std::log2(From) - 1.0 / 6.0
                       ? 0.0
                       : (Bands_.Octave[b] >= std::log2(190.0) && Bands_.Octave[b] <= std::log2(16500.0) ? 1.0 : 0.3);
    Length_ = Length;
    std::vector<double> f(Filter, Filter + t), next(t);
    Start_.assign(Filter, Filter + t);
    Hold_.assign(t, 0.0);
    if (Hold > 0) {
      // The low-pass's Toeplitz matrix, its lags.
      const double wc = 2.0 * static_cast<double>(CrPi) * Cut / Rate_;
      for (size_t d = 0; d < t; ++d)
        Hold_[d] = d == 0
                       ? wc / static_cast<double>(CrPi)
                       : std::sin(wc * static_cast<double>(d)) / (static_cast<double>(CrPi) * static_cast<double>(d));
      double e = 0;
      for (size_t i = 0; i < t; ++i)
        for (size_t l = 0; l < t; ++l) e += f[i] * Hold_[i > l ? i - l : l - i] * f[l];
      const double scale = Hold * 18.861 / std::max(e, 1e-30);
      for (double& v : Hold_) v *= scale;
    }
    Jac_.resize(bands * t);
    Res_.resize(bands);
    double cost = Evaluate(f, Want, true);
    double damping = 1e-3;
    std::vector<double> normal(t * t), rhs(t);
    for (int it = 0; it < Steps && cost > 1e-4; ++it) {
      std::fill(normal.begin(), normal.end(), 0.0);
      std::fill(rhs.begin(), rhs.end(), 0.0);
      for (size_t b = 0; b < bands; ++b) {
        const double* j = &Jac_[b * t];
        const double w = Weight_[b];
        if (w == 0) continue;
        for (size_t r = 0; r < t; ++r) {
          rhs[r] -= w * j[r] * Res_[b];
          for (size_t c = 0; c <= r; ++c) normal[r * t + c] += w * j[r] * j[c];
        }
      }
      for (size_t r = 0; r < t; ++r)
        for (size_t c = 0; c < t; ++c) {
          const double q = Hold_[r > c ? r - c : c - r];
          if (c <= r) normal[r * t + c] += q;
          rhs[r] -= q * (f[c] - Start_[c]);
        }
      double trace = 0;
      for (size_t r = 0; r < t; ++r) trace += normal[r * t + r];
      bool stepped = false;
      for (int tries = 0; tries < 6 && !stepped; ++tries) {
        std::vector<double>&m = Matrix_, &x = Step_;
        m = normal;
        x = rhs;
        for (size_t r = 0; r < t; ++r) m[r * t + r] += damping * trace / static_cast<double>(t) + 1e-12;
        if (!Solve(m, x)) {
          damping *= 10;
          continue;
        }
        for (size_t r = 0; r < t; ++r) next[r] = f[r] + x[r];
        const double c = Evaluate(next, Want, false);
        if (c < cost) {
          f.swap(next);
          cost = Evaluate(f, Want, true);
          damping = std::max(damping / 4, 1e-6);
          stepped = true;
        } else {
          damping *= 8;
        }
      }
      if (!stepped) break;
    }
    std::copy(f.begin(), f.end(), Filter);
  }

private:
  // The weighted sum of squared band errors (dB) of F; Linearise: also the
  // errors and their derivatives by the taps, for the next step.
  double Evaluate(const std::vector<double>& F, const std::vector<double>& Want, bool Linearise) {
    const size_t t = Length_;
    double cost = 0;
    Scratch_.resize(t);
    double* r = Scratch_.data();
    // Band powers from the autocorrelation: f' A f with A Toeplitz.
    for (size_t j = 0; j < t; ++j) {
      const double v = DotOf(F.data(), F.data() + j, t - j);
      r[j] = j > 0 ? 2 * v : v;
    }
    constexpr double kDb = 10.0 / 2.302585092994046;
    for (size_t b = 0; b < Want.size(); ++b) {
      if (Weight_[b] == 0) continue;
      const double* lag = &Lag_[b * Taps_];
      const double p = std::max(DotOf(lag, r, t), 1e-30);
      const double res = kDb * std::log(p / (Want[b] + 1e-30));
      cost += Weight_[b] * res * res;
      if (Linearise) {
        Res_[b] = res;
        // Row i of the Toeplitz matrix is the lags mirrored about i.
        const double* mirror = &Mirror_[b * (2 * Taps_ - 1) + Taps_ - 1];
        for (size_t i = 0; i < t; ++i) Jac_[b * t + i] = kDb * 2.0 * DotOf(mirror - i, F.data(), t) / p;
      }
    }
    if (Hold_[0] > 0)
      for (size_t j = 0; j < t; ++j) {
        double v = 0;
        for (size_t i = 0; i + j < t; ++i) v += (F[i] - Start_[i]) * (F[i + j] - Start_[i + j]);
        cost += Hold_[j] * (j > 0 ? 2 * v : v);
      }
    return cost;
  }
  // M X = B for a symmetric positive definite M (its lower half), by
  // Cholesky, in place; false when M is not.
  bool Solve(std::vector<double>& M, std::vector<double>& X) const {
    const size_t t = Length_;
    for (size_t j = 0; j < t; ++j) {
      double d = M[j * t + j] - DotOf(&M[j * t], &M[j * t], j);
      if (!(d > 0)) return false;
      d = std::sqrt(d);
      M[j * t + j] = d;
      for (size_t i = j + 1; i < t; ++i) {
        M[i * t + j] = (M[i * t + j] - DotOf(&M[i * t], &M[j * t], j)) / d;
      }
    }
    for (size_t i = 0; i < t; ++i) {
      X[i] = (X[i] - DotOf(&M[i * t], X.data(), i)) / M[i * t + i];
    }
    for (size_t i = t; i-- > 0;) {
      double v = X[i];
      for (size_t k = i + 1; k < t; ++k) v -= M[k * t + i] * X[k];
      X[i] = v / M[i * t + i];
    }
    return true;
  }

  const TBands& Bands_;
  size_t Taps_, Length_ = 0;
  double Rate_;
  std::vector<double> Start_, Hold_, Mirror_, Matrix_, Step_;
  std::vector<double> Lag_, Weight_, Jac_, Res_, Scratch_;
};

// Each filter is refitted to the measured bands from 1 kHz up, its
// response below 2 kHz held. Fitting the lower bands too halves the worst
// band error at measured directions, but it turns the filters' phase
// below 1.5 kHz differently from one direction to the next, and between
// directions the interaural delay then misses by more than 30 us (the far
// ear at azimuth 110 degrees).
constexpr double kHold = 100.0, kHoldBelow = 2000.0, kFitFrom = 1000.0;
// The shifted forms start close to their fit: a few steps (more gain
// hundredths of a decibel and cost seconds per data set).
constexpr int kPhaseSteps = 2;

// Response M's ear E on a grid of Size points.
TQvComplexVector SpectrumOf(const TSofaHrirs& Data, size_t M, int E, size_t Size) {
  TQvComplexVector x(Size);
  const float* h = &Data.Responses[(M * 2 + static_cast<size_t>(E)) * Data.Length];
  for (size_t i = 0; i < Data.Length; ++i) x[i] = h[i];
  QvFourier(x, false);
  return x;
}

// Ear E's part common to every direction into Out: the magnitude averaged
// over every direction in decibels (what a diffuse field brings; the mean
// of the logarithms leaves each direction's part centred on 0 dB, which the
// short filters follow closer than what a mean of the powers leaves), as a
// minimum-phase filter of the set's length, faded out over its last eighth.
// Returns that average on the grid of Size points.
std::vector<double> CommonOf(const TSofaHrirs& Data, int E, size_t Size, std::vector<float>& Out) {
  const size_t n = Data.Length;
  std::vector<double> common(Size, 0.0);
  for (size_t m = 0; m < Data.Count(); ++m) {
    const TQvComplexVector x = SpectrumOf(Data, m, E, Size);
    for (size_t k = 0; k < Size; ++k) common[k] += std::log(std::norm(x[k]) + 1e-30);
  }
  for (double& v : common) v = std::exp(0.5 * v / static_cast<double>(std::max<size_t>(Data.Count(), 1)));
  std::vector<double> mp = QvMinimumPhaseOf(common, n);
  const size_t fade = n / 8;
  for (size_t i = 0; i < fade; ++i)
    mp[n - fade + i] *=
        0.5 + 0.5 * std::cos(static_cast<double>(CrPi) * static_cast<double>(i + 1) / static_cast<double>(fade + 1));
  Out.assign(mp.begin(), mp.end());
  return common;
}

// Per ear, the band fit through that ear's common part.
std::vector<TBandFit> FitsThrough(const TBands& Bands, const std::vector<float> (&Ear)[2], int32_t Taps, double Rate) {
  std::vector<TBandFit> fits;
  for (const auto& ear : Ear) {
    TQvComplexVector c(Bands.Size);
    for (size_t i = 0; i < ear.size() && i < Bands.Size; ++i) c[i] = ear[i];
    QvFourier(c, false);
    std::vector<double> power(Bands.Size / 2 + 1);
    for (size_t k = 0; k < power.size(); ++k) power[k] = std::norm(c[k]);
    fits.emplace_back(Bands, power, Taps, Rate);
  }
  return fits;
}

// Three directions that span a tetrahedron with the first, as far apart as
// they come: false when all lie in one plane.
bool FirstSimplex(const std::vector<TVec>& P, size_t& I1, size_t& I2, size_t& I3) {
  const size_t n = P.size();
  I1 = 1;
  for (size_t i = 1; i < n; ++i)
    if (Dot(Sub(P[i], P[0]), Sub(P[i], P[0])) > Dot(Sub(P[I1], P[0]), Sub(P[I1], P[0]))) I1 = i;
  double best = 0;
  for (size_t i = 1; i < n; ++i) {
    const TVec c = Cross(Sub(P[I1], P[0]), Sub(P[i], P[0]));
    if (Dot(c, c) > best) best = Dot(c, c), I2 = i;
  }
  best = 0;
  for (size_t i = 1; i < n; ++i) {
    const double v = std::fabs(Det(Sub(P[I1], P[0]), Sub(P[I2], P[0]), Sub(P[i], P[0])));
    if (v > best) best = v, I3 = i;
  }
  return best >= 1e-9;
}

// Runs Range(From, To) over 0 .. Count in up to 8 parts side by side, the
// first on the calling thread; the first exception any part throws is
// rethrown once all are done.
template <class TRange>
void ShareOut(size_t Count, const TRange& Range) {
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t per = (Count + threads - 1) / threads;
  std::vector<std::exception_ptr> failed(threads);
  auto run = [&](size_t Part) {
    try {
      Range(Part * per, std::min(Count, (Part + 1) * per));
    } catch (...) {
      failed[Part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t t = 1; t < threads && t * per < Count; ++t) workers.emplace_back(run, t);
    run(0);
  }
  for (const auto& f : failed)
    if (f) std::rethrow_exception(f);
}

}  // namespace

int32_t TQv3DHrtfSet::DefaultTaps(uint32_t Rate) noexcept {
  // With the common part apart and the filters fitted to the bands, 40 taps
  // at 44.1 kHz keep the leave-one-out errors (2 dB, 30 us; 36 and 32 taps
  // miss the 2 dB by 0.05, 28 by 0.01) and bring the worst band
  // error at a measured direction to 2.3 dB (3.8 at 28 taps), for about a
  // tenth more time per voice. What is left lies below 1.6 kHz, where a
  // direction's part has detail that no filter this short follows.
  const double taps = 40.0 * static_cast<double>(Rate) / 44100.0;
  return std::max(16, static_cast<int32_t>(std::ceil(taps / 4.0)) * 4);
}

std::vector<TQv3DHrtfSet::TPrepared> TQv3DHrtfSet::Prepare(const TSofaHrirs& Data, TCommon& Common, int32_t Taps) {
  const int32_t taps = Taps > 0 ? Taps : DefaultTaps(Data.Rate);
  const int32_t lead = LeadFor(Data.Rate);
  const size_t n = Data.Length;
  const double rate = Data.Rate;
  const double maxLag = 0.002 * rate;
  // The minimum-phase response fits in the taps behind the lead (cut there:
  // a fade over its last taps costs more in the bands than it gains).
  const int32_t mpTaps = taps - lead - 2;
  const size_t cepstrumSize = QvPowerOfTwo(std::max<size_t>(4 * n, 1024));
  const size_t shiftSize = QvPowerOfTwo(4 * static_cast<size_t>(taps));
  // The common part: per ear, the magnitude averaged over every direction
  // in decibels, as a filter (see CommonOf).
  std::vector<double> common[2];
  for (int e = 0; e < 2; ++e) common[e] = CommonOf(Data, e, cepstrumSize, Common.Ear[e]);
  // The bands fitted (from 1 kHz up) on the cepstrum's grid: ten bins and
  // more in each.
  const TBands bands = BandsFor(rate, cepstrumSize);
  const std::vector<TBandFit> shared = FitsThrough(bands, Common.Ear, taps, rate);
  std::vector<TPrepared> out(Data.Count());
  // Each direction is prepared on its own (the fits keep only scratch from
  // one to the next), so the directions are shared out over threads: the
  // result is the same bits whatever the number of threads.
  auto prepareRange = [&](size_t From, size_t To) {
    std::vector<TBandFit> fits = shared;
    std::vector<double> raw[2], trial(static_cast<size_t>(taps));
    for (size_t m = From; m < To; ++m) {
      TPrepared& d = out[m];
      const float* pos = &Data.Positions[m * 3];
      const double len = std::sqrt(double(pos[0]) * pos[0] + double(pos[1]) * pos[1] + double(pos[2]) * pos[2]);
      for (int a = 0; a < 3; ++a) d.Direction[a] = len > 0 ? static_cast<float>(pos[a] / len) : 0.0f;
      std::vector<double> mp[2], whole[2], want[2];
      for (int e = 0; e < 2; ++e) {
        const float* h = &Data.Responses[(m * 2 + e) * n];
        raw[e].assign(h, h + n);
        // What is left of the response without its common part.
        const TQvComplexVector x = SpectrumOf(Data, m, e, cepstrumSize);
        std::vector<double> magnitude(cepstrumSize);
        const double floor = 1e-9 * *std::max_element(common[e].begin(), common[e].end());
        for (size_t k = 0; k < cepstrumSize; ++k) magnitude[k] = std::abs(x[k]) / std::max(common[e][k], floor);
        mp[e] = QvMinimumPhaseOf(std::move(magnitude), static_cast<size_t>(mpTaps));
        std::vector<double> power(bands.Size / 2 + 1);
        for (size_t k = 0; k < power.size(); ++k) power[k] = std::norm(x[k]);
        // Fitted to the measured bands before the delays are derived from it.
        want[e] = fits[static_cast<size_t>(e)].Want(power);
        fits[static_cast<size_t>(e)].Fit(mp[e].data(), mp[e].size(), want[e], kHold, kHoldBelow, kFitFrom);
        // The response the stage gives, the common part included, for its lag.
        whole[e].assign(n + static_cast<size_t>(mpTaps), 0.0);
        for (int32_t i = 0; i < mpTaps; ++i)
          for (size_t j = 0; j < n; ++j)
            whole[e][static_cast<size_t>(i) + j] += mp[e][static_cast<size_t>(i)] * Common.Ear[e][j];
      }
      d.Lag = QvInterauralLag(raw[0].data(), raw[1].data(), n, rate, maxLag) +
              (Data.Delays[m * 2 + 1] - Data.Delays[m * 2]);
      const double mpLag = QvInterauralLag(whole[0].data(), whole[1].data(), whole[0].size(), rate, maxLag);
      // The right ear's delay behind the left that gives the measured lag.
      const double apart = d.Lag - mpLag;
      d.Delay[0] = static_cast<float>(std::max(0.0, -apart));
      d.Delay[1] = static_cast<float>(std::max(0.0, apart));
      d.Phased.assign(2 * static_cast<size_t>(kPhases) * static_cast<size_t>(taps), 0.0f);
      for (int e = 0; e < 2; ++e) {
        TQvComplexVector first(shiftSize);
        for (int32_t i = 0; i < mpTaps; ++i) first[static_cast<size_t>(i)] = mp[e][static_cast<size_t>(i)];
        QvFourier(first, false);
        for (int32_t p = 0; p < kPhases; ++p) {
          // Each shift on its own: its cut sinc shapes the highs its own way.
          float* phased = &d.Phased[static_cast<size_t>(e * kPhases + p) * static_cast<size_t>(taps)];
          Shifted(first, lead + static_cast<double>(p) / kPhases, taps, phased);
          std::copy_n(phased, taps, trial.begin());
          fits[static_cast<size_t>(e)].Fit(trial.data(), trial.size(), want[e], kHold, kHoldBelow, kFitFrom,
                                           kPhaseSteps);
          std::copy(trial.begin(), trial.end(), phased);
        }
      }
    }
  };
  ShareOut(Data.Count(), prepareRange);
  return out;
}

TQv3DHrtfSet::TQv3DHrtfSet(std::vector<TPrepared> Directions, TCommon Common, uint32_t Rate, int32_t Taps,
                           const std::string& Name)
    : Common_(std::move(Common)),
      Rate_(Rate),
      Taps_(Taps > 0 ? Taps : DefaultTaps(Rate)),
      Lead_(LeadFor(Rate)),
      Name_(Name) {
  // One direction once: the first of those that point the same way.
  for (auto& d : Directions) {
    const TVec v{d.Direction[0], d.Direction[1], d.Direction[2]};
    if (Dot(v, v) < 0.5) continue;
    bool seen = false;
    for (const auto& k : Dirs_)
      seen = seen || Dot(v, TVec{k.Direction[0], k.Direction[1], k.Direction[2]}) > 1.0 - 1e-9;
    if (!seen) Dirs_.push_back(std::move(d));
  }
  // Both ears one length, at least one tap (none given: no common part).
  const size_t common = std::max<size_t>({Common_.Ear[0].size(), Common_.Ear[1].size(), 1});
  for (auto& c : Common_.Ear) {
    if (c.empty()) c.push_back(1.0f);
    c.resize(common, 0.0f);
  }
  float most = 0.0f;
  for (const auto& d : Dirs_) most = std::max({most, d.Delay[0], d.Delay[1]});
  MaxDelay_ = static_cast<int32_t>(std::ceil(most)) + 1;
  Triangulate();
}

std::shared_ptr<const TQv3DHrtfSet> TQv3DHrtfSet::Load(const std::string& Path, uint32_t Rate) {
  const std::string path = Path.empty() ? DefaultSofaPath() : Path;
  const TSofaHrirs data = ReadSofa(path, Rate);
  TCommon common;
  auto directions = Prepare(data, common);
  return std::make_shared<const TQv3DHrtfSet>(std::move(directions), std::move(common), Rate, 0, path);
}

void TQv3DHrtfSet::Triangulate() {
  // The convex hull of the directions, point by point: each new point
  // replaces the faces it sees by a fan from their horizon.
  const size_t n = Dirs_.size();
  auto fail = [this] {
    throw ESofaError("cannot use the HRTF data set " + Name_ + ": its directions do not surround the listener");
  };
  if (n < 4) fail();
  std::vector<TVec> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = {Dirs_[i].Direction[0], Dirs_[i].Direction[1], Dirs_[i].Direction[2]};
  size_t i1 = 0, i2 = 0, i3 = 0;
  if (!FirstSimplex(p, i1, i2, i3)) fail();
  struct TRaw {
    int32_t V[3];
    TVec N;
    bool Alive;
  };
  std::vector<TRaw> faces;
  const TVec centre{(p[0].x + p[i1].x + p[i2].x + p[i3].x) / 4, (p[0].y + p[i1].y + p[i2].y + p[i3].y) / 4,
                    (p[0].z + p[i1].z + p[i2].z + p[i3].z) / 4};
  auto add = [&](int32_t A, int32_t B, int32_t C, bool Orient) {
    TVec nrm = Cross(Sub(p[B], p[A]), Sub(p[C], p[A]));
    if (Orient && Dot(nrm, Sub(centre, p[A])) > 0) {
      std::swap(B, C);
      nrm = TVec{-nrm.x, -nrm.y, -nrm.z};
    }
    faces.push_back({{A, B, C}, nrm, true});
  };
  const int32_t t[4] = {0, static_cast<int32_t>(i1), static_cast<int32_t>(i2), static_cast<int32_t>(i3)};
  add(t[0], t[1], t[2], true);
  add(t[0], t[1], t[3], true);
  add(t[0], t[2], t[3], true);
  add(t[1], t[2], t[3], true);
  auto key = [](int32_t A, int32_t B) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(A)) << 32) | static_cast<uint32_t>(B);
  };
  std::vector<size_t> visible;
  std::unordered_set<uint64_t> edges;
  for (size_t i = 1; i < n; ++i) {
    if (i == i1 || i == i2 || i == i3) continue;
    visible.clear();
    edges.clear();
    for (size_t f = 0; f < faces.size(); ++f)
      if (faces[f].Alive && Dot(faces[f].N, Sub(p[i], p[faces[f].V[0]])) > 1e-12) visible.push_back(f);
    if (visible.empty()) continue;  // inside the hull: not a corner of any triangle
    for (size_t f : visible)
      for (int k = 0; k < 3; ++k) edges.insert(key(faces[f].V[k], faces[f].V[(k + 1) % 3]));
    for (size_t f : visible) {
      faces[f].Alive = false;
      for (int k = 0; k < 3; ++k) {
        const int32_t a = faces[f].V[k], b = faces[f].V[(k + 1) % 3];
        if (edges.count(key(b, a)) == 0) add(a, b, static_cast<int32_t>(i), false);
      }
    }
  }
  std::unordered_map<uint64_t, int32_t> byEdge;
  for (const auto& f : faces) {
    if (!f.Alive) continue;
    // The origin must lie strictly inside: every face looks away from it.
    if (Dot(f.N, p[f.V[0]]) <= 1e-9) fail();
    const int32_t index = static_cast<int32_t>(Faces_.size());
    Faces_.push_back({{f.V[0], f.V[1], f.V[2]}, {-1, -1, -1}});
    for (int k = 0; k < 3; ++k) byEdge[key(f.V[k], f.V[(k + 1) % 3])] = index;
  }
  for (auto& f : Faces_)
    for (int k = 0; k < 3; ++k) {
      // The edge opposite corner k runs from corner k + 1 to k + 2; its
      // neighbour holds it the other way.
      const auto it = byEdge.find(key(f.V[(k + 2) % 3], f.V[(k + 1) % 3]));
      if (it == byEdge.end()) fail();
      f.Next[k] = it->second;
    }
}

void TQv3DHrtfSet::Locate(const float Dir[3], int32_t& Hint, int32_t Corner[3], float Weight[3]) const noexcept {
  const TVec d{Dir[0], Dir[1], Dir[2]};
  const int32_t faces = static_cast<int32_t>(Faces_.size());
  int32_t f = Hint >= 0 && Hint < faces ? Hint : 0;
  auto pos = [this](int32_t V) {
    const float* q = Dirs_[static_cast<size_t>(V)].Direction;
    return TVec{q[0], q[1], q[2]};
  };
  double w[3] = {0, 0, 0};
  auto weigh = [&](int32_t F) {
    const TVec a = pos(Faces_[static_cast<size_t>(F)].V[0]), b = pos(Faces_[static_cast<size_t>(F)].V[1]),
               c = pos(Faces_[static_cast<size_t>(F)].V[2]);
    w[0] = Det(b, c, d);
    w[1] = Det(c, a, d);
    w[2] = Det(a, b, d);
  };
  // The walk across the edge that the direction lies beyond; on a convex
  // hull of points on a sphere (a Delaunay triangulation) it ends.
  bool found = false;
  for (int32_t step = 0; step < faces + 3; ++step) {
    weigh(f);
    const int k = w[0] <= w[1] ? (w[0] <= w[2] ? 0 : 2) : (w[1] <= w[2] ? 1 : 2);
    if (w[k] >= 0.0) {
      found = true;
      break;
    }
    f = Faces_[static_cast<size_t>(f)].Next[k];
  }
  if (!found) {
    // Rounding at an edge: the triangle the direction lies least outside.
    double bestMin = -1e300;
    int32_t best = 0;
    for (int32_t g = 0; g < faces; ++g) {
      weigh(g);
      const double sum = w[0] + w[1] + w[2];
      if (!(sum > 0)) continue;
      const double m = std::min({w[0], w[1], w[2]}) / sum;
      if (m > bestMin) bestMin = m, best = g;
    }
    f = best;
    weigh(f);
    for (double& v : w) v = std::max(v, 0.0);
  }
  Hint = f;
  const double sum = w[0] + w[1] + w[2];
  for (int k = 0; k < 3; ++k) {
    Corner[k] = Faces_[static_cast<size_t>(f)].V[k];
    Weight[k] = sum > 0 ? static_cast<float>(w[k] / sum) : (k == 0 ? 1.0f : 0.0f);
  }
}

void TQv3DHrtfSet::Filter(const float Dir[3], int32_t& Hint, float* Left, float* Right,
                          int32_t Delay[2]) const noexcept {
  int32_t corner[3];
  float weight[3];
  Locate(Dir, Hint, corner, weight);
  float* out[2] = {Left, Right};
  for (int e = 0; e < 2; ++e) {
    double delay = 0;
    for (int k = 0; k < 3; ++k)
      delay += static_cast<double>(weight[k]) * Dirs_[static_cast<size_t>(corner[k])].Delay[e];
    auto whole = static_cast<int32_t>(std::floor(delay));
    auto phase = static_cast<int32_t>(std::lround((delay - whole) * kPhases));
    if (phase == kPhases) ++whole, phase = 0;
    Delay[e] = std::min(whole, MaxDelay_);
    std::fill_n(out[e], Taps_, 0.0f);
    for (int k = 0; k < 3; ++k) {
      if (weight[k] == 0.0f) continue;
      const float* h = &Dirs_[static_cast<size_t>(corner[k])]
                            .Phased[static_cast<size_t>(e * kPhases + phase) * static_cast<size_t>(Taps_)];
      for (int32_t i = 0; i < Taps_; ++i) out[e][i] += weight[k] * h[i];
    }
  }
}
