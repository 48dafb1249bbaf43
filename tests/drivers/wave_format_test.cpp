// Wave formats built for PCM stream formats: plain up to two channels,
// extensible above; 32-bit samples are declared as IEEE float.
#include <gtest/gtest.h>

#include "drivers/QvWin32Common.h"
#include "foundation/QvUtils.h"

using namespace qvwin;

namespace {

// Each row gives a format and the header fields expected for it; the loop builds the header with
// MakeWaveFormat and compares it field by field.
TEST(MakeWaveFormat, DeclaresEachDepthAndChannelCountAsItIsEncoded) {
  struct Case {
    uint32_t Rate, Channels, Bits;
    WORD Tag;
    WORD CbSize;
    DWORD Mask;
    // Null marks a row that expects the plain form, and so selects which group of checks runs in
    // the loop.
    const GUID* Sub;  // for the extensible form
  };
  // The masks set one low bit per channel: 3 channels give 7, 6 give 63 and 8 give 255. The 22 is
  // the byte count of the extensible fields that follow WAVEFORMATEX.
  const Case Cases[] = {
      {44100, 1, 16, WAVE_FORMAT_PCM, 0, 0, nullptr},
      {44100, 2, 16, WAVE_FORMAT_PCM, 0, 0, nullptr},
      {22050, 1, 8, WAVE_FORMAT_PCM, 0, 0, nullptr},
      {48000, 2, 32, WAVE_FORMAT_IEEE_FLOAT, 0, 0, nullptr},
      {48000, 1, 32, WAVE_FORMAT_IEEE_FLOAT, 0, 0, nullptr},
      {44100, 3, 8, WAVE_FORMAT_EXTENSIBLE, 22, 7, &KSDATAFORMAT_SUBTYPE_PCM},
      {44100, 6, 16, WAVE_FORMAT_EXTENSIBLE, 22, 63, &KSDATAFORMAT_SUBTYPE_PCM},
      {44100, 8, 16, WAVE_FORMAT_EXTENSIBLE, 22, 255, &KSDATAFORMAT_SUBTYPE_PCM},
      {44100, 6, 32, WAVE_FORMAT_EXTENSIBLE, 22, 63, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
  };
  for (const Case& C : Cases) {
    const WAVEFORMATEXTENSIBLE W = MakeWaveFormat(MakeAudioParametersEx(C.Rate, C.Channels, C.Bits, 0));
    const std::string What = std::to_string(C.Rate) + "/" + std::to_string(C.Channels) + "/" + std::to_string(C.Bits);
    EXPECT_EQ(W.Format.wFormatTag, C.Tag) << What;
    EXPECT_EQ(W.Format.nChannels, C.Channels) << What;
    EXPECT_EQ(W.Format.nSamplesPerSec, C.Rate) << What;
    EXPECT_EQ(W.Format.wBitsPerSample, C.Bits) << What;
    // One frame across all channels, in bytes: 6 channels of 16 bits give 12, which at 44100
    // frames a second makes 529200 bytes.
    EXPECT_EQ(W.Format.nBlockAlign, C.Channels * C.Bits / 8) << What;
    EXPECT_EQ(W.Format.nAvgBytesPerSec, C.Rate * C.Channels * C.Bits / 8) << What;
    EXPECT_EQ(W.Format.cbSize, C.CbSize) << What;
    if (C.Sub) {
      EXPECT_EQ(W.Samples.wValidBitsPerSample, C.Bits) << What;
      EXPECT_EQ(W.dwChannelMask, C.Mask) << What;
      EXPECT_EQ(W.SubFormat, *C.Sub) << What;
    } else {
      // The plain form leaves the extensible fields zero.
      EXPECT_EQ(W.Samples.wValidBitsPerSample, 0) << What;
      EXPECT_EQ(W.dwChannelMask, 0u) << What;
      EXPECT_EQ(W.SubFormat, GUID{}) << What;
    }
  }
}

}  // namespace
