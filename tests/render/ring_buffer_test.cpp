/*
 * Checks the byte ring and the spline ring built on it. The byte ring is read by absolute stream
 * offset, and only the newest bytes up to its size can be reached. The audio ring splits
 * interleaved frames and writes 16-byte cubic segments to one byte ring per channel. A segment
 * needs the frame after its end for its closing tangent, so n frames written to a new ring give n
 * - 2 segments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Exceptions.h"
#include "render/Qv3DRingBuffer.h"

namespace {

// Index counts segments from the start of the stream, 16 bytes (four floats) each. A segment out
// of reach fails the test and comes back as zeros instead of being copied from null.
TQvSplineSegment SegmentAt(const TQv3DAudioRingBuffer& B, int Channel, int64_t Index) {
  const uint8_t* p = B.Rings[Channel]->GetPointer(Index * 16);
  EXPECT_NE(p, nullptr) << "segment " << Index;
  TQvSplineSegment s{};
  if (p) std::memcpy(&s, p, sizeof s);
  return s;
}

void ExpectSegment(const TQvSplineSegment& S, float A, float B, float C, float D) {
  EXPECT_EQ(S.A, A);
  EXPECT_EQ(S.B, B);
  EXPECT_EQ(S.C, C);
  EXPECT_EQ(S.D, D);
}

TEST(RingBuffer, HoldsTheLastSizeBytesOfTheStream) {
  TQvRingBuffer ring(64);
  std::vector<uint8_t> a(48), b(32);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(100 + i);
  EXPECT_EQ(ring.Write(48, a.data()), 48);
  EXPECT_EQ(ring.Write(32, b.data()), 80);
  EXPECT_EQ(ring.TotalWritten, 80u);
  // 80 bytes went into 64 places, so the next write lands at 80 - 64 = 16, and stream offsets 16
  // to 79 stay readable.
  EXPECT_EQ(ring.WriteOffset, 16);
  EXPECT_EQ(ring.GetPointer(16), ring.Data.get() + 16);
  EXPECT_EQ(ring.GetPointer(15), nullptr);
  EXPECT_EQ(ring.GetPointer(80), nullptr);
  EXPECT_EQ(ring.GetPointer(79), ring.Data.get() + 15);
  // The wrapped write continued at the start: stream byte 64 is b[16].
  EXPECT_EQ(*ring.GetPointer(64), 116);
  EXPECT_EQ(*ring.GetPointer(47), 47);

  // a holds only 48 bytes, so a refused length must be turned down before a byte is read.
  EXPECT_EQ(ring.Write(65, a.data()), -1);
  EXPECT_EQ(ring.Write(-1, a.data()), -1);
  EXPECT_EQ(ring.TotalWritten, 80u);
  EXPECT_EQ(ring.Write(0, nullptr), 80);

  ring.Clear();
  EXPECT_EQ(ring.TotalWritten, 0u);
  EXPECT_EQ(ring.GetPointer(0), nullptr);
}

TEST(RingBuffer, EmptyRingAndBadSizes) {
  TQvRingBuffer empty(0);
  EXPECT_EQ(empty.Write(0, nullptr), 0);
  EXPECT_EQ(empty.Write(1, "x"), -1);
  EXPECT_EQ(empty.GetPointer(0), nullptr);
  EXPECT_THROW(TQvRingBuffer(-16), Exception);
  EXPECT_THROW(TQv3DAudioRingBuffer(-1, 1), Exception);
  // 2^28 segments of 16 bytes make 2^32 bytes, one more than an unsigned 32-bit size can hold.
  EXPECT_THROW(TQv3DAudioRingBuffer(1 << 28, 1), Exception);
}

TEST(SplineRing, SegmentsOfSmallSequences) {
  {
    TQv3DAudioRingBuffer b(4, 1);
    const float x[] = {0, 1, 2, 3};
    b.Write(4, x);
    EXPECT_EQ(b.Rings[0]->TotalWritten, 32u);
    // The cubic is A t^3 + B t^2 + C t + D. This one runs from 0 to 1 with tangent 0 at the first
    // frame and (2 - 0) / 2 = 1 at the second.
    ExpectSegment(SegmentAt(b, 0, 0), -1, 2, 0, 0);
    ExpectSegment(SegmentAt(b, 0, 1), 0, 0, 1, 1);
    EXPECT_EQ(b.Rings[0]->GetPointer(32), nullptr);  // no segment from the last-but-one frame
  }
  {
    TQv3DAudioRingBuffer b(3, 1);
    const float x[] = {0, 1, 0};
    b.Write(3, x);
    const TQvSplineSegment s = SegmentAt(b, 0, 0);
    ExpectSegment(s, -2, 3, 0, 0);  // 1 is a peak: both tangents 0
    EXPECT_EQ(SplineEvaluate(s, 0.5f), 0.5f);
    // At a valley the tangent is 0 as well, not (2 - 3) / 2.
    const float y[] = {3, 1, 2, 5};
    TQv3DAudioRingBuffer v(4, 1);
    v.Write(4, y);
    EXPECT_EQ(SegmentAt(v, 0, 1).C, 0.0f);
    EXPECT_EQ(SegmentAt(v, 0, 1).D, 1.0f);
  }
}

TEST(SplineRing, ChannelsAreSplitAndPrimingNeedsTwoFrames) {
  TQv3DAudioRingBuffer b(8, 2);
  const float one[] = {5, -5};
  b.Write(1, one);
  EXPECT_FALSE(b.Primed);
  EXPECT_EQ(b.Rings[0]->TotalWritten, 0u);
  // Interleaved: channel 0 gets 0 1 2, channel 1 gets 0 -1 0.
  const float three[] = {0, 0, 1, -1, 2, 0};
  b.Write(3, three);
  EXPECT_TRUE(b.Primed);
  // The lone frame written before was dropped; had it counted, four frames would have given two
  // segments, the first starting at 5.
  EXPECT_EQ(b.Rings[0]->TotalWritten, 16u);
  ExpectSegment(SegmentAt(b, 0, 0), -1, 2, 0, 0);
  ExpectSegment(SegmentAt(b, 1, 0), 2, -3, 0, 0);

  // Clear keeps the curve going: the next frame completes the segment
  // from 1 to 2 with tangents 1 and (3 - 1) / 2.
  b.Clear();
  EXPECT_EQ(b.Rings[0]->TotalWritten, 0u);
  const float next[] = {3, 0};
  b.Write(1, next);
  ExpectSegment(SegmentAt(b, 0, 0), 0, 0, 1, 1);
}

TEST(SplineRing, TooSmallRingRejectsTheWholeCall) {
  TQv3DAudioRingBuffer b(2, 1);  // room for two segments
  const float x[] = {0, 1, 2, 3, 4, 5};
  b.Write(6, x);  // four segments
  // Four segments need 64 bytes and the ring has 32, so none is stored, yet the frames still prime
  // the curve.
  EXPECT_EQ(b.Rings[0]->TotalWritten, 0u);
  EXPECT_TRUE(b.Primed);
}

TEST(FractionTable, MapsTheLow16BitsToT) {
  EXPECT_EQ(FractionTable[0], 0.0f);
  EXPECT_EQ(FractionTable[32768], 0.5f);
  EXPECT_EQ(FractionTable[65535], 65535.0f / 65536.0f);
}

}  // namespace
