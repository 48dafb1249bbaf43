#include "render/Qv3DReverb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <utility>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Line lengths at density 1, in seconds: spread over a factor of about two
// and mutually far from simple ratios, so that their modes interleave.
constexpr double kLineSeconds[TQv3DReverb::kLines] = {0.0313, 0.0379, 0.0417, 0.0473, 0.0539, 0.0593, 0.0677, 0.0731};
// The allpass inside each line: it multiplies the echoes of every pass.
constexpr double kLineDiffSeconds[TQv3DReverb::kLines] = {0.0031, 0.0043, 0.0053, 0.0061,
                                                          0.0071, 0.0079, 0.0089, 0.0097};
// The late reverb's input diffusers, in series, and their coefficients at
// diffusion 1.
constexpr double kInDiffSeconds[4] = {0.0017, 0.0029, 0.0053, 0.0083};
constexpr float kInDiffGain[4] = {0.7f, 0.7f, 0.7f, 0.7f};
constexpr double kDiffuserShare = 0.4;
constexpr float kLineDiffGain = 0.3f;
// The early reflections: four taps after the reflections delay (scaled
// with the lines), each through an allpass of its own.
constexpr double kEarlyTapSeconds[4] = {0.0, 0.0023, 0.0059, 0.0097};
constexpr double kEarlyDiffSeconds[4] = {0.0013, 0.0021, 0.0029, 0.0037};
// How the input enters the lines.
constexpr float kInSign[TQv3DReverb::kLines] = {1, -1, 1, 1, -1, 1, -1, -1};
// The same as kInSign: the input's first pass then sums into Hadamard row
// 0, which no feed takes, and reaches the six feeds only through the lines,
// alike in each: every layout hears the same field.
constexpr float kOutSign[TQv3DReverb::kLines] = {1, -1, 1, 1, -1, 1, -1, -1};
// The most a delay may slide per frame: 5 % in pitch while it moves.
constexpr float kMaxSlew = 0.05f;
// Air's speed, for the HF decay limit.
constexpr double kSpeedOfSound = 343.3;

// Lower density, shorter lines: fewer modes, more colour.
double LengthScale(float Density) { return 0.4 + 0.6 * static_cast<double>(Density); }

bool Within(float V, float Lo, float Hi) { return V >= Lo && V <= Hi; }  // false for NaN

constexpr double kThirdOctaveBelow = 0.8908987181403393;  // 2^(-1/6)

// A high shelf of the audio cookbook (slope 1) at W0 radians per sample,
// Db decibels above its corner, scaled by G: B0 B1 B2 over 1 - A1 - A2.
struct TShelf {
  double B0, B1, B2, A1, A2;
};

TShelf HighShelf(double W0, double Db, double G) {
  const double a = std::pow(10.0, Db / 40.0), c = std::cos(W0), alpha = std::sin(W0) * 0.5 * std::sqrt(2.0);
  const double sa = 2.0 * std::sqrt(a) * alpha;
  const double a0 = (a + 1) - (a - 1) * c + sa;
  TShelf f;
  f.B0 = G * a * ((a + 1) + (a - 1) * c + sa) / a0;
  f.B1 = G * -2.0 * a * ((a - 1) + (a + 1) * c) / a0;
  f.B2 = G * a * ((a + 1) + (a - 1) * c - sa) / a0;
  f.A1 = -2.0 * ((a - 1) - (a + 1) * c) / a0;
  f.A2 = -((a + 1) - (a - 1) * c - sa) / a0;
  return f;
}

double MagnitudeDb(const TShelf& F, double W) {
  const std::complex<double> z1 = std::polar(1.0, -W), z2 = z1 * z1;
  const std::complex<double> h = (F.B0 + F.B1 * z1 + F.B2 * z2) / (1.0 - F.A1 * z1 - F.A2 * z2);
  return 20.0 * std::log10(std::abs(h));
}

// The loss of one pass round a line: G1 at low and mid frequencies, G2 over
// the third of an octave round WHf (radians per sample) and above. A shelf
// an octave below WHf, whose gain is solved so that it is exact at the
// third octave's lower edge: flat from there up, where the HF decay is
// heard, and still flat through most of the mid band.
TShelf LineLoss(double G1, double G2, double WHf) {
  const double target = 20.0 * std::log10(G2 / G1), edge = WHf * kThirdOctaveBelow;
  if (std::fabs(target) < 1e-6) return TShelf{G1, 0, 0, 0, 0};
  double db = target;
  TShelf f = HighShelf(WHf * 0.5, db, G1);
  for (int32_t i = 0; i < 3; ++i) {
    db *= target / (MagnitudeDb(f, edge) - 20.0 * std::log10(G1));
    // Never above unity gain anywhere, which the shelf reaches at Nyquist.
    db = std::min(db, -20.0 * std::log10(G1) - 0.001);
    f = HighShelf(WHf * 0.5, db, G1);
  }
  return f;
}

