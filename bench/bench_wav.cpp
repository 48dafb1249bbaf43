// WAV decoding from a memory stream: the decoder's packets alone, and with
// the conversion of every sample to float that a static sound performs.
// Bytes per second count the file's sample data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "decode/QvWAV.h"
#include "platform/Classes.h"

#include "BenchWav.h"

namespace {

TMemoryStream& LargeWav(uint16_t Bits) {
  static TMemoryStream Streams[2];
  TMemoryStream& M = Streams[Bits == 8 ? 0 : 1];
  if (M.Size() > 0) return M;
  WriteBenchWav(M, 64u << 20, Bits);
  return M;
}

void Run(benchmark::State& State, bool ToFloat) {
  const auto Bits = static_cast<uint16_t>(State.range(0));
  TMemoryStream& M = LargeWav(Bits);
  std::vector<float> Floats(TQvWAVDecoder::PacketFrames * 2);
  int64_t Bytes = 0;
  for (auto _ : State) {
    M.SetPosition(0);
    TQvStreamProtocol P(&M);
    TQvWAVDecoder D(&P);
    if (!D.Open()) {
      State.SkipWithError("not opened");
      return;
    }
    TQvPacket Packet;
    while (D.Decode() == drPacket) {
      D.GetPacket(Packet);
      if (ToFloat) PacketToFloats(Packet, Bits, Floats.data());
      Bytes += Packet.Size;
    }
    benchmark::DoNotOptimize(Floats.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(Bytes);
}

void BM_WavDecode(benchmark::State& State) { Run(State, false); }
void BM_WavDecodeToFloat(benchmark::State& State) { Run(State, true); }

}  // namespace

BENCHMARK(BM_WavDecode)->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavDecodeToFloat)->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond);
