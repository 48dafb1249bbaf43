// The DirectSound stream driver's Idle: the call with no room (what an idle
// loop does about a thousand times a second) and the call that writes one
// chunk, on the test device and on a real SDL device (SDL's dummy driver).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "drivers/QvDirectSound.h"
#include "drivers/QvWin32Common.h"
#include "foundation/QvUtils.h"
#include "testing/DSoundTest.h"

using qvwin::DWORD;

namespace {

struct TSilence {
  uint32_t Read(void* Buffer, uint32_t Size, TQvSyncData&) {
    std::memset(Buffer, 0, Size);
    return Size;
  }
};

const TQvAudioParametersEx Stereo16 = MakeAudioParametersEx(44100, 2, 16, 0);

void BM_IdleNoRoom_TestDevice(benchmark::State& State) {
  TDSTestDevice* Device = TDSTestDevice::Create();
  {
    TQvDirectSoundStreamDriver Driver(Device, MakeWaveFormat(Stereo16));
    Driver.Open();
    Driver.Play();
    TSilence Source;
    const TQvReadCallback Cb = MakeMethod<&TSilence::Read>(&Source);
    for (auto _ : State) benchmark::DoNotOptimize(Driver.Idle(Cb));
  }
  Device->Release();
}
BENCHMARK(BM_IdleNoRoom_TestDevice);

void BM_IdleOneChunk_TestDevice(benchmark::State& State) {
  TDSTestDevice* Device = TDSTestDevice::Create();
  {
    TQvDirectSoundStreamDriver Driver(Device, MakeWaveFormat(Stereo16));
    Driver.Open();
    Driver.Play();
    TSilence Source;
    const TQvReadCallback Cb = MakeMethod<&TSilence::Read>(&Source);
    TDSTestBuffer* B = Device->LastBuffer();
    DWORD Cursor = 0;
    for (auto _ : State) {
      State.PauseTiming();
      Cursor = (Cursor + Driver.MinChunk) % Driver.BufferDesc.dwBufferBytes;
      B->MoveCursor((Cursor + 4) % Driver.BufferDesc.dwBufferBytes);
      State.ResumeTiming();
      benchmark::DoNotOptimize(Driver.Idle(Cb));
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * Driver.MinChunk);
  }
  Device->Release();
}
BENCHMARK(BM_IdleOneChunk_TestDevice);

void BM_IdleNoRoom_SdlDummy(benchmark::State& State) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  TQvDirectSoundDriver Driver;
  auto Stream = Driver.CreateStreamDriver(0, Stereo16);
  if (!Stream || !Stream->Open()) {
    State.SkipWithError("no SDL dummy device");
    return;
  }
  Stream->Play();
  TSilence Source;
  const TQvReadCallback Cb = MakeMethod<&TSilence::Read>(&Source);
  // Fill the ring once; afterwards there is only a little room at a time.
  while (Stream->Idle(Cb)) {
  }
  int64_t Wrote = 0;
  for (auto _ : State) Wrote += Stream->Idle(Cb);
  State.counters["writes"] = static_cast<double>(Wrote);
}
BENCHMARK(BM_IdleNoRoom_SdlDummy);

}  // namespace
