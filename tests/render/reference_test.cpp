// The renderer against the plain reference pass, bit for bit, on random
// scenes: positions, gains (falling to 0 and back), pitches, loops (joined
// into their next repetition, switched while playing), delay (new records
// starting at their delayed position), all channel counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "reference_render.h"
#include "scene_helpers.h"

namespace {

struct RandomScene {
  std::unique_ptr<TQv3DSoundRenderer> R;
  TQv3DListener L;
  std::vector<TQv3DStaticEmitter*> Emitters;
  std::vector<TQv3DStaticSound*> Sounds;
};

float Uniform(std::mt19937& G, float Lo, float Hi) {
  return Lo + (Hi - Lo) * static_cast<float>(G() % 1000001) / 1000000.0f;
}
int Pick(std::mt19937& G, int N) { return static_cast<int>(G() % static_cast<unsigned>(N)); }

void Build(uint32_t Seed, RandomScene& S) {
  std::mt19937 g(Seed);
  const uint8_t channels[] = {1, 2, 4, 6, 8, 3};
  const uint32_t rates[] = {44100, 48000, 22050};
  S.R = std::make_unique<TQv3DSoundRenderer>(channels[Pick(g, 6)], rates[Pick(g, 3)]);
  TQv3DEnvironment& env = *S.R->Environment;
  env.DistanceModel = static_cast<TQv3DDistanceModel>(Pick(g, 4));
  const float scales[] = {1.0f, 0.5f, 3.0f};
  env.DistanceScale = scales[Pick(g, 3)];
  const float speeds[] = {343.3f, 50.0f, 1000.0f};
  env.SpeedOfSound = speeds[Pick(g, 3)];
  const float times[] = {1.0f, 0.5f, 2.0f};
  env.TimeScale = times[Pick(g, 3)];
  env.GainThreshold = Pick(g, 2) ? 0.0001f : 0.01f;
  TCrMatrix4 rot, move;
  MatrixRotate(rot, Uniform(g, -3, 3), Uniform(g, -3, 3), Uniform(g, -3, 3));
  MatrixTranslate(move, Uniform(g, -20, 20), Uniform(g, -20, 20), Uniform(g, -5, 5));
  MatrixMultiply(move, rot, S.L.Matrix);
  S.L.Gain = Uniform(g, 0.5f, 1.5f);
  if (Pick(g, 5) == 0) S.L.Flags = rfGain;

  const int sounds = 1 + Pick(g, 4);
  for (int i = 0; i < sounds; ++i) {
    const uint32_t ch = Pick(g, 4) == 0 ? 2 : 1;
    const size_t frames = 50 + static_cast<size_t>(Pick(g, 20000));
    std::vector<float> data(frames * ch);
    float x = 0;
    const int kind = Pick(g, 12);
    for (size_t k = 0; k < data.size(); ++k) {
      x = 0.9f * x + Uniform(g, -0.3f, 0.3f);
      data[k] = kind == 0 ? x * 1e25f : x;  // now and then samples too large for the shortcut
      // or as far apart as a sound may be and still skip the range check
      const float bound = TQv3DStaticSound::BoundedLimit;
      if (kind == 2) data[k] = Pick(g, 3) == 0 ? 0.0f : Pick(g, 2) ? bound : -bound;
    }
    if (kind == 1) data[data.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    auto* snd = scene::MakeSound(data, ch, rates[Pick(g, 3)]);
    snd->SetLoop(Pick(g, 2) == 0);
    S.R->Sounds->Add(snd);
    S.Sounds.push_back(snd);
    const int emitters = Pick(g, 7);
    for (int j = 0; j < emitters; ++j) {
      auto* e = new TQv3DStaticEmitter(snd);
      if (Pick(g, 8) != 0) e->Position = {Uniform(g, -60, 60), Uniform(g, -60, 60), Uniform(g, -10, 10)};
      e->Gain = Uniform(g, 0, 2);
      e->SetPitch(Uniform(g, 0.25f, 3));
      const uint8_t flags[] = {255, rfGain, rfDelay, 0, 255, 255};
      e->Flags = flags[Pick(g, 6)];
      e->Direct = Pick(g, 7) == 0;
      e->Rolloff = Uniform(g, 0.2f, 2);
      e->ReferenceDistance = Uniform(g, 0.5f, 4);
      e->MaxDistance = Uniform(g, 20, 200);
      e->SetPlaybackFrame(Pick(g, static_cast<int>(frames)) - static_cast<int>(frames) / 4);
      S.Emitters.push_back(e);
    }
  }
}

// The same changes to both scenes between passes.
void Mutate(uint32_t Seed, RandomScene& S) {
  std::mt19937 g(Seed);
  for (TQv3DStaticEmitter* e : S.Emitters) {
    e->Position.x += Uniform(g, -2, 2);
    e->Position.y += Uniform(g, -2, 2);
    switch (Pick(g, 20)) {
      case 0: e->Active = !e->Active; break;
      case 1: e->SetPlaybackFrame(Pick(g, 3000)); break;
      case 2: e->SetPitch(Uniform(g, 0.25f, 3)); break;
      case 3: e->Gain = Uniform(g, 0, 2); break;
      case 4: e->Direct = !e->Direct; break;
      case 5: e->Gain = 0.0f; break;  // fades out over the next pass
      default: break;
    }
  }
  if (Pick(g, 10) == 0) S.Sounds[Pick(g, static_cast<int>(S.Sounds.size()))]->Active ^= true;
  // A loop switched on or off while the sound plays.
  if (Pick(g, 8) == 0) {
    TQv3DStaticSound* snd = S.Sounds[Pick(g, static_cast<int>(S.Sounds.size()))];
    snd->SetLoop(!snd->Loop);
  }
}

// The same emitters freed and sounds deleted from the renderer's list in
// both scenes, while they play: their fades, in the next pass, are the
// reference's. Now and then more are freed at once than the tails have
// places for: the rest stop dead in both.
void Drop(uint32_t Seed, RandomScene& S) {
  std::mt19937 g(Seed);
  S.R->Lock();
  const int frees = Pick(g, 6) == 0 ? TQv3DTails::MaxEmitters + 3 : Pick(g, 3);
  for (int n = 0; n < frees && !S.Emitters.empty(); ++n) {
    const auto at = S.Emitters.begin() + Pick(g, static_cast<int>(S.Emitters.size()));
    delete *at;
    S.Emitters.erase(at);
  }
  if (Pick(g, 6) == 0 && S.Sounds.size() > 1) {
    const auto at = S.Sounds.begin() + Pick(g, static_cast<int>(S.Sounds.size()));
    std::erase_if(S.Emitters, [&](const TQv3DStaticEmitter* E) { return E->Sound == *at; });
    S.R->Sounds->Remove(*at);
    S.Sounds.erase(at);
  }
  S.R->Unlock();
}

// Every kernel width this processor has, down to the plain path.
class RendererReference : public testing::TestWithParam<int> {
protected:
  void SetUp() override {
    if (TQv3DSoundRenderer::LimitVectorWidth(GetParam()) != GetParam()) GTEST_SKIP() << "no such kernel here";
  }
  void TearDown() override { TQv3DSoundRenderer::LimitVectorWidth(16); }
};

TEST_P(RendererReference, RandomScenesBitForBit) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RandomScene a, b;
    Build(seed, a);
    Build(seed, b);
    const int channels = a.R->SpeakerSetup->ChannelCount;
    std::mt19937 g(seed * 7919u);
    for (int pass = 0; pass < 25; ++pass) {
      const int sizes[] = {1102, 512, 1, 7, 256, 1500, 33};
      const int32_t frames = Pick(g, 3) == 0 ? 1 + Pick(g, 1500) : sizes[Pick(g, 7)];
      std::vector<float> got(static_cast<size_t>(frames) * channels, 1.0f), want(got.size(), 2.0f);
      a.R->Render(&a.L, frames, got.data());
      reference::Render(*b.R, &b.L, frames, want.data());
      for (size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
          FAIL() << "pass " << pass << " (" << frames << " frames), frame " << i / channels << " channel "
                 << i % channels << ": " << got[i] << " vs " << want[i];
        }
      }
      const uint32_t m = g();
      Mutate(m, a);
      Mutate(m, b);
    }
  }
}

