#include "foundation/QvTypes.h"
#include "foundation/QvUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(AudioParameters, BuildersKeepFieldOrder) {
  const TQvAudioParameters P = MakeAudioParameters(44100, 2, 7);
  EXPECT_EQ(P.Frequency, 44100u);
  EXPECT_EQ(P.Channels, 2u);
  EXPECT_EQ(P.Reserved, 7u);

  // Form 2 takes BitDepth third but stores it last.
  const TQvAudioParametersEx E = MakeAudioParametersEx(44100, 1, 16, 0);
  uint32_t Raw[4];
  std::memcpy(Raw, &E, sizeof Raw);
  EXPECT_EQ(Raw[0], 44100u);
  EXPECT_EQ(Raw[1], 1u);
  EXPECT_EQ(Raw[2], 0u);
  EXPECT_EQ(Raw[3], 16u);

  // Form 1 copies Reserved along with the other fields.
  const TQvAudioParametersEx F = MakeAudioParametersEx(P, 32);
  EXPECT_EQ(static_cast<const TQvAudioParameters&>(F), P);
  EXPECT_EQ(F.BitDepth, 32u);
}

TEST(AudioParameters, SizeArithmetic) {
  const TQvAudioParametersEx Stereo16 = MakeAudioParametersEx(MakeAudioParameters(44100, 2, 0), 16);
  EXPECT_EQ(BytesPerSecond(Stereo16), 44100u * 4);
  EXPECT_EQ(FrameSize(Stereo16), 4u);
  EXPECT_EQ(FloatBytesPerSecond(Stereo16), 44100u * 8);
  EXPECT_EQ(FloatFrameSize(Stereo16), 8u);

  // Depths below 8 bits give no whole byte per frame.
  EXPECT_EQ(FrameSize(MakeAudioParametersEx(44100, 1, 4)), 0u);
  EXPECT_EQ(FrameSize(MakeAudioParametersEx(44100, 3, 4)), 1u);
  // The product wraps in 32 bits before the division.
  EXPECT_EQ(BytesPerSecond(MakeAudioParametersEx(0x40000000u, 2, 32)), 0u);
}

TEST(AudioParameters, ByteCountsDropPartialFrames) {
  const TQvAudioParametersEx Stereo16 = MakeAudioParametersEx(44100, 2, 16);
  const TQvAudioParametersEx StereoFloat = MakeAudioParametersEx(MakeAudioParameters(44100, 2), 32);
  const TQvAudioParametersEx Mono8 = MakeAudioParametersEx(44100, 1, 8);
  struct Case {
    int32_t Bytes;
    const TQvAudioParametersEx* From;
    const TQvAudioParametersEx* To;
    int32_t Frames, Converted;
  };
  const Case Cases[] = {
      {4410 * 4 + 2, &Stereo16, &StereoFloat, 4410, 4410 * 8},
      {4410 * 4, &Stereo16, &StereoFloat, 4410, 4410 * 8},
      {4410 * 8, &StereoFloat, &Stereo16, 4410, 4410 * 4},
      {3, &Stereo16, &Mono8, 0, 0},
      {7, &Mono8, &Stereo16, 7, 28},
      // Negative counts divide toward zero, as signed counts must.
      {-6, &Stereo16, &Mono8, -1, -1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Bytes);
    EXPECT_EQ(BytesToFrames(C.Bytes, *C.From), C.Frames);
    EXPECT_EQ(ConvertByteCount(C.Bytes, *C.From, *C.To), C.Converted);
  }
}

TEST(AudioParameters, SyncDataEquality) {
  const TQvSyncData A{100, 1};
  EXPECT_EQ(A, (TQvSyncData{100, 1}));
  EXPECT_NE(A, (TQvSyncData{100, 2}));
  EXPECT_NE(A, (TQvSyncData{101, 1}));
  EXPECT_EQ(TQvSyncData{}, (TQvSyncData{0, 0}));
}

TEST(ClipSample, ClampsAndMapsNonFinite) {
  EXPECT_EQ(ClipSample(0.25f), 0.25f);
  EXPECT_EQ(ClipSample(1.0f), 1.0f);
  EXPECT_EQ(ClipSample(-1.0f), -1.0f);
  EXPECT_EQ(ClipSample(1.0000001f), 1.0f);
  EXPECT_EQ(ClipSample(-7.0f), -1.0f);
  EXPECT_EQ(ClipSample(kInf), 1.0f);
  EXPECT_EQ(ClipSample(-kInf), -1.0f);
  EXPECT_EQ(ClipSample(kNaN), -1.0f);
}

struct SampleCase {
  float In;
  int32_t Out8;
  int32_t Out16;
  float Out32;
};

// Truncation toward zero, never rounding: 0.0 gives 127 in 8 bits, -1.0
// gives -32767 (not -32768) in 16 bits.
const SampleCase kSampleCases[] = {
    {1.0f, 255, 32767, 1.0f}, {-1.0f, 0, -32767, -1.0f},  {0.0f, 127, 0, 0.0f},
    {0.5f, 191, 16383, 0.5f}, {-0.5f, 63, -16383, -0.5f}, {-0.25f, 95, -8191, -0.25f},
    {1.5f, 255, 32767, 1.0f}, {2.0f, 255, 32767, 1.0f},   {-3.0f, 0, -32767, -1.0f},
    {kNaN, 0, -32767, -1.0f}, {kInf, 255, 32767, 1.0f},   {-kInf, 0, -32767, -1.0f},
    {1e-30f, 127, 0, 1e-30f}, {-1e-30f, 127, 0, -1e-30f}, {0.99999994f, 254, 32766, 0.99999994f},
};

