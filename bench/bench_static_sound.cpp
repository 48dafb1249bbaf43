// Static sounds: DecodeSource of a large 16-bit stereo WAV, from memory and
// from a file on disk, counted in source bytes per second including the
// conversion to floats; the memory a prepared sound holds per second of
// audio and per sample (its float samples and whatever the 3D sound adds);
// and the time to prepare a 5-minute stereo WAV.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decode/QvWAV.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "platform/Classes.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"

#include "BenchWav.h"

namespace {

void Units() {
  static TCrUnitSequence Started{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit,
                                 &QvWAVUnit,      &CrMathUnit,       &Qv3DRingBufferUnit};
}

constexpr uint32_t kLargeBytes = 256u << 20;  // about 25 minutes of CD audio

TMemoryStream& LargeWavInMemory() {
  static TMemoryStream M;
  if (M.Size() == 0) WriteBenchWav(M, kLargeBytes);
  return M;
}

// Written once per process and removed at its exit.
const std::string& LargeWavFile() {
  static const struct TFile {
    std::string Path = "/tmp/bench_static_sound." + std::to_string(getpid()) + ".wav";
    TFile() {
      TFileStream F(Path, fmCreate);
      WriteBenchWav(F, kLargeBytes);
    }
    ~TFile() { std::remove(Path.c_str()); }
  } File;
  return File.Path;
}

void Decode(benchmark::State& State, TQvStaticSound& Sound) {
  // One untimed pass first: the first touch of memory a process has never
  // used costs far more on a virtual machine than the decoding itself, and
  // would swamp the few timed passes.
  if (!Sound.DecodeSource()) {
    State.SkipWithError("not decoded");
    return;
  }
  Sound.Samples.reset();
  int64_t Bytes = 0;
  for (auto _ : State) {
    if (!Sound.DecodeSource()) {
      State.SkipWithError("not decoded");
      return;
    }
    Bytes += Sound.Samples->Size() / 2;  // 16-bit source: half the float bytes
    State.PauseTiming();
    Sound.Samples.reset();
    State.ResumeTiming();
  }
  State.SetBytesProcessed(Bytes);
}

void BM_DecodeSourceFromMemory(benchmark::State& State) {
  Units();
  TMemoryStream& M = LargeWavInMemory();
  TQv3DAudio Audio3D(nullptr, 6, 44100, 16);
  TQvStaticSound Sound(&Audio3D);
  Sound.OpenStream(&M, false);
  Decode(State, Sound);
}
BENCHMARK(BM_DecodeSourceFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeSourceFromFile(benchmark::State& State) {
  Units();
  const std::string& Path = LargeWavFile();
  TQv3DAudio Audio3D(nullptr, 6, 44100, 16);
  TQvStaticSound Sound(&Audio3D);
  Sound.OpenFile(Path);
  Decode(State, Sound);
}
BENCHMARK(BM_DecodeSourceFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t HeapInUse() {
  const struct mallinfo2 I = mallinfo2();
  return I.uordblks + I.hblkhd;
}

// A prepared 60-second stereo sound: heap held after Prepare, per second of
// audio and per sample. Samples alone are 2 x 44100 x 4 = 352800 bytes a
// second, 4 a sample.
void BM_PreparedMemoryPerSecond(benchmark::State& State) {
  Units();
  constexpr uint32_t Seconds = 60;
  TMemoryStream M;
  WriteBenchWav(M, Seconds * 44100 * 4);
  TQv3DAudio Audio3D(nullptr, 6, 44100, 16);
  Audio3D.Renderer = std::make_unique<TQv3DSoundRenderer>(6, 44100);
  double PerSecond = 0, SamplesPerSecond = 0;
  for (auto _ : State) {
    TQvStaticSound Sound(&Audio3D);
    Sound.OpenStream(&M, false);
    const size_t Before = HeapInUse();
    if (!Sound.Prepare()) {
      State.SkipWithError("not prepared");
      return;
    }
    // The samples live in mapped memory of their own, beside the heap.
    PerSecond = static_cast<double>(HeapInUse() - Before + Sound.Samples->Capacity()) / Seconds;
    SamplesPerSecond = static_cast<double>(Sound.Samples->Capacity()) / Seconds;
  }
  State.counters["held_bytes_per_s"] = PerSecond;
  State.counters["sample_bytes_per_s"] = SamplesPerSecond;
  State.counters["held_bytes_per_sample"] = PerSecond / (2 * 44100);
}
BENCHMARK(BM_PreparedMemoryPerSecond)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prepare of a 5-minute 16-bit stereo WAV held in memory: decoding into
// fresh pages and making the 3D sound, as a user's first play of a file.
void BM_PrepareFiveMinutesStereo(benchmark::State& State) {
  Units();
  constexpr uint32_t Seconds = 300;
  TMemoryStream M;
  WriteBenchWav(M, Seconds * 44100 * 4);
  TQv3DAudio Audio3D(nullptr, 6, 44100, 16);
  Audio3D.Renderer = std::make_unique<TQv3DSoundRenderer>(6, 44100);
  for (auto _ : State) {
    TQvStaticSound Sound(&Audio3D);
    Sound.OpenStream(&M, false);
    if (!Sound.Prepare()) {
      State.SkipWithError("not prepared");
      return;
    }
    State.PauseTiming();
    Sound.Close();
    State.ResumeTiming();
  }
}
BENCHMARK(BM_PrepareFiveMinutesStereo)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

double CpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
         static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) * 1e-6;
}

// The whole chain playing an empty scene (six channels, 44100 Hz, 16 bits)
// into SDL's disk driver, which consumes in real time: the share of one core
// the process uses meanwhile.
void BM_EmptySceneOutputCpu(benchmark::State& State) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  Units();
  TCrUnitSequence Output{&QvDirectSoundUnit};
  TQvAudio Audio;
  if (!Audio.SetupDriver()) {
    State.SkipWithError("no output driver");
    return;
  }
  double Share = 0;
  for (auto _ : State) {
    TQv3DAudio Audio3D(&Audio, 6, 44100, 16);
    if (!Audio3D.Setup()) {
      State.SkipWithError("no output chain");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
    const double Cpu = CpuSeconds();
    const auto Wall = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Share = (CpuSeconds() - Cpu) / std::chrono::duration<double>(std::chrono::steady_clock::now() - Wall).count();
  }
  State.counters["cpu_percent_of_core"] = Share * 100;
}
BENCHMARK(BM_EmptySceneOutputCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
