// The DirectSound stream driver on the hand-driven test device: buffer
// geometry, whole-chunk writes behind the play cursor, the state machine
// and lost buffers. The test moves the play cursor, so every amount is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "drivers/QvDirectSound.h"
#include "drivers/QvWin32Common.h"
#include "foundation/QvUtils.h"
#include "testing/DSoundTest.h"

using namespace qvwin;

namespace {

// Writes a running 16-bit counter; records every size it is asked for.
struct TCounterSource {
  uint16_t Next = 1;
  std::vector<uint32_t> Asked;
  uint32_t Limit = UINT32_MAX;  // at most this many bytes per call
  uint32_t Extra = 0;           // claims this many bytes more than it wrote

  uint32_t Read(void* Buffer, uint32_t Size, TQvSyncData&) {
    Asked.push_back(Size);
    const uint32_t N = std::min(Size, Limit);
    auto* S = static_cast<uint16_t*>(Buffer);
    for (uint32_t i = 0; i < N / 2; ++i) S[i] = Next++;
    return N + Extra;
  }
  TQvReadCallback Callback() { return MakeMethod<&TCounterSource::Read>(this); }
};

class StreamDriverTest : public ::testing::Test {
protected:
  void SetUp() override { Device = TDSTestDevice::Create(); }
  void TearDown() override {
    Driver.reset();
    Device->Release();
  }
  void Make(uint32_t Rate = 44100, uint32_t Channels = 2, uint32_t Bits = 16) {
    Driver = std::make_unique<TQvDirectSoundStreamDriver>(
        Device, MakeWaveFormat(MakeAudioParametersEx(Rate, Channels, Bits, 0)));
  }
  void Start() {
    Make();
    ASSERT_TRUE(Driver->Open());
    Driver->Play();
    ASSERT_EQ(Driver->DriverState, stPlaying);
  }
  TDSTestBuffer* Buf() { return Device->LastBuffer(); }
  bool Idle() { return Driver->Idle(Source.Callback()); }

  TDSTestDevice* Device = nullptr;
  std::unique_ptr<TQvDirectSoundStreamDriver> Driver;
  TCounterSource Source;
};

TEST_F(StreamDriverTest, BufferIsATenthOfASecondInQuarterChunks) {
  struct Case {
    uint32_t Rate, Channels, Bits;
    uint32_t FrameSize, BufferBytes, MinChunk;
  };
  const Case Cases[] = {
      {44100, 2, 16, 4, 4410 * 4, 1102 * 4},  // 4410 / 4 = 1102.5, tie to even
      {48000, 2, 16, 4, 4800 * 4, 1200 * 4},
      {11025, 1, 16, 2, 1103 * 2, 276 * 2},  // 1102.5 frames round up; 275.75 -> 276
      {44100, 6, 16, 12, 4410 * 12, 1102 * 12},
      {22050, 1, 8, 1, 2205, 551},  // 551.25
      {44100, 2, 32, 8, 4410 * 8, 1102 * 8},
  };
  for (const Case& C : Cases) {
    Make(C.Rate, C.Channels, C.Bits);
    const std::string What = std::to_string(C.Rate) + "/" + std::to_string(C.Channels) + "/" + std::to_string(C.Bits);
    EXPECT_EQ(Driver->FrameSize, C.FrameSize) << What;
    EXPECT_EQ(Driver->BufferDesc.dwBufferBytes, C.BufferBytes) << What;
    EXPECT_EQ(Driver->MinChunk, C.MinChunk) << What;
    EXPECT_EQ(Driver->BufferDesc.dwFlags, 0x18000u) << What;
    EXPECT_EQ(Driver->BufferDesc.lpwfxFormat, &Driver->WaveFormat.Format) << What;
    EXPECT_EQ(Driver->Latency, 100u) << What;
    EXPECT_EQ(Driver->Parameters, MakeAudioParametersEx(C.Rate, C.Channels, C.Bits, 0)) << What;
    EXPECT_EQ(Driver->DriverState, stNone) << What;
    EXPECT_FALSE(Driver->Buffer) << What;
  }
}

TEST_F(StreamDriverTest, WritesOnlyWholeChunksOnceMoreThanOneIsFree) {
  const uint32_t Chunk = 1102 * 4;
  struct Case {
    uint32_t Free;
    uint32_t Asked;  // 0: the source is not asked
  };
  const Case Cases[] = {
      {4, 0},
      {Chunk, 0},  // exactly one chunk is not enough
      {Chunk + 4, Chunk},
      {2 * Chunk + 184, 2 * Chunk},
      {3 * Chunk + 4, 3 * Chunk},
  };
  for (const Case& C : Cases) {
    Source = {};
    Start();
    Buf()->Advance(C.Free);
    EXPECT_EQ(Idle(), C.Asked != 0) << C.Free;
    if (C.Asked) {
      ASSERT_EQ(Source.Asked, std::vector<uint32_t>{C.Asked}) << C.Free;
      EXPECT_EQ(Driver->WritePosition, C.Asked) << C.Free;
      EXPECT_EQ(Driver->TempSize, C.Asked) << C.Free;
    } else {
      EXPECT_TRUE(Source.Asked.empty()) << C.Free;
      EXPECT_EQ(Driver->WritePosition, 0u) << C.Free;
    }
  }
}

TEST_F(StreamDriverTest, WriteThatWrapsRoundTheEndLandsInBothRegions) {
  Start();
  const uint32_t Chunk = Driver->MinChunk, Size = Driver->BufferDesc.dwBufferBytes;
  Buf()->Advance(3 * Chunk + 4);
  ASSERT_TRUE(Idle());
  ASSERT_EQ(Driver->WritePosition, 3 * Chunk);
  // The cursor goes round the end; the free space behind it spans the end.
  Buf()->Advance(2 * Chunk);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Source.Asked.back(), 2 * Chunk);
  EXPECT_EQ(Driver->WritePosition, (5 * Chunk) % Size);

