// Both output paths over SDL and a real PulseAudio daemon, with their
// threads racing: the idle thread feeds the driver, SDL's thread plays the
// stand-in's buffer, another thread pauses and plays the output, and the
// sound server goes away and comes back underneath. Run under
// ThreadSanitizer with the sound server's client library suppressed by
// name; the engine's and the stand-ins' accesses are all checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "../common/AudioServer.h"
#include "audio/QvAudio.h"
#include "drivers/QvDirectSound.h"
#include "drivers/QvWASAPI.h"
#include "drivers/velsink.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "graph/QvFilterGraph.h"

using namespace std::chrono_literals;

namespace {

// A quiet tone; counts the frames it delivered.
class TTone final : public TQvTargetFilter {
public:
  TTone() : TQvTargetFilter(MakeAudioParameters(44100, 2)) {}
  ~TTone() override { Detach(); }
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }
  // Audio thread: arithmetic only.
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    auto* F = static_cast<float*>(Buffer);
    const uint32_t Frames = Size / 8;
    uint64_t N = Frames_.load(std::memory_order_relaxed);
    for (uint32_t I = 0; I < Frames; ++I, ++N) F[2 * I] = F[2 * I + 1] = 0.2f * std::sin(N * 0.0627f);
    Frames_.store(N, std::memory_order_relaxed);
    Sync.State = ssActive;
    Sync.Timecode = static_cast<int32_t>(N / 44);
    return Frames * 8;
  }
  uint64_t Frames() const { return Frames_.load(); }

private:
  std::atomic<uint64_t> Frames_{0};
};

struct PathCase {
  const char* Name;
  bool Wasapi;
};

class OutputThreads : public testing::TestWithParam<PathCase> {};

TEST_P(OutputThreads, PlayPauseAndAServerThatComesBackRaceNothing) {
  if (!qvtest::ProgramExists("pulseaudio")) GTEST_SKIP() << "pulseaudio is needed";
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvthreads", "s16le", 2));
  Server.ApplyEnv();
  // The WASAPI unit finds the bridge already loaded and registers its driver.
  if (GetParam().Wasapi) {
    ASSERT_TRUE(velsink::LoadBridge(BRIDGE_PATH));
  }
  static const TCrUnit NoUnit{"none", nullptr, nullptr};
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, GetParam().Wasapi ? &QvWASAPIUnit : &NoUnit,
                        &QvSyncUtilsUnit, &QvDirectSoundUnit};
  TQvAudio Audio;
  EXPECT_EQ(Audio.DriverName, GetParam().Wasapi ? "TQvWASAPIDriver" : "TQvDirectSoundDriver");
  ASSERT_TRUE(Audio.SetupDriver()) << Audio.LastError();
  auto Stream = Audio.Driver->CreateStreamDriver(Audio.DeviceId, MakeAudioParametersEx(44100, 2, 16));
  ASSERT_TRUE(Stream && Stream->Open());
  {
    TQvDriverOutput Output(Stream.get());
    Output.SetParameters(MakeAudioParameters(44100, 2));
    TTone Tone;
    Tone.SetTarget(&Output);
    Output.Play();
    std::atomic<bool> Done{false};
    std::thread Control([&] {
      for (int I = 0; !Done.load(); ++I) {
        if (I % 2 == 0)
          Output.Pause();
        else
          Output.Play();
        std::this_thread::sleep_for(7ms);
      }
      Output.Play();
    });
    std::this_thread::sleep_for(1500ms);
    Server.Stop();
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(Server.Restart());
    std::this_thread::sleep_for(1500ms);
    Done = true;
    Control.join();
    // Still fed after all that, from the returned server.
    const uint64_t Before = Tone.Frames();
    for (int I = 0; I < 300 && Tone.Frames() < Before + 4410; ++I) std::this_thread::sleep_for(10ms);
    EXPECT_GE(Tone.Frames(), Before + 4410) << "the output stopped after the server came back";
    Output.Pause();
    Tone.SetTarget(nullptr);
  }
  Stream.reset();
}

INSTANTIATE_TEST_SUITE_P(Paths, OutputThreads,
                         testing::Values(PathCase{"DirectSound", false}, PathCase{"Wasapi", true}),
                         [](const testing::TestParamInfo<PathCase>& I) { return std::string(I.param.Name); });

}  // namespace
