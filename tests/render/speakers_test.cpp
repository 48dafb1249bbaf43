/*
 * Checks what a speaker setup derives from a channel count, against tables written out by hand.
 * The tests follow the signal: the speaker layout first, then each speaker's gain by direction and
 * the lookup into that table, and last the matrix that folds speaker values into output channels,
 * with its mixing. Each test builds its own objects, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/Qv3DAudioRenderer.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds radians to whole degrees, so that layouts compare exactly as integers.
std::vector<int> Degrees(const TQv3DSpeakerSetup& S) {
  std::vector<int> d;
  for (const auto& sp : S.Speakers) d.push_back(static_cast<int>(std::lround(sp.Angle * 180.0 / kPi)));
  return d;
}

TEST(SpeakerSetup, LayoutByChannelCount) {
  struct Case {
    uint8_t Channels;
    std::vector<int> Degrees;
    std::vector<int> Ids;
  };
  // One and two output channels are still panned over four speakers; the mapper's matrix folds
  // them down later.
  const std::vector<int> four{-135, -45, 45, 135}, fourIds{-2, -1, 1, 2};
  const Case cases[] = {
      {1, four, fourIds},
      {2, four, fourIds},
      {4, four, fourIds},
      {6, {-110, -30, 0, 30, 110}, {-2, -1, 0, 1, 2}},
      {8, {-150, -90, -30, 0, 30, 90, 150}, {-3, -2, -1, 0, 1, 2, 3}},
      {3, {}, {}},
      {0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Channels));
    TQv3DSpeakerSetup s(c.Channels);
    EXPECT_EQ(s.SpeakerCount, static_cast<int32_t>(c.Degrees.size()));
    EXPECT_EQ(s.ChannelCount, c.Channels);
    EXPECT_EQ(s.Resolution, 1440);
    EXPECT_EQ(Degrees(s), c.Degrees);
    std::vector<int> ids;
    for (const auto& sp : s.Speakers) ids.push_back(sp.Id);
    EXPECT_EQ(ids, c.Ids);
    EXPECT_EQ(s.GainTable.size(), c.Degrees.size());
    // The matrix has one row per output channel even when the count has no layout, as with 3,
    // where speakers and gain rows are empty.
    EXPECT_EQ(static_cast<int>(s.Mapper->Matrix.size()), c.Channels);
  }
}

// An entry is a quarter of a degree, and entry 1080 (270 degrees) is straight ahead. Entry 1200 is
// thus 30 degrees to the right, between the speakers at -45 and 45: the nearer gets (1 + tan 30 /
// tan 45) / 2 = 0.788675, the other the rest. Entry 1260 falls on the speaker at 45, which plays
// alone.
TEST(SpeakerSetup, GainTableEntries) {
  struct Case {
    uint8_t Channels;
    int Entry;
    std::vector<double> Gains;  // per speaker in layout order
  };
  const Case cases[] = {
      {4, 1080, {0, 0.5, 0.5, 0}},
      {4, 1200, {0, 0.211325, 0.788675, 0}},
      {4, 1260, {0, 0, 1, 0}},
      {4, 360, {0.5, 0, 0, 0.5}},
      {6, 1080, {0, 0.234439, 0.531121, 0.234439, 0}},
      {6, 0, {0, 0, 0.191694, 0.328907, 0.479400}},
      {8, 360, {0.390857, 0.109143, 0, 0, 0, 0.109143, 0.390857}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Channels) << " channels, entry " << c.Entry);
    TQv3DSpeakerSetup s(c.Channels);
    for (size_t i = 0; i < c.Gains.size(); ++i)
      EXPECT_NEAR(static_cast<double>(s.GainTable[i][c.Entry]), c.Gains[i], 1e-6) << "speaker " << i;
  }
}

TEST(SpeakerSetup, EveryColumnSumsToOne) {
  for (uint8_t ch : {1, 2, 4, 6, 8}) {
    TQv3DSpeakerSetup s(ch);
    for (int k = 0; k < s.Resolution; ++k) {
      long double sum = 0;
      for (const auto& row : s.GainTable) {
        EXPECT_GE(row[k], 0.0L);
        sum += row[k];
      }
      // Gains are shares of one signal, so they add up to 1 in amplitude, not in power. Rows
      // rounded to single precision could miss this bound.
      ASSERT_NEAR(static_cast<double>(sum), 1.0, 1e-12) << int(ch) << " channels, entry " << k;
    }
  }
}

TEST(SpeakerSetup, GetGainLooksUpTheTruncatedStep) {
  TQv3DSpeakerSetup s(4);
  // Straight ahead in listener space is the negative y axis: angle 3pi/2.
  const float ahead = static_cast<float>(3 * kPi / 2);
  EXPECT_EQ(s.GetGain(1, ahead), static_cast<float>(s.GainTable[1][1080]));
  // Just below the next step still takes this one.
  EXPECT_EQ(s.GetGain(2, static_cast<float>(2 * kPi * 1200.9 / 1440)), static_cast<float>(s.GainTable[2][1200]));
  // 2pi in single precision rounds past the last step: entry 0 is the same direction.
  const float full = static_cast<float>(2 * kPi);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.GetGain(i, full), static_cast<float>(s.GainTable[i][0]));
  // Four speakers have indices 0 to 3; an index outside them yields silence, as does index 0 where
  // there is no layout.
  EXPECT_EQ(s.GetGain(4, ahead), 0.0f);
  EXPECT_EQ(s.GetGain(-1, ahead), 0.0f);
  EXPECT_EQ(TQv3DSpeakerSetup(3).GetGain(0, ahead), 0.0f);
}

using Matrix = std::vector<std::vector<float>>;

// Rows are output channels, columns are speakers in layout order. For stereo, the left row takes
// half of each speaker at -135 and -45.
TEST(ChannelMapper, SpeakerSetupMatrices) {
  struct Case {
    uint8_t Channels;
    Matrix Expected;
  };
  const float q = 0.25f, h = 0.5f;
  const Case cases[] = {
      {1, {{q, q, q, q}}},
      {2, {{h, h, 0, 0}, {0, 0, h, h}}},
      {4, {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, h, h, 0}, {1, 1, 1, 1}}},
      // speakers -110 -30 0 30 110
      {6, {{0, 1, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 1, 0, 0}, {1, 1, 1, 1, 1}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}}},
      // speakers -150 -90 -30 0 30 90 150
      {8,
       {{0, 0, 1, 0, 0, 0, 0},
        {0, 0, 0, 0, 1, 0, 0},
        {0, 0, 0, 1, 0, 0, 0},
        {1, 1, 1, 1, 1, 1, 1},
        {0, 1, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 1, 0},
        {1, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Channels));
    EXPECT_EQ(TQv3DSpeakerSetup(c.Channels).Mapper->Matrix, c.Expected);
  }
  // No layout: rows of zero width, but the channel count stays.
  TQv3DSpeakerSetup none(3);
  EXPECT_EQ(none.Mapper->Matrix, Matrix(3));
}

TEST(ChannelMapper, PassThrough) {
  TQv3DChannelMapper m;
  EXPECT_EQ(m.ChannelCount, 0);
  m.SetPassThrough(2, 6);
  EXPECT_EQ(m.Matrix, (Matrix{{1, 0}, {0, 1}, {0.5f, 0.5f}, {1, 1}, {1, 0}, {0, 1}}));
  // With a single output the second input is dropped, not averaged in.
  m.SetPassThrough(2, 1);
  EXPECT_EQ(m.Matrix, (Matrix{{1, 0}}));
  for (int ch : {1, 2, 4, 6, 8}) {
    m.SetPassThrough(1, ch);
    EXPECT_EQ(m.Matrix, Matrix(ch, std::vector<float>{1.0f})) << ch;
  }
  // Channels past the eighth have no place: not heard on ordinary rows,
  // and an output channel past the eighth stays silent.
  m.SetPassThrough(10, 10);
  // Stops here on a wrong size, since row 9 is indexed below.
  ASSERT_EQ(m.Matrix.size(), 10u);
  EXPECT_EQ(m.Matrix[0][0], 1.0f);
  for (const auto& row : m.Matrix) {
    EXPECT_EQ(row[8], 0.0f);
    EXPECT_EQ(row[9], 0.0f);
  }
  EXPECT_EQ(m.Matrix[9], std::vector<float>(10, 0.0f));
}

TEST(ChannelMapper, MixOverwritesOrAdds) {
  TQv3DSpeakerSetup s(4);
  const float values[] = {1, 2, 4, 8};
  // The 100s at both ends are guards: four channels may change only the four values between them.
  std::vector<float> out(6, 100.0f);
  float* cursor = out.data() + 1;
  s.Mapper->Mix(values, cursor, true);
  EXPECT_EQ(cursor, out.data() + 5);
  // The third channel is (2 + 4) / 2 = 3, the fourth 1 + 2 + 4 + 8 = 15.
  EXPECT_EQ(out, (std::vector<float>{100, 2, 4, 3, 15, 100}));
  // Mix has moved the cursor past the frame, so it is set back to add onto the same four values.
  cursor = out.data() + 1;
  s.Mapper->Mix(values, cursor, false);
  EXPECT_EQ(out, (std::vector<float>{100, 4, 8, 6, 30, 100}));
}

}  // namespace
