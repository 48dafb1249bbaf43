#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scene_helpers.h"

namespace {

using scene::Constant;
using scene::MakeSound;

constexpr double kPi = 3.14159265358979323846;

struct Scene {
  explicit Scene(uint8_t Channels, uint32_t Frequency = 44100) : R(Channels, Frequency) {}
  TQv3DStaticSound* Add(TQv3DStaticSound* S) {
    R.Sounds->Add(S);
    return S;
  }
  std::vector<float> Render(int32_t Frames) {
    std::vector<float> out(static_cast<size_t>(Frames) * R.SpeakerSetup->ChannelCount, -123.0f);
    R.Render(&L, Frames, out.data());
    return out;
  }
  TQv3DSoundRenderer R;
  TQv3DListener L;
};

float At(const std::vector<float>& Out, int Channels, int Frame, int Channel) {
  return Out[static_cast<size_t>(Frame) * Channels + Channel];
}

std::vector<float> Sine(size_t Frames, double Period) {
  std::vector<float> s(Frames);
  for (size_t i = 0; i < Frames; ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * kPi * i / Period));
  return s;
}

// Every built-in layout gets the widest kernel this processor has, so a
// layout table that no longer matches its speaker setup fails here rather
// than falling back quietly to the slow path.
TEST(Renderer, EveryBuiltInLayoutGetsItsVectorKernel) {
  struct Restore {
    ~Restore() { TQv3DSoundRenderer::LimitVectorWidth(16); }
  } restore;
#if defined(__x86_64__) || defined(__i386__)
  const bool avx512 = __builtin_cpu_supports("avx512f"), avx2 = __builtin_cpu_supports("avx2");
#else
  const bool avx512 = false, avx2 = false;
#endif
  for (int limit : {16, 8, 0}) {
    const int width = TQv3DSoundRenderer::LimitVectorWidth(limit);
    EXPECT_EQ(width, limit >= 16 && avx512 ? 16 : limit >= 8 && avx2 ? 8 : 0);
    for (uint8_t channels : {1, 2, 4, 6, 8}) {
      const TQv3DSoundRenderer r(channels, 44100);
      const std::string prefix = width == 16 ? "avx512/" : width == 8 ? "avx2/" : "";
      EXPECT_EQ(r.KernelName(), width == 0 ? std::string("portable") : prefix + std::to_string(channels))
          << int{channels} << " channels, limit " << limit;
    }
  }
  // A channel count without a layout has no kernel.
  EXPECT_STREQ(TQv3DSoundRenderer(3, 44100).KernelName(), "portable");
}

TEST(Renderer, NothingToRenderGivesSilence) {
  Scene s(6);
  for (float v : s.Render(300)) ASSERT_EQ(v, 0.0f);
  // Inactive sound, inactive emitter, an emitter below the threshold.
  auto* snd = s.Add(MakeSound(Constant(1000, 0.5f), 1));
  auto* e = new TQv3DStaticEmitter(snd);
  snd->Active = false;
  for (float v : s.Render(64)) ASSERT_EQ(v, 0.0f);
  snd->Active = true;
  e->Active = false;
  for (float v : s.Render(64)) ASSERT_EQ(v, 0.0f);
  e->Active = true;
  e->Gain = 0.00001f;
  for (float v : s.Render(64)) ASSERT_EQ(v, 0.0f);
}

TEST(Renderer, BadArgumentsLeaveTheBufferUntouched) {
  Scene s(2);
  s.Add(MakeSound(Constant(1000, 0.5f), 1));
  new TQv3DStaticEmitter(s.R.Sounds->Items(0));
  std::vector<float> out(64, 7.0f);
  s.R.Render(&s.L, 0, out.data());
  s.R.Render(&s.L, -5, out.data());
  s.R.Render(nullptr, 32, out.data());
  s.R.Render(&s.L, 32, nullptr);
  for (float v : out) EXPECT_EQ(v, 7.0f);
  EXPECT_EQ(static_cast<TQv3DStaticEmitter*>(s.R.Sounds->Items(0)->Emitters->Items(0))->PlaybackPosition, 0);
}

