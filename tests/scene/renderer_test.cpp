#include <gtest/gtest.h>

#include <cmath>
#include <string>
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

TEST(Renderer, DistanceDelaysBySpeedOfSound) {
  Scene s(2);
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Constant(100000, 0.5f), 1)));
  e->Position = {0, -343.3f, 0};
  auto heard = [](const std::vector<float>& out) {
    int n = 0;
    for (float v : out) n += v != 0.0f;
    return n;
  };
  auto first = s.Render(512);
  EXPECT_NE(first[0], 0.0f);   // frame 0 still reads the sound's start
  EXPECT_EQ(heard(first), 2);  // both channels of that frame only
  EXPECT_EQ(s.L.EmitterProps->Items[0]->LastPosition, (512 - 44100) * int64_t(65536));
  for (int pass = 2; pass <= 86; ++pass) ASSERT_EQ(heard(s.Render(512)), 0) << pass;
  EXPECT_GT(heard(s.Render(512)), 0);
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

// A rising line: the spline reproduces it, so the output shows the
// position each frame read.
std::vector<float> Line(size_t Frames) {
  std::vector<float> s(Frames);
  for (size_t i = 0; i < Frames; ++i) s[i] = static_cast<float>(i) / 65536.0f;
  return s;
}

TEST(Renderer, BelowThresholdKeepsAdvancingAndSweepsWhenHeardAgain) {
  Scene s(1);
  auto* e = new TQv3DStaticEmitter(s.Add(MakeSound(Line(10000), 1)));
  e->Direct = true;
  s.Render(256);
  const int64_t last = s.L.EmitterProps->Items[0]->LastPosition;
  e->Gain = 0.00001f;
  for (int i = 0; i < 3; ++i) {
    for (float v : s.Render(256)) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(s.L.EmitterProps->Count(), 1);
  EXPECT_EQ(s.L.EmitterProps->Items[0]->LastPosition, last);
  EXPECT_EQ(e->PlaybackPosition, 4 * 256 * 65536);
  e->Gain = 1.0f;
  const auto sweep = s.Render(256);
  // Four passes' worth in one: the step is four frames. The gain ramps
  // from the tiny gain to 1 across the pass; at the last frame it is nearly 1.
  EXPECT_NEAR(sweep[255], (256 + 4 * 255) / 65536.0f, 1e-4);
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
    for (int n = 0; n < 256; ++n, ++frame) {
      const int64_t inSound = frame % 1000;
      // The last two frames of a repetition have no segment.
      const float expected = inSound < 998 ? data[inSound] : 0.0f;
      ASSERT_EQ(out[n], expected) << "frame " << frame;
    }
  }
  EXPECT_GT(e->LoopBase, 0);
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
