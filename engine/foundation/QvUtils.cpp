#include "foundation/QvUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

TQvAudioParameters MakeAudioParameters(uint32_t Frequency, uint32_t Channels, uint32_t Reserved) {
  TQvAudioParameters P;
  P.Frequency = Frequency;
  P.Channels = Channels;
  P.Reserved = Reserved;
  return P;
}

TQvAudioParametersEx MakeAudioParametersEx(const TQvAudioParameters& Parameters, uint32_t BitDepth) {
  TQvAudioParametersEx P;
  P.Frequency = Parameters.Frequency;
  P.Channels = Parameters.Channels;
  P.Reserved = Parameters.Reserved;
  P.BitDepth = BitDepth;
  return P;
}

TQvAudioParametersEx MakeAudioParametersEx(uint32_t Frequency, uint32_t Channels, uint32_t BitDepth,
                                           uint32_t Reserved) {
  return MakeAudioParametersEx(MakeAudioParameters(Frequency, Channels, Reserved), BitDepth);
}

uint32_t BytesPerSecond(const TQvAudioParametersEx& Parameters) {
  return Parameters.Frequency * Parameters.Channels * Parameters.BitDepth / 8u;
}

uint32_t FloatBytesPerSecond(const TQvAudioParameters& Parameters) {
  return Parameters.Frequency * Parameters.Channels * 4u;
}

uint32_t FrameSize(const TQvAudioParametersEx& Parameters) { return Parameters.Channels * Parameters.BitDepth / 8u; }

uint32_t FloatFrameSize(const TQvAudioParameters& Parameters) { return Parameters.Channels * 4u; }

// Signed division in 64 bits: mixing the signed count with the unsigned
// frame size in 32 bits would turn a negative count into a huge one.
int32_t BytesToFrames(int32_t ByteCount, const TQvAudioParametersEx& Parameters) {
  return static_cast<int32_t>(int64_t{ByteCount} / int64_t{FrameSize(Parameters)});
}

int32_t ConvertByteCount(int32_t ByteCount, const TQvAudioParametersEx& Source, const TQvAudioParametersEx& Target) {
  const int64_t Frames = int64_t{ByteCount} / int64_t{FrameSize(Source)};
  return static_cast<int32_t>(Frames * int64_t{FrameSize(Target)});
}

namespace {

// Each writer converts with exactly the scalar operations: clip in single
// precision, then exact double arithmetic, then truncation toward zero. The
// SSE2 paths use the same IEEE operations lane by lane, so both give the
// same bytes; the scalar loop finishes the tail.

inline uint8_t To8(float X) {
  const double C = ClipSample(X);
  return static_cast<uint8_t>(static_cast<int32_t>((C + 1.0) / 2.0 * 255.0));
}

inline int16_t To16(float X) {
  const double C = ClipSample(X);
  return static_cast<int16_t>(static_cast<int32_t>(C * 32767.0));
}

#if defined(__SSE2__)
// minps/maxps return their second operand when either is NaN, so this order
// keeps ClipSample's rule: NaN -> -1, +inf -> 1, -inf -> -1.
inline __m128 Clip4(__m128 X) { return _mm_max_ps(_mm_min_ps(_mm_set1_ps(1.0f), X), _mm_set1_ps(-1.0f)); }

// Four clipped samples to four int32: C * Mul in double, truncated.
inline __m128i Scale4(__m128 C, __m128d Mul) {
  const __m128i L = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(C), Mul));
  const __m128i H = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(C, C)), Mul));
  return _mm_unpacklo_epi64(L, H);
}
#endif

void Write8(const float* Source, uint8_t* Target, std::size_t Count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // (C + 1) / 2 * 255: the division by 2 is exact, so it is folded into a
  // multiplication by 0.5 before the one by 255, keeping the same rounding.
  const __m128d One = _mm_set1_pd(1.0), Half = _mm_set1_pd(0.5), M255 = _mm_set1_pd(255.0);
  auto Four = [&](const float* P) {
    const __m128 C = Clip4(_mm_loadu_ps(P));
    const __m128d Lo = _mm_mul_pd(_mm_add_pd(_mm_cvtps_pd(C), One), Half);
    const __m128d Hi = _mm_mul_pd(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(C, C)), One), Half);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(Lo, M255)), _mm_cvttpd_epi32(_mm_mul_pd(Hi, M255)));
  };
  for (; i + 16 <= Count; i += 16) {
    const __m128i A = _mm_packs_epi32(Four(Source + i), Four(Source + i + 4));
    const __m128i B = _mm_packs_epi32(Four(Source + i + 8), Four(Source + i + 12));
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): vector loads and stores take raw addresses
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Target + i), _mm_packus_epi16(A, B));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  }
#endif
  for (; i < Count; ++i) Target[i] = To8(Source[i]);
}

