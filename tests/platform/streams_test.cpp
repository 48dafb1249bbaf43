#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/MappedMemory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <numeric>
#include <string>

namespace {

std::string TempPath(const char* name) { return std::string(QUENVO_TEST_TMP) + "/" + name; }

// The same contract for every seekable stream class.
template <class Make>
void CheckSeekableStream(Make make) {
  auto s = make();
  const char text[] = "0123456789";
  s->WriteBuffer(text, 10);
  EXPECT_EQ(s->Size(), 10);
  EXPECT_EQ(s->Position(), 10);
  EXPECT_EQ(s->Seek(-3, soFromEnd), 7);
  char c = 0;
  EXPECT_EQ(s->Read(&c, 1), 1);
  EXPECT_EQ(c, '7');
  EXPECT_EQ(s->Seek(-2, soFromCurrent), 6);
  EXPECT_EQ(s->Seek(2, soFromBeginning), 2);
  char buf[16] = {};
  EXPECT_EQ(s->Read(buf, 16), 8);  // short read at the end
  EXPECT_EQ(std::string(buf), "23456789");
  EXPECT_EQ(s->Read(buf, 16), 0);
  s->SetPosition(8);
  EXPECT_THROW(s->ReadBuffer(buf, 3), EReadError);
  s->SetSize(4);
  EXPECT_EQ(s->Size(), 4);
  EXPECT_LE(s->Position(), 4);
}

TEST(Streams, MemoryAndFileStreamsShareOneContract) {
  CheckSeekableStream([] { return std::make_unique<TMemoryStream>(); });
  const std::string path = TempPath("contract.bin");
  CheckSeekableStream([&] { return std::make_unique<TFileStream>(path, fmCreate); });
  std::remove(path.c_str());
}

TEST(Streams, MemoryStreamRejectsSeekBeforeStart) {
  TMemoryStream m;
  EXPECT_EQ(m.Seek(-1, soFromBeginning), -1);
  EXPECT_EQ(m.Position(), 0);
  EXPECT_EQ(m.Seek(5, 7), -1);  // unknown origin
}

// Both memory streams refuse a seek before the start or beyond what int64
// holds (found without forming the overflowing sum), from every origin, and
// stay where they were.
template <class Stream>
void CheckRefusedSeeks() {
  constexpr int64_t Max = std::numeric_limits<int64_t>::max();
  Stream s;
  s.WriteBuffer("0123456789", 10);
  s.SetPosition(4);
  const struct {
    int64_t Offset;
    int Origin;
  } Refused[] = {
      {-1, soFromBeginning},    {-5, soFromCurrent},  {-11, soFromEnd},
      {Max - 3, soFromCurrent}, {Max - 9, soFromEnd}, {0, 3},
  };
  for (const auto& R : Refused) {
    EXPECT_EQ(s.Seek(R.Offset, R.Origin), -1) << R.Offset << " from " << R.Origin;
    EXPECT_EQ(s.Position(), 4);
  }
  // The last place int64 holds is a position like any other past the end.
  EXPECT_EQ(s.Seek(Max - 4, soFromCurrent), Max);
  EXPECT_EQ(s.Seek(-10, soFromEnd), 0);
}

TEST(Streams, MemoryStreamsRefuseSeeksOutOfRange) {
  CheckRefusedSeeks<TMemoryStream>();
  CheckRefusedSeeks<TMappedMemoryStream>();
}

TEST(Streams, CopyFromWholeStreamAndPart) {
  TMemoryStream src;
  std::string data(3 << 20, '\0');
  std::iota(data.begin(), data.end(), 0);
  src.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  src.SetPosition(100);

  TMemoryStream all;
  EXPECT_EQ(all.CopyFrom(src, 0), static_cast<int64_t>(data.size()));  // 0: from the start
  EXPECT_EQ(std::string(static_cast<const char*>(all.Memory()), data.size()), data);

  TMemoryStream part;
  src.SetPosition(10);
  EXPECT_EQ(part.CopyFrom(src, 5), 5);
  EXPECT_EQ(std::string(static_cast<const char*>(part.Memory()), 5), data.substr(10, 5));
  src.SetPosition(src.Size() - 2);
  EXPECT_THROW(part.CopyFrom(src, 5), EReadError);
}

TEST(Streams, FileOpenErrorsAndShareModes) {
  EXPECT_THROW(TFileStream("/nonexistent/dir/file", fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream("/nonexistent/dir/file", fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream("/tmp", fmOpenRead), EFOpenError);

  const std::string path = TempPath("share.bin");
  {
    TFileStream w(path, fmCreate);
    w.WriteBuffer("abc", 3);
    // A writer holds the file exclusively; readers that deny writing fail,
    // readers that deny nothing go ahead.
    EXPECT_THROW(TFileStream(path, fmOpenRead | fmShareDenyWrite), EFOpenError);
    TFileStream r(path, fmOpenRead | fmShareDenyNone);
    char buf[3];
    r.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
  }
  TFileStream r1(path, fmOpenRead | fmShareDenyWrite);
  TFileStream r2(path, fmOpenRead | fmShareDenyWrite);  // shared readers coexist
  EXPECT_EQ(r2.Size(), 3);
  EXPECT_THROW(TFileStream(path, fmOpenReadWrite | fmShareExclusive), EFOpenError);
  // Re-creating a file that readers hold fails and leaves its contents.
  EXPECT_THROW(TFileStream(path, fmCreate), EFCreateError);
  EXPECT_EQ(r1.Size(), 3);
  std::remove(path.c_str());
}

TEST(Streams, MemoryStreamFileRoundTrip) {
  const std::string path = TempPath("mem.bin");
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  m.SaveToFile(path);
  TMemoryStream back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.Size(), 5);
  EXPECT_EQ(back.Position(), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(back.Memory()), 5), "hello");
  std::remove(path.c_str());
}

}  // namespace
