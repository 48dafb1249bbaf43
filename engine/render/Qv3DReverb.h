#pragma once
// The reverb of an effect slot: a feedback delay network of eight lines fed
// by a mono send bus, with early reflections tapped from its pre-delay, and
// six decorrelated feeds that a layout's channels take as a diffuse field.
//
// Its parameters are those of the common effects extension's reverb: what
// each means is said beside it, with its range. Every change glides: gains
// and filters follow a blend of the parameters, delays slide at a bounded
// rate, so no change clicks.
//
// Threads: made and configured under the renderer's lock; Process runs on
// the audio thread under the same lock, allocates nothing and waits for
// nothing (every buffer is sized when the reverb is made).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct TQv3DReverbParams {
  float Density = 1.0f;                 // 0..1: modal density; lower is shorter lines, more colour
  float Diffusion = 1.0f;               // 0..1: how quickly echoes smear into a dense tail
  float Gain = 0.3162f;                 // 0..1: the whole effect's level
  float GainHF = 0.8913f;               // 0..1: level at the HF reference
  float GainLF = 1.0f;                  // 0..1: level at the LF reference
  float DecayTime = 1.49f;              // 0.1..20 s: time for the tail to fall by 60 dB (mid band)
  float DecayHFRatio = 0.83f;           // 0.1..2: decay time at the HF reference over DecayTime
  float DecayLFRatio = 1.0f;            // 0.1..2: decay time at the LF reference over DecayTime
  float ReflectionsGain = 0.05f;        // 0..3.16: early reflections' level
  float ReflectionsDelay = 0.007f;      // 0..0.3 s: the first reflection after the direct sound
  float LateReverbGain = 1.2589f;       // 0..10: late reverb's level
  float LateReverbDelay = 0.011f;       // 0..0.1 s: the late reverb after the first reflection
  float AirAbsorptionGainHF = 0.9943f;  // 0.892..1: HF gain per metre of air, for DecayHFLimit
  float RoomRolloffFactor = 0.0f;       // 0..10: distance rolloff of what voices send
  float HFReference = 5000.0f;          // 1000..20000 Hz
  float LFReference = 250.0f;           // 20..1000 Hz
  bool DecayHFLimit = true;             // HF decays no longer than air absorption allows

  // Why these parameters are refused ("decay time 0 is outside 0.1 to 20
  // s"), or nullptr when every one is a number within its range.
  const char* Check() const noexcept;
  // Each parameter from A towards B by T (0..1); DecayHFLimit is B's from
  // T > 0.5 on.
  static TQv3DReverbParams Blend(const TQv3DReverbParams& A, const TQv3DReverbParams& B, float T) noexcept;
};

// How many decorrelated feeds the reverb gives: left, right, side left,
// side right, back left, back right.
inline constexpr int32_t Qv3DReverbFeeds = 6;
inline constexpr int32_t Qv3DReverbMaxChannels = 8;

// Which feeds an output layout's channels take, and how loud: the built-in
// layouts by their channel order (the centre and low-frequency channels take
// none: a diffuse field has no centre), mono the sum of the first two.
struct TQv3DReverbOutput {
  int32_t Channels = 0;
  float Weights[Qv3DReverbMaxChannels][Qv3DReverbFeeds] = {};
  // For 1, 2, 4, 6 or 8 output channels (and 2 for a binaural output);
  // other counts take nothing.
  static TQv3DReverbOutput ForChannels(int32_t Channels) noexcept;
};

class TQv3DReverb {
public:
  static constexpr int32_t kLines = 8;
  static constexpr int32_t kBlock = 32;  // frames between parameter steps

  TQv3DReverb(uint32_t Frequency, const TQv3DReverbParams& Params);
  TQv3DReverb(const TQv3DReverb&) = delete;
  TQv3DReverb& operator=(const TQv3DReverb&) = delete;

  // Glides from where the parameters are now to Params over Seconds (at
  // least one block). Params must pass Check.
  void BlendTo(const TQv3DReverbParams& Params, double Seconds) noexcept;
  // The parameters the reverb is heading for, and those it has reached.
  const TQv3DReverbParams& Target() const noexcept { return To_; }
  const TQv3DReverbParams& Current() const noexcept { return Now_; }
  bool Blending() const noexcept { return BlendLeft_ > 0; }