TEST(Renderer, SixChannelsEmitterAtTheListener) {
  Scene s(6);
  new TQv3DStaticEmitter(s.Add(MakeSound(Constant(1000, 0.5f), 1)));
  const auto out = s.Render(256);
  for (int f = 0; f < 256; ++f)
    for (int c = 0; c < 6; ++c) ASSERT_EQ(At(out, 6, f, c), c == 3 ? 2.5f : 0.5f) << f << " " << c;
}

TEST(Renderer, FourChannelsEmitterStraightAhead) {
  Scene s(4);
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Constant(1000, 0.5f), 1)));
  e->Position = {0, -10, 0};
  e->Flags = rfGain;  // no delay: heard from the first frame
  const auto out = s.Render(256);
  for (int f = 0; f < 256; ++f) {
    EXPECT_FLOAT_EQ(At(out, 4, f, 0), 0.05f * 0.5f);
    EXPECT_FLOAT_EQ(At(out, 4, f, 1), 0.05f * 0.5f);
    EXPECT_FLOAT_EQ(At(out, 4, f, 2), 0.05f * 0.5f);
    EXPECT_FLOAT_EQ(At(out, 4, f, 3), 0.1f * 0.5f);
  }
  // To the right (positive x): only the right-hand speakers carry it.
  e->Position = {10, 0, 0};
  s.Render(256);  // ramp over
  const auto right = s.Render(256);
  EXPECT_EQ(At(right, 4, 100, 0), 0.0f);
  EXPECT_GT(At(right, 4, 100, 1), 0.0f);
}

// A rising line above 0: the spline reproduces it, so the output shows
// the position each frame read.
std::vector<float> Line(size_t Frames, float Base = 0.0f) {
  std::vector<float> s(Frames);
  for (size_t i = 0; i < Frames; ++i) s[i] = Base + static_cast<float>(i) / 65536.0f;
  return s;
}

// A delayed emitter is silent until its sound arrives and then plays from
// the start one frame a frame: far ones do not click at their first frame,
// near ones do not sweep their delay's worth of sound in their first pass.
TEST(Renderer, DelayedSoundIsSilentUntilItArrives) {
  struct Case {
    float Distance;
    int64_t Frames;  // the delay
  };
  for (const Case c : {Case{343.3f, 44100}, Case{34.33f, 4410}, Case{3.433f, 441}}) {
    SCOPED_TRACE(c.Distance);
    Scene s(1);
    auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Line(100000, 0.25f), 1)));
    e->Position = {0, -c.Distance, 0};
    e->Flags = rfDelay;  // no attenuation: the output is the sample read
    std::vector<float> out;
    while (static_cast<int64_t>(out.size()) < c.Frames + 1024) {
      const auto pass = s.Render(512);
      out.insert(out.end(), pass.begin(), pass.end());
    }
    for (int64_t n = 0; n < c.Frames; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], 0.0f) << "frame " << n;
    // Segment 0 starts flat; from segment 1 on the line is exact.
    for (int64_t n = c.Frames + 2; n < c.Frames + 1000; ++n)
      ASSERT_NEAR(out[static_cast<size_t>(n)], 0.25f + static_cast<float>(n - c.Frames) / 65536.0f, 1e-6)
          << "frame " << n;
  }
}

