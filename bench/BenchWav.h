#pragma once
// A canonical PCM WAV (stereo, 44100 Hz) of DataSize bytes of varied
// samples, for the benchmarks that decode WAV files.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Classes.h"

inline void WriteBenchWav(TStream& M, uint32_t DataSize, uint16_t Bits = 16) {
  const uint32_t Channels = 2, Rate = 44100;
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
  Put16(static_cast<uint16_t>(Channels * Bits / 8));
  Put16(Bits);
  Put("data", 4);
  Put32(DataSize);
  std::vector<uint8_t> Block(1 << 20);
  for (size_t i = 0; i < Block.size(); ++i) Block[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  for (uint32_t Done = 0; Done < DataSize; Done += static_cast<uint32_t>(Block.size()))
    Put(Block.data(), static_cast<int32_t>(std::min<size_t>(Block.size(), DataSize - Done)));
}

// A mono 16-bit PCM WAV file of these samples at Rate, for the benchmarks
// that load or stream a sound of their own making.
inline void WriteMonoWav(const std::string& Path, const std::vector<int16_t>& Samples, uint32_t Rate) {
  std::ofstream f(Path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<uint32_t>(Samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(Rate);
  u32(Rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(Samples.data()), static_cast<std::streamsize>(data));
}
