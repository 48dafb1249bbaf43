#include "render/Qv3DVoiceFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

namespace {

constexpr double kSqrt2 = std::numbers::sqrt2;
constexpr double kPi = std::numbers::pi;

// The corner next to each reference, an octave away from it.
constexpr double kHighZero = Qv3DHighReference / 2.0;
constexpr double kLowZero = Qv3DLowReference * 2.0;

double ShelfGain(float Gain) noexcept { return std::clamp(static_cast<double>(Gain), double{Qv3DShelfFloor}, 1.0); }

// The reference as the rate can hold it.
double Reference(double Ref, double SampleRate) noexcept { return std::min(Ref, 0.45 * SampleRate); }

// (s^2 + sqrt2 Wz s + Wz^2) / (s^2 + sqrt2 Wp s + Wp^2) times Scale, with
// s = C (1 - 1/z) / (1 + 1/z).
TQv3DBiquad Bilinear(double Wz, double Wp, double Scale, double C) noexcept {
  const double c2 = C * C;
  const double n0 = c2 + kSqrt2 * Wz * C + Wz * Wz, n1 = 2.0 * (Wz * Wz - c2), n2 = c2 - kSqrt2 * Wz * C + Wz * Wz;
  const double d0 = c2 + kSqrt2 * Wp * C + Wp * Wp, d1 = 2.0 * (Wp * Wp - c2), d2 = c2 - kSqrt2 * Wp * C + Wp * Wp;
  TQv3DBiquad b;
  b.B0 = static_cast<float>(Scale * n0 / d0);
  b.B1 = static_cast<float>(Scale * n1 / d0);
  b.B2 = static_cast<float>(Scale * n2 / d0);
  b.A1 = static_cast<float>(d1 / d0);
  b.A2 = static_cast<float>(d2 / d0);
  return b;
}

// |(jw)^2 + sqrt2 W jw + W^2|
double Quadratic(double W, double Omega) noexcept { return std::hypot(W * W - Omega * Omega, kSqrt2 * W * Omega); }

// Magnitudes below this are kept out of the filters' histories, where a
// decaying tail would otherwise turn into slow subnormal arithmetic.
constexpr float kTiny = 1e-30f;
float Flush(float X) noexcept { return std::fabs(X) < kTiny ? 0.0f : X; }

}  // namespace

// Pre-warped where the slope is: at the geometric mean of the two corners,
// which keeps both of them within a fraction of a per cent of their place.
double Warp(double Wz, double Wp, double SampleRate) noexcept {
  const double w = std::sqrt(Wz * Wp);
  return w / std::tan(w / (2.0 * SampleRate));
}

TQv3DBiquad Qv3DHighShelf(float Gain, double SampleRate) noexcept {
  if (Gain == 1.0f || !(SampleRate > 0.0)) return {};
  const double g = ShelfGain(Gain);
  const double ref = Reference(Qv3DHighReference, SampleRate);
  const double wz = 2.0 * kPi * kHighZero * ref / Qv3DHighReference, wp = wz * std::sqrt(g);
  return Bilinear(wz, wp, g, Warp(wz, wp, SampleRate));
}

TQv3DBiquad Qv3DLowShelf(float Gain, double SampleRate) noexcept {
  if (Gain == 1.0f || !(SampleRate > 0.0)) return {};
  const double g = ShelfGain(Gain);
  const double ref = Reference(Qv3DLowReference, SampleRate);
  const double wz = 2.0 * kPi * kLowZero * ref / Qv3DLowReference;
  const double wp = wz / std::sqrt(g);
  return Bilinear(wz, wp, 1.0, Warp(wz, wp, SampleRate));
}

double Qv3DFilterFormula(const TQv3DFilterGains& Gains, double Frequency) noexcept {
  const double w = 2.0 * kPi * Frequency;
  double m = Gains.Gain;
  if (Gains.GainHF != 1.0f) {
    const double g = ShelfGain(Gains.GainHF), wz = 2.0 * kPi * kHighZero;
    m *= g * Quadratic(wz, w) / Quadratic(wz * std::sqrt(g), w);
  }
  if (Gains.GainLF != 1.0f) {
    const double g = ShelfGain(Gains.GainLF), wz = 2.0 * kPi * kLowZero;
    m *= Quadratic(wz, w) / Quadratic(wz / std::sqrt(g), w);
  }
  return m;
}

