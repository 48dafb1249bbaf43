// The sample writer: packets become floats in one block, up to a limit of
// frames, with what it noted about float samples on the way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "decode/QvSampleWriter.h"
#include "foundation/QvUtils.h"

namespace {

std::vector<float> Floats(TMappedMemoryStream& S) {
  std::vector<float> F(static_cast<size_t>(S.Size()) / 4);
  if (!F.empty()) std::memcpy(F.data(), S.Memory(), F.size() * 4);
  return F;
}

// Three stereo frames and the start of a fourth: the partial frame is no
// frame, one sample more is refused and adds nothing.
TEST(SampleWriter, TakesFramesUpToTheLimitAndRefusesTheRest) {
  TQvSampleWriter W(2, 16, 3);
  std::vector<int16_t> In = {32767, -32767, 0, 16384, 1, -1, 7, 8};
  auto Packet = [&](size_t First, int32_t Bytes) { return TQvPacket{0, Bytes, In.data() + First}; };
  EXPECT_TRUE(W.Append(Packet(0, 8)));
  EXPECT_TRUE(W.Append(Packet(4, 0)));   // empty: nothing to add
  EXPECT_FALSE(W.Append(Packet(4, 8)));  // 8 samples: past 3 frames and a partial one
  EXPECT_TRUE(W.Append(Packet(4, 7)));   // a stray odd byte is no sample
  EXPECT_FALSE(W.Append(Packet(7, 2)));
  const std::unique_ptr<TMappedMemoryStream> S = W.Finish();
  ASSERT_TRUE(S);
  EXPECT_EQ(S->Position(), 0);
  std::vector<float> Want;
  for (size_t i = 0; i < 7; ++i) Want.push_back(static_cast<float>(In[i]) / 32767.0f);
  EXPECT_EQ(Floats(*S), Want);
}

TEST(SampleWriter, NotesWhetherFloatSamplesAreNumbersWithinTheLimit) {
  const float Nan = std::numeric_limits<float>::quiet_NaN(), Inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> Samples;
    bool Finite, Bounded;
  } Cases[] = {
      {{0.5f, -BoundedSampleLimit, BoundedSampleLimit}, true, true},
      {{0.5f, 1e30f}, true, false},
      {{0.5f, 1e30f, Nan}, false, false},
      {{-Inf, 0.0f}, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Samples.size());
    TQvSampleWriter W(1, 32, 100);
    // One sample per packet: each packet's check adds to the last.
    for (const float& F : C.Samples) ASSERT_TRUE(W.Append(TQvPacket{0, 4, const_cast<float*>(&F)}));
    EXPECT_EQ(W.Finite(), C.Finite);
    EXPECT_EQ(W.Bounded(), C.Bounded);
    const std::unique_ptr<TMappedMemoryStream> S = W.Finish();
    EXPECT_EQ(0, std::memcmp(S->Memory(), C.Samples.data(), C.Samples.size() * 4));
  }
  // Integer samples are always both, and are not looked at.
  TQvSampleWriter W(1, 8, 100);
  uint8_t Bytes[3] = {0, 127, 255};
  ASSERT_TRUE(W.Append(TQvPacket{0, 3, Bytes}));
  EXPECT_TRUE(W.Finite());
  EXPECT_TRUE(W.Bounded());
}

}  // namespace
