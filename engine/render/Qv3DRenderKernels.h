#pragma once
// The kernels a render pass mixes its jobs with, and the records it hands
// them. Private to the renderer (not installed). The portable kernels live
// in Qv3DRenderKernels.cpp; the vector kernels in one file per instruction
// set, each compiled for it, so nothing else in the engine is built for a
// processor it may not run on. Every kernel gives the same bits.
//
// Audio thread: every kernel runs under the renderer's lock, allocates
// nothing and waits for nothing.
#include <cstddef>
#include <cstdint>

#include "render/Qv3DRenderRecords.h"
#include "render/Qv3DVoiceFilter.h"

struct TQv3DBinauralVoice;

namespace qvkernel {

constexpr int32_t kChunkFrames = 256;
static_assert(kChunkFrames % 16 == 0, "the kernels' blocks must tile a chunk");
// Speaker values stay below 2^120 when gains and samples stay below 2^60.
constexpr float kFastLimit = 1152921504606846976.0f;  // 2^60
// Samples within B give tangents within B, segment coefficients within
// 2^58 and 11 B, and curve values within 21 B: samples within 2^55 keep
// the curve below kFastLimit, with room for every rounding on the way.
constexpr float kBoundedSample = BoundedSampleLimit;
static_assert(kBoundedSample * 21.0f < kFastLimit * 0.75f, "a bounded sound's curve must stay in the fast range");
constexpr int32_t kMaxSpeakers = 8;

// One audible emitter of a pass.
struct TJob {
  bool Direct = false;
  TQv3DSampleView Source;                      // the samples of the emitter's sound
  const TQv3DChannelMapper* Mapper = nullptr;  // direct jobs: the sound's pass-through mapper
  int64_t Cur0 = 0;                            // position relative to the loop base at frame 0 of the pass
  int64_t Step = 0;
  int32_t GainCount = 0;        // speakers (positional) or 1 (direct)
  float G0[kMaxSpeakers] = {};  // gains at the start of the ramp
  float G1[kMaxSpeakers] = {};  // and at its end
  bool Fast = false;            // a vector kernel may take it
  // Binaural output: the voice the binaural stage mixes it with.
  TQv3DBinauralVoice* Binaural = nullptr;
  // Positional jobs: the voice's filter, when its signal goes through one.
  TQv3DVoiceFilter* Filter = nullptr;
  // Positional jobs: the emitter sends to effect slots, which take its mono
  // signal after the filter.
  bool Sends = false;
};

// Per-chunk values shared by every job.
struct TChunk {
  int32_t First = 0;  // frame index of the chunk within the pass
  int32_t Frames = 0;
  const float* T = nullptr;  // n / FrameCount
  const float* OneMinusT = nullptr;
  float* const* Rows = nullptr;  // planar output, one row per channel, room for a whole chunk
  int32_t Channels = 0;
};

// The flat speaker-to-channel matrix of the speaker setup.
struct TPanMatrix {
  int32_t Speakers = 0;
  int32_t Channels = 0;
  const float* W = nullptr;  // [channel * Speakers + speaker]
};

// Count positional jobs, one after another, over one chunk, added onto the
// chunk's rows.
using TPositionalKernel = void (*)(const TJob* Jobs, int32_t Count, const TPanMatrix& M, const TChunk& C);
// The same for jobs whose mono samples are formed already: job j's are
// Mono[j], a chunk of them, then zeros up to a whole vector.
using TPannedKernel = void (*)(const TJob* Jobs, const float* const* Mono, int32_t Count, const TPanMatrix& M,
                               const TChunk& C);
// A send a kernel adds to itself: the bus of its slot (room for a whole
// chunk), and the send's gain ramped over the pass as the pan's gains are.
struct TSendTarget {
  float* Bus = nullptr;
  float G0 = 0.0f, G1 = 0.0f;
};

// A batch of positional jobs whose mono signal goes through a filter or to
// sends: job j's filter is lane j of Lanes (a job without one has a clear
// lane), its sends Sends[SendFirst[j] .. SendFirst[j + 1]) (none of them
// filtered); Blocks[j] holds a chunk of its samples where the kernel needs
// them in memory.
struct TFilteredJobs {
  const TJob* Jobs = nullptr;
  int32_t Count = 0;  // at most kFilteredBatch
  TQv3DFilterLanes* Lanes = nullptr;
  const TSendTarget* Sends = nullptr;
  const int32_t* SendFirst = nullptr;  // Count + 1 entries
  float* const* Blocks = nullptr;
};

// A batch's mono signals fetched, filtered (the filter lanes moved on),
// added to their sends' buses and panned onto the chunk's rows, each
// sample through all of it before the next, as the portable path forms
// them one step after another (MonoBlocks, the sends' Feed, PanBlocks).
using TFilteredKernel = void (*)(const TFilteredJobs& B, const TPanMatrix& M, const TChunk& C);
// Planar rows into interleaved frames; returns the frames it did (from the
// first on), leaving the rest to the portable Interleave.
using TInterleaveKernel = int32_t (*)(float* Out, float* const* Rows, int32_t Channels, int32_t Frames);

// What a renderer mixes with, picked once when it is made.
struct TKernelSet {
  TPositionalKernel Positional = nullptr;  // none: every positional job goes the portable way
  TInterleaveKernel Interleave = nullptr;
  int Width = 0;                  // frames per vector of Positional; 0 without one
  const char* Name = "portable";  // "avx512/" or "avx2/" and the layout's channels, or "portable"
  // The one-channel layout's positional kernel: a filtered job's mono signal.
  TPositionalKernel Mono = nullptr;
  // Filtered jobs' mono signals panned, for the same layouts as Positional.
  TPannedKernel Panned = nullptr;
  // Filtered jobs whole, for the same layouts.
  TFilteredKernel Filtered = nullptr;
};

// The built-in layouts' speaker-to-channel matrices, known to the compiler
// so that zero weights vanish and unit weights need no multiplication. A
// vector kernel is used only for a speaker setup that built exactly one of
// these.
struct TLayout1 {
  static constexpr int Channels = 1, Speakers = 4;
  static constexpr float W[1][4] = {{0.25f, 0.25f, 0.25f, 0.25f}};
};
struct TLayout2 {
  static constexpr int Channels = 2, Speakers = 4;
  static constexpr float W[2][4] = {{0.5f, 0.5f, 0, 0}, {0, 0, 0.5f, 0.5f}};
};
struct TLayout4 {
  static constexpr int Channels = 4, Speakers = 4;
  static constexpr float W[4][4] = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0.5f, 0.5f, 0}, {1, 1, 1, 1}};
};
struct TLayout6 {
  static constexpr int Channels = 6, Speakers = 5;
  static constexpr float W[6][5] = {{0, 1, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 1, 0, 0},
                                    {1, 1, 1, 1, 1}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}};
};
struct TLayout8 {
  static constexpr int Channels = 8, Speakers = 7;
  static constexpr float W[8][7] = {{0, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0, 0},
                                    {1, 1, 1, 1, 1, 1, 1}, {0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 0},
                                    {1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1}};
};

