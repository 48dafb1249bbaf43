// Positional jobs whose mono signal goes through the voice's filter (or to
// its sends) before it is panned. The mono signal comes through the
// one-channel layout's vector kernel where there is one, which gives the
// same bits as the portable fetch; the filtered blocks are then panned
// from their samples, a batch of jobs at a time by the layout's own vector
// kernel where there is one, which gives the portable pan's bits.
#include <algorithm>
#include <cmath>

#include "render/Qv3DRenderKernels.h"
#include "render/Qv3DVoiceFilter.h"

namespace qvkernel {

namespace {

// The one-channel layout weighs its first speaker by 1/4, so a gain of 4
// at both ends leaves each sample exactly as fetched (om * 4 + 4 * t is 4
// for every t of the ramp).
TJob MonoJob(const TJob& J) noexcept {
  TJob m = J;
  m.Filter = nullptr;
  m.GainCount = TLayout1::Speakers;
  std::fill(std::begin(m.G0), std::end(m.G0), 0.0f);
  std::fill(std::begin(m.G1), std::end(m.G1), 0.0f);
  m.G0[0] = m.G1[0] = 4.0f;
  return m;
}

// The jobs' mono samples of the chunk, each into its block, through the
// one-channel layout's vector kernel where it may take the job.
void FetchMono(const TJob* Jobs, float* const* Blocks, int32_t Count, const TChunk& C, const TKernelSet& K) {
  for (int32_t j = 0; j < Count; ++j) {
    const TJob& J = Jobs[j];
    if (K.Mono == nullptr || !J.Fast) {
      for (int32_t i = 0; i < C.Frames; ++i) Blocks[j][i] = FetchSample(J.Source, 0, J.Cur0 + (C.First + i) * J.Step);
      continue;
    }
    // One job at a time: a batch of them, reading many sounds at once,
    // measured slower here.
    const TJob m = MonoJob(J);
    std::fill_n(Blocks[j], C.Frames, 0.0f);
    float* rows[1] = {Blocks[j]};
    const TChunk mono{C.First, C.Frames, C.T, C.OneMinusT, rows, 1};
    K.Mono(&m, 1, TPanMatrix{TLayout1::Speakers, TLayout1::Channels, &TLayout1::W[0][0]}, mono);
  }
}

// Gains the vector pan may take.
bool Bounded(const TJob& J) noexcept {
  bool bounded = true;
  for (int32_t i = 0; i < J.GainCount && i < kMaxSpeakers; ++i)
    bounded = bounded && std::fabs(J.G0[i]) <= kFastLimit && std::fabs(J.G1[i]) <= kFastLimit;
  return bounded;
}

}  // namespace

void MonoBlocks(const TJob* Jobs, float* const* Blocks, int32_t Count, const TChunk& C, const TKernelSet& K) noexcept {
  TQv3DVoiceFilter* filters[kFilteredBatch];
  float* filtered[kFilteredBatch];
  int32_t n = 0;
  FetchMono(Jobs, Blocks, Count, C, K);
  for (int32_t j = 0; j < Count; ++j) {
    if (Jobs[j].Filter != nullptr && n < kFilteredBatch) {
      filters[n] = Jobs[j].Filter;
      filtered[n++] = Blocks[j];
    }
    // The vector pan reads whole vectors.
    std::fill_n(Blocks[j] + C.Frames, kFilteredPad, 0.0f);
  }
  TQv3DVoiceFilter::ProcessBatch(filters, filtered, n, C.Frames);
}

void PanBlocks(const TJob* Jobs, const float* const* Blocks, int32_t Count, const TPanMatrix& M, const TChunk& C,
               const TKernelSet& K) noexcept {
  // Runs of jobs whose gains the vector pan may take go to it together.
  int32_t j = 0;
  while (j < Count) {
    int32_t end = j;
    if (K.Panned != nullptr)
      while (end < Count && Bounded(Jobs[end])) ++end;
    if (end > j) {
      K.Panned(Jobs + j, Blocks + j, end - j, M, C);
      j = end;
      continue;
    }
    PositionalFrom(Jobs[j], Blocks[j], M, C, 0, C.Frames);
    ++j;
  }
}

}  // namespace qvkernel
