// The stream driver's lock: Idle on the idling thread while another thread
// pauses, plays, stops and closes, and the device plays on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "drivers/QvDirectSound.h"
#include "drivers/QvWin32Common.h"
#include "foundation/QvUtils.h"
#include "testing/DSoundTest.h"

namespace {

struct TSilentSource {
  std::atomic<int> Calls{0};
  uint32_t Read(void* Buffer, uint32_t Size, TQvSyncData&) {
    std::memset(Buffer, 0, Size);
    ++Calls;
    return Size;
  }
};

TEST(StreamDriverThreads, ControlCallsFromAnotherThreadRaceNothing) {
  TDSTestDevice* Device = TDSTestDevice::Create();
  {
    TQvDirectSoundStreamDriver Driver(Device, MakeWaveFormat(MakeAudioParametersEx(44100, 2, 16, 0)));
    ASSERT_TRUE(Driver.Open());
    Driver.Play();
    TSilentSource Source;
    std::atomic<bool> Done{false};

    std::thread Idler([&] {
      const TQvReadCallback Cb = MakeMethod<&TSilentSource::Read>(&Source);
      while (!Done)
        if (!Driver.Idle(Cb)) std::this_thread::yield();
    });
    std::thread Player([&] {
      while (!Done) {
        // Every buffer the device made stays alive in the device, so one
        // released by Stop may still be played here; it is simply stopped.
        if (TDSTestBuffer* B = Device->LastBuffer()) B->Advance(1764);
        std::this_thread::yield();
      }
    });
    std::mt19937 Rng(3);
    for (int i = 0; i < 4000; ++i) {
      switch (Rng() % 5) {
        case 0: Driver.Pause(); break;
        case 1: Driver.Stop(); break;
        case 2: Driver.Close(); break;
        case 3: Driver.Open(); break;
        default: Driver.Play(); break;
      }
    }
    Driver.Play();
    const int Before = Source.Calls;
    for (int i = 0; i < 2000 && Source.Calls == Before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Done = true;
    Idler.join();
    Player.join();
    EXPECT_EQ(Driver.DriverState, stPlaying);
    EXPECT_GT(Source.Calls, Before);  // still fed after all that
  }
  EXPECT_EQ(Device->RefCount(), 1u);
  Device->Release();
}

}  // namespace
