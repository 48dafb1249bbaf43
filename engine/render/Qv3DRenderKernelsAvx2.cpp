// The positional kernel eight frames wide, for processors with AVX2. This
// file alone is compiled for AVX2; the renderer calls into it only on a
// processor that has it.
#include "render/Qv3DRenderKernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "render/Qv3DVectorKernel.h"

namespace qvkernel {
namespace {

// Wraps AVX2 intrinsics as eight-lane float and 32-bit integer operations, the vocabulary with
// which TVectorKernel is instantiated. The struct holds no state: each operation works on its
// arguments, and a batch of eight lanes either succeeds whole or is refused, as AllBounded and
// Frames report through their bool results. The functions after it pick the kernel instance for a
// channel layout. In a build without AVX2 the same functions exist but return null, so a null
// pointer means there is no kernel to call.
struct TAvx2 {
  static constexpr int Width = 8;
  using F = __m256;
  using I = __m256i;

  __attribute__((always_inline)) static F Set1(float X) { return _mm256_set1_ps(X); }
  __attribute__((always_inline)) static F Load(const float* P) { return _mm256_loadu_ps(P); }
  __attribute__((always_inline)) static void Store(float* P, F X) { _mm256_storeu_ps(P, X); }
  __attribute__((always_inline)) static F Add(F A, F B) { return _mm256_add_ps(A, B); }
  __attribute__((always_inline)) static F Sub(F A, F B) { return _mm256_sub_ps(A, B); }
  __attribute__((always_inline)) static F Mul(F A, F B) { return _mm256_mul_ps(A, B); }
  __attribute__((always_inline)) static void Prefetch(const float* P) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the hint takes a byte address
    _mm_prefetch(reinterpret_cast<const char*>(P), _MM_HINT_T0);
  }
  __attribute__((always_inline)) static F ToFloat(I X) { return _mm256_cvtepi32_ps(X); }

  __attribute__((always_inline)) static I Set1Int(int32_t X) { return _mm256_set1_epi32(X); }
  __attribute__((always_inline)) static I AddInt(I A, I B) { return _mm256_add_epi32(A, B); }
  // The shift is arithmetic, so it rounds towards minus infinity and pairs with Low16 for negative
  // values too: -1 splits into -1 and 65535, and -1 * 65536 + 65535 is -1 again.
  __attribute__((always_inline)) static I ShiftRight16(I X) { return _mm256_srai_epi32(X, 16); }
  __attribute__((always_inline)) static I Low16(I X) { return _mm256_and_si256(X, _mm256_set1_epi32(65535)); }
  // Every lane first gains one, by subtracting -1; the comparison's -1 then takes it back where
  // Test is 0. With X = 5, a Test of 7 gives 6 and a Test of 0 gives 5.
  __attribute__((always_inline)) static I AddOneWhereNonzero(I X, I Test) {
    const I zero = _mm256_cmpeq_epi32(Test, _mm256_setzero_si256());  // -1 where Test is 0
    return _mm256_add_epi32(_mm256_sub_epi32(X, _mm256_set1_epi32(-1)), zero);
  }
  // Lanes past the last live one repeat its offset instead of running on: Step 10 with 3 lanes
  // gives 0, 10, 20, 20, 20 and so on. Lanes must be at least 1, and Step and the products must
  // fit in 32 bits.
  __attribute__((always_inline)) static I LaneSteps(int64_t Step, int32_t Lanes) {
    const I lane = _mm256_min_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(Lanes - 1));
    return _mm256_mullo_epi32(lane, _mm256_set1_epi32(static_cast<int32_t>(Step)));
  }

  // Exactly SplineTangent's comparisons: NaN in, NaN out either way.
  template <bool Back>
  __attribute__((always_inline)) static F Tangent(F P0, F P1, F X) {
    // Set where P1 is a strict peak, above both neighbours. An equal neighbour does not count, so
    // 2, 2, 1 keeps its slope of -0.5.
    const F below = _mm256_and_ps(_mm256_cmp_ps(P0, P1, _CMP_LT_OQ), _mm256_cmp_ps(X, P1, _CMP_LT_OQ));
    const F above = _mm256_and_ps(_mm256_cmp_ps(P0, P1, _CMP_GT_OQ), _mm256_cmp_ps(X, P1, _CMP_GT_OQ));
    // x * 0.5 is the same correctly rounded value as x / 2.
    const F half = _mm256_mul_ps(_mm256_sub_ps(X, P0), _mm256_set1_ps(0.5f));
    // Clears the slope to +0 at a peak or valley: 1, 3, 2 gives 0, while 1, 2, 5 gives 2.
    return _mm256_andnot_ps(_mm256_or_ps(below, above), half);
  }

