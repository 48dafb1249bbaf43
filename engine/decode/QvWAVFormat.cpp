#include "decode/QvWAVFormat.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/QvUtils.h"

static_assert(std::endian::native == std::endian::little, "the header is read as it lies in the file");

namespace {

constexpr uint32_t MakeTag(const char (&S)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(S[0])) | static_cast<uint32_t>(static_cast<uint8_t>(S[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(S[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(S[3])) << 24;
}

constexpr int32_t TagLimit = 20;

// Rounds to nearest, ties to even, saturating: a tiny byte rate over a huge
// data size gives times beyond the 32-bit range, which must not wrap.
int32_t RoundMs(double X) {
  const double R = std::nearbyint(X);
  if (!(R > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (R >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(R);
}

}  // namespace

int32_t TQvWAVFile::ReadFully(void* Buffer, int32_t Count) {
  auto* P = static_cast<uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    const int32_t N = Source->Read(P + Done, Count - Done);
    if (N <= 0) break;
    Done += N;
  }
  return Done;
}

bool TQvWAVFile::FindTag(uint32_t Tag, int32_t Limit) {
  uint8_t Window[4];
  if (ReadFully(Window, 4) < 4) return false;
  int32_t Count = 4;
  uint32_t Value;
  std::memcpy(&Value, Window, 4);
  while (Value != Tag && Count < Limit) {
    uint8_t Next;
    if (ReadFully(&Next, 1) < 1) return false;
    Value = (Value >> 8) | static_cast<uint32_t>(Next) << 24;
    ++Count;
  }
  return Value == Tag;
}

void TQvWAVFile::Clear() {
  Source = nullptr;
  Valid = false;
}

bool TQvWAVFile::Open(TQvProtocol* P) {
  Clear();
  if (P == nullptr) return false;
  Source = P;
  Position = 0;
  // A truncated header leaves what was read; start from zeros so nothing of
  // an earlier file survives.
  Header = {};
  RiffSize = 0;
  DataSize = 0;

  if (!FindTag(MakeTag("RIFF"), TagLimit)) return false;
  ReadFully(&RiffSize, 4);
  if (!FindTag(MakeTag("WAVE"), TagLimit) || !FindTag(MakeTag("fmt "), TagLimit)) return false;
  ReadFully(&Header, sizeof(Header));
  if (Header.FormatTag != 1) return false;  // compressed and extensible formats
  // The data tag is searched right after the header, so an extended format
  // chunk or chunks in between may take at most 16 bytes together.
  if (!FindTag(MakeTag("data"), TagLimit)) return false;
  ReadFully(&DataSize, 4);
  if (Header.SamplesPerSec == 0) return false;

  Format = MakeAudioParametersEx(Header.SamplesPerSec, Header.Channels, Header.BitsPerSample, 0);
  ByteRate = BytesPerSecond(Format);
  FrameBytes = static_cast<int32_t>(FrameSize(Format));
  Valid = true;
  return true;
}

int32_t TQvWAVFile::Read(void* Buffer, int32_t Frames, int32_t& Timecode) {
  if (!Valid) return 0;
  int64_t Want = static_cast<int64_t>(Frames > 0 ? Frames : 0) * FrameBytes;
  const int64_t Left = static_cast<int64_t>(DataSize) - Position;
  if (Want > Left) Want = Left;
  if (Want > std::numeric_limits<int32_t>::max()) Want = std::numeric_limits<int32_t>::max();
  Timecode = ByteRate == 0 ? 0 : RoundMs(static_cast<double>(Position) / ByteRate * 1000.0);
  if (Want <= 0) return 0;
  const int32_t N = Source->Read(Buffer, static_cast<int32_t>(Want));
  if (N <= 0) return 0;
  Position += static_cast<uint32_t>(N);
  return N;
}

bool TQvWAVFile::Seek(uint32_t Time) {
  if (!Valid || !Source->Seekable()) return false;
  const uint64_t Product = static_cast<uint64_t>(Time) * ByteRate;
  int64_t Target = static_cast<int64_t>(std::nearbyint(static_cast<double>(Product) / 1000.0));
  if (FrameBytes > 0) Target = Target / FrameBytes * FrameBytes;
  if (Target < 0)
    Target = 0;
  else if (Target > static_cast<int64_t>(DataSize))
    Target = DataSize;
  const int64_t Delta = Target - Position;
  Position = static_cast<uint32_t>(Target);
  // Relative, because only Read has moved the source since the data began.
  Source->Seek(Delta, 1);
  return true;
}

int32_t TQvWAVFile::GetLength() const {
  if (ByteRate == 0) return -1;
  return RoundMs(static_cast<double>(DataSize) / ByteRate * 1000.0);
}
