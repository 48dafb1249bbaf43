// Saving and loading a sound list of eight ten-second stereo sounds (about
// 28 MB of float samples) as a store file in the temporary folder. Loading
// is timed with and without making the playable 3D sounds, which needs a
// renderer but no output device. Bytes per second count the sample data.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"
#include "store/CrDataStore.h"

namespace {

constexpr int kSounds = 8;
constexpr int kFrames = 441000;
constexpr int kChannels = 2;
constexpr int64_t kSampleBytes = int64_t{kSounds} * kFrames * kChannels * 4;

struct TSetup {
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &CrDataStoreUnit, &Qv3DRingBufferUnit};
  TQv3DAudio Audio3D{nullptr, 6, 44100, 16, 0};
  std::string File = "/tmp/bench_soundlist." + std::to_string(getpid()) + ".qcb";

  TSetup() {
    // A stored list: one sound node per sound, samples as a stream node.
    TCrStoreNode Root;
    Root.SetName("cuebank");
    std::vector<float> Samples(static_cast<size_t>(kFrames) * kChannels);
    for (int s = 0; s < kSounds; ++s) {
      for (size_t i = 0; i < Samples.size(); ++i) Samples[i] = std::sin(0.001f * static_cast<float>(i * (s + 1)));
      TCrStoreNode* S = Root.AddNode("sound");
      S->AddString("name", "sound" + std::to_string(s) + ".wav");
      TCrStoreNode* F = S->AddNode("fmt");
      F->AddInteger("freq", 44100);
      F->AddInteger("bits", 16);
      F->AddInteger("chan", kChannels);
      auto* D = S->Add<TCrStreamNode>("data");
      D->OpenStream(omWrite);
      D->Stream()->WriteBuffer(Samples.data(), static_cast<int32_t>(Samples.size() * 4));
      D->CloseStream();
    }
    TFileStream Out(File, fmCreate);
    Root.SaveToStream(Out);
  }
  ~TSetup() { unlink(File.c_str()); }
};

TSetup& Setup() {
  static TSetup S;
  return S;
}

void BM_LoadSamplesOnly(benchmark::State& State) {
  TSetup& S = Setup();
  S.Audio3D.Renderer.reset();  // no renderer: the sounds keep their samples only
  for (auto _ : State) {
    TQvCuebank List(&S.Audio3D);
    List.LoadFromFile(S.File);
    benchmark::DoNotOptimize(List.Items(kSounds - 1)->Samples->Memory());
  }
  State.SetBytesProcessed(State.iterations() * kSampleBytes);
}
BENCHMARK(BM_LoadSamplesOnly)->Unit(benchmark::kMillisecond);

void BM_LoadPlayable(benchmark::State& State) {
  TSetup& S = Setup();
  S.Audio3D.Renderer = std::make_unique<TQv3DSoundRenderer>(6, 44100);
  for (auto _ : State) {
    TQvCuebank List(&S.Audio3D);
    List.LoadFromFile(S.File);
    benchmark::DoNotOptimize(List.Items(kSounds - 1)->Sound3D);
  }
  S.Audio3D.Renderer.reset();
  State.SetBytesProcessed(State.iterations() * kSampleBytes);
}
BENCHMARK(BM_LoadPlayable)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& State) {
  TSetup& S = Setup();
  S.Audio3D.Renderer.reset();
  TQvCuebank List(&S.Audio3D);
  List.LoadFromFile(S.File);
  const std::string Out = S.File + ".out";
  for (auto _ : State) List.SaveToFile(Out);
  unlink(Out.c_str());
  State.SetBytesProcessed(State.iterations() * kSampleBytes);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace
