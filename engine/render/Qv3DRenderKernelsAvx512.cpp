// The positional kernel sixteen frames wide and the interleaving, for
// processors with AVX-512. This file alone is compiled for AVX-512; the
// renderer calls into it only on a processor that has it.
#include "render/Qv3DRenderKernels.h"

#if defined(__AVX512F__)
// GCC 12 reports the deliberately undefined start values inside some
// AVX-512 intrinsics as maybe uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "render/Qv3DVectorKernel.h"

namespace qvkernel {
namespace {

// Frames 1, 2 and 3 on, in every lane.
alignas(64) constexpr int32_t kOffsets[3][16] = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                                 {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
                                                 {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}};

struct TAvx512 {
  static constexpr int Width = 16;
  using F = __m512;
  using I = __m512i;

  __attribute__((always_inline)) static F Set1(float X) { return _mm512_set1_ps(X); }
  __attribute__((always_inline)) static F Load(const float* P) { return _mm512_loadu_ps(P); }
  __attribute__((always_inline)) static void Store(float* P, F X) { _mm512_storeu_ps(P, X); }
  __attribute__((always_inline)) static F Add(F A, F B) { return _mm512_add_ps(A, B); }
  __attribute__((always_inline)) static F Sub(F A, F B) { return _mm512_sub_ps(A, B); }
  __attribute__((always_inline)) static F Mul(F A, F B) { return _mm512_mul_ps(A, B); }
  __attribute__((always_inline)) static void Prefetch(const float* P) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the hint takes a byte address
    _mm_prefetch(reinterpret_cast<const char*>(P), _MM_HINT_T0);
  }
  __attribute__((always_inline)) static F ToFloat(I X) { return _mm512_cvtepi32_ps(X); }

