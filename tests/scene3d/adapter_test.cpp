#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudioFilters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class Adapter : public ::testing::Test {
protected:
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  TQv3DSoundRenderer Renderer{2, 44100};
};

TEST_F(Adapter, ReportsTheStartOfEachBlock) {
  TQv3DOutputFilterAdapter adapter(&Renderer);
  EXPECT_EQ(adapter.Parameters, MakeAudioParameters(44100, 2, 0));
  std::vector<float> block(1024 * 2, 1.0f);
  const struct {
    int32_t Timecode;
    uint8_t State;
  } expected[] = {{0, 0}, {23, 1}, {46, 1}, {70, 1}};
  for (const auto& e : expected) {
    TQvSyncData sync{-1, 9};
    EXPECT_EQ(adapter.ReadData(block.data(), 8192, sync), 8192u);
    EXPECT_EQ(sync.Timecode, e.Timecode);
    EXPECT_EQ(sync.State, e.State);
  }
  for (float f : block) ASSERT_EQ(f, 0.0f);  // an empty scene renders silence
}

TEST_F(Adapter, PartialFrameIsAnsweredButNotRendered) {
  TQv3DOutputFilterAdapter adapter(&Renderer);
  std::vector<uint8_t> block(1024 * 8 + 4, 0xCD);
  TQvSyncData sync;
  EXPECT_EQ(adapter.ReadData(block.data(), 1024 * 8 + 4, sync), 1024u * 8 + 4);
  EXPECT_EQ(block[1024 * 8 - 1], 0);  // the last whole frame was rendered
  EXPECT_EQ(block[1024 * 8], 0xCD);   // the spare bytes were not
  EXPECT_FLOAT_EQ(adapter.ElapsedMs, 1024 * 1000.0f / 44100);
}

TEST_F(Adapter, SinglePrecisionTimeAdvancesInWholeMillisecondsAfterTwoHours) {
  TQv3DOutputFilterAdapter adapter(&Renderer);
  adapter.ElapsedMs = 8388608.0f;  // 2^23 ms
  adapter.Started = true;
  std::vector<float> block(1024 * 2);
  TQvSyncData sync;
  adapter.ReadData(block.data(), 8192, sync);
  EXPECT_EQ(adapter.ElapsedMs, 8388631.0f);  // 23.22 ms became 23
  EXPECT_EQ(sync.Timecode, 8388608);
}

class NullDriver final : public TQvStreamDriver {
public:
  NullDriver() { Parameters = MakeAudioParametersEx(44100, 2, 16, 0); }
  void Play() override {}
  void Pause() override {}
  void Stop() override {}
  bool Open() override { return true; }
  void Close() override {}
  bool Idle(TQvReadCallback) override { return false; }
};

TEST_F(Adapter, AnOutputTakesOneAdapter) {
  NullDriver driver;
  TQvDriverOutput output(&driver);
  TQv3DOutputFilterAdapter first(&Renderer), second(&Renderer);
  first.SetTarget(&output);
  second.SetTarget(&output);
  EXPECT_EQ(first.Target(), &output);
  EXPECT_EQ(second.Target(), nullptr);
  EXPECT_FALSE(first.AddSource(MakeMethod<&TQvTargetFilter::ReadData>(static_cast<TQvTargetFilter*>(&second))));
  first.SetTarget(nullptr);
}

}  // namespace