TEST(Renderer, SplitPassesMatchOneLongPass) {
  auto run = [](const std::vector<int>& Passes) {
    Scene s(1);
    auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Sine(5000, 97.3), 1)));
    e->Position = {3, 4, 0};
    e->Flags = rfGain;
    std::vector<float> all;
    for (int n : Passes) {
      auto out = s.Render(n);
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  // Warm up one pass so the gains are settled, then compare.
  const auto two = run({512, 512, 512});
  const auto one = run({512, 1024});
  ASSERT_EQ(two.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(two[i], one[i], 1e-6) << i;
}

TEST(Renderer, InactiveEmitterStopsAndRestartsFresh) {
  Scene s(1);
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Constant(100000, 0.5f), 1)));
  s.Render(100);
  s.Render(100);
  const int64_t stopped = e->PlaybackPosition;
  e->Active = false;
  s.Render(100);
  s.Render(100);
  EXPECT_EQ(e->PlaybackPosition, stopped);
  EXPECT_EQ(s.L.EmitterProps->Count(), 0);
  e->Active = true;
  s.Render(100);
  ASSERT_EQ(s.L.EmitterProps->Count(), 1);
  EXPECT_EQ(s.L.EmitterProps->Items[0]->LastPosition, e->PlaybackPosition);  // no delay at the origin
  EXPECT_EQ(e->PlaybackPosition, stopped + 100 * 65536);
}

TEST(Renderer, BelowThresholdKeepsAdvancingAndSweepsWhenHeardAgain) {
  Scene s(1);
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Line(10000), 1)));
  e->Direct = true;
  s.Render(256);
  const int64_t last = s.L.EmitterProps->Items[0]->LastPosition;
  e->Gain = 0.00001f;
  // The first pass below the threshold fades out, the next ones are skipped.
  const auto fade = s.Render(256);
  EXPECT_NEAR(fade[128], 0.5f * (256 + 128) / 65536.0f, 1e-7);
  for (int i = 0; i < 2; ++i) {
    for (float v : s.Render(256)) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(s.L.EmitterProps->Count(), 1);
  EXPECT_EQ(s.L.EmitterProps->Items[0]->LastPosition, last + 256 * 65536);
  EXPECT_EQ(s.L.EmitterProps->Items[0]->Gains, TQv3DGainValues{0.0f});
  EXPECT_EQ(e->PlaybackPosition, 4 * 256 * 65536);
  e->Gain = 1.0f;
  const auto sweep = s.Render(256);
  // Three passes' worth in one: the step is three frames. The gain ramps
  // from 0 to 1 across the pass.
  EXPECT_EQ(sweep[0], 0.0f);
  EXPECT_NEAR(sweep[255], (512 + 3 * 255) / 65536.0f * 255 / 256, 1e-6);
}

// A gain set to 0 between passes ramps down over the next pass, and one
// set back to 1 ramps up from 0: no step between frames is larger than the
// sine's own slope plus one pass's ramp. Direct and positional emitters.
TEST(Renderer, GainToZeroFadesOutAndBackIn) {
  // The gain falls at a peak of the sine (frame 1024).
  constexpr double kPeriod = 4096.0 / 81.0;
  constexpr int32_t kPass = 512;
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "positional");
    Scene s(2);
    auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Sine(40000, kPeriod), 1)));
    e->Direct = direct;
    e->Position = {1.5f, -2.0f, 0.0f};
    std::vector<float> out;
    auto pass = [&](float Gain) {
      e->Gain = Gain;
      const auto o = s.Render(kPass);
      out.insert(out.end(), o.begin(), o.end());
      return o;
    };
    pass(1.0f);
    const auto steady = pass(1.0f);
    const auto faded = pass(0.0f);
    const auto skipped = pass(0.0f);
    pass(1.0f);
    pass(1.0f);
    EXPECT_TRUE(std::any_of(faded.begin(), faded.end(), [](float v) { return v != 0.0f; }));
    EXPECT_TRUE(std::all_of(skipped.begin(), skipped.end(), [](float v) { return v == 0.0f; }));
    for (int c = 0; c < 2; ++c) {
      float level = 0.0f;
      for (int n = 0; n < kPass; ++n) level = std::max(level, std::fabs(At(steady, 2, n, c)));
      for (size_t n = 1; n < out.size() / 2; ++n) {
        // The pass back in also sweeps the skipped pass: twice the slope.
        const double slope = (n >= 4 * kPass && n <= 5 * kPass ? 2 : 1) * 2 * kPi / kPeriod;
        ASSERT_LE(std::fabs(out[n * 2 + c] - out[(n - 1) * 2 + c]), level * (slope + 1.0 / kPass) * 1.01)
            << "channel " << c << ", frame " << n;
      }
    }
  }
}

