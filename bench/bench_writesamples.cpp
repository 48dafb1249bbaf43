// WriteSamples runs once per output block; this measures frames per second
// for the common 16-bit stereo output, with the other depths for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/QvUtils.h"

namespace {

void Run(benchmark::State& State, uint32_t Channels, uint32_t BitDepth) {
  const int32_t Frames = static_cast<int32_t>(State.range(0));
  std::vector<float> Source(static_cast<std::size_t>(Frames) * Channels);
  // A loud sine that also clips, so both branches of the clamp are taken.
  for (std::size_t i = 0; i < Source.size(); ++i)
    Source[i] = 1.25f * static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
  const TQvAudioParametersEx Format = MakeAudioParametersEx(44100, Channels, BitDepth);
  std::vector<uint8_t> Target(static_cast<std::size_t>(Frames) * Channels * 4);
  for (auto _ : State) {
    WriteSamples(Format, Source.data(), Target.data(), Frames);
    benchmark::DoNotOptimize(Target.data());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * Frames);
  State.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(Frames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteSamples16Stereo(benchmark::State& S) { Run(S, 2, 16); }
void BM_WriteSamples8Stereo(benchmark::State& S) { Run(S, 2, 8); }
void BM_WriteSamples32Stereo(benchmark::State& S) { Run(S, 2, 32); }

// 441 frames is a 10 ms block at 44100 Hz; 4410 is 100 ms, the size of a
// DirectSound device buffer.
BENCHMARK(BM_WriteSamples16Stereo)->Arg(441)->Arg(4410)->Arg(65536);
BENCHMARK(BM_WriteSamples8Stereo)->Arg(4410);
BENCHMARK(BM_WriteSamples32Stereo)->Arg(4410);

}  // namespace