  const std::vector<BYTE> Ring = Buf()->Contents();
  auto SampleAt = [&](uint32_t Byte) {
    uint16_t V;
    std::memcpy(&V, Ring.data() + Byte % Size, 2);
    return V;
  };
  // The last buffer length written, in order, the second write split at the end.
  for (uint32_t i = (5 * Chunk - Size) / 2; i < 5 * Chunk / 2; ++i) ASSERT_EQ(SampleAt(2 * i), i + 1) << i;
}

TEST_F(StreamDriverTest, KeepsAPlayingDeviceFedWithoutGapOrRepeat) {
  Start();
  const uint32_t Size = Driver->BufferDesc.dwBufferBytes;
  std::mt19937 Rng(7);
  std::uniform_int_distribution<uint32_t> Step(1, 900);
  for (int i = 0; i < 3000; ++i) {
    Buf()->Advance(Step(Rng) * 4);  // up to 20 ms of playing between idles
    Idle();
  }
  const std::vector<BYTE>& Played = Buf()->Played();
  ASSERT_GT(Played.size(), 4 * Size);
  // The first pass round the ring plays the silence it was created with;
  // from then on the device plays the source's sequence exactly.
  for (uint32_t i = 0; i < Size; ++i) ASSERT_EQ(Played[i], 0) << i;
  for (size_t i = Size; i + 1 < Played.size(); i += 2) {
    uint16_t V;
    std::memcpy(&V, Played.data() + i, 2);
    ASSERT_EQ(V, static_cast<uint16_t>((i - Size) / 2 + 1)) << i;
  }
}

TEST_F(StreamDriverTest, IdleDoesNothingBeforeThereIsAPlayingBuffer) {
  Make();
  EXPECT_FALSE(Idle());  // not open
  ASSERT_TRUE(Driver->Open());
  EXPECT_FALSE(Idle());  // open, but the cursor of a stopped buffer stays
  Buf()->Advance(8000);
  EXPECT_FALSE(Idle());
  EXPECT_TRUE(Source.Asked.empty());
}

TEST_F(StreamDriverTest, OpenTwiceKeepsTheFirstBuffer) {
  Make();
  ASSERT_TRUE(Driver->Open());
  IDirectSoundBuffer* First = Driver->Buffer.Get();
  EXPECT_FALSE(Driver->Open());
  EXPECT_EQ(Driver->Buffer.Get(), First);
  EXPECT_EQ(Device->BufferCount(), 1);
  EXPECT_EQ(Driver->DriverState, stOpened);
}

