#pragma once
// What the front's tests share: sound files written for the test, an output
// that SDL's disk driver writes to a file in real time, and the loudness of
// each channel of what it wrote.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../common/TestFiles.h"

namespace fronttest {

constexpr int kRate = 48000;

// A 16-bit PCM WAV file of Channels channels and Seconds seconds: a 440 Hz
// sine, the same in every channel.
inline void WriteTone(const std::string& Path, int Channels, double Seconds, int Rate = kRate) {
  const auto frames = static_cast<uint32_t>(Seconds * Rate);
  const uint32_t data = frames * static_cast<uint32_t>(Channels) * 2;
  std::ofstream f(Path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(Channels));
  u32(static_cast<uint32_t>(Rate));
  u32(static_cast<uint32_t>(Rate * Channels * 2));
  u16(static_cast<uint16_t>(Channels * 2));
  u16(16);
  f.write("data", 4);
  u32(data);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / Rate));
    for (int c = 0; c < Channels; ++c) u16(static_cast<uint16_t>(s));
  }
}

// A mono 16-bit PCM WAV file of these samples at Rate.
inline void WriteMono(const std::string& Path, const std::vector<int16_t>& Samples, int Rate = kRate) {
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
  u32(static_cast<uint32_t>(Rate));
  u32(static_cast<uint32_t>(Rate * 2));
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(Samples.data()), static_cast<std::streamsize>(data));
}

inline void WriteText(const std::string& Path, const std::string& Text) { std::ofstream(Path) << Text; }

// Root-mean-square level of each of Channels channels over frames [From, To).
inline std::vector<double> Levels(const std::vector<int16_t>& S, int Channels, size_t From, size_t To) {
  std::vector<double> e(static_cast<size_t>(Channels), 0.0);
  const size_t frames = S.size() / static_cast<size_t>(Channels);
  To = std::min(To, frames);
  for (size_t i = From; i < To; ++i)
    for (int c = 0; c < Channels; ++c) {
      const double v = S[i * static_cast<size_t>(Channels) + static_cast<size_t>(c)];
      e[static_cast<size_t>(c)] += v * v;
    }
  for (double& v : e) v = To > From ? std::sqrt(v / static_cast<double>(To - From)) : 0.0;
  return e;
}

inline std::vector<int16_t> ReadCapture(const std::string& Path) {
  const std::vector<uint8_t> bytes = qvtest::ReadBytes(Path);
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

inline void Sleep(double Seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(Seconds)); }

// A fresh folder with a mono and a stereo tone; SDL's disk driver writes the
// output to Capture. Set it up before the engine starts.
class FrontTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = qvtest::MakeTempDir("front");
    ASSERT_FALSE(Dir.empty());
    Mono = Dir + "/mono.wav";
    Stereo = Dir + "/stereo.wav";
    Short = Dir + "/short.wav";
    WriteTone(Mono, 1, 1.0);
    WriteTone(Stereo, 2, 1.0);
    WriteTone(Short, 1, 0.1);
    Capture = Dir + "/capture.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", Capture.c_str(), 1);
  }

  std::vector<int16_t> Captured() const { return ReadCapture(Capture); }

  std::string Dir, Mono, Stereo, Short, Capture;
};

}  // namespace fronttest