// An emitter ended early with FadeOut fades over the next pass (no step
// between frames above the sine's slope plus one pass's ramp), is silent
// afterwards, and tells of it once, in the pass after the fade, without an
// end notice. Direct and positional emitters.
TEST(Renderer, FadeOutEndsAnEmitterOverOnePass) {
  constexpr double kPeriod = 4096.0 / 81.0;
  constexpr int32_t kPass = 512;
  struct TDone {
    std::atomic<int> Faded{0}, Ended{0};
    void Fade(TQv3DCustomEmitter*) { ++Faded; }
    void End(TQv3DCustomEmitter*) { ++Ended; }
  };
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "positional");
    Scene s(2);
    TDone done;
    // Short enough to reach its end while fading: still no end notice.
    auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Sine(kPass * 3 + 100, kPeriod), 1)));
    e->Direct = direct;
    e->Position = {1.5f, -2.0f, 0.0f};
    e->OnEnd = MakeMethod<&TDone::End>(&done);
    std::vector<float> out;
    auto pass = [&] {
      const auto o = s.Render(kPass);
      out.insert(out.end(), o.begin(), o.end());
      return o;
    };
    pass();
    const auto steady = pass();
    e->FadeOut(MakeMethod<&TDone::Fade>(&done));
    EXPECT_TRUE(e->Fading());
    const auto faded = pass();
    EXPECT_TRUE(std::any_of(faded.begin(), faded.end(), [](float v) { return v != 0.0f; }));
    for (int i = 0; i < 3; ++i) {
      const auto after = pass();
      EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) { return v == 0.0f; }));
    }
    ASSERT_TRUE(scene::WaitFor([&] { return done.Faded.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.Faded.load(), 1);
    EXPECT_EQ(done.Ended.load(), 0);
    for (int c = 0; c < 2; ++c) {
      float level = 0.0f;
      for (int n = 0; n < kPass; ++n) level = std::max(level, std::fabs(At(steady, 2, n, c)));
      ASSERT_GT(level, 0.0f);
      for (size_t n = 1; n < out.size() / 2; ++n)
        ASSERT_LE(std::fabs(out[n * 2 + c] - out[(n - 1) * 2 + c]), level * (2 * kPi / kPeriod + 1.0 / kPass) * 1.01)
            << "channel " << c << ", frame " << n;
    }
    delete e;
  }
}

// An emitter taken out of play (made inactive, or its sound) fades over
// the next pass, within the same bound as FadeOut, and stays where it was;
// made active again after that pass, it ramps back in from silence and
// goes on from there; left out, it is silent and its record goes.
TEST(Renderer, InactiveEmitterFadesOverOnePass) {
  constexpr double kPeriod = 4096.0 / 81.0;
  constexpr int32_t kPass = 512;
  for (bool direct : {true, false}) {
    for (bool bySound : {false, true}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "positional") +
                   (bySound ? ", sound inactive" : ", emitter inactive"));
      Scene s(2);
      auto* snd = s.Add(MakeSound(Sine(kPass * 16, kPeriod), 1));
      auto* e = new TQv3DStaticEmitter(snd);
      e->Direct = direct;
      e->Position = {1.5f, -2.0f, 0.0f};
      auto active = [&](bool On) { (bySound ? snd->Active : e->Active) = On; };
      std::vector<float> out;
      auto pass = [&] {
        const auto o = s.Render(kPass);
        out.insert(out.end(), o.begin(), o.end());
        return o;
      };
      auto heard = [](const std::vector<float>& O) {
        return std::any_of(O.begin(), O.end(), [](float v) { return v != 0.0f; });
      };
      pass();
      const auto steady = pass();
      for (bool resume : {true, false}) {
        const int64_t stopped = e->PlaybackPosition;
        active(false);
        EXPECT_TRUE(heard(pass()));
        EXPECT_EQ(e->PlaybackPosition, stopped);
        if (resume) {
          active(true);
          EXPECT_TRUE(heard(pass()));
          EXPECT_EQ(e->PlaybackPosition, stopped + kPass * 65536);
          pass();
        }
      }
      for (int i = 0; i < 2; ++i) EXPECT_FALSE(heard(pass()));
      EXPECT_EQ(s.L.EmitterProps->Count(), 0);
      for (int c = 0; c < 2; ++c) {
        float level = 0.0f;
        for (int n = 0; n < kPass; ++n) level = std::max(level, std::fabs(At(steady, 2, n, c)));
        ASSERT_GT(level, 0.0f);
        for (size_t n = 1; n < out.size() / 2; ++n)
          ASSERT_LE(std::fabs(out[n * 2 + c] - out[(n - 1) * 2 + c]), level * (2 * kPi / kPeriod + 1.0 / kPass) * 1.01)
              << "channel " << c << ", frame " << n;
      }
    }
  }
}

