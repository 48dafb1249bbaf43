// A positional job whose mono signal goes through the voice's filter before
// it is panned. Portable code; the mono signal comes through the
// one-channel layout's vector kernel where there is one, which gives the
// same bits as the portable fetch.
#include <algorithm>

#include "render/Qv3DRenderKernels.h"
#include "render/Qv3DVoiceFilter.h"

namespace qvkernel {

void FilteredJob(const TJob& J, const TPanMatrix& M, const TChunk& C, TPositionalKernel Mono, float* Block) noexcept {
  const int32_t frames = C.Frames;
  if (Mono != nullptr && J.Fast) {
    // The one-channel layout weighs its first speaker by 1/4, so a gain of
    // 4 at both ends leaves each sample exactly as fetched (om * 4 + 4 * t
    // is 4 for every t of the ramp).
    TJob m = J;
    m.Filter = nullptr;
    m.GainCount = TLayout1::Speakers;
    std::fill(std::begin(m.G0), std::end(m.G0), 0.0f);
    std::fill(std::begin(m.G1), std::end(m.G1), 0.0f);
    m.G0[0] = m.G1[0] = 4.0f;
    std::fill_n(Block, frames, 0.0f);
    float* rows[1] = {Block};
    const TChunk mono{C.First, frames, C.T, C.OneMinusT, rows, 1};
    Mono(&m, 1, TPanMatrix{TLayout1::Speakers, TLayout1::Channels, &TLayout1::W[0][0]}, mono);
  } else {
    for (int32_t i = 0; i < frames; ++i) Block[i] = FetchSample(J.Source, 0, J.Cur0 + (C.First + i) * J.Step);
  }
  J.Filter->Process(Block, Block, frames);
  // Each channel's gain is linear in the speaker gains, so the speakers'
  // ramps fold into one ramp per channel.
  for (int32_t c = 0; c < M.Channels; ++c) {
    const float* w = M.W + static_cast<size_t>(c) * static_cast<size_t>(M.Speakers);
    float g0 = 0.0f, g1 = 0.0f;
    for (int32_t k = 0; k < M.Speakers && k < kMaxSpeakers; ++k) {
      g0 += w[k] * J.G0[k];
      g1 += w[k] * J.G1[k];
    }
    if (g0 == 0.0f && g1 == 0.0f) continue;
    float* row = C.Rows[c];
    for (int32_t i = 0; i < frames; ++i) row[i] += (C.OneMinusT[i] * g0 + C.T[i] * g1) * Block[i];
  }
}

}  // namespace qvkernel
