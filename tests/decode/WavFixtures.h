#pragma once
// Test helpers: WAV images built byte by byte, files written by real tools
// into a per-test temporary folder, and a stream that cannot seek.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "decode/QvDecoderClasses.h"
#include "platform/Classes.h"

namespace wavtest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& B, uint16_t V) {
  B.push_back(V & 0xFF);
  B.push_back(V >> 8);
}
inline void Put32(Bytes& B, uint32_t V) {
  for (int i = 0; i < 4; ++i) B.push_back((V >> (8 * i)) & 0xFF);
}
inline void PutTag(Bytes& B, const char* Tag) {
  for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(Tag[i]));
}
inline void Append(Bytes& B, const Bytes& More) { B.insert(B.end(), More.begin(), More.end()); }

struct WavLayout {
  uint16_t Tag = 1;
  uint16_t Channels = 2;
  uint32_t Rate = 44100;
  uint16_t Bits = 16;
  size_t Junk = 0;      // bytes before "RIFF"
  size_t FmtExtra = 0;  // zero bytes after the 16 of the format chunk
  Bytes Between;        // raw bytes between the format chunk and "data"
  Bytes Data;
  std::optional<uint32_t> DataSize;  // the size field; Data.size() by default
  Bytes Trailer;                     // after the sample data
};

inline Bytes MakeWav(const WavLayout& S) {
  Bytes B;
  B.reserve(S.Junk + 64 + S.FmtExtra + S.Between.size() + S.Data.size() + S.Trailer.size());
  B.assign(S.Junk, 0x5A);
  PutTag(B, "RIFF");
  Put32(B, 0);  // patched below
  const size_t RiffStart = B.size();
  PutTag(B, "WAVE");
  PutTag(B, "fmt ");
  Put32(B, static_cast<uint32_t>(16 + S.FmtExtra));
  Put16(B, S.Tag);
  Put16(B, S.Channels);
  Put32(B, S.Rate);
  const uint32_t Block = S.Channels * S.Bits / 8;
  Put32(B, S.Rate * Block);
  Put16(B, static_cast<uint16_t>(Block));
  Put16(B, S.Bits);
  B.insert(B.end(), S.FmtExtra, 0);
  Append(B, S.Between);
  PutTag(B, "data");
  Put32(B, S.DataSize.value_or(static_cast<uint32_t>(S.Data.size())));
  Append(B, S.Data);
  Append(B, S.Trailer);
  const uint32_t Riff = static_cast<uint32_t>(B.size() - RiffStart);
  std::memcpy(B.data() + RiffStart - 4, &Riff, 4);
  return B;
}

// A chunk of the given tag with Len bytes of text.
inline Bytes Chunk(const char* Tag, uint32_t Len) {
  Bytes B;
  PutTag(B, Tag);
  Put32(B, Len);
  for (uint32_t i = 0; i < Len; ++i) B.push_back(static_cast<uint8_t>('a' + i % 26));
  return B;
}

// 16-bit frames whose samples tell their own frame and channel apart.
inline Bytes Pattern16(uint32_t Frames, uint32_t Channels) {
  Bytes B;
  for (uint32_t f = 0; f < Frames; ++f)
    for (uint32_t c = 0; c < Channels; ++c) Put16(B, static_cast<uint16_t>(f * 3 + c * 10007));
  return B;
}
inline Bytes Pattern8(uint32_t Frames, uint32_t Channels) {
  Bytes B;
  for (uint32_t f = 0; f < Frames; ++f)
    for (uint32_t c = 0; c < Channels; ++c) B.push_back(static_cast<uint8_t>(f * 5 + c * 101));
  return B;
}

inline TMemoryStream* LoadInto(TMemoryStream& M, const Bytes& B) {
  M.Clear();
  if (!B.empty()) M.WriteBuffer(B.data(), static_cast<int32_t>(B.size()));
  M.SetPosition(0);
  return &M;
}

// A forward-only byte source, as a pipe would be.
class ForwardStream : public TStream {
public:
  explicit ForwardStream(Bytes B) : Data(std::move(B)) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const auto N = static_cast<int32_t>(std::min<size_t>(Count, Data.size() - Pos));
    std::memcpy(Buffer, Data.data() + Pos, N);
    Pos += N;
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, int) override {
    ++SeekCalls;
    return -1;
  }
  bool CanSeek() const override { return false; }
  Bytes Data;
  size_t Pos = 0;
  int SeekCalls = 0;
};

struct Decoded {
  Bytes Data;
  std::vector<TQvPacket> Packets;  // Buffer pointers are stale after the next Decode
};

// Decodes to drEnd, keeping every packet's bytes.
inline Decoded DecodeAll(TQvDecoder& D) {
  Decoded R;
  for (int Guard = 0; Guard < 1000000; ++Guard) {
    const TQvDecodeResult Res = D.Decode();
    if (Res == drEnd) return R;
    if (Res != drPacket) continue;
    TQvPacket P;
    D.GetPacket(P);
    R.Packets.push_back(P);
    const auto* Src = static_cast<const uint8_t*>(P.Buffer);
    R.Data.insert(R.Data.end(), Src, Src + P.Size);
  }
  ADD_FAILURE() << "decoder never reached drEnd";
  return R;
}

// A fresh folder under the test build directory for this test's files.
inline std::filesystem::path TestDir() {
  const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string Name = std::string(Info->test_suite_name()) + "." + Info->name();
  for (char& C : Name)
    if (C == '/') C = '_';
  const auto Dir = std::filesystem::path(QUENVO_TEST_TMP) / "decode-data" / Name;
  std::filesystem::remove_all(Dir);
  std::filesystem::create_directories(Dir);
  return Dir;
}

inline void WriteFile(const std::filesystem::path& P, const Bytes& B) {
  std::ofstream F(P, std::ios::binary);
  F.write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
}

inline Bytes ReadFile(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(F), {});
}

inline int RunTool(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); }

}  // namespace wavtest