  // Adds the reverb of Frames mono samples In onto the planar Rows as Out
  // says. In may be nullptr: silence in, the tail plays on.
  // Audio thread: no allocation, no blocking.
  void Process(const float* In, int32_t Frames, float* const* Rows, const TQv3DReverbOutput& Out) noexcept;
  // Whether the tail has died away (all of it below -140 dB of full
  // scale): Process of silence may then be skipped.
  bool Silent() const noexcept { return Quiet_; }
  // Clears the tail.
  void Reset() noexcept;

private:
  struct TDelay {
    std::vector<float> Data;
    uint32_t Mask = 0;
    void Init(size_t MinSize);
    float At(uint32_t Pos, float Delay) const noexcept;  // linear between samples
    float AtInt(uint32_t Pos, uint32_t Delay) const noexcept { return Data[(Pos - Delay) & Mask]; }
  };
  // Delays that slide towards their targets, per frame within a block.
  struct TGlide {
    float Now = 0, Step = 0, Target = 0;
    void Plan(float MaxSlew) noexcept;
  };
  struct TOnePole {  // y = B x + A y[-1]
    float B = 1, A = 0, Y = 0;
    float Run(float X) noexcept { return Y = B * X + A * Y; }
  };
  struct TBiquadCoefs {
    float B0 = 1, B1 = 0, B2 = 0, A1 = 0, A2 = 0;  // y = B x + A y (transposed form II)
  };
  struct TLossBank {  // the lines' losses side by side, transposed form II
    std::array<float, kLines> B0{}, B1{}, B2{}, A1{}, A2{}, S1{}, S2{};
  };
  struct TCoefs;

  void Configure(const TQv3DReverbParams& P) noexcept;  // coefficients and delay targets
  void Step(int32_t Frames) noexcept;                   // one block's parameters
  void RunBlock(const float* In, int32_t Frames, float* const* Rows, const TQv3DReverbOutput& Out) noexcept;
  // One frame of the lines at Pos, their input X; the feeds into Feeds.
  // Returns the largest value it wrote into a line.
  float Late(float X, uint32_t Pos, float Frame, bool Settled, float* Feeds) noexcept;
  // A block of Frames frames of the lines at once, their inputs In, the
  // feeds into Feeds: the same sums as Late frame by frame, with the lines
  // side by side in vectors; only while every line and its allpass are at
  // least a block long, so that no frame reads what the block writes.
  // Returns the largest value it wrote into a line.
  float LateBlock(const float* In, int32_t Frames, bool Settled, float (*Feeds)[kBlock]) noexcept;
  // LateBlock's recursion in two SSE halves, where AVX2 is missing.
  void LateFramesHalves(const float (*x)[kLines], const float (*d)[kLines], float (*w)[kLines], float (*out)[kLines],
                        const float* In, int32_t Frames, float (*Feeds)[kBlock], float& Most) noexcept;
  bool BlockFits(int32_t Frames, bool Settled) const noexcept;
  void Taps(TGlide& Tap, float* Out, int32_t Frames) const noexcept;  // one block of a pre-delay tap

  double Rate_ = 48000.0;
  TQv3DReverbParams From_, To_, Now_;
  int64_t BlendLeft_ = 0, BlendFrames_ = 0;
  bool Quiet_ = true;

  uint32_t Pos_ = 0;  // the shared write position of every delay
  TDelay Pre_;        // the input, for reflections and the late reverb's start
  std::array<TDelay, 4> InDiff_, EarlyDiff_;
  std::array<TDelay, kLines> Lines_, LineDiff_;
  std::array<uint32_t, 4> InDiffLen_{}, EarlyDiffLen_{};
  std::array<uint32_t, kLines> LineDiffLen_{};
  std::array<TGlide, kLines> LineLen_;
  std::array<TGlide, 4> EarlyTap_;
  TGlide LateTap_;

  // Per block: filter coefficients and the gains ramped within it.
  struct TCoefs {
    std::array<TBiquadCoefs, kLines> Loss{};
    std::array<float, kLines> LfK{};
    float LfA = 0;  // the LF split's pole
    bool UseLf = false;
    std::array<float, 4> InDiff{};
    float ToneB = 1, ToneA = 0, InLfK = 0, EarlyDiff = 0, LineDiff = 0;
    float Early = 0, LateG = 0;  // output gains
  };
  TCoefs C_;
  float EarlyNow_ = 0, LateNow_ = 0;
  TLossBank Loss_;
  std::array<uint32_t, kLines> LineWhole_{};  // the lines' lengths while they rest
  // The lines' and their allpasses' buffers, at hand for the inner loop.
  std::array<float*, kLines> LineData_{}, DiffData_{};
  std::array<uint32_t, kLines> LineMask_{}, DiffMask_{};
  std::array<float, kLines> LfY_{};
  TOnePole Tone_;
  float InLf_ = 0;
  int64_t QuietFrames_ = 0;          // frames of silence in and next to nothing out
  int64_t QuietNeeded_ = 0;          // after which every delay holds next to nothing
  std::array<float, kLines> Out_{};  // the lines' last outputs
  std::array<std::array<float, kBlock>, Qv3DReverbFeeds> Feeds_{};
};