TEST_P(RendererReference, FreedEmittersAndDeletedSoundsBitForBit) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RandomScene a, b;
    Build(seed, a);
    Build(seed, b);
    // Enough emitters that a burst of frees fills the tails.
    for (RandomScene* s : {&a, &b})
      for (int j = 0; j < TQv3DTails::MaxEmitters + 10; ++j) {
        auto* e = new TQv3DStaticEmitter(s->Sounds[static_cast<size_t>(j) % s->Sounds.size()]);
        e->Position = {static_cast<float>(j % 17) - 8.0f, static_cast<float>(j % 5) - 2.0f, 0.5f};
        e->SetPlaybackFrame(j * 37);
        s->Emitters.push_back(e);
      }
    const int channels = a.R->SpeakerSetup->ChannelCount;
    std::mt19937 g(seed * 7927u);
    for (int pass = 0; pass < 16; ++pass) {
      const int32_t frames = 1 + Pick(g, 900);
      std::vector<float> got(static_cast<size_t>(frames) * channels, 1.0f), want(got.size(), 2.0f);
      a.R->Render(&a.L, frames, got.data());
      reference::Render(*b.R, &b.L, frames, want.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "pass " << pass;
      const uint32_t m = g();
      Mutate(m, a);
      Mutate(m, b);
      Drop(m, a);
      Drop(m, b);
    }
  }
}