TEST_F(StreamDriverTest, ShortAndEmptyReadsMoveTheWritePositionByWhatWasWritten) {
  Start();
  Source.Limit = 100;
  Buf()->Advance(Driver->MinChunk + 4);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(Driver->WritePosition, 100u);
  Source.Limit = 0;
  EXPECT_FALSE(Idle());
  EXPECT_EQ(Driver->WritePosition, 100u);
}

TEST_F(StreamDriverTest, SourceClaimingMoreThanItsRoomWritesOnlyItsRoom) {
  Start();
  Source.Extra = 4000;
  Buf()->Advance(Driver->MinChunk + 4);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(Driver->WritePosition, Driver->MinChunk);
}

TEST_F(StreamDriverTest, PauseThenPlayResumesAtTheSameWritePosition) {
  Start();
  Buf()->Advance(2 * Driver->MinChunk);
  ASSERT_TRUE(Idle());
  const uint32_t Written = Driver->WritePosition;
  IDirectSoundBuffer* Same = Driver->Buffer.Get();
  Driver->Pause();
  EXPECT_EQ(Driver->DriverState, stPaused);
  EXPECT_FALSE(Buf()->Playing());
  EXPECT_EQ(Buf()->Advance(4000), 0u);
  Driver->Play();
  EXPECT_EQ(Driver->DriverState, stPlaying);
  EXPECT_EQ(Driver->WritePosition, Written);
  EXPECT_EQ(Driver->Buffer.Get(), Same);
  EXPECT_TRUE(Buf()->Playing());
}

TEST_F(StreamDriverTest, StopReleasesTheBufferAndPlayStartsAFreshOneAtItsCursor) {
  Start();
  Buf()->Advance(2 * Driver->MinChunk);
  ASSERT_TRUE(Idle());
  TDSTestBuffer* Old = Buf();
  Driver->Stop();
  EXPECT_EQ(Driver->DriverState, stOpened);
  EXPECT_FALSE(Driver->Buffer);
  EXPECT_EQ(Driver->WritePosition, 0u);
  EXPECT_EQ(Old->PlayCursor(), 0u);
  EXPECT_FALSE(Old->Playing());
  EXPECT_EQ(Old->RefCount(), 1u);  // only the device's own reference is left

  Device->NewBufferCursor = 4000;
  Driver->Play();
  EXPECT_EQ(Device->BufferCount(), 2);
  EXPECT_EQ(Driver->DriverState, stPlaying);
  EXPECT_EQ(Driver->WritePosition, 4000u);
  EXPECT_TRUE(Buf()->Playing());
}

TEST_F(StreamDriverTest, CloseActsOnlyOnAnOpenedStream) {
  Start();
  Driver->Close();  // playing: nothing happens
  EXPECT_TRUE(Driver->Buffer);
  EXPECT_TRUE(Buf()->Playing());
  Driver->Pause();
  Driver->Close();  // paused: nothing happens either
  EXPECT_TRUE(Driver->Buffer);

  Make();
  ASSERT_TRUE(Driver->Open());
  TDSTestBuffer* B = Buf();
  Driver->Close();
  EXPECT_FALSE(Driver->Buffer);
  EXPECT_EQ(B->RefCount(), 1u);
  EXPECT_EQ(Driver->DriverState, stOpened);
}

TEST_F(StreamDriverTest, PlayNeedsAnOpenAndRetriesAFailedBufferCreation) {
  Make();
  Driver->Play();  // never opened
  EXPECT_EQ(Driver->DriverState, stNone);
  EXPECT_EQ(Device->BufferCount(), 0);

  Device->FailCreateBuffer = true;
  EXPECT_FALSE(Driver->Open());
  EXPECT_EQ(Driver->DriverState, stNone);
  Device->FailCreateBuffer = false;
  ASSERT_TRUE(Driver->Open());
  Driver->Stop();

  Device->FailCreateBuffer = true;
  Driver->Play();  // tries to open and fails: nothing plays
  EXPECT_EQ(Driver->DriverState, stOpened);
  EXPECT_FALSE(Driver->Buffer);
  Device->FailCreateBuffer = false;
  Driver->Play();
  EXPECT_EQ(Driver->DriverState, stPlaying);
  EXPECT_TRUE(Driver->Buffer);
}