// A one-pole y = B x + A y[-1] whose gain is 1 at 0 Hz and G at W (G <= 1):
// the input's HF tone.
void DesignTone(double G, double W, float& B, float& A) {
  const double c = std::cos(W), r = 1.0 / (std::max(G, 1e-4) * std::max(G, 1e-4));
  double a = 0.0;
  if (r - 1.0 > 1e-12) {
    // |1 - a e^-jw|^2 / (1 - a)^2 = r at W: (1 - r) a^2 - 2 (c - r) a + (1 - r) = 0.
    const double d = c - r, q = 1.0 - r;
    const double s = std::sqrt(std::max(d * d - q * q, 0.0));
    const double a1 = (d + s) / q, a2 = (d - s) / q;  // their product is 1
    a = std::clamp(std::fabs(a1) < std::fabs(a2) ? a1 : a2, 0.0, 0.9999);
  }
  B = static_cast<float>(1.0 - a);
  A = static_cast<float>(a);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

const char* TQv3DReverbParams::Check() const noexcept {
  if (!Within(Density, 0, 1)) return "reverb density must be a number from 0 to 1";
  if (!Within(Diffusion, 0, 1)) return "reverb diffusion must be a number from 0 to 1";
  if (!Within(Gain, 0, 1)) return "reverb gain must be a number from 0 to 1";
  if (!Within(GainHF, 0, 1)) return "reverb gain HF must be a number from 0 to 1";
  if (!Within(GainLF, 0, 1)) return "reverb gain LF must be a number from 0 to 1";
  if (!Within(DecayTime, 0.1f, 20)) return "reverb decay time must be a number from 0.1 to 20 seconds";
  if (!Within(DecayHFRatio, 0.1f, 2)) return "reverb decay HF ratio must be a number from 0.1 to 2";
  if (!Within(DecayLFRatio, 0.1f, 2)) return "reverb decay LF ratio must be a number from 0.1 to 2";
  if (!Within(ReflectionsGain, 0, 3.16f)) return "reverb reflections gain must be a number from 0 to 3.16";
  if (!Within(ReflectionsDelay, 0, 0.3f)) return "reverb reflections delay must be a number from 0 to 0.3 seconds";
  if (!Within(LateReverbGain, 0, 10)) return "reverb late reverb gain must be a number from 0 to 10";
  if (!Within(LateReverbDelay, 0, 0.1f)) return "reverb late reverb delay must be a number from 0 to 0.1 seconds";
  if (!Within(AirAbsorptionGainHF, 0.892f, 1)) return "reverb air absorption gain HF must be a number from 0.892 to 1";
  if (!Within(RoomRolloffFactor, 0, 10)) return "reverb room rolloff factor must be a number from 0 to 10";
  if (!Within(HFReference, 1000, 20000)) return "reverb HF reference must be a number from 1000 to 20000 Hz";
  if (!Within(LFReference, 20, 1000)) return "reverb LF reference must be a number from 20 to 1000 Hz";
  return nullptr;
}

TQv3DReverbParams TQv3DReverbParams::Blend(const TQv3DReverbParams& A, const TQv3DReverbParams& B, float T) noexcept {
  auto mix = [T](float X, float Y) { return X + (Y - X) * T; };
  TQv3DReverbParams p;
  p.Density = mix(A.Density, B.Density);
  p.Diffusion = mix(A.Diffusion, B.Diffusion);
  p.Gain = mix(A.Gain, B.Gain);
  p.GainHF = mix(A.GainHF, B.GainHF);
  p.GainLF = mix(A.GainLF, B.GainLF);
  p.DecayTime = mix(A.DecayTime, B.DecayTime);
  p.DecayHFRatio = mix(A.DecayHFRatio, B.DecayHFRatio);
  p.DecayLFRatio = mix(A.DecayLFRatio, B.DecayLFRatio);
  p.ReflectionsGain = mix(A.ReflectionsGain, B.ReflectionsGain);
  p.ReflectionsDelay = mix(A.ReflectionsDelay, B.ReflectionsDelay);
  p.LateReverbGain = mix(A.LateReverbGain, B.LateReverbGain);
  p.LateReverbDelay = mix(A.LateReverbDelay, B.LateReverbDelay);
  p.AirAbsorptionGainHF = mix(A.AirAbsorptionGainHF, B.AirAbsorptionGainHF);
  p.RoomRolloffFactor = mix(A.RoomRolloffFactor, B.RoomRolloffFactor);
  p.HFReference = mix(A.HFReference, B.HFReference);
  p.LFReference = mix(A.LFReference, B.LFReference);
  p.DecayHFLimit = T > 0.5f ? B.DecayHFLimit : A.DecayHFLimit;
  return p;
}

// ---------------------------------------------------------------------------
// Output layouts

TQv3DReverbOutput TQv3DReverbOutput::ForChannels(int32_t Channels) noexcept {
  TQv3DReverbOutput o;
  o.Channels = std::clamp(Channels, 0, Qv3DReverbMaxChannels);
  // The feeds each built-in layout's channels take, in its channel order
  // (front left, front right, centre, low frequency, then the pairs); -1
  // takes none. Every layout hears the same total energy.
  static constexpr int8_t kTwo[2] = {0, 1};
  static constexpr int8_t kFour[4] = {0, 1, -1, -1};
  static constexpr int8_t kSix[6] = {0, 1, -1, -1, 2, 3};
  static constexpr int8_t kEight[8] = {0, 1, -1, -1, 4, 5, 2, 3};
  const int8_t* feeds = nullptr;
  int32_t used = 0;
  switch (Channels) {
    case 1:
      // Two uncorrelated feeds at unit weight: the energy of the pair.
      o.Weights[0][0] = 1.0f;
      o.Weights[0][1] = 1.0f;
      return o;
    case 2: feeds = kTwo, used = 2; break;
    case 4: feeds = kFour, used = 2; break;
    case 6: feeds = kSix, used = 4; break;
    case 8: feeds = kEight, used = 6; break;
    default: o.Channels = 0; return o;
  }
  const float g = std::sqrt(2.0f / static_cast<float>(used));
  for (int32_t c = 0; c < Channels; ++c)
    if (feeds[c] >= 0) o.Weights[c][feeds[c]] = g;
  return o;
}

// ---------------------------------------------------------------------------
// The reverb

void TQv3DReverb::TDelay::Init(size_t MinSize) {
  const size_t size = std::bit_ceil(std::max<size_t>(MinSize + 2, 4));
  Data.assign(size, 0.0f);
  Mask = static_cast<uint32_t>(size - 1);
}

float TQv3DReverb::TDelay::At(uint32_t Pos, float Delay) const noexcept {
  const auto whole = static_cast<uint32_t>(Delay);
  const float f = Delay - static_cast<float>(whole);
  const float a = Data[(Pos - whole) & Mask], b = Data[(Pos - whole - 1) & Mask];
  return a + (b - a) * f;
}

void TQv3DReverb::TGlide::Plan(float MaxSlew) noexcept {
  const float span = MaxSlew * static_cast<float>(kBlock);
  Step = std::clamp(Target - Now, -span, span) / static_cast<float>(kBlock);
}

TQv3DReverb::TQv3DReverb(uint32_t Frequency, const TQv3DReverbParams& Params) {
  Rate_ = Frequency > 0 ? static_cast<double>(Frequency) : 48000.0;
  auto frames = [this](double Seconds) { return static_cast<size_t>(std::ceil(Seconds * Rate_)); };
  Pre_.Init(frames(0.3 + 0.1 + kEarlyTapSeconds[3]) + 4);
  for (int32_t i = 0; i < 4; ++i) {
    InDiffLen_[i] = static_cast<uint32_t>(std::max<size_t>(frames(kInDiffSeconds[i]), 1));
    EarlyDiffLen_[i] = static_cast<uint32_t>(std::max<size_t>(frames(kEarlyDiffSeconds[i]), 1));
    InDiff_[i].Init(InDiffLen_[i]);
    EarlyDiff_[i].Init(EarlyDiffLen_[i]);
  }
  for (int32_t i = 0; i < kLines; ++i) {
    LineDiffLen_[i] = static_cast<uint32_t>(std::max<size_t>(frames(kLineDiffSeconds[i]), 1));
    LineDiff_[i].Init(LineDiffLen_[i]);
    Lines_[i].Init(frames(kLineSeconds[i]) + 4);
    LineData_[i] = Lines_[i].Data.data();
    LineMask_[i] = Lines_[i].Mask;
    DiffData_[i] = LineDiff_[i].Data.data();
    DiffMask_[i] = LineDiff_[i].Mask;
  }
  QuietNeeded_ =
      static_cast<int64_t>(Pre_.Data.size() + Lines_[kLines - 1].Data.size() + LineDiff_[kLines - 1].Data.size());
  From_ = To_ = Now_ = Params;
  Configure(Now_);
  EarlyNow_ = C_.Early;
  LateNow_ = C_.LateG;
  for (int32_t i = 0; i < kLines; ++i) LineLen_[i].Now = LineLen_[i].Target;
  for (auto& t : EarlyTap_) t.Now = t.Target;
  LateTap_.Now = LateTap_.Target;
}

void TQv3DReverb::Reset() noexcept {
  auto clear = [](TDelay& D) { std::fill(D.Data.begin(), D.Data.end(), 0.0f); };
  clear(Pre_);
  for (auto& d : InDiff_) clear(d);
  for (auto& d : EarlyDiff_) clear(d);
  for (auto& d : Lines_) clear(d);
  for (auto& d : LineDiff_) clear(d);
  Loss_.S1.fill(0);
  Loss_.S2.fill(0);
  LfY_.fill(0);
  Out_.fill(0);
  Tone_.Y = 0;
  Quiet_ = true;
}

void TQv3DReverb::BlendTo(const TQv3DReverbParams& Params, double Seconds) noexcept {
  From_ = Now_;
  To_ = Params;
  const double frames = std::max(Seconds, 0.0) * Rate_;
  BlendFrames_ = std::max<int64_t>(static_cast<int64_t>(std::ceil(frames)), kBlock);
  BlendLeft_ = BlendFrames_;
}

void TQv3DReverb::Configure(const TQv3DReverbParams& P) noexcept {
  TCoefs& C = C_;
  const double nyquist = Rate_ * 0.5;
  const double hfHz = std::min<double>(P.HFReference, nyquist * 0.9);
  const double wHf = 2.0 * kPi * hfHz / Rate_;
  const double t = P.DecayTime;
  double hfRatio = P.DecayHFRatio;
  if (P.DecayHFLimit && P.AirAbsorptionGainHF < 1.0f) {
    // Air alone takes 60 dB off the HF in this many seconds.
    const double airDbPerSecond = -20.0 * std::log10(static_cast<double>(P.AirAbsorptionGainHF)) * kSpeedOfSound;
    hfRatio = std::min(hfRatio, 60.0 / airDbPerSecond / t);
  }
  const double lfRatio = P.DecayLFRatio, scale = LengthScale(P.Density);
  C.UseLf = std::fabs(lfRatio - 1.0) > 1e-6;
  C.LfA = static_cast<float>(std::exp(-2.0 * kPi * static_cast<double>(P.LFReference) / Rate_));
  double energy = 0.0;
  for (int32_t i = 0; i < kLines; ++i) {
    // Every pass round line i takes its length and its allpass's.
    const double pass = std::round(kLineSeconds[i] * scale * Rate_) + LineDiffLen_[i];
    const double gMid = std::pow(10.0, -3.0 * pass / (t * Rate_));
    const double gHf = std::pow(10.0, -3.0 * pass / (t * hfRatio * Rate_));
    const TShelf f = LineLoss(gMid, gHf, wHf);
    C.Loss[i] = {static_cast<float>(f.B0), static_cast<float>(f.B1), static_cast<float>(f.B2), static_cast<float>(f.A1),
                 static_cast<float>(f.A2)};
    const double gLf = std::pow(10.0, -3.0 * pass / (t * lfRatio * Rate_));
    C.LfK[i] = static_cast<float>(gLf / gMid - 1.0);
    energy += 1.0 - gMid * gMid;
  }
  // The late level: the same total energy whatever the decay time.
  const float norm = static_cast<float>(std::sqrt(energy / kLines));
  // The input's tone: unity well below the HF reference, GainHF at it.
  DesignTone(P.GainHF, wHf, C.ToneB, C.ToneA);
  C.InLfK = P.GainLF - 1.0f;
  const double shortest = t * std::min({hfRatio, lfRatio, 1.0});
  // The input diffusers ring for a time of their own, which would lengthen
  // a short decay: each is held to 60 dB within a fraction of it.
  for (int32_t k = 0; k < 4; ++k) {
    const double own = std::pow(10.0, -3.0 * InDiffLen_[k] / (kDiffuserShare * shortest * Rate_));
    C.InDiff[k] = std::min(kInDiffGain[k] * P.Diffusion, static_cast<float>(own));
  }
  C.EarlyDiff = 0.6f * P.Diffusion;
  C.LineDiff = kLineDiffGain * P.Diffusion;
  C.Early = P.Gain * P.ReflectionsGain * 0.5f;
  C.LateG = P.Gain * P.LateReverbGain * norm * (1.0f / std::sqrt(static_cast<float>(kLines)));
  for (int32_t i = 0; i < kLines; ++i)
    LineLen_[i].Target = static_cast<float>(std::round(kLineSeconds[i] * scale * Rate_));
  const double pre = static_cast<double>(P.ReflectionsDelay) * Rate_;
  for (int32_t k = 0; k < 4; ++k)
    EarlyTap_[k].Target = static_cast<float>(std::max(1.0, std::round(pre + kEarlyTapSeconds[k] * scale * Rate_)));
  // The late reverb is first heard one line's length after its input, so
  // the input is taken that much earlier, where the reflections delay
  // leaves room.
  const double firstLine = std::round(kLineSeconds[0] * scale * Rate_) + LineDiffLen_[0];
  LateTap_.Target =
      static_cast<float>(std::max(1.0, std::round(pre + static_cast<double>(P.LateReverbDelay) * Rate_ - firstLine)));
}

namespace {

// Schroeder's allpass over a delay of Len frames: echoes at Len spacing,
// falling by G, with a flat response.
inline float AllPass(std::vector<float>& Data, uint32_t Mask, uint32_t Pos, uint32_t Len, float G, float X) noexcept {
  const float d = Data[(Pos - Len) & Mask];
  const float w = X + G * d;
  Data[Pos & Mask] = w;
  return d - G * w;
}

// AllPass over X[0 .. Frames - 1] in place, frames Pos on. Where the
// block's reads and writes each lie in one piece of the buffer and no frame
// reads what the block writes, the frames go side by side.
void AllPassBlock(std::vector<float>& Data, uint32_t Mask, uint32_t Pos, uint32_t Len, float G, float* X,
                  int32_t Frames) noexcept {
  const uint32_t from = (Pos - Len) & Mask, to = Pos & Mask, n = static_cast<uint32_t>(Frames);
  if (Len >= n && from + n <= Mask + 1 && to + n <= Mask + 1) {
    const float* __restrict in = Data.data() + from;
    float* __restrict out = Data.data() + to;
    float* __restrict x = X;
    for (uint32_t i = 0; i < n; ++i) {
      const float d = in[i];
      const float w = x[i] + G * d;
      out[i] = w;
      x[i] = d - G * w;
    }
    return;
  }
  for (int32_t i = 0; i < Frames; ++i) X[i] = AllPass(Data, Mask, Pos + static_cast<uint32_t>(i), Len, G, X[i]);
}

// The eight-point Walsh-Hadamard transform in place: orthogonal mixes of
// the lines, so the feeds it gives are mutually decorrelated.
inline void Hadamard8(float* V) noexcept {
  // Written out in halves, quarters and pairs, so it becomes a few
  // vector adds and shuffles.
  float a[8], b[8];
  for (int32_t j = 0; j < 4; ++j) {
    a[j] = V[j] + V[j + 4];
    a[j + 4] = V[j] - V[j + 4];
  }
  for (int32_t q = 0; q < 8; q += 4)
    for (int32_t j = 0; j < 2; ++j) {
      b[q + j] = a[q + j] + a[q + j + 2];
      b[q + j + 2] = a[q + j] - a[q + j + 2];
    }
  for (int32_t j = 0; j < 8; j += 2) {
    V[j] = b[j] + b[j + 1];
    V[j + 1] = b[j] - b[j + 1];
  }
}

constexpr float kQuietLevel = 1e-7f;  // -140 dB of full scale: below a 24-bit output's last step

}  // namespace

void TQv3DReverb::Step(int32_t Frames) noexcept {
  if (BlendLeft_ > 0) {
    BlendLeft_ = std::max<int64_t>(BlendLeft_ - Frames, 0);
    const float t = 1.0f - static_cast<float>(static_cast<double>(BlendLeft_) / static_cast<double>(BlendFrames_));
    Now_ = BlendLeft_ == 0 ? To_ : TQv3DReverbParams::Blend(From_, To_, t);
    Configure(Now_);
  }
  for (auto& g : LineLen_) g.Plan(kMaxSlew);
  for (auto& g : EarlyTap_) g.Plan(kMaxSlew);
  LateTap_.Plan(kMaxSlew);
  Tone_.B = C_.ToneB;
  Tone_.A = C_.ToneA;
  for (int32_t i = 0; i < kLines; ++i) {
    Loss_.B0[i] = C_.Loss[i].B0;
    Loss_.B1[i] = C_.Loss[i].B1;
    Loss_.B2[i] = C_.Loss[i].B2;
    Loss_.A1[i] = C_.Loss[i].A1;
    Loss_.A2[i] = C_.Loss[i].A2;
  }
}

// Inlined into the block loop: it runs once a frame.
[[gnu::always_inline]] inline float TQv3DReverb::Late(float X, uint32_t Pos, float Frame, bool Settled,
                                                      float* Feeds) noexcept {
  float x[kLines], y[kLines];
  if (Settled) {
    for (int32_t i = 0; i < kLines; ++i) x[i] = LineData_[i][(Pos - LineWhole_[i]) & LineMask_[i]];
  } else {
    for (int32_t i = 0; i < kLines; ++i) x[i] = Lines_[i].At(Pos, LineLen_[i].Now + LineLen_[i].Step * Frame);
  }
  // The eight losses side by side (transposed form II).
  TLossBank& L = Loss_;
  for (int32_t i = 0; i < kLines; ++i) {
    y[i] = L.B0[i] * x[i] + L.S1[i];
    L.S1[i] = L.B1[i] * x[i] + L.A1[i] * y[i] + L.S2[i];
    L.S2[i] = L.B2[i] * x[i] + L.A2[i] * y[i];
  }
  if (C_.UseLf)
    for (int32_t i = 0; i < kLines; ++i) {
      LfY_[i] = C_.LfA * LfY_[i] + (1.0f - C_.LfA) * y[i];
      y[i] = y[i] + C_.LfK[i] * LfY_[i];
    }
  // The feedback is the normalised Hadamard matrix: lossless, and every
  // line reaches every other in equal parts on each pass. The feeds take
  // what enters the lines.
  Hadamard8(y);
  const float norm = 0.35355339f;  // 1 / sqrt(8)
  float d[kLines];
  for (int32_t i = 0; i < kLines; ++i) d[i] = DiffData_[i][(Pos - LineDiffLen_[i]) & DiffMask_[i]];
  const float g = C_.LineDiff;
  float peak = 0.0f;
  for (int32_t i = 0; i < kLines; ++i) {
    const float u = y[i] * norm + X * kInSign[i];
    const float w = u + g * d[i];
    x[i] = w;
    y[i] = d[i] - g * w;  // the line's allpass
    peak = std::max(peak, std::fabs(y[i]));
  }
  for (int32_t i = 0; i < kLines; ++i) {
    DiffData_[i][Pos & DiffMask_[i]] = x[i];
    LineData_[i][Pos & LineMask_[i]] = y[i];
  }
  // Signs of their own before the output mix, or it would undo the
  // feedback's and give each feed one line.
  for (int32_t i = 0; i < kLines; ++i) y[i] = y[i] * kOutSign[i];
  Hadamard8(y);
  for (int32_t f = 0; f < Qv3DReverbFeeds; ++f) Feeds[f] = y[f + 1];
  return peak;
}

namespace {

// The eight lines side by side, in two halves (lines 0-3 and 4-7) of one
// SSE register each.
using TQuad = float __attribute__((vector_size(16)));
struct TLines {
  TQuad Lo, Hi;
};

TLines LoadLines(const float* P) noexcept {
  TLines v;
  std::memcpy(&v.Lo, P, sizeof v.Lo);
  std::memcpy(&v.Hi, P + 4, sizeof v.Hi);
  return v;
}

void StoreLines(float* P, const TLines& V) noexcept {
  std::memcpy(P, &V.Lo, sizeof V.Lo);
  std::memcpy(P + 4, &V.Hi, sizeof V.Hi);
}

// Hadamard8 on the halves: each stage adds the lanes it pairs and
// subtracts them, the operands in the same order as there.
[[gnu::always_inline]] inline TLines Hadamard8(const TLines& V) noexcept {
  auto quarters = [](TQuad A) {
    const TQuad p = __builtin_shufflevector(A, A, 2, 3, 0, 1);
    return __builtin_shufflevector(A + p, p - A, 0, 1, 6, 7);
  };
  auto pairs = [](TQuad A) {
    const TQuad p = __builtin_shufflevector(A, A, 1, 0, 3, 2);
    return __builtin_shufflevector(A + p, p - A, 0, 5, 2, 7);
  };
  const TQuad lo = V.Lo + V.Hi, hi = V.Lo - V.Hi;
  return {pairs(quarters(lo)), pairs(quarters(hi))};
}

// The late lines' recursion over a block with all eight lines in one AVX2
// register: the same operations lane by lane as the halves below, so the
// same bits, in half the instructions. Vectors stay inside: only pointers
// cross the call.
struct TLateFrames {
  const float (*X)[TQv3DReverb::kLines];
  const float (*D)[TQv3DReverb::kLines];
  float (*W)[TQv3DReverb::kLines];
  float (*Out)[TQv3DReverb::kLines];
  const float* In;
  int32_t Frames;
  const float *B0, *B1, *B2, *A1, *A2, *LfK;
  float *S1, *S2, *LfY;
  float LfA, LfB, G;
  bool UseLf;
  float (*Feeds)[TQv3DReverb::kBlock];
};

using TOct = float __attribute__((vector_size(32)));

[[gnu::target("avx2"), gnu::always_inline]] inline TOct LoadOct(const float* Q) noexcept {
  TOct v;
  std::memcpy(&v, Q, sizeof v);
  return v;
}

[[gnu::target("avx2"), gnu::always_inline]] inline void StoreOct(float* Q, const TOct& V) noexcept {
  std::memcpy(Q, &V, sizeof V);
}

// Hadamard8 in one register, its stages as in the halves' one.
[[gnu::target("avx2"), gnu::always_inline]] inline TOct HadamardOct(TOct A) noexcept {
  const TOct h = __builtin_shufflevector(A, A, 4, 5, 6, 7, 0, 1, 2, 3);
  A = __builtin_shufflevector(A + h, h - A, 0, 1, 2, 3, 12, 13, 14, 15);
  const TOct q = __builtin_shufflevector(A, A, 2, 3, 0, 1, 6, 7, 4, 5);
  A = __builtin_shufflevector(A + q, q - A, 0, 1, 10, 11, 4, 5, 14, 15);
  const TOct p = __builtin_shufflevector(A, A, 1, 0, 3, 2, 5, 4, 7, 6);
  return __builtin_shufflevector(A + p, p - A, 0, 9, 2, 11, 4, 13, 6, 15);
}

[[gnu::target("avx2")]] float LateFramesAvx2(const TLateFrames& P) noexcept {
  const TOct b0 = LoadOct(P.B0), b1 = LoadOct(P.B1), b2 = LoadOct(P.B2), a1 = LoadOct(P.A1), a2 = LoadOct(P.A2);
  const TOct lfK = LoadOct(P.LfK), inSign = LoadOct(kInSign), outSign = LoadOct(kOutSign);
  TOct s1 = LoadOct(P.S1), s2 = LoadOct(P.S2), lfY = LoadOct(P.LfY);
  const float lfA = P.LfA, lfB = P.LfB, g = P.G, norm = 0.35355339f;
  TOct peak = {};
  for (int32_t n = 0; n < P.Frames; ++n) {
    const TOct xn = LoadOct(P.X[n]), dn = LoadOct(P.D[n]);
    TOct y = b0 * xn + s1;
    s1 = b1 * xn + a1 * y + s2;
    s2 = b2 * xn + a2 * y;
    if (P.UseLf) {
      lfY = lfA * lfY + lfB * y;
      y = y + lfK * lfY;
    }
    y = HadamardOct(y);
    const TOct u = y * norm + P.In[n] * inSign;
    const TOct wn = u + g * dn;
    y = dn - g * wn;
    const TOct mag = y < 0.0f ? -y : y;
    peak = peak < mag ? mag : peak;
    StoreOct(P.W[n], wn);
    StoreOct(P.Out[n], y);
    alignas(32) float feeds[TQv3DReverb::kLines];
    StoreOct(feeds, HadamardOct(y * outSign));
    for (int32_t f = 0; f < Qv3DReverbFeeds; ++f) P.Feeds[f][n] = feeds[f + 1];
  }
  StoreOct(P.S1, s1);
  StoreOct(P.S2, s2);
  if (P.UseLf) StoreOct(P.LfY, lfY);
  float most = 0.0f;
  for (int32_t i = 0; i < TQv3DReverb::kLines; ++i) most = std::max(most, peak[i]);
  return most;
}

}  // namespace

bool TQv3DReverb::BlockFits(int32_t Frames, bool Settled) const noexcept {
  for (int32_t i = 0; i < kLines; ++i) {
    if (LineDiffLen_[i] < static_cast<uint32_t>(Frames)) return false;
    const TGlide& g = LineLen_[i];
    const float shortest = Settled ? g.Now : std::min(g.Now, g.Now + g.Step * static_cast<float>(Frames));
    if (!(shortest >= static_cast<float>(Frames + 1))) return false;
  }
  return true;
}

float TQv3DReverb::LateBlock(const float* In, int32_t Frames, bool Settled, float (*Feeds)[kBlock]) noexcept {
  alignas(32) float x[kBlock][kLines], d[kBlock][kLines], w[kBlock][kLines], out[kBlock][kLines];
  for (int32_t i = 0; i < kLines; ++i) {
    const float* line = LineData_[i];
    const uint32_t lineMask = LineMask_[i], whole = LineWhole_[i];
    if (Settled) {
      for (int32_t n = 0; n < Frames; ++n) x[n][i] = line[(Pos_ + static_cast<uint32_t>(n) - whole) & lineMask];
    } else {
      for (int32_t n = 0; n < Frames; ++n)
        x[n][i] =
            Lines_[i].At(Pos_ + static_cast<uint32_t>(n), LineLen_[i].Now + LineLen_[i].Step * static_cast<float>(n));
    }
    const float* diff = DiffData_[i];
    const uint32_t diffMask = DiffMask_[i], len = LineDiffLen_[i];
    for (int32_t n = 0; n < Frames; ++n) d[n][i] = diff[(Pos_ + static_cast<uint32_t>(n) - len) & diffMask];
  }
  float most = 0.0f;
  if (__builtin_cpu_supports("avx2")) {
    most = LateFramesAvx2(TLateFrames{x,
                                      d,
                                      w,
                                      out,
                                      In,
                                      Frames,
                                      Loss_.B0.data(),
                                      Loss_.B1.data(),
                                      Loss_.B2.data(),
                                      Loss_.A1.data(),
                                      Loss_.A2.data(),
                                      C_.LfK.data(),
                                      Loss_.S1.data(),
                                      Loss_.S2.data(),
                                      LfY_.data(),
                                      C_.LfA,
                                      1.0f - C_.LfA,
                                      C_.LineDiff,
                                      C_.UseLf,
                                      Feeds});
  } else {
    LateFramesHalves(x, d, w, out, In, Frames, Feeds, most);
  }
  for (int32_t i = 0; i < kLines; ++i) {
    float* diff = DiffData_[i];
    float* line = LineData_[i];
    const uint32_t diffMask = DiffMask_[i], lineMask = LineMask_[i];
    for (int32_t n = 0; n < Frames; ++n) {
      diff[(Pos_ + static_cast<uint32_t>(n)) & diffMask] = w[n][i];
      line[(Pos_ + static_cast<uint32_t>(n)) & lineMask] = out[n][i];
    }
  }
  return most;
}

void TQv3DReverb::LateFramesHalves(const float (*x)[kLines], const float (*d)[kLines], float (*w)[kLines],
                                   float (*out)[kLines], const float* In, int32_t Frames, float (*Feeds)[kBlock],
                                   float& Most) noexcept {
  const TLossBank& L = Loss_;
  const TLines b0 = LoadLines(L.B0.data()), b1 = LoadLines(L.B1.data()), b2 = LoadLines(L.B2.data());
  const TLines a1 = LoadLines(L.A1.data()), a2 = LoadLines(L.A2.data()), lfK = LoadLines(C_.LfK.data());
  const TLines inSign = LoadLines(kInSign), outSign = LoadLines(kOutSign);
  TLines s1 = LoadLines(Loss_.S1.data()), s2 = LoadLines(Loss_.S2.data()), lfY = LoadLines(LfY_.data());
  const float lfA = C_.LfA, lfB = 1.0f - C_.LfA, g = C_.LineDiff, norm = 0.35355339f;
  const bool useLf = C_.UseLf;
  TQuad peak = {};
  for (int32_t n = 0; n < Frames; ++n) {
    const TLines xn = LoadLines(x[n]), dn = LoadLines(d[n]);
    TLines y, wn;
    // Each half as Late forms it line by line.
    auto loss = [&](TQuad TLines::*H) {
      const TQuad xh = xn.*H;
      TQuad yh = b0.*H * xh + s1.*H;
      s1.*H = b1.*H * xh + a1.*H * yh + s2.*H;
      s2.*H = b2.*H * xh + a2.*H * yh;
      if (useLf) {
        lfY.*H = lfA * lfY.*H + lfB * yh;
        yh = yh + lfK.*H * lfY.*H;
      }
      y.*H = yh;
    };
    loss(&TLines::Lo);
    loss(&TLines::Hi);
    y = Hadamard8(y);
    TLines signedY;
    for (TQuad TLines::*h : {&TLines::Lo, &TLines::Hi}) {
      const TQuad u = y.*h * norm + In[n] * inSign.*h;
      wn.*h = u + g * dn.*h;
      y.*h = dn.*h - g * wn.*h;
      const TQuad yh = y.*h, mag = yh < 0.0f ? -yh : yh;
      peak = peak < mag ? mag : peak;
      signedY.*h = y.*h * outSign.*h;
    }
    StoreLines(w[n], wn);
    StoreLines(out[n], y);
    alignas(16) float feeds[kLines];
    StoreLines(feeds, Hadamard8(signedY));
    for (int32_t f = 0; f < Qv3DReverbFeeds; ++f) Feeds[f][n] = feeds[f + 1];
  }
  StoreLines(Loss_.S1.data(), s1);
  StoreLines(Loss_.S2.data(), s2);
  if (useLf) StoreLines(LfY_.data(), lfY);
  for (int32_t i = 0; i < 4; ++i) Most = std::max(Most, peak[i]);
}

namespace {

// Whether a glide rests on a whole frame for the block: plain reads then.
bool Resting(float Now, float Step) { return Step == 0.0f && Now == std::floor(Now); }

}  // namespace

void TQv3DReverb::Taps(TGlide& Tap, float* Out, int32_t Frames) const noexcept {
  if (Resting(Tap.Now, Tap.Step)) {
    const auto whole = static_cast<uint32_t>(Tap.Now);
    for (int32_t n = 0; n < Frames; ++n) Out[n] = Pre_.AtInt(Pos_ + static_cast<uint32_t>(n), whole);
  } else {
    for (int32_t n = 0; n < Frames; ++n)
      Out[n] = Pre_.At(Pos_ + static_cast<uint32_t>(n), Tap.Now + Tap.Step * static_cast<float>(n));
  }
}

void TQv3DReverb::RunBlock(const float* In, int32_t Frames, float* const* Rows, const TQv3DReverbOutput& Out) noexcept {
  Step(Frames);
  // The input's tone, into the pre-delay; the stages after it read only
  // frames already written.
  bool heard = false;
  for (int32_t n = 0; n < Frames; ++n) {
    float x = In != nullptr ? In[n] : 0.0f;
    heard = heard || x != 0.0f;
    InLf_ = C_.LfA * InLf_ + (1.0f - C_.LfA) * x;
    x = Tone_.Run(x + C_.InLfK * InLf_);
    Pre_.Data[(Pos_ + static_cast<uint32_t>(n)) & Pre_.Mask] = x;
  }
  // Early reflections: four taps, each through its allpass.
  float early[4][kBlock];
  for (int32_t k = 0; k < 4; ++k) {
    Taps(EarlyTap_[k], early[k], Frames);
    TDelay& d = EarlyDiff_[k];
    AllPassBlock(d.Data, d.Mask, Pos_, EarlyDiffLen_[k], C_.EarlyDiff, early[k], Frames);
  }
  // The late reverb's input through its diffusers.
  float li[kBlock];
  Taps(LateTap_, li, Frames);
  for (int32_t k = 0; k < 4; ++k) {
    TDelay& d = InDiff_[k];
    AllPassBlock(d.Data, d.Mask, Pos_, InDiffLen_[k], C_.InDiff[k], li, Frames);
  }
  bool settled = true;
  for (int32_t i = 0; i < kLines; ++i) {
    settled = settled && Resting(LineLen_[i].Now, LineLen_[i].Step);
    LineWhole_[i] = static_cast<uint32_t>(LineLen_[i].Now);
  }
  const float inv = 1.0f / static_cast<float>(Frames);
  const float e0 = EarlyNow_, de = (C_.Early - e0) * inv, l0 = LateNow_, dl = (C_.LateG - l0) * inv;
  float peak = 0.0f;
  float late[Qv3DReverbFeeds][kBlock];
  if (BlockFits(Frames, settled)) {
    peak = LateBlock(li, Frames, settled, late);
  } else {
    for (int32_t n = 0; n < Frames; ++n) {
      float feeds[Qv3DReverbFeeds];
      peak = std::max(peak, Late(li[n], Pos_ + static_cast<uint32_t>(n), static_cast<float>(n), settled, feeds));
      for (int32_t f = 0; f < Qv3DReverbFeeds; ++f) late[f][n] = feeds[f];
    }
  }
  // Early reflections alternate in sign between neighbours, so the pairs
  // hear them apart. A feed at a time, its frames side by side.
  for (int32_t f = 0; f < Qv3DReverbFeeds; ++f) {
    const bool odd = (f & 1) != 0;
    const float* e = early[odd ? (f + 1) & 3 : f & 3];
    const float* l = late[f];
    float* feed = Feeds_[f].data();
    for (int32_t n = 0; n < Frames; ++n) {
      const float frame = static_cast<float>(n);
      const float eg = e0 + de * frame, lg = l0 + dl * frame;
      feed[n] = l[n] * lg + (odd ? -e[n] : e[n]) * eg;
    }
  }
  Pos_ += static_cast<uint32_t>(Frames);
  EarlyNow_ = C_.Early;
  LateNow_ = C_.LateG;
  for (auto& g : LineLen_) g.Now += g.Step * static_cast<float>(Frames);
  for (auto& g : EarlyTap_) g.Now += g.Step * static_cast<float>(Frames);
  LateTap_.Now += LateTap_.Step * static_cast<float>(Frames);
  for (int32_t c = 0; c < Out.Channels; ++c)
    for (int32_t f = 0; f < Qv3DReverbFeeds; ++f) {
      const float w = Out.Weights[c][f];
      if (w == 0.0f) continue;
      float* row = Rows[c];
      const float* feed = Feeds_[f].data();
      for (int32_t n = 0; n < Frames; ++n) row[n] = row[n] + w * feed[n];
    }
  QuietFrames_ = (heard || !(peak < kQuietLevel)) ? 0 : QuietFrames_ + Frames;
}

void TQv3DReverb::Process(const float* In, int32_t Frames, float* const* Rows, const TQv3DReverbOutput& Out) noexcept {
  if (Frames <= 0) return;
  if (Quiet_ && In == nullptr && BlendLeft_ == 0) return;
  Quiet_ = false;
  const int32_t channels = std::clamp(Out.Channels, 0, Qv3DReverbMaxChannels);
  float* rows[Qv3DReverbMaxChannels] = {};
  for (int32_t first = 0; first < Frames; first += kBlock) {
    const int32_t n = std::min(kBlock, Frames - first);
    for (int32_t c = 0; c < channels; ++c) rows[c] = Rows[c] + first;
    RunBlock(In != nullptr ? In + first : nullptr, n, rows, Out);
  }
  // Nothing in, next to nothing out for longer than any delay holds: the
  // tail is over, and a slot with no sender costs nothing until it has one.
  if (In == nullptr && QuietFrames_ > QuietNeeded_ && BlendLeft_ == 0) {
    Reset();
    QuietFrames_ = 0;
  }
}