TEST(WriteSamples, ConvertsEachDepthByTruncation) {
  for (const SampleCase& C : kSampleCases) {
    SCOPED_TRACE(C.In);
    uint8_t B8[3] = {0xAA, 0xAA, 0xAA};
    WriteSamples(MakeAudioParametersEx(44100, 1, 8), &C.In, B8, 1);
    EXPECT_EQ(B8[0], C.Out8);
    EXPECT_EQ(B8[1], 0xAA);

    uint8_t B16[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    WriteSamples(MakeAudioParametersEx(44100, 1, 16), &C.In, B16, 1);
    EXPECT_EQ(static_cast<int16_t>(B16[0] | (B16[1] << 8)), C.Out16);  // little-endian
    EXPECT_EQ(B16[2], 0xAA);

    float F32[2] = {9.0f, 9.0f};
    WriteSamples(MakeAudioParametersEx(44100, 1, 32), &C.In, F32, 1);
    EXPECT_EQ(F32[0], C.Out32);
    EXPECT_EQ(F32[1], 9.0f);
  }
}

TEST(WriteSamples, WalksFramesAndChannelsInOrder) {
  // Three stereo frames into an odd (unaligned) offset of the buffer.
  const float In[6] = {1.0f, -1.0f, 0.5f, 0.0f, -0.5f, 2.0f};
  std::vector<uint8_t> Buf(1 + 12 + 1, 0xEE);
  WriteSamples(MakeAudioParametersEx(44100, 2, 16), In, Buf.data() + 1, 3);
  const int16_t Want[6] = {32767, -32767, 16383, 0, -16383, 32767};
  for (int i = 0; i < 6; ++i) {
    int16_t V;
    std::memcpy(&V, Buf.data() + 1 + 2 * i, 2);
    EXPECT_EQ(V, Want[i]) << "sample " << i;
  }
  EXPECT_EQ(Buf.front(), 0xEE);
  EXPECT_EQ(Buf.back(), 0xEE);
}

// A long block takes the wide path; one sample at a time takes the plain
// path. Both must give the same bytes for every input, including values just
// either side of the points where truncation steps.
TEST(WriteSamples, LongBlocksMatchSampleBySample) {
  std::vector<float> In;
  for (int K = -32768; K <= 32768; K += 7) {
    const float V = static_cast<float>(K) / 32767.0f;
    In.push_back(V);
    In.push_back(std::nextafter(V, 2.0f));
    In.push_back(std::nextafter(V, -2.0f));
  }
  for (int K = 0; K <= 256; ++K) In.push_back(static_cast<float>(K) / 127.5f - 1.0f);
  for (const SampleCase& C : kSampleCases) In.push_back(C.In);
  In.push_back(-0.0f);
  while (In.size() % 16 != 6) In.push_back(0.3f);  // whole stereo frames, with a tail

  for (uint32_t Depth : {8u, 16u, 32u}) {
    SCOPED_TRACE(Depth);
    const std::size_t Bytes = Depth / 8;
    const TQvAudioParametersEx Stereo = MakeAudioParametersEx(44100, 2, Depth);
    const TQvAudioParametersEx Mono = MakeAudioParametersEx(44100, 1, Depth);
    std::vector<uint8_t> Block(In.size() * Bytes);
    WriteSamples(Stereo, In.data(), Block.data(), static_cast<int32_t>(In.size() / 2));
    std::vector<uint8_t> One(Bytes);
    std::size_t Mismatches = 0;
    for (std::size_t i = 0; i < In.size(); ++i) {
      WriteSamples(Mono, &In[i], One.data(), 1);
      if (std::memcmp(One.data(), Block.data() + i * Bytes, Bytes) != 0 && ++Mismatches < 5)
        ADD_FAILURE() << "sample " << i << " value " << In[i];
    }
    EXPECT_EQ(Mismatches, 0u);
  }
}

TEST(WriteSamples, UnsupportedDepthOrNoFramesWritesNothing) {
  const std::vector<float> In(8 * 2, 0.5f);
  for (uint32_t Depth : {0u, 4u, 12u, 24u, 64u}) {
    std::vector<uint8_t> Buf(64, 0x5A);
    WriteSamples(MakeAudioParametersEx(44100, 2, Depth), In.data(), Buf.data(), 8);
    EXPECT_EQ(Buf, std::vector<uint8_t>(64, 0x5A)) << "depth " << Depth;
  }
  std::vector<uint8_t> Buf(64, 0x5A);
  WriteSamples(MakeAudioParametersEx(44100, 2, 16), In.data(), Buf.data(), 0);
  WriteSamples(MakeAudioParametersEx(44100, 2, 16), In.data(), Buf.data(), -5);
  EXPECT_EQ(Buf, std::vector<uint8_t>(64, 0x5A));
}

}  // namespace