TEST(Renderer, StereoSoundRendersDirectly) {
  Scene s(6);
  std::vector<float> data;
  for (int i = 0; i < 1000; ++i) {
    data.push_back(0.25f);
    data.push_back(0.5f);
  }
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(data, 2)));
  e->Position = {100, 100, 0};  // ignored: no panning, distance or delay
  const auto out = s.Render(256);
  const float expected[] = {0.25f, 0.5f, 0.375f, 0.75f, 0.25f, 0.5f};
  for (int f = 0; f < 256; ++f)
    for (int c = 0; c < 6; ++c) ASSERT_EQ(At(out, 6, f, c), expected[c]) << f << " " << c;
  EXPECT_EQ(s.R.Sounds->Items(0)->Mapper->ChannelCount, 6);
}

TEST(Renderer, ChannelCountWithoutLayout) {
  Scene s(3);
  auto* mono = s.Add(MakeSound(Constant(1000, 0.5f), 1));
  new TQv3DStaticEmitter(mono);
  for (float v : s.Render(64)) ASSERT_EQ(v, 0.0f);  // a positional emitter pans onto no speaker
  auto* direct = new TQv3DStaticEmitter(mono);
  direct->Direct = true;
  const auto out = s.Render(64);
  for (int f = 0; f < 64; ++f) {
    EXPECT_EQ(At(out, 3, f, 0), 0.5f);
    EXPECT_EQ(At(out, 3, f, 1), 0.5f);
    EXPECT_EQ(At(out, 3, f, 2), 0.5f);
  }
}

TEST(Renderer, LoopingSoundJoinsEndAndStart) {
  Scene s(1);
  const auto data = Sine(1000, 100);
  auto* snd = s.Add(MakeSound(data, 1));
  snd->SetLoop(true);
  auto* e = new TQv3DStaticEmitter(snd);
  e->Direct = true;
  int64_t frame = 0;
  for (int pass = 0; pass < 12; ++pass) {
    const auto out = s.Render(256);
    // Whole frames read the samples themselves, the last two as well.
    // Once the sound no longer loops (from frame 2560 on, in the
    // repetition from 2000), its last two frames have no segment.
    for (int n = 0; n < 256; ++n, ++frame) {
      const int64_t inSound = frame < 2560 ? frame % 1000 : frame - 2000;
      ASSERT_EQ(out[n], frame < 2560 || inSound < 998 ? data[inSound] : 0.0f) << "frame " << frame;
    }
    if (pass == 9) snd->SetLoop(false);
  }
  EXPECT_GT(e->LoopBase, 0);
}

