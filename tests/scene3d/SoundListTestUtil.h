#pragma once
// Test helpers for sound lists: a per-test temporary folder, sox-made sound
// files and whole-file reads.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/TestFiles.h"

namespace soundlisttest {

using qvtest::MakeTempDir;
using qvtest::ReadBytes;

inline void WriteBytes(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

// A sine file made by sox: Seconds long, at Rate with Channels of Bits.
inline bool SoxSine(const std::string& Path, double Seconds, int Rate, int Channels, int Bits) {
  const std::string Cmd = "sox -n -r " + std::to_string(Rate) + " -c " + std::to_string(Channels) + " -b " +
                          std::to_string(Bits) + " '" + Path + "' synth " + std::to_string(Seconds) +
                          " sine 440 vol 0.5 2>/dev/null";
  return std::system(Cmd.c_str()) == 0;
}

// The names in a folder, for checking that nothing was left behind.
inline std::vector<std::string> FolderEntries(const std::string& Dir) {
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(Dir)) Names.push_back(E.path().filename().string());
  return Names;
}

}  // namespace soundlisttest
