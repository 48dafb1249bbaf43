#include "drivers/QvWin32Common.h"

using namespace qvwin;

WAVEFORMATEXTENSIBLE MakeWaveFormat(const TQvAudioParametersEx& P) {
  WAVEFORMATEXTENSIBLE W{};
  WAVEFORMATEX& F = W.Format;
  const uint32_t SampleBytes = P.BitDepth / 8;
  F.nChannels = static_cast<WORD>(P.Channels);
  F.nSamplesPerSec = P.Frequency;
  F.wBitsPerSample = static_cast<WORD>(P.BitDepth);
  F.nAvgBytesPerSec = P.Frequency * P.Channels * SampleBytes;
  F.nBlockAlign = static_cast<WORD>(SampleBytes * P.Channels);
  // Declaring float samples as integers would play them as noise.
  const bool IsFloat = P.BitDepth == 32;
  if (P.Channels > 2) {
    F.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    F.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    W.Samples.wValidBitsPerSample = static_cast<WORD>(P.BitDepth);
    W.dwChannelMask = P.Channels >= 32 ? 0xFFFFFFFFu : (1u << P.Channels) - 1;
    W.SubFormat = IsFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  } else {
    F.wFormatTag = IsFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  }
  return W;
}
