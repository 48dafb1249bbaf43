#pragma once
// The filter of a voice (and of an effect send): an overall gain, a high
// shelf whose gain is reached at 5 kHz and above, and a low shelf whose gain
// is reached at 250 Hz and below. Both shelves only cut (gains 0..1), as a
// wall, a cone or the air do.
//
// Each shelf is a second-order analog section mapped by the bilinear
// transform, pre-warped at its reference frequency:
//   high shelf  H(s) = G (s^2 + sqrt2 wz s + wz^2) / (s^2 + sqrt2 wp s + wp^2),
//               wz = 2 pi 2500 Hz, wp = wz sqrt(G): 1 at 0 Hz, G at infinity;
//   low shelf   H(s) =   (s^2 + sqrt2 wz s + wz^2) / (s^2 + sqrt2 wp s + wp^2),
//               wz = 2 pi 500 Hz, wp = wz / sqrt(G): G at 0 Hz, 1 at infinity.
// The corner next to the reference sits an octave away from it, so the
// response there lies within sqrt(1 + 1/16) (0.27 dB) of G whatever G is;
// the far corner moves with G, as a slope of 12 dB per octave must. A shelf
// gain below kShelfFloor is designed as kShelfFloor (-60 dB).
//
// Threads: a filter belongs to one voice or send and is used by render
// passes on the audio thread; Begin and Process allocate nothing and wait
// for nothing.
#include <cstdint>

struct TQv3DFilterGains {
  float Gain = 1.0f;    // overall
  float GainHF = 1.0f;  // at 5 kHz and above
  float GainLF = 1.0f;  // at 250 Hz and below
  bool IsIdentity() const noexcept { return Gain == 1.0f && GainHF == 1.0f && GainLF == 1.0f; }
  bool operator==(const TQv3DFilterGains&) const = default;
};

inline constexpr double Qv3DHighReference = 5000.0;  // Hz
inline constexpr double Qv3DLowReference = 250.0;    // Hz
inline constexpr float Qv3DShelfFloor = 0.001f;

// One second-order section, normalised (a0 = 1):
// y = B0 x + B1 x[-1] + B2 x[-2] - A1 y[-1] - A2 y[-2].
struct TQv3DBiquad {
  float B0 = 1.0f, B1 = 0.0f, B2 = 0.0f, A1 = 0.0f, A2 = 0.0f;
};

// The digital sections at SampleRate; a reference at or above 0.45 times
// the rate moves down to that (low rates cannot hold 5 kHz).
TQv3DBiquad Qv3DHighShelf(float Gain, double SampleRate) noexcept;
TQv3DBiquad Qv3DLowShelf(float Gain, double SampleRate) noexcept;
// The analog formula's magnitude at Frequency: Gain times both shelves.
double Qv3DFilterFormula(const TQv3DFilterGains& Gains, double Frequency) noexcept;
// A section's magnitude at Frequency, from its coefficients.
double Qv3DBiquadResponse(const TQv3DBiquad& Section, double Frequency, double SampleRate) noexcept;

// Many filters' state over one chunk, one lane each, for a kernel that runs
// them side by side, one frame after another across the lanes, step for
// step as Process runs each: per stage, the coefficients of the chunk's
// first sample, their steps (-0 where they hold: x + -0 is x for every x),
// the history, and whether the stage runs; after every fourth frame of
// the chunk each step moves by its bend (-0 where it holds). Then the
// overall gain of sample i of the chunk, Gain + GainStep * i +
// GainBend * (i (i - 1) / 2). A lane whose stage is off has all of its
// coefficients 0.
struct TQv3DFilterLanes {
  static constexpr int kLanes = 16;
  struct TStage {
    alignas(64) float B0[kLanes], B1[kLanes], B2[kLanes], A1[kLanes], A2[kLanes];
    alignas(64) float DB0[kLanes], DB1[kLanes], DB2[kLanes], DA1[kLanes], DA2[kLanes];
    alignas(64) float EB0[kLanes], EB1[kLanes], EB2[kLanes], EA1[kLanes], EA2[kLanes];
    alignas(64) float X1[kLanes], X2[kLanes], Y1[kLanes], Y2[kLanes];
    alignas(64) uint32_t On[kLanes];      // all bits set where the stage runs
    uint32_t OnLanes = 0, RampLanes = 0;  // bit k: lane k runs the stage, and its coefficients move
  };
  TStage High, Low;
  alignas(64) float Gain[kLanes], GainStep[kLanes], GainBend[kLanes];
  uint32_t GainLanes = 0;      // bit k: lane k's gain is other than 1
  uint32_t GainRampLanes = 0;  // and it moves
  // Lane k lets its signal through as it is.
  void Clear(int Lane) noexcept;
};

// A filter that ramps: Begin names the gains a pass ends at, and the pass's
// Process calls move every coefficient and the gain from where the last pass
// ended to there, sample by sample. Each stage moves along the straight
// line between its two sections: linearly in time after Begin; after
// Glide, on a quadratic in time through the point the glide passes at the
// pass's middle frame (a quarter to three quarters of the way; beyond, it
// is held to that), so that one pass's motion flows into the next without
// a corner. Points between two stable sections stay stable (the stable
// coefficients form a convex triangle), and a shelf keeps its unit gain at
// its flat end all the way. A stage whose gain is 1 at both ends of a pass
// is left out.
//
// Glide: each gain follows a cascade of Qv3DGlideStages first-order lags of
// one time constant towards a goal, as a continuous signal would, taken at
// each pass's middle and end. A step of the goal starts it without a corner
// in the gain or in its slope, so the spectrum of a change falls off
// steeply beyond a few tens of hertz, and the curve is the same however
// long the passes are.
inline constexpr int Qv3DGlideStages = 3;

