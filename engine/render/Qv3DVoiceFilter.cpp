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

TQv3DVoiceFilter::TShape TQv3DVoiceFilter::Shape(float From, float Middle, float To) noexcept {
  const double way = double{To} - double{From};
  if (way == 0.0 || !std::isfinite(way) || !std::isfinite(Middle)) return {};
  const double half = std::clamp((double{Middle} - double{From}) / way, 0.25, 0.75);
  if (half == 0.5) return {};
  return {4.0 * half - 1.0, 2.0 - 4.0 * half};
}

void TQv3DVoiceFilter::Prepare(TStage& S, float Shelf, const TQv3DBiquad& Design, int32_t Frames,
                               TShape Path) noexcept {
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
  S.Bend = TQv3DBiquad{0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  S.Phase = 0;
  if (Path.B == 0.0 || !S.Ramps) {
    S.Step.B0 = (S.End.B0 - S.Now.B0) / n;
    S.Step.B1 = (S.End.B1 - S.Now.B1) / n;
    S.Step.B2 = (S.End.B2 - S.Now.B2) / n;
    S.Step.A1 = (S.End.A1 - S.Now.A1) / n;
    S.Step.A2 = (S.End.A2 - S.Now.A2) / n;
    return;
  }
  // Sample i of n sits at Now + (End - Now) s(i / n); each group of kGroup
  // frames steps by the mean of its samples' differences, so whole groups
  // land on the curve.
  const double nn = double{n} * n, first = Path.A / n + Path.B * kGroup / nn, second = 2.0 * Path.B * kGroup / nn;
  for (float TQv3DBiquad::*c :
       {&TQv3DBiquad::B0, &TQv3DBiquad::B1, &TQv3DBiquad::B2, &TQv3DBiquad::A1, &TQv3DBiquad::A2}) {
    const double way = double{S.End.*c} - double{S.Now.*c};
    S.Step.*c = static_cast<float>(way * first);
    S.Bend.*c = static_cast<float>(way * second);
  }
}

void TQv3DVoiceFilter::Begin(const TQv3DFilterGains& Target, double SampleRate, int32_t Frames) noexcept {
  Start(Target, nullptr, SampleRate, Frames);
  for (TQv3DFilterGains& s : Inner_) s = Target;
}

void TQv3DVoiceFilter::Start(const TQv3DFilterGains& Target, const TQv3DFilterGains* Midway, double SampleRate,
                             int32_t Frames) noexcept {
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
  const bool shaped = Midway != nullptr && Frames > 0;
  Prepare(High_, Target.GainHF, high, Frames, shaped ? Shape(High_.Shelf, Midway->GainHF, Target.GainHF) : TShape{});
  Prepare(Low_, Target.GainLF, low, Frames, shaped ? Shape(Low_.Shelf, Midway->GainLF, Target.GainLF) : TShape{});
  Gain0_ = Frames > 0 ? Gain1_ : Target.Gain;
  Gain1_ = Target.Gain;
  Gain_ = Gain0_;
  const TShape path = shaped ? Shape(Gain0_, Midway->Gain, Gain1_) : TShape{};
  const float n = static_cast<float>(std::max(Frames, 1));
  if (path.B == 0.0) {
    GainStep_ = (Gain1_ - Gain0_) / n;
    GainBend_ = 0.0f;
  } else {
    const double way = double{Gain1_} - double{Gain0_}, nn = double{n} * n;
    GainStep_ = static_cast<float>(way * (path.A / n + path.B / nn));
    GainBend_ = static_cast<float>(way * 2.0 * path.B / nn);
  }
  Left_ = std::max(Frames, 0);
}

namespace {

// Gains within this of their goal are at it, and the glide ends there.
constexpr float kSettled = 1e-4f;

// The deviations from the goal of a cascade of lags, first to last, Lags
// time constants later (Decay is exp(-Lags)): each stage k follows Decay
// times the sum over the stages j <= k of U[j] Lags^(k-j) / (k-j)!.
void Advance(const double (&U)[Qv3DGlideStages], double Lags, double Decay, double (&Out)[Qv3DGlideStages]) noexcept {
  for (int k = 0; k < Qv3DGlideStages; ++k) {
    double sum = 0.0, term = 1.0;
    for (int j = k; j >= 0; --j) {
      sum += U[j] * term;
      term *= Lags / static_cast<double>(k - j + 1);
    }
    Out[k] = Decay * sum;
  }
}

}  // namespace

bool TQv3DVoiceFilter::Gliding() const noexcept {
  bool gliding = false;
  for (const TQv3DFilterGains& s : Inner_) gliding = gliding || !(s == Target_);
  return gliding;
}

void TQv3DVoiceFilter::Glide(const TQv3DFilterGains& Goal, double Seconds, double SampleRate, int32_t Frames) noexcept {
  if (Frames <= 0 || !(SampleRate > 0.0) || !(Seconds > 0.0) || (Target_ == Goal && !Gliding())) {
    Begin(Goal, SampleRate, Frames);
    return;
  }
  const double lags = static_cast<double>(Frames) / (Seconds * SampleRate), halfDecay = std::exp(-0.5 * lags);
  TQv3DFilterGains end = Goal, middle = Goal;
  TQv3DFilterGains inner[Qv3DGlideStages - 1];
  for (float TQv3DFilterGains::*g : {&TQv3DFilterGains::Gain, &TQv3DFilterGains::GainHF, &TQv3DFilterGains::GainLF}) {
    const double goal = Goal.*g;
    double u[Qv3DGlideStages], half[Qv3DGlideStages], whole[Qv3DGlideStages];
    bool at = true;
    for (int k = 0; k + 1 < Qv3DGlideStages; ++k) {
      u[k] = double{Inner_[k].*g} - goal;
      at = at && u[k] == 0.0;
    }
    u[Qv3DGlideStages - 1] = double{Target_.*g} - goal;
    // A gain that stands at its goal stays there.
    if (at && u[Qv3DGlideStages - 1] == 0.0) {
      for (TQv3DFilterGains& s : inner) s.*g = Goal.*g;
      continue;
    }
    Advance(u, 0.5 * lags, halfDecay, half);
    Advance(u, lags, halfDecay * halfDecay, whole);
    const double near = kSettled * std::max(1.0, std::fabs(goal));
    bool settled = true;
    for (const double w : whole) settled = settled && std::fabs(w) <= near;
    middle.*g = static_cast<float>(goal + half[Qv3DGlideStages - 1]);
    end.*g = settled ? Goal.*g : static_cast<float>(goal + whole[Qv3DGlideStages - 1]);
    for (int k = 0; k + 1 < Qv3DGlideStages; ++k) inner[k].*g = settled ? Goal.*g : static_cast<float>(goal + whole[k]);
  }
  Start(end, &middle, SampleRate, Frames);
  for (int k = 0; k + 1 < Qv3DGlideStages; ++k) Inner_[k] = inner[k];
}

namespace {

using TFloat4 = float __attribute__((vector_size(16)));

constexpr int kSideBySide = 4;

// Four rows of four into four columns.
void Transpose(TFloat4& A, TFloat4& B, TFloat4& C, TFloat4& D) noexcept {
  const TFloat4 t0 = __builtin_shufflevector(A, B, 0, 4, 1, 5), t1 = __builtin_shufflevector(A, B, 2, 6, 3, 7);
  const TFloat4 t2 = __builtin_shufflevector(C, D, 0, 4, 1, 5), t3 = __builtin_shufflevector(C, D, 2, 6, 3, 7);
  A = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  B = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  C = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  D = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

}  // namespace

// Four steady stages of four voices side by side, one lane each, step for
// step as Tail runs each: the recursion is serial in time but not across
// voices. Frames go four at a time, turned from each voice's block into
// one vector per frame and back; returns the first frame left.
template <bool Ramps>
int32_t TQv3DVoiceFilter::SideBySide(TStage* const* S, float* const* Data, int32_t Frames) noexcept {
  static_assert(kGroup == 4, "a curved ramp's step changes once per loop step of four frames");
  TFloat4 b0, b1, b2, a1, a2, x1, x2, y1, y2, s0, s1, s2, r1, r2, t0, t1, t2, q1, q2;
  for (int k = 0; k < kSideBySide; ++k) {
    const TStage& s = *S[k];
    b0[k] = s.Now.B0, b1[k] = s.Now.B1, b2[k] = s.Now.B2, a1[k] = s.Now.A1, a2[k] = s.Now.A2;
    s0[k] = s.Step.B0, s1[k] = s.Step.B1, s2[k] = s.Step.B2, r1[k] = s.Step.A1, r2[k] = s.Step.A2;
    t0[k] = s.Bend.B0, t1[k] = s.Bend.B1, t2[k] = s.Bend.B2, q1[k] = s.Bend.A1, q2[k] = s.Bend.A2;
    x1[k] = s.X1, x2[k] = s.X2, y1[k] = s.Y1, y2[k] = s.Y2;
  }
  float* d0 = Data[0];
  float* d1 = Data[1];
  float* d2 = Data[2];
  float* d3 = Data[3];
  int32_t i = 0;
  for (; i + 4 <= Frames; i += 4) {
    TFloat4 f[4];
    std::memcpy(&f[0], d0 + i, sizeof f[0]);
    std::memcpy(&f[1], d1 + i, sizeof f[1]);
    std::memcpy(&f[2], d2 + i, sizeof f[2]);
    std::memcpy(&f[3], d3 + i, sizeof f[3]);
    Transpose(f[0], f[1], f[2], f[3]);
    for (TFloat4& x : f) {
      const TFloat4 y = (b0 * x + b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      x = y;
      if constexpr (Ramps) {
        b0 += s0;
        b1 += s1;
        b2 += s2;
        a1 += r1;
        a2 += r2;
      }
    }
    if constexpr (Ramps) {
      s0 += t0;
      s1 += t1;
      s2 += t2;
      r1 += q1;
      r2 += q2;
    }
    Transpose(f[0], f[1], f[2], f[3]);
    std::memcpy(d0 + i, &f[0], sizeof f[0]);
    std::memcpy(d1 + i, &f[1], sizeof f[1]);
    std::memcpy(d2 + i, &f[2], sizeof f[2]);
    std::memcpy(d3 + i, &f[3], sizeof f[3]);
  }
  for (int k = 0; k < kSideBySide; ++k) {
    TStage& s = *S[k];
    s.X1 = x1[k], s.X2 = x2[k], s.Y1 = y1[k], s.Y2 = y2[k];
    if constexpr (Ramps) {
      s.Now = {b0[k], b1[k], b2[k], a1[k], a2[k]};
      s.Step = {s0[k], s1[k], s2[k], r1[k], r2[k]};
    }
  }
  return i;
}

void TQv3DVoiceFilter::Run(TStage& S, float* Data, int32_t Frames, int32_t Ramp) noexcept {
  float x1 = S.X1, x2 = S.X2, y1 = S.Y1, y2 = S.Y2;
  int32_t i = 0;
  if (Ramp > 0) {
    TQv3DBiquad c = S.Now, d = S.Step;
    const TQv3DBiquad e = S.Bend;
    int32_t phase = S.Phase;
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
      if (++phase < kGroup) continue;
      phase = 0;
      d.B0 += e.B0;
      d.B1 += e.B1;
      d.B2 += e.B2;
      d.A1 += e.A1;
      d.A2 += e.A2;
    }
    S.Now = c;
    S.Step = d;
    S.Phase = phase;
  }
  S.X1 = x1;
  S.X2 = x2;
  S.Y1 = y1;
  S.Y2 = y2;
  Tail(S, Data, i, Frames);
}

void TQv3DVoiceFilter::Tail(TStage& S, float* Data, int32_t From, int32_t Frames) noexcept {
  const TQv3DBiquad c = S.Now;
  float x1 = S.X1, x2 = S.X2, y1 = S.Y1, y2 = S.Y2;
  for (int32_t i = From; i < Frames; ++i) {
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

void TQv3DVoiceFilter::ProcessBatch(TQv3DVoiceFilter* const* Filters, float* const* Blocks, int32_t Count,
                                    int32_t Frames) noexcept {
  if (Frames <= 0) return;
  // Shelves waiting for three others: steady ones, and ones that ramp over
  // the whole chunk from the start of a group of frames (as every voice
  // whose filter follows its distance does).
  TStage* steady[kSideBySide];
  TStage* ramping[kSideBySide];
  float* steadyData[kSideBySide];
  float* rampingData[kSideBySide];
  int ns = 0, nr = 0;
  // The high shelves of every filter, then the low ones, as Process runs
  // them; four of a kind side by side, the rest one by one.
  for (const bool high : {true, false}) {
    for (int32_t f = 0; f < Count; ++f) {
      TQv3DVoiceFilter& v = *Filters[f];
      TStage& s = high ? v.High_ : v.Low_;
      if (!s.On) continue;
      const int32_t ramp = s.Ramps ? std::min(Frames, v.Left_) : 0;
      if (ramp == 0) {
        steady[ns] = &s;
        steadyData[ns++] = Blocks[f];
        if (ns < kSideBySide) continue;
        const int32_t from = SideBySide<false>(steady, steadyData, Frames);
        for (int k = 0; k < kSideBySide; ++k) Tail(*steady[k], steadyData[k], from, Frames);
        ns = 0;
      } else if (ramp == Frames && s.Phase == 0) {
        ramping[nr] = &s;
        rampingData[nr++] = Blocks[f];
        if (nr < kSideBySide) continue;
        const int32_t from = SideBySide<true>(ramping, rampingData, Frames);
        for (int k = 0; k < kSideBySide; ++k) Run(*ramping[k], rampingData[k] + from, Frames - from, Frames - from);
        nr = 0;
      } else {
        Run(s, Blocks[f], Frames, ramp);
      }
    }
    for (int k = 0; k < ns; ++k) Run(*steady[k], steadyData[k], Frames, 0);
    for (int k = 0; k < nr; ++k) Run(*ramping[k], rampingData[k], Frames, Frames);
    ns = nr = 0;
  }
  for (int32_t f = 0; f < Count; ++f) Filters[f]->Finish(Blocks[f], Frames);
}

void TQv3DVoiceFilter::Process(const float* In, float* Out, int32_t Frames) noexcept {
  if (Frames <= 0) return;
  if (In != Out) std::copy_n(In, Frames, Out);
  const int32_t ramp = std::min(Frames, Left_);
  if (High_.On) Run(High_, Out, Frames, High_.Ramps ? ramp : 0);
  if (Low_.On) Run(Low_, Out, Frames, Low_.Ramps ? ramp : 0);
  Finish(Out, Frames);
}

void TQv3DVoiceFilter::Finish(float* Out, int32_t Frames) noexcept {
  const int32_t ramp = std::min(Frames, Left_);
  if (Gain0_ != Gain1_) {
    // Each sample's gain from the chunk's first, so no sum runs from sample
    // to sample: g + i step + i (i - 1) / 2 bend.
    const float g = Gain_, step = GainStep_, bend = GainBend_;
    auto at = [&](int32_t I) {
      return g + step * static_cast<float>(I) + bend * static_cast<float>((int64_t{I} * (I - 1)) >> 1);
    };
    int32_t i = 0;
    for (; i < ramp; ++i) Out[i] *= at(i);
    const float after = ramp == Left_ ? Gain1_ : at(ramp);
    for (; i < Frames; ++i) Out[i] *= after;
  } else if (Gain1_ != 1.0f) {
    const float g = Gain1_;
    for (int32_t i = 0; i < Frames; ++i) Out[i] *= g;
  }
  Move(Frames);
}

void TQv3DVoiceFilter::Move(int32_t Frames) noexcept {
  const int32_t ramp = std::min(Frames, Left_);
  if (Gain0_ != Gain1_) {
    const float g = Gain_, step = GainStep_, bend = GainBend_;
    Gain_ = ramp == Left_
                ? Gain1_
                : g + step * static_cast<float>(ramp) + bend * static_cast<float>((int64_t{ramp} * (ramp - 1)) >> 1);
    GainStep_ = step + bend * static_cast<float>(ramp);
  }
  Left_ -= ramp;
  if (Left_ == 0) {
    // The ramp's end exactly, whatever the steps summed to.
    High_.Now = High_.End;
    Low_.Now = Low_.End;
    Gain_ = Gain1_;
  }
}

void TQv3DFilterLanes::Clear(int Lane) noexcept {
  for (TStage* s : {&High, &Low}) {
    s->B0[Lane] = s->B1[Lane] = s->B2[Lane] = s->A1[Lane] = s->A2[Lane] = 0.0f;
    s->DB0[Lane] = s->DB1[Lane] = s->DB2[Lane] = s->DA1[Lane] = s->DA2[Lane] = -0.0f;
    s->EB0[Lane] = s->EB1[Lane] = s->EB2[Lane] = s->EA1[Lane] = s->EA2[Lane] = -0.0f;
    s->X1[Lane] = s->X2[Lane] = s->Y1[Lane] = s->Y2[Lane] = 0.0f;
    s->On[Lane] = 0;
    s->OnLanes &= ~(1u << Lane);
    s->RampLanes &= ~(1u << Lane);
  }
  Gain[Lane] = 1.0f;
  GainStep[Lane] = -0.0f;
  GainBend[Lane] = -0.0f;
  GainLanes &= ~(1u << Lane);
  GainRampLanes &= ~(1u << Lane);
}

bool TQv3DVoiceFilter::ToLanes(TQv3DFilterLanes& L, int Lane, int32_t Frames) const noexcept {
  const int32_t ramp = std::min(Frames, Left_);
  if (ramp != 0 && ramp != Frames) return false;
  // The kernel bends the steps after every fourth frame of the chunk.
  if (ramp > 0 && ((High_.On && High_.Ramps && High_.Phase != 0) || (Low_.On && Low_.Ramps && Low_.Phase != 0)))
    return false;
  const uint32_t bit = 1u << Lane;
  // Every value of the lane written once: a stage that is off has
  // coefficients of 0 and no history.
  auto stage = [&](const TStage& S, TQv3DFilterLanes::TStage& D) {
    const bool ramps = S.On && S.Ramps && ramp > 0;
    const TQv3DBiquad now = S.On ? S.Now : TQv3DBiquad{0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const TQv3DBiquad hold{-0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
    const TQv3DBiquad step = ramps ? S.Step : hold, bend = ramps ? S.Bend : hold;
    D.B0[Lane] = now.B0, D.B1[Lane] = now.B1, D.B2[Lane] = now.B2, D.A1[Lane] = now.A1, D.A2[Lane] = now.A2;
    D.DB0[Lane] = step.B0, D.DB1[Lane] = step.B1, D.DB2[Lane] = step.B2, D.DA1[Lane] = step.A1, D.DA2[Lane] = step.A2;
    D.EB0[Lane] = bend.B0, D.EB1[Lane] = bend.B1, D.EB2[Lane] = bend.B2, D.EA1[Lane] = bend.A1, D.EA2[Lane] = bend.A2;
    D.X1[Lane] = S.On ? S.X1 : 0.0f, D.X2[Lane] = S.On ? S.X2 : 0.0f;
    D.Y1[Lane] = S.On ? S.Y1 : 0.0f, D.Y2[Lane] = S.On ? S.Y2 : 0.0f;
    D.On[Lane] = S.On ? ~0u : 0u;
    D.OnLanes = S.On ? D.OnLanes | bit : D.OnLanes & ~bit;
    D.RampLanes = ramps ? D.RampLanes | bit : D.RampLanes & ~bit;
  };
  stage(High_, L.High);
  stage(Low_, L.Low);
  // As Finish scales: the ramp from the chunk's first sample, else the
  // pass's end gain.
  const bool ramps = Gain0_ != Gain1_ && ramp > 0;
  L.Gain[Lane] = ramps ? Gain_ : Gain1_;
  L.GainStep[Lane] = ramps ? GainStep_ : -0.0f;
  L.GainBend[Lane] = ramps ? GainBend_ : -0.0f;
  L.GainLanes = ramps || Gain1_ != 1.0f ? L.GainLanes | bit : L.GainLanes & ~bit;
  L.GainRampLanes = ramps ? L.GainRampLanes | bit : L.GainRampLanes & ~bit;
  return true;
}

void TQv3DVoiceFilter::FromLanes(const TQv3DFilterLanes& L, int Lane, int32_t Frames) noexcept {
  auto stage = [&](TStage& S, const TQv3DFilterLanes::TStage& D) {
    if (!S.On) return;
    S.X1 = D.X1[Lane], S.X2 = D.X2[Lane];
    S.Y1 = Flush(D.Y1[Lane]), S.Y2 = Flush(D.Y2[Lane]);
    if ((D.RampLanes >> Lane) & 1u) {
      S.Now = {D.B0[Lane], D.B1[Lane], D.B2[Lane], D.A1[Lane], D.A2[Lane]};
      S.Step = {D.DB0[Lane], D.DB1[Lane], D.DB2[Lane], D.DA1[Lane], D.DA2[Lane]};
      S.Phase = (S.Phase + std::min(Frames, Left_)) % kGroup;
    }
  };
  stage(High_, L.High);
  stage(Low_, L.Low);
  Move(Frames);
}

void TQv3DVoiceFilter::Reset() noexcept { *this = TQv3DVoiceFilter{}; }