TEST_F(StreamDriverTest, FailedBufferPlayChangesNothing) {
  Make();
  ASSERT_TRUE(Driver->Open());
  Driver->WritePosition = 1234;
  Buf()->FailPlay = true;
  Driver->Play();
  EXPECT_EQ(Driver->DriverState, stOpened);
  EXPECT_EQ(Driver->WritePosition, 1234u);
}

TEST_F(StreamDriverTest, LostBufferIsRestoredAndRestartedInsideIdle) {
  Start();
  TDSTestBuffer* B = Buf();
  B->Advance(Driver->MinChunk + 4);
  B->SetLost(true);
  B->FailRestore = true;
  EXPECT_FALSE(Idle());  // cannot restore: nothing written, position kept
  EXPECT_EQ(Driver->WritePosition, 0u);
  EXPECT_EQ(B->RestoreCalls, 1);
  // Nothing was asked of the source that the device could not take.
  EXPECT_TRUE(Source.Asked.empty());

  B->FailRestore = false;
  EXPECT_TRUE(Idle());  // the next call tries again
  EXPECT_EQ(B->RestoreCalls, 2);
  EXPECT_TRUE(B->Playing());
  EXPECT_EQ(Source.Asked, std::vector<uint32_t>{Driver->MinChunk});
  EXPECT_EQ(Driver->WritePosition, Driver->MinChunk);
  EXPECT_EQ(Driver->DriverState, stPlaying);
}

// Paused when the device goes, played again while it is still away: the
// stream comes back playing once the buffer can be restored, although its
// cursor never moved.
TEST_F(StreamDriverTest, StreamPausedWhileTheDeviceWentPlaysOnceItIsBack) {
  Start();
  TDSTestBuffer* B = Buf();
  Driver->Pause();
  B->SetLost(true);
  B->FailRestore = true;
  EXPECT_FALSE(Idle());
  EXPECT_EQ(B->RestoreCalls, 0) << "a paused stream's buffer was restored";
  Driver->Play();
  EXPECT_EQ(Driver->DriverState, stPlaying);
  EXPECT_FALSE(Idle());
  EXPECT_EQ(B->RestoreCalls, 1);
  B->FailRestore = false;
  EXPECT_FALSE(Idle()) << "the restored buffer is full";
  EXPECT_EQ(B->RestoreCalls, 2);
  EXPECT_TRUE(B->Playing());
  B->Advance(Driver->MinChunk + 4);
  EXPECT_TRUE(Idle());
}

// Lost between the status check and the write: the write itself restores
// and restarts the buffer and goes ahead.
TEST_F(StreamDriverTest, BufferLostWhileTheSourceRunsIsRestoredForTheWrite) {
  Start();
  TDSTestBuffer* B = Buf();
  B->Advance(Driver->MinChunk + 4);
  struct TLosingSource {
    TDSTestBuffer* B;
    uint32_t Read(void* Buffer, uint32_t Size, TQvSyncData&) {
      std::memset(Buffer, 0x5A, Size);
      B->SetLost(true);
      return Size;
    }
  } Losing{B};
  EXPECT_TRUE(Driver->Idle(MakeMethod<&TLosingSource::Read>(&Losing)));
  EXPECT_EQ(B->RestoreCalls, 1);
  EXPECT_TRUE(B->Playing());
  EXPECT_EQ(Driver->WritePosition, Driver->MinChunk);
  EXPECT_EQ(B->Contents()[0], 0x5A);
}

TEST_F(StreamDriverTest, ReleasesBufferAndDeviceWhenDestroyed) {
  Start();
  TDSTestBuffer* B = Buf();
  EXPECT_EQ(Device->RefCount(), 2u);
  Driver.reset();
  EXPECT_EQ(Device->RefCount(), 1u);
  EXPECT_EQ(B->RefCount(), 1u);
}

}  // namespace