  // Yields Prev's last lane followed by X's first seven. The byte shift works within each 128-bit
  // half, so mid must first supply the four floats that precede each half of X.
  __attribute__((always_inline)) static F ShiftIn(F Prev, F X) {
    const F mid = _mm256_permute2f128_ps(Prev, X, 0x21);  // Prev's upper half, X's lower
    return _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(X), _mm256_castps_si256(mid), 12));
  }

  // Takes A where a mask word's top bit is set and B elsewhere; the blend ignores the lower bits,
  // so a word of 1 would select B.
  __attribute__((always_inline)) static F Select(const uint32_t* Mask, F A, F B) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): vector loads take raw addresses
    return _mm256_blendv_ps(B, A, _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Mask))));
  }

  __attribute__((always_inline)) static void Transpose(F* X) {
    // Interleaves neighbouring rows within each 128-bit half: t0 holds a0 b0 a1 b1, then a4 b4 a5
    // b5.
    const F t0 = _mm256_unpacklo_ps(X[0], X[1]), t1 = _mm256_unpackhi_ps(X[0], X[1]);
    const F t2 = _mm256_unpacklo_ps(X[2], X[3]), t3 = _mm256_unpackhi_ps(X[2], X[3]);
    const F t4 = _mm256_unpacklo_ps(X[4], X[5]), t5 = _mm256_unpackhi_ps(X[4], X[5]);
    const F t6 = _mm256_unpacklo_ps(X[6], X[7]), t7 = _mm256_unpackhi_ps(X[6], X[7]);
    // 0x44 joins the low pairs and 0xee the high pairs, so u0 is a0 b0 c0 d0, then a4 b4 c4 d4.
    const F u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const F u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const F u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const F u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    // 0x20 joins the lower halves into columns 0 to 3; 0x31 below joins the upper halves into
    // columns 4 to 7. X can be overwritten here because all rows are already in temporaries.
    X[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    X[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    X[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    X[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    X[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    X[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    X[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    X[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
  }

  // Clearing the sign bit gives the magnitude. The ordered comparison fails on NaN, so one NaN
  // lane rejects the whole vector; a magnitude equal to kFastLimit passes.
  __attribute__((always_inline)) static bool AllBounded(F S) {
    const F magnitude = _mm256_and_ps(S, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return _mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(kFastLimit), _CMP_LE_OQ)) == 0xff;
  }

  // Frames k - 1 .. k + 2 of each lane's segment k = First + Idx, four
  // floats in a row, transposed into one vector per frame. Segment 0 has
  // no frame before it (its start tangent is 0): such a block goes the
  // portable way.
  __attribute__((always_inline)) static bool Frames(const float* Base, int64_t /*SoundFrames*/, int64_t First, I Idx,
                                                    int32_t /*Span*/, F& Pm1, F& P0, F& P1, F& P2) {
    const I seg = _mm256_add_epi32(Idx, _mm256_set1_epi32(static_cast<int32_t>(First)));
    // Leaves before the four outputs are written, so they hold nothing usable after a false
    // result.
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(seg, _mm256_setzero_si256()))) != 0) return false;
    alignas(32) uint32_t o[8];  // readable segments are 1 or more here
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): vector stores take raw addresses
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), _mm256_sub_epi32(seg, _mm256_set1_epi32(1)));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    auto quad = [Base](uint32_t Off) { return _mm_loadu_ps(Base + Off); };
    // Lanes 0 and 4 share a register because the unpacks below stay within 128-bit halves; this
    // pairing brings the lanes out in order. For First 10 and Idx 3 the load covers frames 12 to
    // 15. Nothing here checks the sound's end, so the caller must ensure that frame k + 2 is
    // readable.
    const F r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[0])), quad(o[4]), 1);
    const F r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[1])), quad(o[5]), 1);
    const F r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[2])), quad(o[6]), 1);
    const F r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[3])), quad(o[7]), 1);
    // ab01 gathers frames k - 1 and k of its lanes, cd01 frames k + 1 and k + 2.
    const F ab01 = _mm256_unpacklo_ps(r0, r1), cd01 = _mm256_unpackhi_ps(r0, r1);
    const F ab23 = _mm256_unpacklo_ps(r2, r3), cd23 = _mm256_unpackhi_ps(r2, r3);
    // Unpacking as doubles moves two floats at a time, keeping the lane pairs together.
    Pm1 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(ab01), _mm256_castps_pd(ab23)));
    P0 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(ab01), _mm256_castps_pd(ab23)));
    P1 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(cd01), _mm256_castps_pd(cd23)));
    P2 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(cd01), _mm256_castps_pd(cd23)));
    return true;
  }
};

}  // namespace

TPositionalKernel Avx2Positional(int LayoutChannels) noexcept {
  return TVectorKernel<TAvx2>::ForLayout(LayoutChannels);
}

TPannedKernel Avx2Panned(int LayoutChannels) noexcept { return TVectorKernel<TAvx2>::PannedForLayout(LayoutChannels); }

TFilteredKernel Avx2Filtered(int LayoutChannels) noexcept {
  return TVectorKernel<TAvx2>::FilteredForLayout(LayoutChannels);
}

}  // namespace qvkernel

#else

namespace qvkernel {
TPositionalKernel Avx2Positional(int) noexcept { return nullptr; }
TPannedKernel Avx2Panned(int) noexcept { return nullptr; }
TFilteredKernel Avx2Filtered(int) noexcept { return nullptr; }
}  // namespace qvkernel

#endif
