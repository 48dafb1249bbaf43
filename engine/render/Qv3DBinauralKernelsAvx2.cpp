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

// This pass's filters alone, Blocks blocks of eight frames from At, both
// ears side by side; the taps in the kernels' order (each residue modulo 8
// in turn, ascending within it).
template <int Blocks>
__attribute__((always_inline)) inline void RunSteady(const TBinauralBlock& B, int32_t At) {
  __m256 l[Blocks], r[Blocks];
#pragma GCC unroll 8
  for (int b = 0; b < Blocks; ++b) l[b] = r[b] = _mm256_setzero_ps();
  const float* xl = B.X[0] + At - B.D[1][0];
  const float* xr = B.X[1] + At - B.D[1][1];
  const float* hl = B.H[1][0];
  const float* hr = B.H[1][1];
  for (int32_t s = 0; s < 8 && s < B.Taps; ++s)
    for (int32_t k = s; k < B.Taps; k += 8) {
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

// A voice's short filter, one ear, eight blocks of eight frames from X
// (the ear's signal at the first frame) onto Out: taps k = s + 8 j of one
// residue s held in J registers, so that one load of the signal serves
// every block that needs it at once (block q + j takes the load at 8 q - s
// with tap s + 8 j). Taps at most 8 J; the same order of taps as the
// portable kernel's.
template <int J>
__attribute__((always_inline)) inline void RunEar(const float* X, const float* H, int32_t Taps, float* Out) {
  constexpr int kBlocks = 8;
  __m256 acc[kBlocks];
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) acc[b] = _mm256_setzero_ps();
  for (int32_t s = 0; s < 8 && s < Taps; ++s) {
    const int32_t taps = (Taps - s + 7) / 8;  // this residue's, J or J - 1
    __m256 c[J];
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j)
      c[j] = j < taps ? _mm256_broadcast_ss(H + static_cast<ptrdiff_t>(s + 8 * j)) : _mm256_setzero_ps();
#pragma GCC unroll 16
    for (int q = kBlocks - 1; q > -J; --q) {
      if (q <= -taps) continue;  // no tap of this residue reads so far back
      const __m256 x = Load(X + static_cast<ptrdiff_t>(8 * q - s));
#pragma GCC unroll 8
      for (int j = 0; j < J; ++j) {
        const int b = q + j;
        if (b >= 0 && b < kBlocks && j < taps) acc[b] = _mm256_fmadd_ps(c[j], x, acc[b]);
      }
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) Put(Out + static_cast<ptrdiff_t>(8 * b), acc[b]);
}

// Sixty-four frames from At with this pass's filters alone, one ear after
// the other.
template <int J>
__attribute__((always_inline)) inline void RunSteady64(const TBinauralBlock& B, int32_t At) {
  for (int e = 0; e < 2; ++e) RunEar<J>(B.X[e] + At - B.D[1][e], B.H[1][e], B.Taps, B.Out[e] + At);
}

// One block of eight frames from At with this pass's filters alone; the
// first Lanes of them reach the rows (the block may run past the chunk's
// end: the signal there is never read into the frames before it).
__attribute__((always_inline)) inline void RunSteadyOne(const TBinauralBlock& B, int32_t At, int32_t Lanes = 8) {
  __m256 l = _mm256_setzero_ps(), r = l;
  const float* xl = B.X[0] + At - B.D[1][0];
  const float* xr = B.X[1] + At - B.D[1][1];
  for (int32_t s = 0; s < 8 && s < B.Taps; ++s)
    for (int32_t k = s; k < B.Taps; k += 8) {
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
  for (int32_t s = 0; s < 8 && s < B.Taps; ++s)
    for (int32_t k = s; k < B.Taps; k += 8) {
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

// The crossfade's sixty-four frames from At, each pair the way RunEar runs
// it, then weighed as RunFade weighs them.
template <int J>
__attribute__((always_inline)) inline void RunFade64(const TBinauralBlock& B, int32_t At) {
  alignas(32) float y[2][64];
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 fade = _mm256_set1_ps(static_cast<float>(B.FadeFrames));
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int e = 0; e < 2; ++e) {
    for (int p = 0; p < 2; ++p) {
      for (int b = 0; b < 8; ++b) _mm256_store_ps(y[p] + static_cast<ptrdiff_t>(8 * b), _mm256_setzero_ps());
      RunEar<J>(B.X[e] + At - B.D[p][e], B.H[p][e], B.Taps, y[p]);
    }
    for (int b = 0; b < 8; ++b) {
      const int32_t at = At + 8 * b;
      const __m256 t = _mm256_div_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(B.First + at + 1)), lanes), fade);
      const __m256 om = _mm256_sub_ps(one, t);
      Put(B.Out[e] + at, _mm256_add_ps(_mm256_mul_ps(om, _mm256_load_ps(y[0] + static_cast<ptrdiff_t>(8 * b))),
                                       _mm256_mul_ps(t, _mm256_load_ps(y[1] + static_cast<ptrdiff_t>(8 * b)))));
    }
  }
}

// Frames I .. To - 64 in sixty-four at a time, with J registers of taps.
template <int J>
inline int32_t RunSteady64s(const TBinauralBlock& B, int32_t I, int32_t To) {
  for (; I + 64 <= To; I += 64) RunSteady64<J>(B, I);
  return I;
}

template <int J>
inline int32_t RunFade64s(const TBinauralBlock& B, int32_t I, int32_t To) {
  for (; I + 64 <= To; I += 64) RunFade64<J>(B, I);
  return I;
}

void Binaural(const TBinauralBlock& B, int32_t From, int32_t To) {
  // The crossfade's frames, then the rest; each in blocks, and what is
  // left over frame by frame, the portable way.
  const int32_t fadeEnd =
      B.FadeFrames - B.First < From ? From : (B.FadeFrames - B.First > To ? To : B.FadeFrames - B.First);
  int32_t i = From;
  if (i + 64 <= fadeEnd) switch ((B.Taps + 7) / 8) {
      case 1: i = RunFade64s<1>(B, i, fadeEnd); break;
      case 2: i = RunFade64s<2>(B, i, fadeEnd); break;
      case 3: i = RunFade64s<3>(B, i, fadeEnd); break;
      case 4: i = RunFade64s<4>(B, i, fadeEnd); break;
      case 5: i = RunFade64s<5>(B, i, fadeEnd); break;
      case 6: i = RunFade64s<6>(B, i, fadeEnd); break;
      default: break;
    }
  for (; i + 16 <= fadeEnd; i += 16) RunFade(B, i);
  if (i < fadeEnd) {
    BinauralPlain(B, i, fadeEnd);
    i = fadeEnd;
  }
  // A voice's short filters with their taps in registers; the common
  // part's long ones tap by tap.
  switch ((B.Taps + 7) / 8) {
    case 1: i = RunSteady64s<1>(B, i, To); break;
    case 2: i = RunSteady64s<2>(B, i, To); break;
    case 3: i = RunSteady64s<3>(B, i, To); break;
    case 4: i = RunSteady64s<4>(B, i, To); break;
    case 5: i = RunSteady64s<5>(B, i, To); break;
    case 6: i = RunSteady64s<6>(B, i, To); break;
    default:
      for (; i + 48 <= To; i += 48) RunSteady<6>(B, i);
      break;
  }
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
