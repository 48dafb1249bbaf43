#include "render/QvSpectrum.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/CrMath.h"

void QvFourier(TQvComplexVector& X, bool Inverse) {
  const size_t n = X.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(X[i], X[j]);
  }
  const double sign = Inverse ? 1.0 : -1.0;
  // The twiddles once, for the largest stage; a stage of len points uses
  // every (n / len)-th.
  std::vector<std::complex<double>> w(n / 2);
  for (size_t k = 0; k < n / 2; ++k) {
    const double a = sign * 2.0 * static_cast<double>(CrPi) * static_cast<double>(k) / static_cast<double>(n);
    w[k] = {std::cos(a), std::sin(a)};
  }
  // As pairs of doubles (which std::complex guarantees): through the class,
  // each product goes through memory and stalls.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  double* x = reinterpret_cast<double*>(X.data());
  const double* tw = reinterpret_cast<const double*>(w.data());
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t half = len / 2, stride = n / len;
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < half; ++k) {
        double* a = x + 2 * (i + k);
        double* b = a + 2 * half;
        const double tr = tw[2 * k * stride], ti = tw[2 * k * stride + 1];
        const double vr = b[0] * tr - b[1] * ti, vi = b[0] * ti + b[1] * tr;
        const double ur = a[0], ui = a[1];
        a[0] = ur + vr;
        a[1] = ui + vi;
        b[0] = ur - vr;
        b[1] = ui - vi;
      }
  }
  if (Inverse)
    for (auto& v : X) v /= static_cast<double>(n);
}

size_t QvPowerOfTwo(size_t N) {
  size_t p = 1;
  while (p < N) p <<= 1;
  return p;
}

std::vector<double> QvMinimumPhase(const float* H, size_t N, size_t Taps, size_t FftSize) {
  TQvComplexVector x(FftSize);
  for (size_t i = 0; i < N && i < FftSize; ++i) x[i] = H[i];
  QvFourier(x, false);
  std::vector<double> magnitude(FftSize);
  for (size_t i = 0; i < FftSize; ++i) magnitude[i] = std::abs(x[i]);
  return QvMinimumPhaseOf(std::move(magnitude), Taps);
}

std::vector<double> QvMinimumPhaseOf(std::vector<double> Magnitude, size_t Taps) {
  const size_t size = Magnitude.size();
  double peak = 0.0;
  for (double v : Magnitude) peak = std::max(peak, v);
  // A floor 120 dB under the peak keeps the logarithm finite at nulls.
  const double floor = std::max(peak * 1e-6, 1e-30);
  TQvComplexVector x(size);
  for (size_t i = 0; i < size; ++i) x[i] = std::log(std::max(Magnitude[i], floor));
  QvFourier(x, true);  // the real cepstrum
  // Folded onto positive quefrencies: the causal cepstrum of the same magnitude.
  for (size_t i = 1; i < size / 2; ++i) {
    x[i] *= 2.0;
    x[size - i] = 0.0;
  }
  QvFourier(x, false);
  for (auto& v : x) v = std::exp(v);
  QvFourier(x, true);
  std::vector<double> out(Taps, 0.0);
  for (size_t i = 0; i < Taps && i < size; ++i) out[i] = x[i].real();
  return out;
}

double QvInterauralLag(const double* Left, const double* Right, size_t N, double Rate, double MaxLag) {
  const size_t size = QvPowerOfTwo(2 * N + 2 * static_cast<size_t>(std::ceil(MaxLag)) + 2);
  TQvComplexVector l(size), r(size);
  for (size_t i = 0; i < N; ++i) {
    l[i] = Left[i];
    r[i] = Right[i];
  }
  QvFourier(l, false);
  QvFourier(r, false);
  // The cross-spectrum, weighted by the low-pass on both signals, up to
  // where that weight no longer matters (1e-6 of the pass band).
  const size_t bins = std::min(size / 2, static_cast<size_t>(std::ceil(6000.0 / Rate * static_cast<double>(size))));
  std::vector<std::complex<double>> c(bins + 1);
  for (size_t k = 0; k <= bins; ++k) {
    const double f = static_cast<double>(k) * Rate / static_cast<double>(size) / 1500.0;
    const double w = 1.0 / (1.0 + std::pow(f, 8.0));
    c[k] = std::conj(l[k]) * r[k] * w;
  }
  const double step = 2.0 * static_cast<double>(CrPi) / static_cast<double>(size);
  // r(lag) = sum over l(n) r(n + lag): the right signal's delay behind the left.
  auto corr = [&](double Lag) {
    const std::complex<double> z(std::cos(step * Lag), std::sin(step * Lag));
    std::complex<double> zk = z;
    double s = c[0].real();
    for (size_t k = 1; k <= bins; ++k) {
      s += 2.0 * (c[k].real() * zk.real() - c[k].imag() * zk.imag());
      zk = {zk.real() * z.real() - zk.imag() * z.imag(), zk.real() * z.imag() + zk.imag() * z.real()};
    }
    return s;
  };
  // The whole lags first, from the inverse transform of the weighted
  // cross-spectrum.
  TQvComplexVector full(size);
  for (size_t k = 0; k <= bins; ++k) {
    full[k] = c[k];
    if (k > 0 && k < size / 2) full[size - k] = std::conj(c[k]);
  }
  QvFourier(full, true);
  const int reach = static_cast<int>(std::ceil(MaxLag));
  double best = 0.0, bestValue = -1e300;
  for (int lag = -reach; lag <= reach; ++lag) {
    const double v = full[static_cast<size_t>((lag + static_cast<int>(size)) % static_cast<int>(size))].real();
    if (v > bestValue) {
      bestValue = v;
      best = lag;
    }
  }
  // Golden-section search for the maximum within a sample either side.
  double a = best - 1.0, b = best + 1.0;
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  double x1 = b - g * (b - a), x2 = a + g * (b - a), f1 = corr(x1), f2 = corr(x2);
  for (int i = 0; i < 24; ++i) {
    if (f1 < f2) {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + g * (b - a);
      f2 = corr(x2);
    } else {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = b - g * (b - a);
      f1 = corr(x1);
    }
  }
  return (a + b) / 2.0;
}
