/*
 * Picks a decoder for a source and turns its packets into float samples. OpenDecoder tries the
 * registered decoder classes one after another on the same protocol and hands the first that
 * opens, and passes the caller's format test, to the caller as owner. The two format checks differ
 * in how they refuse: one answers false, the other throws with a sentence that names the rate.
 * PacketToFloats works on one packet at a time and keeps no state between calls.
 */
#include "decode/QvDecoderClasses.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A depth under 8 bits would come to zero whole bytes per sample in PacketToFloats.
bool UsableFormat(const TQvAudioParametersEx& Format) {
  return Format.BitDepth >= 8 && Format.Channels != 0 && Format.Frequency != 0;
}

void RequirePlayableRate(const TQvAudioParametersEx& Format) {
  // A rate equal to the limit still passes.
  if (Format.Frequency > QvMaxSoundFrequency)
    throw EQvUnplayableFormat("its sample rate of " + std::to_string(Format.Frequency) + " Hz is above the " +
                              std::to_string(QvMaxSoundFrequency) + " Hz a sound may have");
}

std::unique_ptr<TQvDecoder> OpenDecoder(TQvProtocol& Protocol, TQvFormatTest Accept) {
  std::unique_ptr<TQvDecoder> Accepted;
  if (!RegistrationServer) return Accepted;
  RegistrationServer->EnumClassesWith(TQvDecoder::ClassInfo.Name, [&](const TCrRegistrationEntry& Entry) {
    // The enumeration runs on after a match, so this check turns the remaining entries into no-ops
    // and the first match stays.
    if (Accepted || Entry.Creator == nullptr) return;
    // An earlier candidate may have read part of the source while probing it; each one has to
    // start from the first byte.
    if (Protocol.Seekable()) Protocol.Seek(0, 0);
    std::unique_ptr<TQvDecoder> Candidate = CreatorAs<TQvDecoderCreator>(Entry.Creator)(&Protocol);
    if (!Candidate || !Candidate->Open()) return;
    if (Accept != nullptr) {
      TQvAudioParametersEx Format;
      Candidate->GetInfo(Format);
      // Returning here frees the opened candidate, and the next class gets its turn.
      if (!Accept(Format)) return;
    }
    Accepted = std::move(Candidate);
  });
  return Accepted;
}

namespace {

// Per sample in float, in the order written, so the vector lanes below give
// the same bits: int-to-float is exact and division rounds correctly in both.
inline float From8(uint8_t B) { return (static_cast<float>(B) - 127.0f) / 127.0f; }
inline float From16(int16_t S) { return static_cast<float>(S) / 32767.0f; }

}  // namespace

// Returns samples, not frames, and Out needs room for that many. A trailing partial sample is
// dropped: 11 bytes at 16 bits give 5.
int32_t PacketToFloats(const TQvPacket& Packet, uint32_t BitDepth, float* Out) {
  const uint32_t SampleBytes = BitDepth / 8;
  if (SampleBytes == 0 || Packet.Size <= 0) return 0;
  const auto Count = static_cast<int32_t>(static_cast<uint32_t>(Packet.Size) / SampleBytes);
  const auto* In = static_cast<const uint8_t*>(Packet.Buffer);
  int32_t i = 0;
  switch (BitDepth) {
    case 8: {
#if defined(__SSE2__)
      const __m128i Zero = _mm_setzero_si128();
      const __m128 Bias = _mm_set1_ps(127.0f);
      // Whole blocks of 16 only; with 35 samples this converts 32 and the scalar loop the last 3.
      for (; i + 16 <= Count; i += 16) {
        // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): vector loads and stores take raw addresses
        const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + i));
        // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
        const __m128i Lo = _mm_unpacklo_epi8(V, Zero), Hi = _mm_unpackhi_epi8(V, Zero);
        // Zero-extended twice, as the bytes are unsigned: 0 becomes -1, 127 becomes 0.
        const __m128i W[4] = {_mm_unpacklo_epi16(Lo, Zero), _mm_unpackhi_epi16(Lo, Zero), _mm_unpacklo_epi16(Hi, Zero),
                              _mm_unpackhi_epi16(Hi, Zero)};
        for (int k = 0; k < 4; ++k)
          _mm_storeu_ps(Out + i + std::ptrdiff_t{4} * k, _mm_div_ps(_mm_sub_ps(_mm_cvtepi32_ps(W[k]), Bias), Bias));
      }
#endif
      for (; i < Count; ++i) Out[i] = From8(In[i]);
      break;
    }
    case 16: {
#if defined(__SSE2__)
      const __m128 Scale = _mm_set1_ps(32767.0f);
      for (; i + 8 <= Count; i += 8) {
        // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): vector loads and stores take raw addresses
        const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + std::ptrdiff_t{2} * i));
        // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
        // Sign-extend by placing each sample in the high half and shifting back.
        const __m128i Lo = _mm_srai_epi32(_mm_unpacklo_epi16(V, V), 16);
        const __m128i Hi = _mm_srai_epi32(_mm_unpackhi_epi16(V, V), 16);
        _mm_storeu_ps(Out + i, _mm_div_ps(_mm_cvtepi32_ps(Lo), Scale));
        _mm_storeu_ps(Out + i + 4, _mm_div_ps(_mm_cvtepi32_ps(Hi), Scale));
      }
#endif
      for (; i < Count; ++i) {
        int16_t S;
        // Copied bytewise, since the packet's buffer need not be aligned for int16_t.
        std::memcpy(&S, In + std::ptrdiff_t{2} * i, 2);
        Out[i] = From16(S);
      }
      break;
    }
    case 32: std::memcpy(Out, In, static_cast<size_t>(Count) * 4); break;
    // Other depths give silence of the right length: 12 bytes at 24 bits yield 4 zeros.
    default: std::fill(Out, Out + Count, 0.0f); break;
  }
  return Count;
}
