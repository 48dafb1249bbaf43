// Starts the driver units the way cuebank does, lets the audio object pick
// the driver and reports what it chose; with "play" it also plays a known
// sequence through the chosen driver from a filter feeding a driver output.
//
//   wasapi_probe select
//   wasapi_probe play FRAMES [directsound]
//
// Each frame n of the sequence carries n in its two samples (left n mod
// 20000 + 1, right -(n div 20000 + 1) as 16-bit PCM), so a capture shows
// any frame that went missing. "directsound" leaves the WASAPI unit out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "CrPersistent.h"
#include "CrSysUtils.h"
#include "QvAudio.h"
#include "QvDirectSound.h"
#include "QvFilterGraph.h"
#include "QvSyncUtils.h"
#include "QvUtils.h"
#include "QvWASAPI.h"
#include "velsink.h"

namespace {

bool BridgeMapped() {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line))
    if (Line.find("libvelsink") != std::string::npos) return true;
  return false;
}

class TSequence final : public TQvTargetFilter {
public:
  explicit TSequence(uint64_t Frames) : TQvTargetFilter(MakeAudioParameters(44100, 2)), Total(Frames) {}
  ~TSequence() override { Detach(); }
  // The first filter of the chain: it takes no sources of its own.
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }

  // Audio thread: plain arithmetic, no allocation.
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    auto* F = static_cast<float*>(Buffer);
    const uint32_t Frames = Size / 8;
    uint64_t N = Next.load(std::memory_order_relaxed);
    for (uint32_t I = 0; I < Frames; ++I, ++N) {
      // k / 32768 becomes k - 1 in 16-bit output (truncation).
      F[2 * I] = N < Total ? static_cast<float>(N % 20000 + 2) / 32768.0f : 0.0f;
      F[2 * I + 1] = N < Total ? -static_cast<float>(N / 20000 + 2) / 32768.0f : 0.0f;
    }
    Next.store(N, std::memory_order_relaxed);
    Sync.State = ssActive;
    Sync.Timecode = static_cast<int32_t>(N * 1000 / 44100);
    return Frames * 8;
  }

  const uint64_t Total;
  std::atomic<uint64_t> Next{0};
};

int Play(TQvAudio& Audio, uint64_t Frames) {
  auto Stream = Audio.Driver->CreateStreamDriver(Audio.DeviceId, MakeAudioParametersEx(44100, 2, 16));
  if (!Stream || !Stream->Open()) {
    std::printf("open=failed\n");
    return 2;
  }
  int Result = 0;
  {
    TQvDriverOutput Output(Stream.get());
    Output.SetParameters(MakeAudioParameters(44100, 2));
    TSequence Sequence(Frames);
    Sequence.SetTarget(&Output);
    Output.Play();
    // Everything rendered, then half a second of silence so that the
    // device has played the sequence out.
    const uint64_t Until = Frames + 22050;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 + Frames / 44100);
    while (Sequence.Next.load() < Until && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Sequence.Next.load() < Until) Result = 3;
    Output.Pause();
    std::printf("rendered=%llu\n", static_cast<unsigned long long>(Sequence.Next.load()));
  }
  Stream.reset();
  return Result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string Mode = argc > 1 ? argv[1] : "select";
  const bool DirectSoundOnly = argc > 3 && std::strcmp(argv[3], "directsound") == 0;
  int Result = 0;
  {
    // The order of cuebank's start-up, as far as the drivers go.
    static const TCrUnit NoUnit{"none", nullptr, nullptr};
    TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, DirectSoundOnly ? &NoUnit : &QvWASAPIUnit,
                          &QvSyncUtilsUnit, &QvDirectSoundUnit};
    TQvAudio Audio;
    std::printf("driver=%s\n", Audio.DriverName.c_str());
    std::printf("bridge=%s\n", velsink::BridgeHandle != nullptr ? "loaded" : "none");
    std::printf("mapped=%s\n", BridgeMapped() ? "yes" : "no");
    if (Mode == "play") {
      if (!Audio.SetupDriver()) {
        std::printf("setup=%s\n", Audio.LastError().c_str());
        return 2;
      }
      Result = Play(Audio, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 44100);
    }
  }
  std::printf("after-shutdown-mapped=%s\n", BridgeMapped() ? "yes" : "no");
  std::fflush(stdout);
  return Result;
}
