#pragma once
// The wave format records the audio stand-ins (dsound/, wasapi/) are handed:
// which samples a plain or extensible record declares, and the record as
// they keep it. Each stand-in checks the rates it plays itself and answers
// a refused format with its own error.
#include "platform/MMReg.h"

namespace qvwin {

// The bytes of an extensible record's extension (its cbSize at the least).
constexpr WORD WaveFormatExtensionBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The sample encodings the stand-ins play.
enum class TWaveSampleKind { U8, S16, S32, F32 };

struct TWaveFormat {
  // The record as given, the extension included when it has one; a plain
  // record has the extension zero and cbSize 0.
  WAVEFORMATEXTENSIBLE Record;
  TWaveSampleKind Kind;
};

// Reads F: 8-, 16- or 32-bit PCM or 32-bit float, tagged as such or as
// extensible (with the whole extension, every bit of the sample valid and a
// PCM or float sub-format), in 1 to 8 channels of whole frames. False for
// any other format, and Out is then not to be used.
bool ParseWaveFormat(const WAVEFORMATEX& F, TWaveFormat& Out);

}  // namespace qvwin