  __attribute__((always_inline)) static I Set1Int(int32_t X) { return _mm512_set1_epi32(X); }
  __attribute__((always_inline)) static I AddInt(I A, I B) { return _mm512_add_epi32(A, B); }
  __attribute__((always_inline)) static I ShiftRight16(I X) { return _mm512_srai_epi32(X, 16); }
  __attribute__((always_inline)) static I Low16(I X) { return _mm512_and_si512(X, _mm512_set1_epi32(65535)); }
  __attribute__((always_inline)) static I AddOneWhereNonzero(I X, I Test) {
    return _mm512_mask_add_epi32(X, _mm512_test_epi32_mask(Test, Test), X, _mm512_set1_epi32(1));
  }
  __attribute__((always_inline)) static I LaneSteps(int64_t Step, int32_t Lanes) {
    const I lane = _mm512_min_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                    _mm512_set1_epi32(Lanes - 1));
    return _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int32_t>(Step)));
  }

  // A strict extremum at B is B above the larger or below the smaller of
  // its neighbours: two comparisons instead of four. min and max return
  // their second operand when either is NaN, so the sample that must carry
  // a NaN through goes second; a NaN in it then fails both comparisons and
  // the central difference is NaN, as in SplineTangent. The mask of lanes
  // that are no extremum is formed straight away (not greater, then not
  // less, where a NaN compares true: exactly the complement), one
  // comparison masking the other, with no mask operations.
  template <bool Back>
  __attribute__((always_inline)) static F Tangent(F A, F B, F X) {
    const F hi = Back ? _mm512_max_ps(X, A) : _mm512_max_ps(A, X);
    const F lo = Back ? _mm512_min_ps(X, A) : _mm512_min_ps(A, X);
    const __mmask16 slope = _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(B, hi, _CMP_NGT_UQ), B, lo, _CMP_NLT_UQ);
    // x * 0.5 is the same correctly rounded value as x / 2.
    return _mm512_maskz_mul_ps(slope, _mm512_sub_ps(X, A), _mm512_set1_ps(0.5f));
  }

  __attribute__((always_inline)) static F ShiftIn(F Prev, F X) {
    return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(X), _mm512_castps_si512(Prev), 15));
  }

  __attribute__((always_inline)) static F Select(const uint32_t* Mask, F A, F B) {
    const I m = _mm512_loadu_si512(Mask);
    return _mm512_mask_blend_ps(_mm512_test_epi32_mask(m, m), B, A);
  }

  // Through memory: the square is turned a few times a block at most.
  __attribute__((always_inline)) static void Transpose(F* X) {
    alignas(64) float rows[16][16], columns[16][16];
    for (int r = 0; r < 16; ++r) _mm512_store_ps(rows[r], X[r]);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) columns[c][r] = rows[r][c];
    for (int c = 0; c < 16; ++c) X[c] = _mm512_load_ps(columns[c]);
  }

  __attribute__((always_inline)) static bool AllBounded(F S) {
    return _mm512_cmp_ps_mask(_mm512_abs_ps(S), _mm512_set1_ps(kFastLimit), _CMP_LE_OQ) == 0xffff;
  }

  // Frames k - 1 .. k + 2 of each lane's segment k = First + Idx. When the
  // block moves forward over at most 29 segments (up to about 1.8 frames a
  // frame), the 32 frames from First - 1 on hold them all: those are loaded
  // whole (when the sound holds them) and every lane's four are picked out
  // of them. Otherwise lane by lane, transposed. Segment 0 has no frame
  // before it (its start tangent is 0): such a block goes the portable way.
  __attribute__((always_inline)) static bool Frames(const float* Base, int64_t SoundFrames, int64_t First, I Idx,
                                                    int32_t Span, F& Pm1, F& P0, F& P1, F& P2) {
    if (Span >= 0 && Span <= 28 && First >= 1 && First + 31 <= SoundFrames) {
      const float* w = Base + (First - 1);
      const F w0 = _mm512_loadu_ps(w), w1 = _mm512_loadu_ps(w + 16);
      // The offsets come from memory, straight into the additions, rather
      // than being formed anew in registers for every block: the empty
      // asm hides the table from the compiler, which would fold it into
      // constants made anew each time.
      const int32_t(*offsets)[16] = kOffsets;
      __asm__("" : "+r"(offsets));
      Pm1 = _mm512_permutex2var_ps(w0, Idx, w1);
      P0 = _mm512_permutex2var_ps(w0, _mm512_add_epi32(Idx, _mm512_load_si512(offsets[0])), w1);
      P1 = _mm512_permutex2var_ps(w0, _mm512_add_epi32(Idx, _mm512_load_si512(offsets[1])), w1);
      P2 = _mm512_permutex2var_ps(w0, _mm512_add_epi32(Idx, _mm512_load_si512(offsets[2])), w1);
      return true;
    }
    const I seg = _mm512_add_epi32(Idx, _mm512_set1_epi32(static_cast<int32_t>(First)));
    if (_mm512_cmpeq_epi32_mask(seg, _mm512_setzero_si512()) != 0) return false;
    alignas(64) uint32_t o[16];  // readable segments are 1 or more here
    _mm512_store_si512(o, _mm512_sub_epi32(seg, _mm512_set1_epi32(1)));
    auto quad = [Base](uint32_t Off) { return _mm_loadu_ps(Base + Off); };
    auto row = [&](int j) {
      F r = _mm512_castps128_ps512(quad(o[j]));
      r = _mm512_insertf32x4(r, quad(o[j + 4]), 1);
      r = _mm512_insertf32x4(r, quad(o[j + 8]), 2);
      return _mm512_insertf32x4(r, quad(o[j + 12]), 3);
    };
    const F r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    const F ab01 = _mm512_unpacklo_ps(r0, r1), cd01 = _mm512_unpackhi_ps(r0, r1);
    const F ab23 = _mm512_unpacklo_ps(r2, r3), cd23 = _mm512_unpackhi_ps(r2, r3);
    Pm1 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(ab01), _mm512_castps_pd(ab23)));
    P0 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(ab01), _mm512_castps_pd(ab23)));
    P1 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(cd01), _mm512_castps_pd(cd23)));
    P2 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(cd01), _mm512_castps_pd(cd23)));
    return true;
  }
};