// A looping sine of 44 whole periods, at pitch 1 and between frames: no
// frame is silent, and across the join the output steps no more than
// inside a repetition.
TEST(Renderer, LoopingSineJoinsWithoutAStep) {
  constexpr int32_t kLength = 4411;
  std::vector<float> sine(kLength);
  for (int32_t k = 0; k < kLength; ++k)
    sine[static_cast<size_t>(k)] = static_cast<float>(0.5 * std::sin(2 * kPi * 44 * k / kLength + 0.1));
  for (float pitch : {1.0f, 0.77f, 1.61f}) {
    SCOPED_TRACE(pitch);
    Scene s(1);
    auto* snd = s.Add(MakeSound(sine, 1));
    snd->SetLoop(true);
    auto* e = new TQv3DStaticEmitter(snd);
    e->Direct = true;
    e->SetPitch(pitch);
    std::vector<float> out;
    while (out.size() < static_cast<size_t>(4 * kLength / pitch)) {
      const auto o = s.Render(512);
      out.insert(out.end(), o.begin(), o.end());
    }
    double join = 0.0, inside = 0.0;
    for (size_t n = 0; n < out.size(); ++n) {
      ASSERT_NE(out[n], 0.0f) << "frame " << n;
      if (n == 0) continue;
      const double at = std::fmod(static_cast<double>(n) * pitch, kLength);  // where frame n reads
      const double step = std::fabs(out[n] - out[n - 1]);
      (at < 3 || at > kLength - 4 ? join : inside) = std::max(at < 3 || at > kLength - 4 ? join : inside, step);
    }
    EXPECT_GT(join, 0.0);
    EXPECT_LE(join, 1.25 * inside);
  }
}

// NaNs and infinities are heard as 0, beside a sound that stays audible;
// a finite sample however loud is played as it is. The caller's block is
// left as it was; a clean one is shared, not copied.
TEST(Renderer, NonFiniteSamplesAreHeardAsZero) {
  const float inf = std::numeric_limits<float>::infinity();
  auto bad = std::make_shared<float[]>(3000);
  auto clean = std::make_shared<float[]>(3000);
  for (int k = 0; k < 3000; ++k) bad[k] = clean[k] = static_cast<float>(0.3 * std::sin(k * 0.05));
  const std::pair<int, float> spots[] = {{100, std::nanf("")}, {101, inf}, {700, -inf}, {1500, -std::nanf("")}};
  for (const auto& [at, value] : spots) {
    bad[at] = value;
    clean[at] = 0.0f;
  }
  bad[2000] = clean[2000] = 1e30f;
  auto render = [](const std::shared_ptr<float[]>& Data, bool Direct, bool Loop) {
    Scene s(6);
    auto* snd = s.Add(new TQv3DStaticSound(Data, 3000, MakeAudioParameters(44100, 1, 0)));
    snd->SetLoop(Loop);
    auto* e = new TQv3DStaticEmitter(snd);
    e->Direct = Direct;
    e->Position = {1, -1, 0};
    e->SetPitch(1.3f);
    new TQv3DStaticEmitter(s.Add(MakeSound(Sine(20000, 80), 1)));  // another sound beside it
    std::vector<float> out;
    for (int pass = 0; pass < 10; ++pass) {
      const auto o = s.Render(317);
      out.insert(out.end(), o.begin(), o.end());
    }
    EXPECT_EQ(snd->Samples().get() == Data.get(), !std::isnan(Data[100]));
    return out;
  };
  for (bool direct : {false, true})
    for (bool loop : {false, true}) {
      SCOPED_TRACE(testing::Message() << "direct " << direct << ", loop " << loop);
      const auto got = render(bad, direct, loop);
      const auto want = render(clean, direct, loop);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
      EXPECT_GT(*std::max_element(got.begin(), got.end()), 1e20f);  // the loud sample
    }
  EXPECT_TRUE(std::isnan(bad[100]));
  EXPECT_EQ(bad[101], inf);
}

