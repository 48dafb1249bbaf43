#pragma once
// Test helpers: a per-test temporary folder, WAV files written by sox from
// sample values the test chooses, and raw captures of SDL's disk driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/TestFiles.h"

namespace obj3dtest {

using qvtest::MakeTempDir;
using qvtest::ReadBytes;

inline void WriteBytes(const std::string& Path, const void* Data, size_t Size) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(static_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

// Has sox turn raw little-endian samples into a WAV file. Encoding is
// "signed-integer" or "unsigned-integer".
inline bool SoxWav(const std::string& Wav, const void* Raw, size_t Size, int Rate, int Channels, int Bits,
                   const char* Encoding) {
  const std::string RawPath = Wav + ".raw";
  WriteBytes(RawPath, Raw, Size);
  const std::string Cmd = "sox -t raw -r " + std::to_string(Rate) + " -c " + std::to_string(Channels) + " -b " +
                          std::to_string(Bits) + " -e " + Encoding + " -L '" + RawPath + "' -t wav '" + Wav +
                          "' 2>/dev/null";
  const bool Ok = std::system(Cmd.c_str()) == 0;
  std::filesystem::remove(RawPath);
  return Ok;
}

inline bool SoxWav16(const std::string& Wav, const std::vector<int16_t>& Samples, int Rate, int Channels) {
  return SoxWav(Wav, Samples.data(), Samples.size() * 2, Rate, Channels, 16, "signed-integer");
}

}  // namespace obj3dtest
