// A positional job whose mono signal goes through the voice's filter before
// it is panned. The mono signal comes through the one-channel layout's
// vector kernel where there is one, which gives the same bits as the
// portable fetch; the filtered block is then panned by the layout's own
// kernel, read as a sound at whole frames, where the curve through the
// samples gives each sample exactly.
#include <algorithm>
#include <cmath>

#include "render/Qv3DRenderKernels.h"
#include "render/Qv3DVoiceFilter.h"

namespace qvkernel {

namespace {

// The job's mono samples of the chunk into Mono.
void FetchMono(const TJob& J, const TChunk& C, TPositionalKernel Kernel, float* Mono) {
  const int32_t frames = C.Frames;
  if (Kernel == nullptr || !J.Fast) {
    for (int32_t i = 0; i < frames; ++i) Mono[i] = FetchSample(J.Source, 0, J.Cur0 + (C.First + i) * J.Step);
    return;
  }
  // The one-channel layout weighs its first speaker by 1/4, so a gain of
  // 4 at both ends leaves each sample exactly as fetched (om * 4 + 4 * t
  // is 4 for every t of the ramp).
  TJob m = J;
  m.Filter = nullptr;
  m.GainCount = TLayout1::Speakers;
  std::fill(std::begin(m.G0), std::end(m.G0), 0.0f);
  std::fill(std::begin(m.G1), std::end(m.G1), 0.0f);
  m.G0[0] = m.G1[0] = 4.0f;
  std::fill_n(Mono, frames, 0.0f);
  float* rows[1] = {Mono};
  const TChunk mono{C.First, frames, C.T, C.OneMinusT, rows, 1};
  Kernel(&m, 1, TPanMatrix{TLayout1::Speakers, TLayout1::Channels, &TLayout1::W[0][0]}, mono);
}

}  // namespace

float* MonoBlock(const TJob& J, const TChunk& C, const TKernelSet& K, float* Block) noexcept {
  // Block: one frame before the chunk's, then its frames, then zeros.
  float* mono = Block + 1;
  FetchMono(J, C, K.Mono, mono);
  if (J.Filter != nullptr) J.Filter->Process(mono, mono, C.Frames);
  return mono;
}

void FilteredJob(const TJob& J, const TPanMatrix& M, const TChunk& C, const TKernelSet& K, float* Block) noexcept {
  MonoBlock(J, C, K, Block);
  PanBlock(J, M, C, K, Block);
}

void PanBlock(const TJob& J, const TPanMatrix& M, const TChunk& C, const TKernelSet& K, float* Block) noexcept {
  const int32_t frames = C.Frames;
  float* mono = Block + 1;
  Block[0] = 0.0f;
  std::fill_n(mono + frames, kFilteredPad, 0.0f);
  // Frame n of the pass reads segment 1 + n - First of the block at
  // fraction 0, whose value is that sample.
  TJob p = J;
  p.Filter = nullptr;
  p.Source = TQv3DSampleView{Block, 1, frames + 3, frames + 1, frames + 1, false, false};
  p.Step = 65536;
  p.Cur0 = (1 - static_cast<int64_t>(C.First)) * 65536;
  bool bounded = true;
  for (int32_t i = 0; i < p.GainCount && i < kMaxSpeakers; ++i)
    bounded = bounded && std::fabs(p.G0[i]) <= kFastLimit && std::fabs(p.G1[i]) <= kFastLimit;
  p.Fast = bounded;
  if (K.Positional != nullptr && p.Fast)
    K.Positional(&p, 1, M, C);
  else
    PositionalPlain(p, M, C, 0, frames);
}

}  // namespace qvkernel