// Passes too long to keep their whole gain ramp.
TEST_P(RendererReference, LongPassesBitForBit) {
  for (uint32_t seed : {3u, 11u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RandomScene a, b;
    Build(seed, a);
    Build(seed, b);
    const int channels = a.R->SpeakerSetup->ChannelCount;
    for (int32_t frames : {70001, 65537}) {
      std::vector<float> got(static_cast<size_t>(frames) * channels, 1.0f), want(got.size(), 2.0f);
      a.R->Render(&a.L, frames, got.data());
      reference::Render(*b.R, &b.L, frames, want.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << frames << " frames";
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](float v) { return v != 0.0f; }));
    }
  }
}

// Sounds too short for a curve (0, 1, 2 frames: silent unless they loop,
// when even one frame has a segment into the next repetition), loops of 1
// and 2 frames, sounds just around the kernels' 32-frame window, emitters far
// outside the sound and crossing its ends at several speeds. The samples
// sit in blocks of exactly their size, so a read past them fails under
// AddressSanitizer.
TEST_P(RendererReference, TinySoundsAndFarPositionsBitForBit) {
  const int32_t lengths[] = {0, 1, 2, 3, 4, 31, 32, 33};
  const int64_t far = int64_t(1) << 40;
  for (int32_t length : lengths)
    for (bool loop : {false, true}) {
      SCOPED_TRACE(testing::Message() << length << " frames, loop " << loop);
      RandomScene a, b;
      for (RandomScene* s : {&a, &b}) {
        s->R = std::make_unique<TQv3DSoundRenderer>(6, 44100);
        std::vector<float> data(static_cast<size_t>(length));
        for (int32_t k = 0; k < length; ++k) data[static_cast<size_t>(k)] = 0.25f + 0.5f * static_cast<float>(k % 3);
        TQv3DStaticSound* snd = scene::MakeSound(data, 1);
        snd->SetLoop(loop);
        s->R->Sounds->Add(snd);
        const int64_t starts[] = {-far,
                                  -3 * 65536,
                                  -32768,
                                  0,
                                  16384,
                                  (length - 3) * int64_t{65536},
                                  (length - 1) * int64_t{65536} + 4096,
                                  length * int64_t{65536},
                                  far};
        const float pitches[] = {1.0f, 0.3f, 1.7f, 2.9f};
        int n = 0;
        for (int64_t start : starts) {
          auto* e = new TQv3DStaticEmitter(snd);
          e->Position = {1.0f + static_cast<float>(n), -2.0f, 0.0f};
          if (n % 2 == 0) e->Flags = rfGain;  // heard at once, not after its delay
          e->SetPitch(pitches[n % 4]);
          e->SetPlaybackPosition(start);
          ++n;
        }
      }
      for (int pass = 0; pass < 6; ++pass) {
        const int32_t frames = pass % 2 == 0 ? 64 : 7;
        std::vector<float> got(static_cast<size_t>(frames) * 6, 1.0f), want(got.size(), 2.0f);
        a.R->Render(&a.L, frames, got.data());
        reference::Render(*b.R, &b.L, frames, want.data());
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "pass " << pass;
        if (length <= 2) {
          EXPECT_EQ(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; }), !loop || length == 0);
        }
      }
    }
}