// Interleaving for AVX-512 processors: plain copies, sixteen frames at a
// time; the rest of a chunk goes the scalar way.
struct TInterleave6Tables {
  int32_t Index[6][3][16];
  uint16_t Mask[6][3];
};

constexpr TInterleave6Tables MakeInterleave6Tables() {
  TInterleave6Tables t{};
  for (int k = 0; k < 6; ++k)
    for (int l = 0; l < 16; ++l) {
      const int p = 16 * k + l, ch = p % 6, frame = p / 6, pair = ch / 2;
      for (int q = 0; q < 3; ++q) t.Index[k][q][l] = 0;
      t.Index[k][pair][l] = frame + 16 * (ch % 2);
      t.Mask[k][pair] = static_cast<uint16_t>(t.Mask[k][pair] | (1u << l));
    }
  return t;
}
constexpr TInterleave6Tables kInterleave6 = MakeInterleave6Tables();

}  // namespace

int32_t Avx512Interleave(float* Out, float* const* Rows, int32_t Channels, int32_t Frames) noexcept {
  int32_t i = 0;
  if (Channels == 6) {
    for (; i + 16 <= Frames; i += 16) {
      const __m512 r[6] = {_mm512_loadu_ps(Rows[0] + i), _mm512_loadu_ps(Rows[1] + i), _mm512_loadu_ps(Rows[2] + i),
                           _mm512_loadu_ps(Rows[3] + i), _mm512_loadu_ps(Rows[4] + i), _mm512_loadu_ps(Rows[5] + i)};
      float* o = Out + static_cast<size_t>(i) * 6;
      for (int k = 0; k < 6; ++k) {
        __m512 v = _mm512_maskz_permutex2var_ps(kInterleave6.Mask[k][0], r[0],
                                                _mm512_loadu_si512(kInterleave6.Index[k][0]), r[1]);
        v = _mm512_mask_mov_ps(v, kInterleave6.Mask[k][1],
                               _mm512_permutex2var_ps(r[2], _mm512_loadu_si512(kInterleave6.Index[k][1]), r[3]));
        v = _mm512_mask_mov_ps(v, kInterleave6.Mask[k][2],
                               _mm512_permutex2var_ps(r[4], _mm512_loadu_si512(kInterleave6.Index[k][2]), r[5]));
        _mm512_storeu_ps(o + std::ptrdiff_t{16} * k, v);
      }
    }
  } else if (Channels == 2) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (; i + 16 <= Frames; i += 16) {
      const __m512 a = _mm512_loadu_ps(Rows[0] + i), b = _mm512_loadu_ps(Rows[1] + i);
      _mm512_storeu_ps(Out + std::ptrdiff_t{2} * i, _mm512_permutex2var_ps(a, lo, b));
      _mm512_storeu_ps(Out + std::ptrdiff_t{2} * i + 16, _mm512_permutex2var_ps(a, hi, b));
    }
  }
  return i;
}

TPositionalKernel Avx512Positional(int LayoutChannels) noexcept {
  return TVectorKernel<TAvx512>::ForLayout(LayoutChannels);
}

TPannedKernel Avx512Panned(int LayoutChannels) noexcept {
  return TVectorKernel<TAvx512>::PannedForLayout(LayoutChannels);
}

TFilteredKernel Avx512Filtered(int LayoutChannels) noexcept {
  return TVectorKernel<TAvx512>::FilteredForLayout(LayoutChannels);
}

}  // namespace qvkernel

#else

namespace qvkernel {
TPositionalKernel Avx512Positional(int) noexcept { return nullptr; }
TPannedKernel Avx512Panned(int) noexcept { return nullptr; }
TFilteredKernel Avx512Filtered(int) noexcept { return nullptr; }
int32_t Avx512Interleave(float*, float* const*, int32_t, int32_t) noexcept { return 0; }
}  // namespace qvkernel

#endif
