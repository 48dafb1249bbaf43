// The WASAPI stream driver under the threads it meets in the engine: an
// idling thread running Idle and the source, another thread switching
// Play, Pause and Stop, and the device consuming on a third.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "LinkedBridge.h"
#include "drivers/QvWASAPI.h"
#include "foundation/QvUtils.h"
#include "testing/TestEndpoint.h"

namespace {

using namespace std::chrono_literals;

// 16-bit stereo frames numbered from 1 in both samples.
struct Counter {
  int16_t Next = 1;
  uint32_t Read(void* Buffer, uint32_t Size, TQvSyncData&) {
    auto* S = static_cast<int16_t*>(Buffer);
    for (uint32_t I = 0; I < Size / 4; ++I) {
      S[2 * I] = S[2 * I + 1] = Next;
      Next = Next == 32767 ? 1 : static_cast<int16_t>(Next + 1);
    }
    return Size;
  }
};

TEST(WasapiThreads, ControlCallsWhileIdlingNeverDisorderTheStream) {
  wasapitest::UseLinkedBridge();
  TTestEndpoint Endpoint;
  auto Driver = CreateWASAPIDriver();
  auto Stream = Driver->CreateStreamDriver(-1, MakeAudioParametersEx(44100, 2, 16));
  ASSERT_TRUE(Stream->Open());
  Stream->Play();

  Counter Source;
  std::atomic<bool> Done{false};
  std::thread Idler([&] {
    while (!Done.load())
      if (!Stream->Idle(MakeMethod<&Counter::Read>(&Source))) std::this_thread::sleep_for(100us);
  });
  std::thread Device([&] {
    while (!Done.load()) {
      Endpoint.Consume(64);
      std::this_thread::sleep_for(100us);
    }
  });
  for (int I = 0; I < 300; ++I) {
    switch (I % 4) {
      case 0: Stream->Pause(); break;
      case 1: Stream->Play(); break;
      case 2: Stream->Stop(); break;
      default: Stream->Play(); break;
    }
    std::this_thread::sleep_for(200us);
  }
  Done.store(true);
  Idler.join();
  Device.join();
  Stream.reset();
  EXPECT_EQ(Endpoint.LiveObjects(), 0);

  // Between silent stretches the source's frames arrive whole and in
  // order; Stop after Pause may drop queued frames, never reorder them.
  const std::vector<uint8_t> Played = Endpoint.Played();
  ASSERT_EQ(Played.size() % 4, 0u);
  std::vector<int16_t> S(Played.size() / 2);
  std::memcpy(S.data(), Played.data(), Played.size());
  int Last = 0;
  size_t Sounding = 0;
  for (size_t F = 0; F < S.size() / 2; ++F) {
    ASSERT_EQ(S[2 * F], S[2 * F + 1]) << "a torn frame at " << F;
    if (S[2 * F] == 0) continue;
    ++Sounding;
    if (S[2 * F] > Last || Last - S[2 * F] > 30000) {
      Last = S[2 * F];
      continue;
    }
    FAIL() << "frame " << S[2 * F] << " played after " << Last;
  }
  EXPECT_GT(Sounding, 0u);
}

}  // namespace
