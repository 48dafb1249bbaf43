// WAV decoding from a memory stream: the decoder's packets alone, and with
// the conversion of every sample to float that a static sound performs.
// Bytes per second count the file's sample data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "QvWAV.h"
#include "platform/Classes.h"

namespace {

TMemoryStream& LargeWav(uint16_t Bits) {
  static TMemoryStream Streams[2];
  TMemoryStream& M = Streams[Bits == 8 ? 0 : 1];
  if (M.Size() > 0) return M;
  const uint32_t Channels = 2, Rate = 44100;
  const uint32_t DataSize = 64u << 20;
  auto Put = [&](const void* P, int32_t N) { M.WriteBuffer(P, N); };
  auto Put32 = [&](uint32_t V) { Put(&V, 4); };
  auto Put16 = [&](uint16_t V) { Put(&V, 2); };
  Put("RIFF", 4);
  Put32(36 + DataSize);
  Put("WAVEfmt ", 8);
  Put32(16);
  Put16(1);
  Put16(Channels);
  Put32(Rate);
  Put32(Rate * Channels * Bits / 8);
  Put16(Channels * Bits / 8);
  Put16(Bits);
  Put("data", 4);
  Put32(DataSize);
  std::vector<uint8_t> Block(1 << 20);
  for (size_t i = 0; i < Block.size(); ++i) Block[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  for (uint32_t Done = 0; Done < DataSize; Done += Block.size()) Put(Block.data(), static_cast<int32_t>(Block.size()));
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
