// The binaural kernel eight frames wide, for processors with AVX2 and FMA.
// This file alone is compiled for them; the renderer calls into it only on
// a processor that has both.
#include "render/Qv3DBinauralKernels.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include <cstddef>

namespace qvkernel {
namespace {

__attribute__((always_inline)) inline __m256 Load(const float* P) { return _mm256_loadu_ps(P); }

// Onto the rows at At: Y (eight frames of one ear).
__attribute__((always_inline)) inline void Put(float* Row, __m256 Y) {
  _mm256_storeu_ps(Row, _mm256_add_ps(_mm256_loadu_ps(Row), Y));
}

// This pass's filters alone, Blocks blocks of eight frames from At: as many
// chains of multiply-adds side by side per ear, unrolled so that they stay
// in registers.
template <int Blocks>
__attribute__((always_inline)) inline void RunSteady(const TBinauralBlock& B, int32_t At) {
  __m256 l[Blocks], r[Blocks];
#pragma GCC unroll 8
  for (int b = 0; b < Blocks; ++b) l[b] = r[b] = _mm256_setzero_ps();
  const float* xl = B.X[0] + At - B.D[1][0];
  const float* xr = B.X[1] + At - B.D[1][1];
  const float* hl = B.H[1][0];
  const float* hr = B.H[1][1];
  for (int32_t k = 0; k < B.Taps; ++k) {
    const __m256 a = _mm256_broadcast_ss(hl + k), c = _mm256_broadcast_ss(hr + k);
#pragma GCC unroll 8
    for (ptrdiff_t b = 0; b < Blocks; ++b) {
      l[b] = _mm256_fmadd_ps(a, Load(xl - k + 8 * b), l[b]);
      r[b] = _mm256_fmadd_ps(c, Load(xr - k + 8 * b), r[b]);
    }
  }
#pragma GCC unroll 8
  for (ptrdiff_t b = 0; b < Blocks; ++b) {
    Put(B.Out[0] + At + 8 * b, l[b]);
    Put(B.Out[1] + At + 8 * b, r[b]);
  }
}

// One block of eight frames from At with this pass's filters alone; the
// first Lanes of them reach the rows (the block may run past the chunk's
// end: the signal there is never read into the frames before it).
__attribute__((always_inline)) inline void RunSteadyOne(const TBinauralBlock& B, int32_t At, int32_t Lanes = 8) {
  __m256 l = _mm256_setzero_ps(), r = l;
  const float* xl = B.X[0] + At - B.D[1][0];
  const float* xr = B.X[1] + At - B.D[1][1];
  for (int32_t k = 0; k < B.Taps; ++k) {
    l = _mm256_fmadd_ps(_mm256_broadcast_ss(B.H[1][0] + k), Load(xl - k), l);
    r = _mm256_fmadd_ps(_mm256_broadcast_ss(B.H[1][1] + k), Load(xr - k), r);
  }
  if (Lanes == 8) {
    Put(B.Out[0] + At, l);
    Put(B.Out[1] + At, r);
    return;
  }
  alignas(32) float y[2][8];
  _mm256_store_ps(y[0], l);
  _mm256_store_ps(y[1], r);
  for (int e = 0; e < 2; ++e)
    for (int32_t i = 0; i < Lanes; ++i) B.Out[e][At + i] = B.Out[e][At + i] + y[e][i];
}

// The crossfade, two blocks of eight frames from At: both pairs.
__attribute__((always_inline)) inline void RunFade(const TBinauralBlock& B, int32_t At) {
  __m256 n0 = _mm256_setzero_ps(), n1 = n0, m0 = n0, m1 = n0, o0 = n0, o1 = n0, p0 = n0, p1 = n0;
  const float* xl1 = B.X[0] + At - B.D[1][0];
  const float* xr1 = B.X[1] + At - B.D[1][1];
  const float* xl0 = B.X[0] + At - B.D[0][0];
  const float* xr0 = B.X[1] + At - B.D[0][1];
  for (int32_t k = 0; k < B.Taps; ++k) {
    const __m256 a = _mm256_broadcast_ss(B.H[1][0] + k), c = _mm256_broadcast_ss(B.H[1][1] + k);
    const __m256 a0 = _mm256_broadcast_ss(B.H[0][0] + k), c0 = _mm256_broadcast_ss(B.H[0][1] + k);
    n0 = _mm256_fmadd_ps(a, Load(xl1 - k), n0);  // left, this pass
    n1 = _mm256_fmadd_ps(a, Load(xl1 - k + 8), n1);
    m0 = _mm256_fmadd_ps(c, Load(xr1 - k), m0);  // right, this pass
    m1 = _mm256_fmadd_ps(c, Load(xr1 - k + 8), m1);
    o0 = _mm256_fmadd_ps(a0, Load(xl0 - k), o0);  // left, the last
    o1 = _mm256_fmadd_ps(a0, Load(xl0 - k + 8), o1);
    p0 = _mm256_fmadd_ps(c0, Load(xr0 - k), p0);  // right, the last
    p1 = _mm256_fmadd_ps(c0, Load(xr0 - k + 8), p1);
  }
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 fade = _mm256_set1_ps(static_cast<float>(B.FadeFrames));
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int b = 0; b < 2; ++b) {
    const int32_t at = At + 8 * b;
    // (n + 1) / FadeFrames, exact in the integers up to 2^24 as the
    // portable kernel forms it.
    const __m256 t = _mm256_div_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(B.First + at + 1)), lanes), fade);
    const __m256 om = _mm256_sub_ps(one, t);
    const __m256 l = _mm256_add_ps(_mm256_mul_ps(om, b ? o1 : o0), _mm256_mul_ps(t, b ? n1 : n0));
    const __m256 r = _mm256_add_ps(_mm256_mul_ps(om, b ? p1 : p0), _mm256_mul_ps(t, b ? m1 : m0));
    Put(B.Out[0] + at, l);
    Put(B.Out[1] + at, r);
  }
}

void Binaural(const TBinauralBlock& B, int32_t From, int32_t To) {
  // The crossfade's frames, then the rest; each in blocks, and what is
  // left over frame by frame, the portable way.
  const int32_t fadeEnd =
      B.FadeFrames - B.First < From ? From : (B.FadeFrames - B.First > To ? To : B.FadeFrames - B.First);
  int32_t i = From;
  for (; i + 16 <= fadeEnd; i += 16) RunFade(B, i);
  if (i < fadeEnd) {
    BinauralPlain(B, i, fadeEnd);
    i = fadeEnd;
  }
  for (; i + 48 <= To; i += 48) RunSteady<6>(B, i);
  for (; i + 16 <= To; i += 16) RunSteady<2>(B, i);
  for (; i + 8 <= To; i += 8) RunSteadyOne(B, i);
  if (i < To) RunSteadyOne(B, i, To - i);
}

}  // namespace

TBinauralKernel Avx2Binaural() noexcept { return &Binaural; }

}  // namespace qvkernel

#else

namespace qvkernel {
TBinauralKernel Avx2Binaural() noexcept { return nullptr; }
}  // namespace qvkernel

#endif
