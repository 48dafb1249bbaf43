#pragma once
// Test files for streamed sounds (written by sox from samples the test
// chooses) and the static sound the same file decodes to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../common/TestFiles.h"
#include "scene3d/Qv3DAudio.h"

namespace streamtest {

constexpr int kRate = 44100;

// Frames of Channels channels that start away from zero (the first rendered
// frame marks the start in a capture) and differ channel by channel.
inline std::vector<int16_t> Signal(int32_t Frames, int Channels) {
  std::vector<int16_t> s(static_cast<size_t>(Frames) * Channels);
  for (int32_t i = 0; i < Frames; ++i)
    for (int c = 0; c < Channels; ++c)
      s[static_cast<size_t>(i) * Channels + c] =
          static_cast<int16_t>(9000 + 7000 * std::sin(0.031 * i * (c + 1)) + 3000 * std::sin(0.0007 * i));
  return s;
}

// A file of Signal(Frames, Channels) at kRate; the extension picks the
// format (".wav", ".flac"). Empty when sox fails.
inline std::string WriteSound(const std::string& Dir, const std::string& Name, int32_t Frames, int Channels) {
  const std::string raw = Dir + "/" + Name + ".raw", path = Dir + "/" + Name;
  const std::vector<int16_t> s = Signal(Frames, Channels);
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()),  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): bytes
              static_cast<std::streamsize>(s.size() * 2));
  }
  const std::string cmd = "sox -t raw -r " + std::to_string(kRate) + " -c " + std::to_string(Channels) +
                          " -b 16 -e signed-integer -L '" + raw + "' '" + path + "' 2>/dev/null";
  const bool ok = std::system(cmd.c_str()) == 0;
  std::filesystem::remove(raw);
  return ok ? path : std::string();
}

// The floats the static sound decodes Path to, and their channel count.
struct TDecoded {
  std::vector<float> Samples;
  uint32_t Channels = 0;
  int32_t Frames() const { return Channels ? static_cast<int32_t>(Samples.size() / Channels) : 0; }
};

inline TDecoded DecodeStatic(TQv3DAudio& Audio3D, const std::string& Path) {
  TQvStaticSound s(&Audio3D);
  TDecoded d;
  if (!s.OpenFile(Path) || !s.Prepare()) return d;
  d.Channels = s.Format.Channels;
  const auto* f = static_cast<const float*>(s.Samples->Memory());
  d.Samples.assign(f, f + s.Samples->Size() / 4);
  return d;
}

// Samples repeated Times times, as a looping stream plays them.
inline std::vector<float> Repeated(const std::vector<float>& Samples, int Times) {
  std::vector<float> r;
  for (int i = 0; i < Times; ++i) r.insert(r.end(), Samples.begin(), Samples.end());
  return r;
}

}  // namespace streamtest
