#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "foundation/CrMessages.h"
#include "platform/Classes.h"
#include "store/CrStream.h"

namespace {

// 2000 bytes whose value is their position mod 256, with a window of 100
// bytes at offset 1000.
struct StreamWindow : ::testing::Test {
  StreamWindow() {
    std::vector<uint8_t> bytes(2000);
    std::iota(bytes.begin(), bytes.end(), 0);
    Source.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    Source.SetPosition(0);
  }
  TMemoryStream Source;
  TCrSandboxedStreamAdapter Window{Source, 1000, 100};
};

TEST_F(StreamWindow, SeeksStayInsideTheWindow) {
  struct Case {
    int64_t start;  // window position before the seek
    int64_t offset;
    int origin;
    int64_t expected;
  };
  const Case cases[] = {
      {0, 0, soFromEnd, 100},         {0, -5, soFromBeginning, 0},
      {0, 500, soFromBeginning, 100}, {90, 20, soFromCurrent, 100},
      {90, -200, soFromCurrent, 0},   {0, 1, soFromEnd, 100},
      {0, -101, soFromEnd, 0},        {10, 30, soFromCurrent, 40},
      {0, -30, soFromEnd, 70},        {50, INT64_MAX, soFromCurrent, 100},
      {50, INT64_MIN, soFromEnd, 0},  {42, 7, 3, 42},  // an unknown origin moves nothing
  };
  for (const Case& c : cases) {
    Window.SetPosition(c.start);
    EXPECT_EQ(Window.Seek(c.offset, c.origin), c.expected)
        << "start " << c.start << " offset " << c.offset << " origin " << c.origin;
    EXPECT_EQ(Source.Position(), 1000 + c.expected);
  }
}

TEST_F(StreamWindow, SizeIsTheWindowAndPositionFollowsTheSource) {
  Window.SetPosition(30);
  EXPECT_EQ(Window.Size(), 100);
  EXPECT_EQ(Window.Position(), 30);  // Size restores the position
  Source.SetPosition(1077);          // the adapter keeps no position of its own
  EXPECT_EQ(Window.Position(), 77);
}

TEST_F(StreamWindow, ReadsStopAtTheWindowEnd) {
  uint8_t buf[64] = {};
  Window.SetPosition(80);
  ASSERT_EQ(Window.Read(buf, 50), 20);
  EXPECT_EQ(buf[0], 1080 % 256);
  EXPECT_EQ(buf[19], 1099 % 256);
  EXPECT_EQ(Window.Read(buf, 50), 0);
  EXPECT_EQ(Source.Position(), 1100);

  // Copying the whole window, as the store's users do, starts at its start.
  TMemoryStream copy;
  EXPECT_EQ(copy.CopyFrom(Window, 0), 100);
  ASSERT_EQ(copy.Size(), 100);
  EXPECT_EQ(static_cast<const uint8_t*>(copy.Memory())[0], 1000 % 256);
  EXPECT_EQ(static_cast<const uint8_t*>(copy.Memory())[99], 1099 % 256);
}

TEST_F(StreamWindow, EmptyWindowYieldsNothing) {
  TCrSandboxedStreamAdapter empty(Source, 500, 0);
  uint8_t b = 0;
  for (int origin : {soFromBeginning, soFromCurrent, soFromEnd})
    for (int64_t offset : {-3, 0, 9}) EXPECT_EQ(empty.Seek(offset, origin), 0);
  EXPECT_EQ(empty.Read(&b, 1), 0);
  EXPECT_EQ(empty.Size(), 0);
}

TEST_F(StreamWindow, EveryWriteRaisesAndMovesNothing) {
  Window.SetPosition(10);
  const uint8_t b = 0xAA;
  for (int32_t count : {1, 0}) {
    try {
      Window.Write(&b, count);
      ADD_FAILURE() << "write of " << count << " bytes went through";
    } catch (const ECrStreamIO& e) {
      EXPECT_EQ(e.Message(), SCrStreamReadOnly);
    }
  }
  EXPECT_THROW(Window.WriteBuffer(&b, 1), ECrStreamIO);
  EXPECT_EQ(Window.Position(), 10);
  EXPECT_EQ(static_cast<const uint8_t*>(Source.Memory())[1010], 1010 % 256);
}

}  // namespace