// ---------------------------------------------------------------------------
// Portable (Qv3DRenderKernels.cpp)

// The sample of channel Channel at Cur (16.16, relative to the loop base);
// 0 where no segment can be read.
float FetchSample(const TQv3DSampleView& Sound, size_t Channel, int64_t Cur) noexcept;
// Frames From .. To - 1 of a positional job, one at a time, exactly as the
// mapper would mix them.
void PositionalPlain(const TJob& J, const TPanMatrix& M, const TChunk& C, int32_t From, int32_t To) noexcept;
// The same with the job's samples given: frame i's is Mono[i].
void PositionalFrom(const TJob& J, const float* Mono, const TPanMatrix& M, const TChunk& C, int32_t From,
                    int32_t To) noexcept;
// A direct job: the channels of the sound its pass-through matrix hears
// (at most ScratchSize, the values Scratch holds), through that matrix.
void DirectPlain(const TJob& J, const TChunk& C, float* Scratch, size_t ScratchSize) noexcept;
void Interleave(float* Out, float* const* Rows, int32_t Channels, int32_t Frames) noexcept;
// Positional jobs with a filter or sends (Qv3DRenderKernelsFiltered.cpp):
// each job's mono signal into a block of its own (through K.Mono where it
// may take the job), through its filter, then panned as any positional job
// would be from those samples (through K.Panned where the gains allow).
// Block holds kFilteredBlock values.
constexpr int32_t kFilteredPad = 40;  // past a chunk: zeros up to a whole vector
constexpr int32_t kFilteredBlock = kChunkFrames + kFilteredPad;
constexpr int32_t kFilteredBatch = 16;  // jobs whose blocks are formed before they are panned together
static_assert(kFilteredBatch <= TQv3DFilterLanes::kLanes, "a batch's filters must fit the lanes");
struct TKernelSet;
// The chunk's mono samples of Count (at most kFilteredBatch) jobs, each
// into its block, through its filter where it has one.
void MonoBlocks(const TJob* Jobs, float* const* Blocks, int32_t Count, const TChunk& C, const TKernelSet& K) noexcept;
// Count jobs' blocks from MonoBlocks panned onto the chunk's rows, in order.
void PanBlocks(const TJob* Jobs, const float* const* Blocks, int32_t Count, const TPanMatrix& M, const TChunk& C,
               const TKernelSet& K) noexcept;
// The channel count of the built-in layout whose matrix M is, or 0.
int BuiltInLayout(const TPanMatrix& M) noexcept;
// The kernels for M with vectors of at most MaxWidth frames (16, 8, 0) on
// this processor.
TKernelSet ChooseKernels(const TPanMatrix& M, int MaxWidth);

// ---------------------------------------------------------------------------
// Vector kernels, eight frames wide (Qv3DRenderKernelsAvx2.cpp) and sixteen
// (Qv3DRenderKernelsAvx512.cpp); none for a layout without one or where the
// build has no such instruction set. Call them only when the processor has
// it.
TPositionalKernel Avx2Positional(int LayoutChannels) noexcept;
TPositionalKernel Avx512Positional(int LayoutChannels) noexcept;
TPannedKernel Avx2Panned(int LayoutChannels) noexcept;
TPannedKernel Avx512Panned(int LayoutChannels) noexcept;
TFilteredKernel Avx2Filtered(int LayoutChannels) noexcept;
TFilteredKernel Avx512Filtered(int LayoutChannels) noexcept;
int32_t Avx512Interleave(float* Out, float* const* Rows, int32_t Channels, int32_t Frames) noexcept;

}  // namespace qvkernel