// The direction's angle is the extended-precision arc cosine rounded once
// to float, whichever way it is reached: random directions of every size,
// directions ever closer to either axis (where the arc cosine is steepest
// or flattest), and floats near the rounding midpoints of a few angles.
TEST(Renderer, DirectionAngleIsTheExtendedArcCosineRoundedOnce) {
  auto want = [](float X, float Y) {
    const double r = std::sqrt(static_cast<double>(X) * X + static_cast<double>(Y) * Y);
    float a = static_cast<float>(std::acos(static_cast<long double>(X) / static_cast<long double>(r)));
    if (!(Y >= 0.0f)) a = static_cast<float>(2.0L * 3.141592653589793238462643383279502884L - a);
    return a;
  };
  std::vector<std::pair<float, float>> dirs;
  std::mt19937 g(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> scale(-30, 30);
  for (int i = 0; i < 300000; ++i) dirs.emplace_back(std::ldexp(unit(g), scale(g)), std::ldexp(unit(g), scale(g)));
  for (int k = 0; k <= 60; ++k)
    for (float sx : {1.0f, -1.0f})
      for (float sy : {1.0f, -1.0f}) {
        dirs.emplace_back(sx * 3.0f, sy * std::ldexp(3.0f, -k));
        dirs.emplace_back(sx * std::ldexp(3.0f, -k), sy * 3.0f);
      }
  for (float x = 0.70710677f, n = 0; n < 20000; ++n, x = std::nextafter(x, 1.0f)) dirs.emplace_back(x, 0.70710677f);
  for (const auto& [x, y] : dirs) {
    float got = -1.0f;
    ASSERT_TRUE(TQv3DSoundRenderer::DirectionAngle(TCrVector4{x, y, 0.0f, 1.0f}, got));
    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want(x, y))) << x << " " << y;
  }
  float unchanged = 5.0f;
  EXPECT_FALSE(TQv3DSoundRenderer::DirectionAngle(TCrVector4{0.0f, 1e-13f, 3.0f, 1.0f}, unchanged));
  EXPECT_EQ(unchanged, 5.0f);
}

// A sound knows whether all its samples are numbers within BoundedLimit;
// the vector kernels then skip their range check. Each odd value is tried
// inside the vectorised part of the scan and in its tail.
TEST(Renderer, BoundedSamplesAreNumbersWithinTheLimit) {
  const float limit = TQv3DStaticSound::BoundedLimit, inf = std::numeric_limits<float>::infinity();
  const struct {
    float Value;
    bool Bounded;
  } cases[] = {{0.0f, true},
               {-0.0f, true},
               {1e-45f, true},
               {limit, true},
               {-limit, true},
               {std::nextafter(limit, inf), false},
               {-std::nextafter(limit, inf), false},
               {1e30f, false},
               {inf, false},
               {-inf, false},
               {std::nanf(""), false}};
  const auto params = MakeAudioParameters(44100, 1, 0);
  for (const auto& c : cases)
    for (int at : {3, 37}) {
      SCOPED_TRACE(testing::Message() << c.Value << " at " << at);
      std::vector<float> data(40, 0.25f);
      data[static_cast<size_t>(at)] = c.Value;
      EXPECT_EQ(TQv3DStaticSound::AllBounded(data.data(), data.size()), c.Bounded);
      EXPECT_EQ(TQv3DStaticSound(data.data(), 40, params).View().Bounded, c.Bounded);
      auto block = std::make_shared<float[]>(40);
      std::copy(data.begin(), data.end(), block.get());
      const std::shared_ptr<const float[]> shared = block;
      EXPECT_EQ(TQv3DStaticSound(shared, 40, params).View().Bounded, c.Bounded);
      // Found finite by the caller: no pass, so nothing is known of the range.
      if (std::isfinite(c.Value)) {
        EXPECT_FALSE(TQv3DStaticSound(shared, 40, params, true).View().Bounded);
      }
    }
  EXPECT_TRUE(TQv3DStaticSound::AllBounded(nullptr, 0));
}

// Of a sound of 65535 channels only the first eight are heard: what the
// others hold makes no difference.
TEST(Renderer, WideSoundIsHeardThroughItsFirstEightChannels) {
  constexpr uint32_t kChannels = 65535;
  auto render = [](bool Rest) {
    std::vector<float> data(static_cast<size_t>(kChannels) * 40);
    for (size_t k = 0; k < data.size(); ++k)
      data[k] = k % kChannels < 8 || Rest ? static_cast<float>((k * 7919) % 1000) / 1000.0f - 0.5f : 0.0f;
    Scene s(6);
    auto* snd = s.Add(MakeSound(data, kChannels));
    snd->SetLoop(true);
    new TQv3DStaticEmitter(snd);
    std::vector<float> out;
    for (int pass = 0; pass < 4; ++pass) {
      const auto o = s.Render(29);
      out.insert(out.end(), o.begin(), o.end());
    }
    return out;
  };
  const auto all = render(true), first = render(false);
  EXPECT_EQ(std::memcmp(all.data(), first.data(), all.size() * sizeof(float)), 0);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](float v) { return v != 0.0f; }));
}

