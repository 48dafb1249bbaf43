/*
 * Checks a caller's wave format record and copies it into one extensible layout, choosing the
 * sample kind from the tag or sub-format first and the bit depth second.
 */
#include "platform/WaveFormat.h"

#include <cstring>

namespace qvwin {

namespace {

constexpr WORD MaxChannels = 8;

}  // namespace

bool ParseWaveFormat(const WAVEFORMATEX& F, TWaveFormat& Out) {
  Out.Record = WAVEFORMATEXTENSIBLE{};
  bool IsFloat = false;
  if (F.wFormatTag == WAVE_FORMAT_PCM || F.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    // Copies the plain part alone, since nothing need follow it in the caller's memory; cbSize is
    // then cleared to match the zeroed extension.
    std::memcpy(&Out.Record.Format, &F, sizeof(WAVEFORMATEX));
    Out.Record.Format.cbSize = 0;
    IsFloat = F.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  } else if (F.wFormatTag == WAVE_FORMAT_EXTENSIBLE && F.cbSize >= WaveFormatExtensionBytes) {
    // The caller's record holds the extension right behind the plain part.
    std::memcpy(&Out.Record, &F, sizeof(WAVEFORMATEXTENSIBLE));
    const WAVEFORMATEXTENSIBLE& X = Out.Record;
    // Refuses padded samples, such as 24 valid bits in a 32-bit container.
    if (X.Samples.wValidBitsPerSample != F.wBitsPerSample) return false;
    if (X.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
      IsFloat = true;
    else if (X.SubFormat != KSDATAFORMAT_SUBTYPE_PCM)
      return false;
  } else {
    return false;
  }
  if (IsFloat) {
    if (F.wBitsPerSample != 32) return false;
    Out.Kind = TWaveSampleKind::F32;
  } else {
    switch (F.wBitsPerSample) {
      case 8: Out.Kind = TWaveSampleKind::U8; break;
      case 16: Out.Kind = TWaveSampleKind::S16; break;
      case 32: Out.Kind = TWaveSampleKind::S32; break;
      default: return false;
    }
  }
  if (F.nChannels < 1 || F.nChannels > MaxChannels) return false;
  // A frame must be packed without gaps: 16-bit stereo needs 2 * (16 / 8) = 4 bytes.
  return F.nBlockAlign == F.nChannels * (F.wBitsPerSample / 8);
}

}  // namespace qvwin