double Qv3DBiquadResponse(const TQv3DBiquad& S, double Frequency, double SampleRate) noexcept {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * Frequency / SampleRate), z2 = z1 * z1;
  const std::complex<double> num = double{S.B0} + double{S.B1} * z1 + double{S.B2} * z2;
  const std::complex<double> den = 1.0 + double{S.A1} * z1 + double{S.A2} * z2;
  return std::abs(num / den);
}

void TQv3DVoiceFilter::Prepare(TStage& S, float Shelf, const TQv3DBiquad& Design, int32_t Frames) noexcept {
  const bool was = S.Shelf != 1.0f;
  S.On = was || Shelf != 1.0f;
  if (!S.On) {
    // Idle: a stage that starts again starts from the unit section and an
    // empty history, which is exactly the signal it lets through.
    S = TStage{};
    return;
  }
  S.Now = Frames > 0 ? S.End : Design;
  S.End = Design;
  S.Shelf = Shelf;
  const TQv3DBiquad& a = S.Now;
  const TQv3DBiquad& b = S.End;
  S.Ramps = a.B0 != b.B0 || a.B1 != b.B1 || a.B2 != b.B2 || a.A1 != b.A1 || a.A2 != b.A2;
  const float n = static_cast<float>(std::max(Frames, 1));
  S.Step.B0 = (S.End.B0 - S.Now.B0) / n;
  S.Step.B1 = (S.End.B1 - S.Now.B1) / n;
  S.Step.B2 = (S.End.B2 - S.Now.B2) / n;
  S.Step.A1 = (S.End.A1 - S.Now.A1) / n;
  S.Step.A2 = (S.End.A2 - S.Now.A2) / n;
}

void TQv3DVoiceFilter::Begin(const TQv3DFilterGains& Target, double SampleRate, int32_t Frames) noexcept {
  // A pass ends where its ramp ended, even when Process saw fewer frames.
  High_.Now = High_.End;
  Low_.Now = Low_.End;
  Gain_ = Gain1_;
  const bool redesign = SampleRate != Rate_;
  const TQv3DBiquad high =
      (redesign || Target.GainHF != High_.Shelf) ? Qv3DHighShelf(Target.GainHF, SampleRate) : High_.End;
  const TQv3DBiquad low =
      (redesign || Target.GainLF != Low_.Shelf) ? Qv3DLowShelf(Target.GainLF, SampleRate) : Low_.End;
  Rate_ = SampleRate;
  Target_ = Target;
  Prepare(High_, Target.GainHF, high, Frames);
  Prepare(Low_, Target.GainLF, low, Frames);
  Gain0_ = Frames > 0 ? Gain1_ : Target.Gain;
  Gain1_ = Target.Gain;
  Gain_ = Gain0_;
  GainStep_ = (Gain1_ - Gain0_) / static_cast<float>(std::max(Frames, 1));
  Left_ = std::max(Frames, 0);
}

