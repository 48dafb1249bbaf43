// The renderer's tails: an emitter freed, or a sound deleted from the
// renderer's list, while heard fades out over the next pass, as one made
// inactive does; what has faded is freed off the audio thread, and a sound
// taken away meanwhile is never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QvSyncUtils.h"
#include "scene3d/Qv3DStreamSound.h"
#include "scene_helpers.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPeriod = 4096.0 / 81.0;
constexpr int32_t kPass = 512;

std::vector<float> Sine(size_t Frames) {
  std::vector<float> s(Frames);
  for (size_t i = 0; i < Frames; ++i)
    s[i] = static_cast<float>(0.5 * std::sin(2 * kPi * static_cast<double>(i) / kPeriod));
  return s;
}

bool Heard(const std::vector<float>& Out) {
  return std::any_of(Out.begin(), Out.end(), [](float V) { return V != 0.0f; });
}

struct TScene {
  TQv3DSoundRenderer R{2, 44100};
  TQv3DListener L;
  std::vector<float> Out;  // every pass, one after another
  std::vector<float> Pass(int32_t Frames = kPass) {
    std::vector<float> o(static_cast<size_t>(Frames) * 2, -123.0f);
    R.Render(&L, Frames, o.data());
    Out.insert(Out.end(), o.begin(), o.end());
    return o;
  }
  // No step between frames above the sine's slope plus one pass's ramp,
  // at the level Steady was heard at: the bound the stop fade keeps.
  void ExpectNoStep(const std::vector<float>& Steady) const {
    for (int c = 0; c < 2; ++c) {
      float level = 0.0f;
      for (size_t n = 0; n < Steady.size() / 2; ++n) level = std::max(level, std::fabs(Steady[n * 2 + c]));
      ASSERT_GT(level, 0.0f);
      for (size_t n = 1; n < Out.size() / 2; ++n)
        ASSERT_LE(std::fabs(Out[n * 2 + c] - Out[(n - 1) * 2 + c]), level * (2 * kPi / kPeriod + 1.0 / kPass) * 1.01)
            << "channel " << c << ", frame " << n;
    }
  }
  void Lock(const std::function<void()>& Change) {
    R.Lock();
    Change();
    R.Unlock();
  }
};

enum class TEnd { FreeEmitter, DeleteSound };

// Static and streamed sounds, positioned and direct, freed emitter and
// deleted sound: heard in the next pass, within the stop fade's bound,
// silent after; the records and the sound are freed on the sync manager's
// thread once the fade has played. A streamed sound's ring moves on between
// the free and the fade, as a stream's worker moves it.
TEST(Tails, FreedEmitterAndDeletedSoundFadeOverOnePass) {
  for (bool streamed : {false, true}) {
    for (bool direct : {false, true}) {
      for (TEnd end : {TEnd::FreeEmitter, TEnd::DeleteSound}) {
        SCOPED_TRACE(std::string(streamed ? "streamed" : "static") + (direct ? ", direct" : ", positional") +
                     (end == TEnd::FreeEmitter ? ", emitter freed" : ", sound deleted"));
        TScene s;
        const std::vector<float> sine = Sine(kPass * 16);
        std::weak_ptr<const float[]> samples;
        TQv3DCustomSound* snd = nullptr;
        TQv3DStreamSound* stream = nullptr;
        if (streamed) {
          stream = new TQv3DStreamSound(MakeAudioParameters(44100, 1, 0), kPass * 8, kPass);
          stream->Append(sine.data(), kPass * 8);
          snd = stream;
        } else {
          std::shared_ptr<const float[]> block(new float[sine.size()]);
          std::copy(sine.begin(), sine.end(), const_cast<float*>(block.get()));
          samples = block;
          snd = new TQv3DStaticSound(block, static_cast<int32_t>(sine.size()), MakeAudioParameters(44100, 1, 0));
        }
        s.R.Sounds->Add(snd);
        TQv3DCustomEmitter* e =
            streamed ? static_cast<TQv3DCustomEmitter*>(new TQv3DStreamEmitter(snd)) : new TQv3DStaticEmitter(snd);
        e->Direct = direct;
        e->Position = {1.5f, -2.0f, 0.0f};
        s.Pass();
        const auto steady = s.Pass();
        s.Lock([&] {
          if (end == TEnd::FreeEmitter)
            delete e;
          else
            s.R.Sounds->Remove(snd);
          if (stream != nullptr) stream->Append(sine.data(), static_cast<int32_t>(stream->Room()));
        });
        EXPECT_TRUE(Heard(s.Pass()));
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(Heard(s.Pass()));
        s.ExpectNoStep(steady);
        SyncMgrFlush();
        EXPECT_EQ(s.L.EmitterProps->Count(), 0);
        if (end == TEnd::DeleteSound && !streamed) {
          EXPECT_TRUE(samples.expired());
        }
      }
    }
  }
}