class TQv3DVoiceFilter {
public:
  // The pass that follows, of Frames frames, ends at Target. Begin before
  // every pass, also when nothing changes. Frames <= 0: the filter is at
  // Target at once (for a signal that starts now). Ends any glide.
  void Begin(const TQv3DFilterGains& Target, double SampleRate, int32_t Frames) noexcept;
  // The pass that follows heads for Goal on the glide of time constant
  // Seconds per stage, from wherever the gains and the glide stand; gains
  // within a small fraction of Goal are at it, and the glide ends there.
  void Glide(const TQv3DFilterGains& Goal, double Seconds, double SampleRate, int32_t Frames) noexcept;
  // Whether a glide is still under way (the gains may stand at the goal
  // for the moment, and yet move on).
  bool Gliding() const noexcept;
  // Whether the pass begun changes the signal at all: when it does not, the
  // caller leaves the filter out and the signal stays bit for bit.
  bool Active() const noexcept { return Gain0_ != 1.0f || Gain1_ != 1.0f || High_.On || Low_.On; }
  // The next Frames frames of the pass, In to Out (they may be the same
  // block). Frames past the pass's end keep its end values.
  void Process(const float* In, float* Out, int32_t Frames) noexcept;
  // Process for Count filters at once, each over its own block in place:
  // the same bits as one after another, with several voices' steady
  // shelves side by side.
  static void ProcessBatch(TQv3DVoiceFilter* const* Filters, float* const* Blocks, int32_t Count,
                           int32_t Frames) noexcept;
  // The filter's lane of L over the next Frames frames of its pass, for a
  // kernel to run; false (and nothing written) when a ramp of the pass ends
  // inside them, where only Process may take them.
  bool ToLanes(TQv3DFilterLanes& L, int Lane, int32_t Frames) const noexcept;
  // After the kernel ran those Frames frames: the lane's history and
  // coefficients back, and the pass moved on as Process would.
  void FromLanes(const TQv3DFilterLanes& L, int Lane, int32_t Frames) noexcept;
  // Back to no filter and no history.
  void Reset() noexcept;
  const TQv3DFilterGains& Target() const noexcept { return Target_; }

private:
  // What a steady pass reads comes first.
  struct TStage {
    TQv3DBiquad Now;  // the coefficients of the next sample
    float X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;
    bool On = false;     // run in this pass
    bool Ramps = false;  // and its coefficients move
    int32_t Phase = 0;   // frames of the ramp's current group done
    TQv3DBiquad Step;    // to the sample after, while the ramp lasts
    TQv3DBiquad Bend;    // the change of Step after each group of kGroup frames
    TQv3DBiquad End;     // the coefficients at the pass's end
    float Shelf = 1.0f;  // the gain End was designed for
  };
  // A curved ramp's step changes once every kGroup frames (the frames the
  // side-by-side loop takes at a time), which keeps the bends out of the
  // loop's registers; over n frames the path keeps within (kGroup / n)^2 / 4
  // of its way from the curve.
  static constexpr int32_t kGroup = 4;
  // The pass's path in time, s(x) = A x + B x^2 for x from 0 to 1.
  struct TShape {
    double A = 1.0, B = 0.0;
  };
  static TShape Shape(float From, float Middle, float To) noexcept;
  // Begin without ending the glide; through Midway when given.
  void Start(const TQv3DFilterGains& Target, const TQv3DFilterGains* Midway, double SampleRate,
             int32_t Frames) noexcept;
  static void Prepare(TStage& S, float Shelf, const TQv3DBiquad& Design, int32_t Frames, TShape Path) noexcept;
  static void Run(TStage& S, float* Data, int32_t Frames, int32_t Ramp) noexcept;
  // Frames From .. Frames - 1 one at a time at the stage's coefficients,
  // and its history kept.
  static void Tail(TStage& S, float* Data, int32_t From, int32_t Frames) noexcept;
  template <bool Ramps>
  static int32_t SideBySide(TStage* const* S, float* const* Data, int32_t Frames) noexcept;
  // The overall gain and the pass's bookkeeping, after the shelves.
  void Finish(float* Out, int32_t Frames) noexcept;
  // The bookkeeping alone, Frames frames on.
  void Move(int32_t Frames) noexcept;

  float Gain0_ = 1.0f, Gain1_ = 1.0f;  // the pass's overall gain at its start and end
  float Gain_ = 1.0f;                  // at the next sample
  float GainStep_ = 0.0f;              // to the sample after
  float GainBend_ = 0.0f;              // the change of GainStep_ from sample to sample
  int32_t Left_ = 0;                   // ramp samples still to come
  TStage High_, Low_;
  TQv3DFilterGains Target_;
  // The glide's earlier stages (the last one is Target_), first to last.
  TQv3DFilterGains Inner_[Qv3DGlideStages - 1];
  double Rate_ = 0.0;
};