void Write16(const float* Source, uint8_t* Target, std::size_t Count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d M = _mm_set1_pd(32767.0);
  for (; i + 8 <= Count; i += 8) {
    const __m128i A = Scale4(Clip4(_mm_loadu_ps(Source + i)), M);
    const __m128i B = Scale4(Clip4(_mm_loadu_ps(Source + i + 4)), M);
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): vector loads and stores take raw addresses
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Target + 2 * i), _mm_packs_epi32(A, B));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  }
#endif
  for (; i < Count; ++i) {
    const int16_t V = To16(Source[i]);
    std::memcpy(Target + 2 * i, &V, 2);  // little-endian target, unaligned allowed
  }
}

void Write32(const float* Source, uint8_t* Target, std::size_t Count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= Count; i += 4)
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): vector loads and stores take raw addresses
    _mm_storeu_ps(reinterpret_cast<float*>(Target + 4 * i), Clip4(_mm_loadu_ps(Source + i)));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
#endif
  for (; i < Count; ++i) {
    const float C = ClipSample(Source[i]);
    std::memcpy(Target + 4 * i, &C, 4);
  }
}

}  // namespace

// Audio thread: no allocation, no blocking.
void WriteSamples(const TQvAudioParametersEx& Format, const float* Source, void* Target, int32_t Frames) {
  if (Frames <= 0) return;
  const std::size_t Count = static_cast<std::size_t>(Frames) * Format.Channels;
  uint8_t* Out = static_cast<uint8_t*>(Target);
  switch (Format.BitDepth) {
    case 8: Write8(Source, Out, Count); break;
    case 16: Write16(Source, Out, Count); break;
    case 32: Write32(Source, Out, Count); break;
    default: break;  // unsupported depth: the target stays untouched
  }
}

bool AllSamplesBounded(const float* Data, std::size_t Count) noexcept {
  // The magnitude's bits order as the magnitudes do, NaNs and infinities
  // above every number; the largest of sixteen lanes at a time, which the
  // compiler turns into vector operations.
  constexpr uint32_t kMagnitude = 0x7fffffffu;
  constexpr uint32_t kLimit = std::bit_cast<uint32_t>(BoundedSampleLimit);
  uint32_t lanes[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= Count; i += 16) {
    uint32_t bits[16];
    std::memcpy(bits, Data + i, sizeof bits);
    for (int j = 0; j < 16; ++j) lanes[j] = std::max(lanes[j], bits[j] & kMagnitude);
  }
  uint32_t most = 0;
  for (; i < Count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, Data + i, sizeof bits);
    most = std::max(most, bits & kMagnitude);
  }
  for (uint32_t lane : lanes) most = std::max(most, lane);
  return most <= kLimit;
}

bool AllSamplesFinite(const float* Data, std::size_t Count) noexcept {
  // A float is a NaN or an infinity when its exponent bits are all set;
  // adding one to that exponent then carries into the top bit. Sixteen
  // lanes at a time, which the compiler turns into vector operations.
  constexpr uint32_t kExponent = 0x7f800000u, kOne = 0x00800000u;
  uint32_t lanes[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= Count; i += 16) {
    uint32_t bits[16];
    std::memcpy(bits, Data + i, sizeof bits);
    for (int j = 0; j < 16; ++j) lanes[j] |= (bits[j] & kExponent) + kOne;
  }
  uint32_t all = 0;
  for (; i < Count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, Data + i, sizeof bits);
    all |= (bits & kExponent) + kOne;
  }
  for (uint32_t lane : lanes) all |= lane;
  return (all & 0x80000000u) == 0;
}