// More heard emitters freed at once than the tails have places for: the
// first ones fade, the rest stop dead, as every freed emitter did before;
// nothing breaks, and nothing stays behind.
TEST(Tails, BeyondTheirPlacesFreedEmittersStop) {
  TScene s;
  auto* snd = scene::MakeSound(Sine(kPass * 16), 1);
  s.R.Sounds->Add(snd);
  std::vector<TQv3DStaticEmitter*> all;
  for (int i = 0; i < TQv3DTails::MaxEmitters + 20; ++i) {
    all.push_back(new TQv3DStaticEmitter(snd));
    all.back()->Gain = 0.005f;
    all.back()->SetPlaybackFrame(i * 7);
  }
  s.Pass();
  s.Pass();
  s.Lock([&] {
    for (TQv3DStaticEmitter* e : all) delete e;
    EXPECT_EQ(s.R.Tails->EmitterCount(), TQv3DTails::MaxEmitters);
  });
  const auto faded = s.Pass();
  EXPECT_TRUE(Heard(faded));
  EXPECT_TRUE(std::all_of(faded.begin(), faded.end(), [](float V) { return std::isfinite(V); }));
  EXPECT_FALSE(Heard(s.Pass()));
  SyncMgrFlush();
  EXPECT_EQ(s.L.EmitterProps->Count(), 0);
  EXPECT_EQ(s.R.Tails->EmitterCount(), 0);
}

// A sound that leaves while a freed emitter of it waits for its fade, or
// whose emitter is freed while the sound itself waits: nothing freed is
// read (AddressSanitizer would see it), what is kept plays, and all of it
// is freed in the end, also by a release called by hand beside the one the
// sync manager runs, and by the renderer's destruction before any pass.
TEST(Tails, SoundsLeavingDuringTheirFadeAreNeverReadFreed) {
  struct TCase {
    const char* Name;
    bool Heard;  // whether the pass after plays a fade
    void (*Change)(TQv3DSoundRenderer& R, TQv3DStaticSound* Snd, TQv3DStaticEmitter* E);
  };
  const TCase cases[] = {
      {"emitter freed, then its sound taken out and freed by its caller", false,
       [](TQv3DSoundRenderer& R, TQv3DStaticSound* Snd, TQv3DStaticEmitter* E) {
         delete E;
         R.Sounds->Extract(Snd);
         delete Snd;
       }},
      {"emitter freed, then its sound deleted from the list", true,
       [](TQv3DSoundRenderer& R, TQv3DStaticSound* Snd, TQv3DStaticEmitter* E) {
         delete E;
         R.Sounds->Remove(Snd);
       }},
      {"sound deleted from the list, then its emitter freed", true,
       [](TQv3DSoundRenderer& R, TQv3DStaticSound* Snd, TQv3DStaticEmitter* E) {
         R.Sounds->Remove(Snd);
         delete E;
       }},
      {"sound deleted with FreeOnRemove off, then freed by its caller", false,
       [](TQv3DSoundRenderer& R, TQv3DStaticSound* Snd, TQv3DStaticEmitter*) {
         Snd->FreeOnRemove = false;
         R.Sounds->Remove(Snd);
         delete Snd;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool pass : {true, false}) {
      TScene s;
      std::shared_ptr<const float[]> block;
      {
        const std::vector<float> sine = Sine(kPass * 16);
        block.reset(new float[sine.size()]);
        std::copy(sine.begin(), sine.end(), const_cast<float*>(block.get()));
      }
      const std::weak_ptr<const float[]> samples = block;
      auto* snd = new TQv3DStaticSound(block, kPass * 16, MakeAudioParameters(44100, 1, 0));
      block.reset();  // the sound's alone, as a loaded sound's once its list lets go
      s.R.Sounds->Add(snd);
      auto* e = new TQv3DStaticEmitter(snd);
      e->Position = {1.0f, -1.0f, 0.0f};
      s.Pass();
      s.Lock([&] { c.Change(s.R, snd, e); });
      if (!pass) continue;  // the renderer goes with its tails unplayed
      EXPECT_EQ(Heard(s.Pass()), c.Heard);
      s.R.ReleaseTails();
      SyncMgrFlush();
      EXPECT_TRUE(samples.expired());
      EXPECT_FALSE(Heard(s.Pass()));
    }
  }
}

}  // namespace