namespace {

using TFloat4 = float __attribute__((vector_size(16)));

// Frames From .. To of a section that stays as it is, four at a time: each
// block's outputs from its inputs and the two outputs before it, with the
// recursion unrolled over the block, so that one block waits for the last
// only once. Returns the first frame it left (fewer than four remain).
int32_t Steady(const TQv3DBiquad& C, float* Data, int32_t From, int32_t To, float& X1, float& X2, float& Y1,
               float& Y2) noexcept {
  const float a1 = C.A1, a2 = C.A2;
  // The recursion's response to a unit input (h), and to a unit y[-1] (p)
  // and y[-2] (q), over four frames.
  const float h1 = -a1, h2 = -a1 * h1 - a2, h3 = -a1 * h2 - a2 * h1;
  const float p0 = -a1, p1 = -a1 * p0 - a2, p2 = -a1 * p1 - a2 * p0, p3 = -a1 * p2 - a2 * p1;
  const float q0 = -a2, q1 = -a1 * q0, q2 = -a1 * q1 - a2 * q0, q3 = -a1 * q2 - a2 * q1;
  const TFloat4 p = {p0, p1, p2, p3}, q = {q0, q1, q2, q3}, zero = {0.0f, 0.0f, 0.0f, 0.0f};
  float x1 = X1, x2 = X2, y1 = Y1, y2 = Y2;
  int32_t i = From;
  for (; i + 4 <= To; i += 4) {
    TFloat4 x;
    std::memcpy(&x, Data + i, sizeof x);
    const TFloat4 before = {0.0f, 0.0f, x2, x1};
    const TFloat4 xm1 = __builtin_shufflevector(before, x, 3, 4, 5, 6);
    const TFloat4 xm2 = __builtin_shufflevector(before, x, 2, 3, 4, 5);
    const TFloat4 f = C.B0 * x + C.B1 * xm1 + C.B2 * xm2;
    const TFloat4 f1 = __builtin_shufflevector(zero, f, 3, 4, 5, 6);
    const TFloat4 f2 = __builtin_shufflevector(zero, f, 2, 3, 4, 5);
    const TFloat4 f3 = __builtin_shufflevector(zero, f, 1, 2, 3, 4);
    const TFloat4 y = ((f + h1 * f1) + (h2 * f2 + h3 * f3)) + (p * y1 + q * y2);
    std::memcpy(Data + i, &y, sizeof y);
    x1 = x[3];
    x2 = x[2];
    y1 = y[3];
    y2 = y[2];
  }
  X1 = x1;
  X2 = x2;
  Y1 = y1;
  Y2 = y2;
  return i;
}

}  // namespace

void TQv3DVoiceFilter::Run(TStage& S, float* Data, int32_t Frames, int32_t Ramp) noexcept {
  float x1 = S.X1, x2 = S.X2, y1 = S.Y1, y2 = S.Y2;
  int32_t i = 0;
  if (Ramp > 0) {
    TQv3DBiquad c = S.Now;
    const TQv3DBiquad d = S.Step;
    for (; i < Ramp; ++i) {
      const float x = Data[i];
      const float y = (c.B0 * x + c.B1 * x1 + c.B2 * x2 - c.A2 * y2) - c.A1 * y1;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      Data[i] = y;
      c.B0 += d.B0;
      c.B1 += d.B1;
      c.B2 += d.B2;
      c.A1 += d.A1;
      c.A2 += d.A2;
    }
    S.Now = c;
  }
  const TQv3DBiquad c = S.Now;
  i = Steady(c, Data, i, Frames, x1, x2, y1, y2);
  for (; i < Frames; ++i) {
    const float x = Data[i];
    const float y = (c.B0 * x + c.B1 * x1 + c.B2 * x2 - c.A2 * y2) - c.A1 * y1;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    Data[i] = y;
  }
  S.X1 = x1;
  S.X2 = x2;
  S.Y1 = Flush(y1);
  S.Y2 = Flush(y2);
}

void TQv3DVoiceFilter::Process(const float* In, float* Out, int32_t Frames) noexcept {
  if (Frames <= 0) return;
  if (In != Out) std::copy_n(In, Frames, Out);
  const int32_t ramp = std::min(Frames, Left_);
  if (High_.On) Run(High_, Out, Frames, High_.Ramps ? ramp : 0);
  if (Low_.On) Run(Low_, Out, Frames, Low_.Ramps ? ramp : 0);
  if (Gain0_ != Gain1_) {
    // Each sample's gain from the chunk's first, so no sum runs from sample to sample.
    const float g = Gain_, step = GainStep_;
    int32_t i = 0;
    for (; i < ramp; ++i) Out[i] *= g + step * static_cast<float>(i);
    Gain_ = ramp == Left_ ? Gain1_ : g + step * static_cast<float>(ramp);
    for (; i < Frames; ++i) Out[i] *= Gain_;
  } else if (Gain1_ != 1.0f) {
    const float g = Gain1_;
    for (int32_t i = 0; i < Frames; ++i) Out[i] *= g;
  }
  Left_ -= ramp;
  if (Left_ == 0) {
    // The ramp's end exactly, whatever the steps summed to.
    High_.Now = High_.End;
    Low_.Now = Low_.End;
    Gain_ = Gain1_;
  }
}

void TQv3DVoiceFilter::Reset() noexcept { *this = TQv3DVoiceFilter{}; }
