// The binaural kernel eight frames wide, for processors with AVX2 and FMA.
// This file alone is compiled for them; the renderer calls into it only on
// a processor that has both.
#include "render/Qv3DBinauralKernels.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

namespace qvkernel {
namespace {

// Blocks of eight frames from At, Blocks of them side by side so that the
// chains of multiply-adds overlap; Fade: both filters, crossfaded.
template <int Blocks, bool Fade>
__attribute__((always_inline)) inline void Run(const TBinauralBlock& B, int32_t At) {
  __m256 a1[2][Blocks], a0[2][Blocks];
  for (int e = 0; e < 2; ++e)
    for (int b = 0; b < Blocks; ++b) a1[e][b] = a0[e][b] = _mm256_setzero_ps();
  const float* x1[2] = {B.X + At - B.D[1][0], B.X + At - B.D[1][1]};
  const float* x0[2] = {B.X + At - B.D[0][0], B.X + At - B.D[0][1]};
  for (int32_t k = 0; k < B.Taps; ++k) {
    for (int e = 0; e < 2; ++e) {
      const __m256 h1 = _mm256_broadcast_ss(B.H[1][e] + k);
      for (int b = 0; b < Blocks; ++b) a1[e][b] = _mm256_fmadd_ps(h1, _mm256_loadu_ps(x1[e] + 8 * b - k), a1[e][b]);
      if constexpr (Fade) {
        const __m256 h0 = _mm256_broadcast_ss(B.H[0][e] + k);
        for (int b = 0; b < Blocks; ++b) a0[e][b] = _mm256_fmadd_ps(h0, _mm256_loadu_ps(x0[e] + 8 * b - k), a0[e][b]);
      }
    }
  }
  for (int b = 0; b < Blocks; ++b) {
    const int32_t at = At + 8 * b;
    __m256 t = _mm256_setzero_ps(), om = t;
    if constexpr (Fade) {
      const __m256 n = _mm256_cvtepi32_ps(
          _mm256_add_epi32(_mm256_set1_epi32(B.First + at + 1), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
      t = _mm256_div_ps(n, _mm256_set1_ps(static_cast<float>(B.FadeFrames)));
      om = _mm256_sub_ps(_mm256_set1_ps(1.0f), t);
    }
    for (int e = 0; e < 2; ++e) {
      __m256 y = a1[e][b];
      if constexpr (Fade) y = _mm256_add_ps(_mm256_mul_ps(om, a0[e][b]), _mm256_mul_ps(t, a1[e][b]));
      _mm256_storeu_ps(B.Out[e] + at, _mm256_add_ps(_mm256_loadu_ps(B.Out[e] + at), y));
    }
  }
}

void Binaural(const TBinauralBlock& B, int32_t From, int32_t To) {
  // The crossfade's frames, then the rest; each in blocks, and what is
  // left over frame by frame, the portable way.
  const int32_t fadeEnd = B.FadeFrames - B.First < From ? From : (B.FadeFrames - B.First > To ? To : B.FadeFrames - B.First);
  int32_t i = From;
  for (; i + 16 <= fadeEnd; i += 16) Run<2, true>(B, i);
  for (; i + 8 <= fadeEnd; i += 8) Run<1, true>(B, i);
  if (i < fadeEnd) {
    BinauralPlain(B, i, fadeEnd);
    i = fadeEnd;
  }
  for (; i + 32 <= To; i += 32) Run<4, false>(B, i);
  for (; i + 8 <= To; i += 8) Run<1, false>(B, i);
  if (i < To) BinauralPlain(B, i, To);
}

}  // namespace

TBinauralKernel Avx2Binaural() noexcept { return &Binaural; }

}  // namespace qvkernel

#else

namespace qvkernel {
TBinauralKernel Avx2Binaural() noexcept { return nullptr; }
}  // namespace qvkernel

#endif