// Standing emitters at pitch 1 read one frame a frame, which the vector
// kernels take a way of their own, handing tangents from block to block.
// NaNs and samples too large for the shortcut sit at and around block
// edges, so that a block going the portable way breaks that chain; starts
// with and without a fraction, at segment 0, near the end and across a
// loop's wrap.
TEST_P(RendererReference, StandingEmittersAtPitchOneBitForBit) {
  constexpr int32_t kFrames = 6000;
  RandomScene a, b;
  for (RandomScene* s : {&a, &b}) {
    s->R = std::make_unique<TQv3DSoundRenderer>(6, 44100);
    for (int kind = 0; kind < 3; ++kind) {
      std::mt19937 g(77u + static_cast<uint32_t>(kind));
      std::vector<float> data(kFrames);
      float x = 0;
      for (float& v : data) v = x = 0.9f * x + Uniform(g, -0.3f, 0.3f);
      // 33 frames apart: one NaN before the first frame of a block at
      // every alignment, with a block of numbers after it.
      if (kind == 1)
        for (int32_t k = 1000; k < 1000 + 33 * 16; k += 33) data[static_cast<size_t>(k)] = std::nanf("");
      if (kind == 2) {
        for (int32_t k = 1500; k < 1520; ++k) data[static_cast<size_t>(k)] *= 1e25f;
        data[3001] = std::numeric_limits<float>::infinity();
      }
      TQv3DStaticSound* snd = scene::MakeSound(data, 1);
      snd->SetLoop(kind != 1);
      s->R->Sounds->Add(snd);
      const int64_t starts[] = {0,
                                12345,
                                990 * int64_t{65536} + 40000,
                                1490 * int64_t{65536},
                                2990 * int64_t{65536} + 1,
                                (kFrames - 300) * int64_t{65536} + 777};
      int n = 0;
      for (int64_t start : starts) {
        auto* e = new TQv3DStaticEmitter(snd);
        e->Position = {static_cast<float>(n % 3) - 1.0f, 2.0f + static_cast<float>(n), 0.5f};
        e->SetPlaybackPosition(start);
        ++n;
      }
    }
  }
  for (int pass = 0; pass < 12; ++pass) {
    const int32_t sizes[] = {256, 1102, 7, 512};
    const int32_t frames = sizes[pass % 4];
    std::vector<float> got(static_cast<size_t>(frames) * 6, 1.0f), want(got.size(), 2.0f);
    a.R->Render(&a.L, frames, got.data());
    reference::Render(*b.R, &b.L, frames, want.data());
    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "pass " << pass;
  }
}

// A standing emitter keeps its placement's distance, gain, angle and delay
// from one pass to the next; any one of their inputs changed between passes
// is heard at once.
TEST_P(RendererReference, StandingEmittersHearEveryChangeBitForBit) {
  using TChange = void (*)(RandomScene&, float);
  const TChange changes[] = {
      [](RandomScene&, float) {},
      [](RandomScene& S, float V) { S.L.Gain = V; },
      [](RandomScene& S, float V) { S.L.Matrix.V[12] += V; },
      [](RandomScene& S, float) { S.L.Flags ^= rfGain; },
      [](RandomScene& S, float) {
        TQv3DEnvironment& env = *S.R->Environment;
        env.DistanceModel = static_cast<TQv3DDistanceModel>((env.DistanceModel + 1) % 4);
      },
      [](RandomScene& S, float V) { S.R->Environment->DistanceScale = V; },
      [](RandomScene& S, float V) {
        for (TQv3DStaticEmitter* e : S.Emitters) e->Gain = V;
      },
      [](RandomScene& S, float V) {
        for (TQv3DStaticEmitter* e : S.Emitters) e->Rolloff = V;
      },
      [](RandomScene& S, float V) {
        for (TQv3DStaticEmitter* e : S.Emitters) e->ReferenceDistance = 4 * V;
      },
      [](RandomScene& S, float V) {
        for (TQv3DStaticEmitter* e : S.Emitters) e->MaxDistance = 10 * V;
      },
      [](RandomScene& S, float) {
        for (TQv3DStaticEmitter* e : S.Emitters) e->Flags ^= rfGain | rfDelay;
      },
      [](RandomScene& S, float V) {
        for (TQv3DStaticEmitter* e : S.Emitters) e->Position.z += V;
      },
      [](RandomScene& S, float V) { S.R->Environment->SpeedOfSound = 343.3f * V; },
  };
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RandomScene a, b;
    Build(seed, a);
    Build(seed, b);
    const int channels = a.R->SpeakerSetup->ChannelCount;
    std::mt19937 g(seed * 104729u);
    for (int pass = 0; pass < 30; ++pass) {
      const int32_t frames = 1 + Pick(g, 700);
      std::vector<float> got(static_cast<size_t>(frames) * channels, 1.0f), want(got.size(), 2.0f);
      a.R->Render(&a.L, frames, got.data());
      reference::Render(*b.R, &b.L, frames, want.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "pass " << pass;
      // Every other pass changes nothing, so the kept placement is used.
      const TChange change = pass % 2 ? changes[0] : changes[Pick(g, static_cast<int>(std::size(changes)))];
      const float v = Uniform(g, 0.3f, 2.5f);
      change(a, v);
      change(b, v);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KernelWidths, RendererReference, testing::Values(16, 8, 0),
                         [](const testing::TestParamInfo<int>& I) { return "Width" + std::to_string(I.param); });

}  // namespace