TEST(Renderer, RestartPlaysFromTheNewPositionWithoutSweeping) {
  Scene s(1);
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Sine(20000, 123.4), 1)));
  e->Direct = true;
  const auto first = s.Render(256);
  s.Render(256);
  s.Render(256);
  e->SetPlaybackFrame(0);
  EXPECT_EQ(s.Render(256), first);
  EXPECT_FALSE(e->Restart);
}

TEST(Renderer, UpdateEventsAndTimeScale) {
  Scene s(2, 48000);
  struct Seen {
    std::vector<double> Deltas;
    std::vector<void*> Senders;
    void Update(void* Sender, double Dt) {
      Senders.push_back(Sender);
      Deltas.push_back(Dt);
    }
  } seen;
  s.L.OnUpdate = MakeMethod<&Seen::Update>(&seen);
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Constant(1000, 0.5f), 1, 48000)));
  e->OnUpdate = MakeMethod<&Seen::Update>(&seen);
  s.R.Environment->TimeScale = 2.0f;
  s.Render(480);
  ASSERT_EQ(seen.Deltas.size(), 2u);
  EXPECT_EQ(seen.Senders[0], &s.L);
  EXPECT_EQ(seen.Senders[1], static_cast<void*>(static_cast<TQv3DCustomEmitter*>(e)));
  EXPECT_DOUBLE_EQ(seen.Deltas[0], 0.02);
  EXPECT_EQ(e->PlaybackPosition, 960 * 65536);
}

TEST(Renderer, AnExceptionInAPassReleasesTheLock) {
  Scene s(2);
  struct Thrower {
    void Update(void*, double) { throw Exception("update failed"); }
  } thrower;
  s.L.OnUpdate = MakeMethod<&Thrower::Update>(&thrower);
  std::vector<float> out(64, 0.0f);
  EXPECT_THROW(s.R.Render(&s.L, 32, out.data()), Exception);
  std::thread other([&] {
    s.R.Lock();
    s.R.Unlock();
  });
  other.join();
}

TEST(Renderer, FreeingTheRendererFreesSoundsAndEmitters) {
  std::atomic<int> alive{0};
  struct Tracked : TQv3DStaticEmitter {
    Tracked(TQv3DCustomSound* S, std::atomic<int>& A) : TQv3DStaticEmitter(S), Count(A) { ++Count; }
    ~Tracked() override { --Count; }
    std::atomic<int>& Count;
  };
  {
    TQv3DSoundRenderer r(2, 44100);
    auto* snd = MakeSound(Constant(10, 0), 1);
    r.Sounds->Add(snd);
    new Tracked(snd, alive);
    new Tracked(snd, alive);
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace

// A six-channel sound played direct into six channels keeps every channel
// on its own output, the low-frequency one (the fourth) too; what it sends
// into the low-frequency output is that channel alone.
TEST(Renderer, SixChannelSoundKeepsEachChannelOnItsOutput) {
  for (int only = 0; only < 6; ++only) {
    SCOPED_TRACE(only);
    std::vector<float> data(6 * 1000, 0.0f);
    for (size_t f = 0; f < 1000; ++f) data[f * 6 + static_cast<size_t>(only)] = 0.5f;
    Scene s(6);
    new TQv3DStaticEmitter(s.Add(MakeSound(data, 6)));
    const auto out = s.Render(256);
    for (int f = 0; f < 256; ++f)
      for (int c = 0; c < 6; ++c) ASSERT_EQ(At(out, 6, f, c), c == only ? 0.5f : 0.0f) << f << " " << c;
  }
}
