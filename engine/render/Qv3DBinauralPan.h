#pragma once
// The binaural stage: in binaural output it takes the place of the speaker
// pan for positional mono voices. Each voice's mono signal (resampled,
// delayed and distance-gained as the renderer forms it; a voice filter or
// effect sends sit between the two) goes through the HRTF pair of its
// direction from the listener, interpolated between the measured
// directions, with each ear's delay apart from the filters. A pass whose
// pair differs from the last pass's (the voice or listener moved, the data
// set changed) crossfades from the old pair to the new over its first
// kFadeFrames frames.
//
// Each voice's filters hold its direction's part of the responses alone:
// every voice adds its ears onto rows of the stage's own, and the data
// set's common part (a long filter per ear) runs once per chunk over their
// sum, onto the output, whatever the number of voices. A new data set's
// common part crossfades in over the first kFadeFrames frames of the next
// pass, as the voices' pairs do.
//
// Threads: the stage and its voices are the renderer's: used by render
// passes under the renderer's lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "render/Qv3DHrtfSet.h"

namespace qvkernel {
struct TJob;
struct TChunk;
struct TPanMatrix;
struct TBinauralKernelSet;
}  // namespace qvkernel

// What one voice keeps from pass to pass.
struct TQv3DBinauralVoice {
  std::vector<float> Mono;     // its history, then one chunk of its mono signal
  std::vector<float> Pair[2];  // two pairs, left then right, Taps each: the last pass's and this one's
  int32_t Delay[2][2] = {};    // their delays, [pair][ear]
  int32_t Current = 0;         // the pair this pass ramps to
  int32_t FadeFrames = 0;      // this pass's crossfade, 0: none
  int32_t Hint = 0;            // the triangle its direction lay in
  bool Primed = false;         // it has a pair: the first pass starts at its own
};

class TQv3DBinauralPan {
public:
  static constexpr int32_t kFadeFrames = 64;

  // For a renderer at Rate; vector kernels of at most MaxWidth frames.
  TQv3DBinauralPan(uint32_t Rate, int MaxWidth);
  ~TQv3DBinauralPan();
  TQv3DBinauralPan(const TQv3DBinauralPan&) = delete;
  TQv3DBinauralPan& operator=(const TQv3DBinauralPan&) = delete;

  // The data set passes use from the next one on (the old one's pairs fade
  // out in the voices). Returns the one it replaces, for the caller to free
  // outside the renderer's lock. Throws ESofaError when Set's rate is not
  // the renderer's.
  std::shared_ptr<const TQv3DHrtfSet> Use(std::shared_ptr<const TQv3DHrtfSet> Set);
  const TQv3DHrtfSet* Set() const noexcept { return Set_.get(); }

  // Sets Voice up for this pass of FrameCount frames toward the listener-
  // space direction Dir (x right, -y ahead, z up; all 0: straight ahead);
  // Audible false keeps its pair (the voice is fading out). Allocates only
  // for a voice new to binaural output.
  void Prepare(std::unique_ptr<TQv3DBinauralVoice>& Voice, const float Dir[3], bool Audible, int32_t FrameCount);
  // The job's chunk: Mono, its mono signal (after the voice's filter), with
  // the job's distance gain ramp (G0[0] to G1[0]) through its pairs onto
  // the chunk's first two rows. Mono null: the job's samples, fetched here
  // with the ramp through the renderer's one-channel kernel MonoKernel
  // (null: the portable way).
  using TMonoKernel = void (*)(const qvkernel::TJob*, int32_t, const qvkernel::TPanMatrix&, const qvkernel::TChunk&);
  void Mix(const qvkernel::TJob& Job, TQv3DBinauralVoice& Voice, const qvkernel::TChunk& Chunk, const float* Mono,
           TMonoKernel MonoKernel) const;

  // A pass of FrameCount frames begins (a new data set's common part fades in).
  void BeginPass(int32_t FrameCount) noexcept;
  // The rows a chunk of Frames frames of binaural voices mixes onto,
  // cleared; left and right.
  float* const* BeginChunk(int32_t Frames) noexcept;
  // Those rows through the common part, added onto Chunk's first two rows.
  void FinishChunk(const qvkernel::TChunk& Chunk) noexcept;

  const char* KernelName() const noexcept;
  int32_t History() const noexcept { return History_; }

private:
  uint32_t Rate_;
  int32_t Taps_ = 0;
  int32_t History_ = 0;  // samples of the mono signal a voice keeps before its chunk
  std::shared_ptr<const TQv3DHrtfSet> Set_;
  std::unique_ptr<qvkernel::TBinauralKernelSet> Kernel_;
  int32_t CommonTaps_ = 0;
  std::vector<float> Common_[2];  // the last and this data set's common part, left then right, CommonTaps_ each
  std::vector<float> Sum_[2];     // per ear: CommonTaps_ of history, then the chunk's sum, 8 values of room
  float* SumRows_[2] = {};
  bool CommonPending_ = false;  // a new common part, to fade in from the next pass on
  int32_t CommonFade_ = 0;      // this pass's fade of it, 0: none
};
