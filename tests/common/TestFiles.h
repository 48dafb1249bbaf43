#pragma once
// File helpers shared by the test suites: a fresh folder per test under the
// suite's build folder, and whole-file reads of what a test wrote or a
// device captured.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qvtest {

// A new folder under QUENVO_TEST_TMP named Tag plus a unique suffix; empty
// when it cannot be made.
inline std::string MakeTempDir(const std::string& Tag) {
  std::string Pattern = std::string(QUENVO_TEST_TMP) + "/" + Tag + ".XXXXXX";
  std::vector<char> Buf(Pattern.begin(), Pattern.end());
  Buf.push_back('\0');
  const char* Dir = mkdtemp(Buf.data());
  return Dir ? std::string(Dir) : std::string();
}

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> ReadBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

}  // namespace qvtest
