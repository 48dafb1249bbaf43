// The mapped memory stream behaves as the platform's memory stream does,
// byte for byte, while it grows by remapping and gives pages back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/MappedMemory.h"

namespace {

std::vector<uint8_t> Contents(TStream& S) {
  std::vector<uint8_t> B(static_cast<size_t>(S.Size()));
  const int64_t Keep = S.Position();
  S.SetPosition(0);
  if (!B.empty()) S.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
  S.SetPosition(Keep);
  return B;
}

// The same random mix of writes, reads, seeks and resizes on both streams,
// across sizes that cross page and huge-page boundaries.
TEST(MappedMemoryStream, MatchesTheMemoryStreamOperationForOperation) {
  std::mt19937 Rng(1234);
  TMemoryStream Plain;
  TMappedMemoryStream Mapped;
  std::vector<uint8_t> Buf(1 << 20);
  for (int Step = 0; Step < 3000; ++Step) {
    SCOPED_TRACE(Step);
    const int Op = static_cast<int>(Rng() % 10);
    if (Op < 4) {
      const auto N = static_cast<int32_t>(Rng() % (Step % 100 == 0 ? Buf.size() : 9000));
      for (int32_t i = 0; i < N; ++i) Buf[static_cast<size_t>(i)] = static_cast<uint8_t>(Rng());
      ASSERT_EQ(Mapped.Write(Buf.data(), N), Plain.Write(Buf.data(), N));
    } else if (Op < 6) {
      const auto N = static_cast<int32_t>(Rng() % 20000);
      std::vector<uint8_t> A(static_cast<size_t>(N)), B(static_cast<size_t>(N));
      ASSERT_EQ(Mapped.Read(A.data(), N), Plain.Read(B.data(), N));
      ASSERT_EQ(A, B);
    } else if (Op < 8) {
      const int Origin = static_cast<int>(Rng() % 4);  // 3 is not an origin
      const int64_t Offset = static_cast<int64_t>(Rng() % 40000) - 20000;
      ASSERT_EQ(Mapped.Seek(Offset, Origin), Plain.Seek(Offset, Origin));
    } else {
      // Shrinks leave dirty bytes behind in the plain stream's capacity but
      // both must read zeros where they grow again.
      const int64_t N = Rng() % 2 ? Plain.Size() / 2 : Plain.Size() + static_cast<int64_t>(Rng() % 50000);
      Plain.SetSize(N);
      Mapped.SetSize(N);
    }
    ASSERT_EQ(Mapped.Size(), Plain.Size());
    ASSERT_EQ(Mapped.Position(), Plain.Position());
  }
  EXPECT_EQ(Contents(Mapped), Contents(Plain));
  EXPECT_GT(Mapped.Size(), 0);
}

TEST(MappedMemoryStream, GrowsWithoutLosingBytesAndGivesRoomBack) {
  const auto Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  TMappedMemoryStream S;
  EXPECT_EQ(S.Memory(), nullptr);
  EXPECT_EQ(S.Capacity(), 0u);
  // Small steps, as a decoder appends packets: room grows geometrically.
  int64_t Steps = 0;
  size_t LastCapacity = 0;
  int Remaps = 0;
  for (int64_t At = 0; At < (int64_t{5} << 20); At += 4000, ++Steps) {
    S.SetSize(At + 4000);
    auto* P = static_cast<uint8_t*>(S.Memory()) + At;
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(P[i], 0) << At;  // fresh bytes are zero
    std::memset(P, static_cast<int>(Steps & 0xFF), 4000);
    if (S.Capacity() != LastCapacity) ++Remaps, LastCapacity = S.Capacity();
  }
  EXPECT_LT(Remaps, 20);
  const auto* All = static_cast<const uint8_t*>(S.Memory());
  for (int64_t i = 0; i < S.Size(); i += 997) ASSERT_EQ(All[i], (i / 4000) & 0xFF) << i;

  S.Trim();
  EXPECT_EQ(S.Capacity(), (static_cast<size_t>(S.Size()) + Page - 1) / Page * Page);
  // Shrinking releases pages; what comes back is zero.
  const int64_t Half = S.Size() / 2 + 3;
  S.SetSize(Half);
  EXPECT_LE(S.Capacity(), static_cast<size_t>(Half) + Page);
  S.SetSize(Half + 10000);
  const auto* Back = static_cast<const uint8_t*>(S.Memory());
  for (int64_t i = Half; i < Half + 10000; ++i) ASSERT_EQ(Back[i], 0) << i;

  EXPECT_THROW(S.SetSize(-1), EStreamError);
  S.Clear();
  EXPECT_EQ(S.Size(), 0);
  EXPECT_EQ(S.Capacity(), 0u);
  EXPECT_EQ(S.Memory(), nullptr);
}

TEST(MappedMemoryStream, CopiesToAndFromOtherStreams) {
  TMemoryStream Source;
  std::vector<uint8_t> Bytes(3 << 20);
  for (size_t i = 0; i < Bytes.size(); ++i) Bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  Source.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  TMappedMemoryStream Mapped;
  EXPECT_EQ(Mapped.CopyFrom(Source, 0), static_cast<int64_t>(Bytes.size()));
  TMemoryStream Back;
  EXPECT_EQ(Back.CopyFrom(Mapped, 0), static_cast<int64_t>(Bytes.size()));
  EXPECT_EQ(Contents(Back), Bytes);
  EXPECT_TRUE(Mapped.CanSeek());
}

}  // namespace
