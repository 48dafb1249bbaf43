// The C++ front through the real output path: SDL's disk driver writes what
// the device plays, and the tests listen to it.
#include <quenvo/quenvo.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "FrontFixtures.h"

using namespace fronttest;

namespace {

struct TStereo {
  double Left, Right;
};

class Front : public FrontTest {
protected:
  // Left and right level of a looping voice played for Seconds, with the
  // engine (listener) prepared by Setup.
  template <class F>
  TStereo PlayAndListen(const std::string& Path, const quenvo::PlayOptions& Options, F&& Setup, double Seconds = 0.5) {
    {
      quenvo::Engine engine;
      Setup(engine);
      quenvo::PlayOptions o = Options;
      o.loop = true;
      engine.load(Path).play(o);
      Sleep(Seconds);
    }
    const std::vector<int16_t> c = Captured();
    // A stretch well inside the voice, from shortly after its first sound,
    // however long the start took.
    size_t onset = 0;
    while (onset < c.size() && std::abs(c[onset]) < 50) ++onset;
    onset /= 2;
    const std::vector<double> l = Levels(c, 2, onset + kRate / 20, onset + kRate / 4);
    return {l[0], l[1]};
  }
};

// Pitches play and set_pitch refuse: not numbers, infinite, not above 0,
// and outside min_pitch to max_pitch.
const float kBadPitches[] = {NAN, INFINITY, -INFINITY, 0.0f, -1.0f, quenvo::min_pitch / 2, quenvo::max_pitch * 1.5f,
                             1e9f};

// Waits until Pred holds or Seconds pass.
template <class P>
bool WaitFor(P&& Pred, double Seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
  while (!Pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(0.01);
  }
  return true;
}

}  // namespace

TEST_F(Front, PlacesSoundsInWorldCoordinates) {
  struct TCase {
    const char* What;
    quenvo::Vec3 Source, ListenerAt, Forward;
    int Louder;  // 0 left, 1 right, -1 neither
  };
  const TCase cases[] = {
      {"+x is right", {3, 0, 0}, {0, 0, 0}, {0, 0, -1}, 1},
      {"-x is left", {-3, 0, 0}, {0, 0, 0}, {0, 0, -1}, 0},
      {"-z is in front", {0, 0, -3}, {0, 0, 0}, {0, 0, -1}, -1},
      {"facing +x, -z is left", {0, 0, -3}, {0, 0, 0}, {1, 0, 0}, 0},
      {"the listener's position counts", {12, 0, 0}, {10, 0, 3}, {0, 0, -1}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove(Capture);
    const TStereo s = PlayAndListen(Mono, {.position = c.Source}, [&](quenvo::Engine& e) {
      e.set_listener(c.ListenerAt, c.Forward, {0, 1, 0});
    });
    ASSERT_GT(s.Left + s.Right, 100.0) << "silent";
    if (c.Louder == 1) {
      EXPECT_GT(s.Right, 2 * s.Left);
    }
    if (c.Louder == 0) {
      EXPECT_GT(s.Left, 2 * s.Right);
    }
    if (c.Louder == -1) {
      EXPECT_NEAR(s.Left / s.Right, 1.0, 0.1);
    }
  }
}

TEST_F(Front, ListenerAndVoiceGainsScaleTheLevel) {
  const TStereo full = PlayAndListen(Mono, {.position = {0, 0, -1}}, [](quenvo::Engine&) {});
  std::filesystem::remove(Capture);
  const TStereo quarter =
      PlayAndListen(Mono, {.position = {0, 0, -1}, .gain = 0.5f}, [](quenvo::Engine& e) { e.set_listener_gain(0.5f); });
  ASSERT_GT(full.Left, 100.0);
  EXPECT_NEAR(quarter.Left / full.Left, 0.25, 0.03);
  EXPECT_NEAR(quarter.Right / full.Right, 0.25, 0.03);
}

// A voice's filter gain and occlusion reach what the device plays (the
// shelves' shapes are the filter's own test).
TEST_F(Front, FilterAndOcclusionLowerTheLevel) {
  const TStereo full = PlayAndListen(Mono, {.position = {0, 0, -1}}, [](quenvo::Engine&) {});
  std::filesystem::remove(Capture);
  const TStereo half = PlayAndListen(Mono, {.position = {0, 0, -1}, .filter = {.gain = 0.5f}}, [](quenvo::Engine&) {});
  std::filesystem::remove(Capture);
  // Occlusion 1 takes 6 dB off, and its treble shelf a little more at 440 Hz.
  const TStereo occluded = PlayAndListen(Mono, {.position = {0, 0, -1}, .occlusion = 1.0f}, [](quenvo::Engine&) {});
  ASSERT_GT(full.Left, 100.0);
  EXPECT_NEAR(half.Left / full.Left, 0.5, 0.03);
  EXPECT_NEAR(occluded.Left / full.Left, 0.45, 0.03);
}

TEST_F(Front, MultiChannelSoundsPlayUnpanned) {
  const TStereo s = PlayAndListen(Stereo, {.position = {3, 0, 0}}, [](quenvo::Engine&) {});
  ASSERT_GT(s.Left, 100.0);
  EXPECT_NEAR(s.Left / s.Right, 1.0, 0.05);
}

// A six-channel sound played into six channels: each of its channels on
// its own output, the low-frequency one (the fourth) too.
TEST_F(Front, SixChannelSoundKeepsEachChannelOnItsOutput) {
  for (const int only : {3, 0}) {
    SCOPED_TRACE(only);
    const std::string path = Dir + "/six.wav";
    {
      // The tone in one channel, silence in the other five.
      WriteTone(path, 6, 0.5);
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        if ((i - 44) / 2 % 6 != static_cast<size_t>(only)) bytes[i] = bytes[i + 1] = 0;
      f.seekp(0);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    {
      quenvo::Engine engine({.channels = 6, .frequency = kRate, .bits = 16});
      engine.load(path).play({.position = {}, .loop = true});
      Sleep(0.5);
    }
    const std::vector<int16_t> c = Captured();
    size_t onset = 0;
    while (onset < c.size() && std::abs(c[onset]) < 50) ++onset;
    onset /= 6;
    const std::vector<double> l = Levels(c, 6, onset + kRate / 20, onset + kRate / 4);
    for (int ch = 0; ch < 6; ++ch) {
      if (ch == only)
        EXPECT_GT(l[static_cast<size_t>(ch)], 1000.0) << ch;
      else
        EXPECT_LT(l[static_cast<size_t>(ch)], 1.0) << ch;
    }
  }
}

TEST_F(Front, SetPositionMovesAVoice) {
  std::vector<double> beforeL, afterL;
  {
    quenvo::Engine engine;
    quenvo::Voice v = engine.load(Mono).play({.position = {3, 0, 0}, .loop = true});
    Sleep(0.6);
    v.set_position({-3, 0, 0});
    Sleep(0.6);
  }
  const std::vector<int16_t> c = Captured();
  const size_t frames = c.size() / 2;
  ASSERT_GT(frames, static_cast<size_t>(kRate / 2));
  // The first and last quarter lie well inside the two halves.
  const std::vector<double> first = Levels(c, 2, 0, frames / 4);
  const std::vector<double> last = Levels(c, 2, frames * 3 / 4, frames);
  EXPECT_GT(first[1], 2 * first[0]);
  EXPECT_GT(last[0], 2 * last[1]);
}

TEST_F(Front, OnEndRunsOnceAndEndedHandlesAreHarmless) {
  quenvo::Engine engine;
  quenvo::Sound s = engine.load(Short);
  std::atomic<int> ends{0};
  std::atomic<bool> calledBack{false};
  quenvo::Voice v = s.play();
  std::thread::id caller = std::this_thread::get_id(), handlerThread;
  v.on_end([&] {
    handlerThread = std::this_thread::get_id();
    // A handler may call the API: the voice is over, a new one starts.
    calledBack = !v.playing() && s.play({.position = {}, .gain = 0}).playing();
    ++ends;
  });
  ASSERT_TRUE(WaitFor([&] { return ends.load() > 0; }));
  Sleep(0.3);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_TRUE(calledBack.load());
  EXPECT_NE(handlerThread, caller);
  EXPECT_FALSE(v.playing());
  v.set_position({1, 2, 3});
  v.set_gain(0.5f);
  v.set_pitch(2.0f);
  v.stop();
  EXPECT_FALSE(v.playing());
  // Set after the end, a handler still runs once; each one set so runs.
  std::atomic<int> late{0};
  v.on_end([&] { ++late; });
  v.on_end([&] { ++late; });
  ASSERT_TRUE(WaitFor([&] { return late.load() == 2; }));
  Sleep(0.1);
  EXPECT_EQ(late.load(), 2);
  EXPECT_EQ(ends.load(), 1);
  // A handler that throws stops neither the event thread nor the next one.
  std::atomic<bool> after{false};
  quenvo::Voice thrower = s.play({.position = {}, .loop = true});
  thrower.on_end([] { throw std::runtime_error("from a handler"); });
  thrower.stop();
  quenvo::Voice next = s.play({.position = {}, .loop = true});
  next.on_end([&] { after = true; });
  next.stop();
  EXPECT_TRUE(WaitFor([&] { return after.load(); }));
  // A default voice does nothing either.
  quenvo::Voice none;
  none.stop();
  EXPECT_FALSE(none.playing());
}

// A value that is not finite or out of range is refused whatever the
// voice's state (and a refused one leaves a playing voice as it was), a
// pitch in play and set_pitch alike; stop repeats harmlessly. Then the same once the engine is gone,
// and a voice id of the gone engine names no voice of the next one.
TEST_F(Front, BadValuesThrowInEveryVoiceStateAndRepeatsAreHarmless) {
  const float inf = INFINITY;
  auto engine = std::make_unique<quenvo::Engine>();
  quenvo::Sound s = engine->load(Short);
  for (const float bad : kBadPitches) EXPECT_THROW(s.play({.position = {}, .pitch = bad}), quenvo::Error) << bad;
  for (const float good : {quenvo::min_pitch, 1.0f, quenvo::max_pitch})
    EXPECT_NO_THROW(s.play({.position = {}, .gain = 0, .pitch = good}).set_pitch(good)) << good;
  quenvo::Voice playing = s.play({.position = {}, .gain = 0, .loop = true});
  quenvo::Voice ended = s.play({.position = {}, .gain = 0, .loop = true});
  ended.stop();
  const quenvo::Voice byId = engine->voice(playing.id());
  const struct {
    const char* What;
    quenvo::Voice Voice;
    bool Plays;
  } states[] = {
      {"playing", playing, true},
      {"by its id", byId, true},
      {"ended", ended, false},
      {"default", quenvo::Voice(), false},
      {"unknown id", engine->voice(987654321), false},
  };
  for (const bool gone : {false, true}) {
    if (gone) engine.reset();
    for (auto c : states) {
      SCOPED_TRACE(std::string(c.What) + (gone ? ", engine gone" : ""));
      for (const quenvo::Vec3& bad : {quenvo::Vec3{NAN, 0, 0}, {0, inf, 0}, {0, 0, -inf}})
        EXPECT_THROW(c.Voice.set_position(bad), quenvo::Error);
      for (const float bad : {NAN, inf, -1.0f}) EXPECT_THROW(c.Voice.set_gain(bad), quenvo::Error);
      for (const float bad : kBadPitches) EXPECT_THROW(c.Voice.set_pitch(bad), quenvo::Error) << bad;
      for (const float bad : {NAN, inf, -1.0f}) {
        EXPECT_THROW(c.Voice.set_filter({.gain = bad}), quenvo::Error);
        EXPECT_THROW(c.Voice.set_filter({.gain_hf = bad}), quenvo::Error);
        EXPECT_THROW(c.Voice.set_filter({.gain_lf = bad}), quenvo::Error);
        EXPECT_THROW(c.Voice.set_occlusion(bad), quenvo::Error);
        EXPECT_THROW(c.Voice.set_cone(bad, 360, 0), quenvo::Error);
        EXPECT_THROW(c.Voice.set_cone(0, bad, 0), quenvo::Error);
        EXPECT_THROW(c.Voice.set_cone(0, 360, bad), quenvo::Error);
        EXPECT_THROW(c.Voice.set_cone(0, 360, 0, bad), quenvo::Error);
      }
      for (const quenvo::Vec3& bad : {quenvo::Vec3{NAN, 0, 0}, {0, inf, 0}})
        EXPECT_THROW(c.Voice.set_direction(bad), quenvo::Error);
      EXPECT_THROW(c.Voice.set_filter({.gain_hf = 1.5f}), quenvo::Error);
      EXPECT_THROW(c.Voice.set_occlusion(1.5f), quenvo::Error);
      EXPECT_THROW(c.Voice.set_cone(90, 60, 0), quenvo::Error);
      EXPECT_THROW(c.Voice.set_cone(0, 400, 0), quenvo::Error);
      EXPECT_THROW(c.Voice.set_cone(0, 360, 1.5f), quenvo::Error);
      EXPECT_EQ(c.Voice.playing(), c.Plays && !gone);
      if (c.Plays && !gone) continue;
      c.Voice.set_position({1, 0, 0});
      c.Voice.set_gain(0.5f);
      c.Voice.set_filter({.gain = 0.5f, .gain_hf = 0.1f});
      c.Voice.set_occlusion(1.0f);
      c.Voice.set_direction({0, 0, -1});
      c.Voice.set_cone(30, 90, 0.5f, 0.5f);
      c.Voice.stop();
      c.Voice.stop();
      EXPECT_FALSE(c.Voice.playing());
    }
  }
  quenvo::Engine again;
  const quenvo::Voice fresh = again.load(Short).play({.position = {}, .gain = 0, .loop = true});
  for (const quenvo::Voice& old : {playing, ended}) {
    EXPECT_NE(old.id(), fresh.id());
    again.voice(old.id()).stop();
  }
  EXPECT_TRUE(fresh.playing());
}

TEST_F(Front, StopEndsALoopingVoice) {
  std::atomic<int> ends{0};
  {
    quenvo::Engine engine;
    quenvo::Voice v = engine.load(Short).play({.position = {}, .loop = true});
    v.on_end([&] { ends += 100; });
    v.on_end([&] { ++ends; });  // replaces the first
    Sleep(0.5);                 // the 0.1 s sound repeats
    EXPECT_TRUE(v.playing());
    EXPECT_EQ(ends.load(), 0);
    v.stop();
    EXPECT_FALSE(v.playing());
    ASSERT_TRUE(WaitFor([&] { return ends.load() > 0; }));
    v.stop();
    Sleep(0.6);
    EXPECT_EQ(ends.load(), 1);
  }
  const std::vector<int16_t> c = Captured();
  const size_t frames = c.size() / 2;
  ASSERT_GT(frames, static_cast<size_t>(kRate));
  // Well after the 0.1 s sound's first end and before the stop, it still plays.
  EXPECT_GT(Levels(c, 2, kRate / 4, kRate * 2 / 5)[0], 100.0);
  // The last 0.2 s come well after the stop.
  EXPECT_LT(Levels(c, 2, frames - kRate / 5, frames)[0], 1.0);
}

// The highest pitch for a while, then 1 again: the looping voice plays its
// tone as before, at its level and with no offset (a pitch beyond the range
// once left it stuck on one sample).
TEST_F(Front, PitchBackFromItsHighestPlaysTheSoundAsBefore) {
  {
    quenvo::Engine engine;
    quenvo::Voice v = engine.load(Mono).play({.position = {}, .loop = true, .direct = true});
    Sleep(0.3);
    v.set_pitch(quenvo::max_pitch);
    Sleep(0.5);
    v.set_pitch(1.0f);
    Sleep(0.5);
  }
  const std::vector<int16_t> c = Captured();
  const size_t frames = c.size() / 2;
  ASSERT_GT(frames, static_cast<size_t>(kRate));
  size_t onset = 0;
  while (onset < frames && std::abs(c[onset * 2]) < 50) ++onset;
  // Before the change and well after the return, over whole periods of the
  // 440 Hz tone (11 periods are 1200 frames).
  auto stretch = [&](size_t From) {
    double sum = 0, squares = 0;
    for (size_t i = From; i < From + 12000 && i < frames; ++i) {
      sum += c[i * 2];
      squares += static_cast<double>(c[i * 2]) * c[i * 2];
    }
    return std::pair{sum / 12000, std::sqrt(squares / 12000)};
  };
  const auto [meanBefore, levelBefore] = stretch(onset + kRate / 20);
  const auto [meanAfter, levelAfter] = stretch(frames - kRate / 3);
  ASSERT_GT(levelBefore, 1000.0);
  EXPECT_NEAR(levelAfter / levelBefore, 1.0, 0.05);
  EXPECT_LT(std::fabs(meanAfter), 0.01 * levelBefore);
  EXPECT_LT(std::fabs(meanBefore), 0.01 * levelBefore);
}

// A voice stopped mid-sound fades out over one pass instead of jumping to
// 0: a sound of one constant level (so that no stop can fall where the
// signal crosses 0) steps by no more than a short pass's ramp. Static and
// streamed sounds alike.
TEST_F(Front, AStoppedVoiceFadesOut) {
  constexpr int16_t kLevel = 8000;
  const std::string level = Dir + "/level.wav";
  {
    WriteTone(level, 1, 1.0);  // then every sample set to kLevel
    std::fstream f(level, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(44);
    for (int i = 0; i < kRate; ++i) f.write(reinterpret_cast<const char*>(&kLevel), 2);
  }
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "static");
    {
      quenvo::Engine engine;
      const quenvo::Sound s = streamed ? engine.stream(level) : engine.load(level);
      quenvo::Voice v = s.play({.position = {}, .loop = true, .direct = true});
      Sleep(0.3);
      v.stop();
      EXPECT_FALSE(v.playing());
      Sleep(0.3);
    }
    const std::vector<int16_t> c = Captured();
    const size_t frames = c.size() / 2;
    size_t onset = 0;
    while (onset < frames && std::abs(c[onset * 2]) < 50) ++onset;
    ASSERT_LT(onset + kRate / 5, frames);
    EXPECT_NEAR(c[(onset + kRate / 10) * 2], kLevel, 2);
    int step = 0;  // from the first sample heard on; the start itself is a step
    for (size_t n = onset + 1; n < frames; ++n) step = std::max(step, std::abs(c[n * 2] - c[(n - 1) * 2]));
    EXPECT_LE(step, kLevel / 64) << "a click of " << step;
    EXPECT_LT(Levels(c, 2, frames - kRate / 10, frames)[0], 1.0);  // and it did stop
  }
}

TEST_F(Front, LoopingAndSingleVoicesOfOneSoundPlayAtOnce) {
  std::atomic<int> ends{0};
  {
    quenvo::Engine engine;
    const quenvo::Sound s = engine.load(Short);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // Either mode first: the sound switches or gets a second of itself.
      quenvo::Voice loop, once;
      if (round == 0) {
        once = s.play();
        loop = s.play({.position = {}, .loop = true});
      } else {
        loop = s.play({.position = {}, .loop = true});
        once = s.play();
      }
      once.on_end([&] { ++ends; });
      ASSERT_TRUE(WaitFor([&] { return ends.load() == round + 1; }));
      Sleep(0.3);
      EXPECT_TRUE(loop.playing());
      EXPECT_EQ(ends.load(), round + 1);
      if (round == 0) loop.stop();
    }
  }
  // The looping voice was still playing when the engine went.
  const std::vector<int16_t> c = Captured();
  EXPECT_GT(Levels(c, 2, c.size() / 2 - kRate / 10, c.size() / 2)[0], 100.0);
}

TEST_F(Front, ASoundLivesWhileItsVoicePlays) {
  std::atomic<int> ends{0};
  {
    quenvo::Engine engine;
    // No handle is kept: the voice keeps its sound.
    quenvo::Voice v = engine.load(Short).play();
    v.on_end([&] { ++ends; });
    ASSERT_TRUE(WaitFor([&] { return ends.load() > 0; }));
  }
  EXPECT_GT(Levels(Captured(), 2, 0, SIZE_MAX)[0], 100.0);
}

TEST_F(Front, BadFilesGiveAClearErrorAndTheEngineGoesOn) {
  quenvo::Engine engine;
  const std::string text = Dir + "/notes.wav", empty = Dir + "/empty.flac";
  WriteText(text, "these are not samples\n");
  WriteText(empty, "");
  struct TCase {
    std::string Path, Reason;
  };
  const TCase cases[] = {
      {Dir + "/missing.wav", "missing.wav"},
      {Dir, "directory"},
      {text, "no decoder"},
      {empty, "no decoder"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    try {
      engine.load(c.Path);
      ADD_FAILURE() << "loaded";
    } catch (const quenvo::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
    }
  }
  quenvo::Sound s = engine.load(Mono);
  EXPECT_EQ(s.name(), "mono.wav");
  EXPECT_EQ(s.channels(), 1);
  EXPECT_EQ(s.frequency(), kRate);
  EXPECT_NEAR(s.length(), 1.0, 1e-3);
  EXPECT_TRUE(s.play({.position = {}, .gain = 0}).playing());
  // Bad values are refused, not played.
  EXPECT_THROW(s.play({.position = {NAN, 0, 0}}), quenvo::Error);
  EXPECT_THROW(s.play({.position = {}, .gain = -1}), quenvo::Error);
  EXPECT_THROW(s.play({.position = {}, .pitch = 0}), quenvo::Error);
  // What stands between the voice and the ear: refused as its setters refuse it.
  const quenvo::PlayOptions badShaping[] = {
      {.filter = {.gain = -1}},
      {.filter = {.gain_hf = NAN}},
      {.filter = {.gain_lf = 2}},
      {.occlusion = -0.1f},
      {.occlusion = INFINITY},
      {.direction = {0, NAN, 0}},
      {.cone_inner_deg = 90, .cone_outer_deg = 60},
      {.cone_inner_deg = -1},
      {.cone_outer_deg = 720},
      {.cone_outer_gain = -0.5f},
      {.cone_outer_gain_hf = 1.5f},
  };
  for (const quenvo::PlayOptions& o : badShaping) EXPECT_THROW(s.play(o), quenvo::Error);
  EXPECT_THROW(engine.set_air_absorption(-1), quenvo::Error);
  EXPECT_THROW(engine.set_air_absorption(NAN), quenvo::Error);
  EXPECT_THROW(engine.set_air_absorption(11), quenvo::Error);
  EXPECT_THROW(engine.set_listener({0, 0, 0}, {0, 1, 0}, {0, 2, 0}), quenvo::Error);
  EXPECT_THROW(quenvo::Sound().play(), quenvo::Error);
}

TEST_F(Front, ProgressRisesToOne) {
  quenvo::Engine engine;
  std::vector<double> seen;
  engine.load(Mono, [&](double f) { seen.push_back(f); });
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
}

TEST_F(Front, OneEngineAtATime) {
  {
    quenvo::Engine engine;
    try {
      quenvo::Engine second;
      ADD_FAILURE() << "a second engine started";
    } catch (const quenvo::Error& e) {
      EXPECT_NE(std::string(e.what()).find("one"), std::string::npos) << e.what();
    }
    EXPECT_THROW(quenvo::Engine(quenvo::EngineOptions{.channels = 3}), quenvo::Error);
    EXPECT_THROW(quenvo::Engine(quenvo::EngineOptions{.air_absorption = -1}), quenvo::Error);
  }
  // Once the first is gone, the units start again.
  quenvo::Engine again(quenvo::EngineOptions{.channels = 6, .frequency = 44100});
  EXPECT_EQ(again.channels(), 6);
  EXPECT_TRUE(again.load(Short).play().playing());
}

// "When the last sound ends, close": the engine goes at once, its teardown
// finishes after the handler, and the next engine plays through the output.
TEST_F(Front, AHandlerMayDestroyItsEngine) {
  auto engine = std::make_unique<quenvo::Engine>();
  quenvo::Sound s = engine->load(Short);
  quenvo::Voice looping = s.play({.position = {}, .loop = true});
  std::atomic<int> otherEnds{0};
  looping.on_end([&] { ++otherEnds; });
  std::atomic<bool> closed{false};
  bool loopingPlayed = true, stillPlays = true;
  std::string playError, innerError;
  s.play().on_end([&] {
    engine.reset();
    // Inert at once: its voices do nothing, its sounds no longer play.
    loopingPlayed = looping.playing();
    looping.set_position({1, 0, 0});
    looping.stop();
    try {
      stillPlays = s.play().playing();
    } catch (const quenvo::Error& e) {
      stillPlays = false;
      playError = e.what();
    }
    // Its teardown waits for this handler: a new engine cannot start here.
    try {
      quenvo::Engine inner;
    } catch (const quenvo::Error& e) {
      innerError = e.what();
    }
    closed = true;
  });
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_FALSE(loopingPlayed);
  EXPECT_FALSE(stillPlays);
  EXPECT_NE(playError.find("engine is gone"), std::string::npos) << playError;
  EXPECT_NE(innerError.find("handler"), std::string::npos) << innerError;
  // Started at once, the next engine waits for the teardown instead of failing.
  {
    quenvo::Engine again;
    quenvo::Voice v = again.load(Mono).play({.position = {3, 0, 0}, .loop = true});
    EXPECT_TRUE(v.playing());
    Sleep(0.5);
  }
  EXPECT_EQ(otherEnds.load(), 0);
  EXPECT_FALSE(looping.playing());
  const std::vector<int16_t> c = Captured();
  size_t onset = 0;
  while (onset < c.size() && std::abs(c[onset]) < 50) ++onset;
  onset /= 2;
  const std::vector<double> l = Levels(c, 2, onset + kRate / 20, onset + kRate / 4);
  EXPECT_GT(l[1], 1000.0);
  EXPECT_GT(l[1], 2 * l[0]);
}

// The process ends while that teardown is still pending (the handler has
// not even returned): no hang, no crash.
TEST_F(Front, ProcessExitsWhileAHandlerDestroysItsEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto engine = std::make_unique<quenvo::Engine>();
        std::atomic<bool> closed{false};
        engine->load(Short).play().on_end([&] {
          engine.reset();
          closed = true;
          Sleep(0.2);
        });
        while (!closed.load()) Sleep(0.01);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Front, HandlesOutliveTheirEngine) {
  quenvo::Sound s;
  quenvo::Voice v;
  std::atomic<int> ends{0};
  {
    quenvo::Engine engine;
    s = engine.load(Mono);
    v = s.play({.position = {}, .loop = true});
    v.on_end([&] { ++ends; });
  }
  EXPECT_FALSE(v.playing());
  v.set_position({1, 0, 0});
  v.stop();
  v.on_end([&] { ++ends; });
  EXPECT_EQ(s.name(), "mono.wav");
  EXPECT_EQ(s.channels(), 1);
  try {
    s.play();
    ADD_FAILURE() << "played without an engine";
  } catch (const quenvo::Error& e) {
    EXPECT_NE(std::string(e.what()).find("engine is gone"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ends.load(), 0);  // no handler after the engine
}

TEST_F(Front, BanksRoundTripAndBadBanksAreRefused) {
  const std::string bank = Dir + "/list.qcb";
  {
    quenvo::Engine engine;
    engine.save_bank(bank, {engine.load(Mono), engine.load(Stereo), engine.load(Short)});
    const std::vector<quenvo::Sound> back = engine.load_bank(bank);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].name(), "mono.wav");
    EXPECT_EQ(back[1].channels(), 2);
    EXPECT_NEAR(back[2].length(), 0.1, 1e-3);
    for (const quenvo::Sound& s : back) EXPECT_TRUE(s.play({.position = {}, .gain = 0, .loop = true}).playing());

    // A failed save leaves the previous file as it was.
    const std::vector<uint8_t> before = qvtest::ReadBytes(bank);
    EXPECT_THROW(engine.save_bank(Dir + "/no/such/dir/list.qcb", back), quenvo::Error);
    EXPECT_THROW(engine.save_bank(bank, {quenvo::Sound()}), quenvo::Error);
    EXPECT_EQ(qvtest::ReadBytes(bank), before);

    const std::string garbage = Dir + "/garbage.qcb";
    WriteText(garbage, "not a store file at all");
    for (const std::string& bad : {garbage, Dir + "/missing.qcb", Dir}) {
      SCOPED_TRACE(bad);
      try {
        engine.load_bank(bad);
        ADD_FAILURE() << "loaded";
      } catch (const quenvo::Error& e) {
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        // A text file is told to be no bank, not how the store names its parts.
        if (bad == garbage) {
          EXPECT_NE(std::string(e.what()).find("is not a sound bank"), std::string::npos) << e.what();
          EXPECT_EQ(std::string(e.what()).find("chunk"), std::string::npos) << e.what();
        }
      }
    }
    EXPECT_EQ(engine.load_bank(bank).size(), 3u);
  }
}

// Ten threads play, move, change and stop voices of two sounds at once;
// handlers start voices of their own. Under TSan this must give no report.
TEST_F(Front, TenThreadsPlayMoveAndStop) {
  quenvo::Engine engine;
  const quenvo::Sound sounds[] = {engine.load(Short), engine.load(Mono)};
  std::atomic<int> ends{0}, started{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::uniform_real_distribution<float> pos(-5, 5);
      std::vector<quenvo::Voice> mine;
      while (!stop.load()) {
        const quenvo::Sound& s = sounds[rng() % 2];
        quenvo::Voice v = s.play({.position = {pos(rng), 0, pos(rng)}, .gain = 0.1f, .loop = rng() % 4 == 0});
        ++started;
        v.on_end([&, s] {
          ++ends;
          if (ends.load() % 16 == 0) s.play({.position = {}, .gain = 0.05f});
        });
        mine.push_back(v);
        for (quenvo::Voice& m : mine) {
          m.set_position({pos(rng), pos(rng), pos(rng)});
          m.set_gain(0.1f);
          m.set_pitch(0.5f + static_cast<float>(rng() % 100) / 100.0f);
        }
        if (t == 0) engine.set_listener({pos(rng), 0, 0}, {0, 0, -1}, {0, 1, 0});
        if (mine.size() > 8) {
          mine.front().stop();
          mine.erase(mine.begin());
        }
        Sleep(0.002);
      }
      for (quenvo::Voice& m : mine) m.stop();
    });
  Sleep(3.0);
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(started.load(), 100);
  EXPECT_TRUE(WaitFor([&] { return ends.load() > 0; }));
}

TEST_F(Front, AStreamedSoundPlaysItsVoicesAtOnePositionAndEndsThemOnce) {
  {
    quenvo::Engine engine;
    quenvo::Sound s = engine.stream(Mono);
    EXPECT_TRUE(s.streamed());
    EXPECT_FALSE(engine.load(Mono).streamed());
    EXPECT_EQ(s.channels(), 1);
    EXPECT_EQ(s.frequency(), kRate);
    EXPECT_NEAR(s.length(), 1.0, 1e-3);
    // Two places of one stream: both end when it does, each once.
    std::atomic<int> ends{0};
    quenvo::Voice right = s.play({.position = {3, 0, 0}});
    quenvo::Voice left = s.play({.position = {-3, 0, 0}, .gain = 0.5f});
    right.on_end([&] { ++ends; });
    left.on_end([&] { ++ends; });
    ASSERT_TRUE(WaitFor([&] { return ends.load() == 2; }));
    Sleep(0.2);
    EXPECT_EQ(ends.load(), 2);
    EXPECT_FALSE(right.playing());
    EXPECT_EQ(s.underruns(), 0u);
    EXPECT_EQ(s.stream_error(), "");
    // Played to its end, it plays again from the start; a seek moves it.
    quenvo::Voice again = s.play({.position = {3, 0, 0}});
    EXPECT_TRUE(again.playing());
    s.seek(0.9);
    EXPECT_TRUE(WaitFor([&] { return !again.playing(); }, 1.0));
    EXPECT_THROW(s.seek(-1.0), quenvo::Error);
    EXPECT_THROW(engine.load(Mono).seek(0.5), quenvo::Error);
    EXPECT_THROW(engine.save_bank(Dir + "/bank.qcb", {s}), quenvo::Error);
    EXPECT_THROW(engine.stream(Dir + "/missing.wav"), quenvo::Error);
    EXPECT_THROW(engine.stream(Dir), quenvo::Error);
  }
  // Both voices were heard from the first second, the right one louder.
  const std::vector<int16_t> c = Captured();
  size_t onset = 0;
  while (onset < c.size() && std::abs(c[onset]) < 50) ++onset;
  onset /= 2;
  const std::vector<double> l = Levels(c, 2, onset + kRate / 20, onset + kRate / 2);
  EXPECT_GT(l[1], 1.5 * l[0]);
  EXPECT_GT(l[0], 100.0);
}

TEST_F(Front, AStreamCutShortEndsWithAReason) {
  const std::string cut = Dir + "/cut.wav";
  WriteTone(cut, 1, 2.0);
  std::filesystem::resize_file(cut, 44 + kRate / 2 * 2);  // a quarter of its frames
  quenvo::Engine engine;
  quenvo::Sound s = engine.stream(cut);
  std::atomic<int> ends{0};
  std::string why;
  quenvo::Voice v = s.play({.position = {}, .loop = true});
  v.on_end([&] {
    why = s.stream_error();
    ++ends;
  });
  ASSERT_TRUE(WaitFor([&] { return ends.load() > 0; }));
  Sleep(0.2);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_NE(why.find("cut short"), std::string::npos) << why;
}

TEST_F(Front, ReverbSlotsAndSendsRefuseBadValuesWithAClearError) {
  auto engine = std::make_unique<quenvo::Engine>();
  quenvo::EffectSlot room = engine->add_reverb(quenvo::ReverbParams::preset("stoneroom"));
  ASSERT_TRUE(room);
  EXPECT_FLOAT_EQ(room.params().decay_time, 2.31f);
  EXPECT_EQ(engine->slot(room.id()).id(), room.id());
  EXPECT_FALSE(engine->slot(999));
  EXPECT_EQ(quenvo::reverb_presets().front(), "GENERIC");
  auto message = [](auto&& Call) {
    try {
      Call();
    } catch (const quenvo::Error& E) {
      return std::string(E.what());
    }
    return std::string("(nothing thrown)");
  };
  const struct {
    const char* Says;
    void (*Spoil)(quenvo::ReverbParams&);
  } bad[] = {
      {"decay time", [](quenvo::ReverbParams& P) { P.decay_time = 0; }},
      {"decay time", [](quenvo::ReverbParams& P) { P.decay_time = NAN; }},
      {"reverb gain", [](quenvo::ReverbParams& P) { P.gain = -1; }},
      {"density", [](quenvo::ReverbParams& P) { P.density = 2; }},
      {"late reverb delay", [](quenvo::ReverbParams& P) { P.late_reverb_delay = INFINITY; }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Says);
    quenvo::ReverbParams p;
    b.Spoil(p);
    EXPECT_NE(message([&] { engine->add_reverb(p); }).find(b.Says), std::string::npos);
    EXPECT_NE(message([&] { room.set_params(p); }).find(b.Says), std::string::npos);
    EXPECT_NE(message([&] { room.blend_to(p, 1.0); }).find(b.Says), std::string::npos);
  }
  EXPECT_FLOAT_EQ(room.params().decay_time, 2.31f);  // refused values change nothing
  EXPECT_THROW(room.blend_to("NO SUCH ROOM", 1.0), quenvo::Error);
  EXPECT_THROW(room.blend_to("HANGAR", -1.0), quenvo::Error);
  EXPECT_THROW(room.blend_to("HANGAR", NAN), quenvo::Error);
  EXPECT_THROW(quenvo::EffectSlot().set_params({}), quenvo::Error);
  room.blend_to("HANGAR", 0.5);
  EXPECT_FLOAT_EQ(room.params().decay_time, 10.05f);

  quenvo::Voice v = engine->load(Short).play({.position = {1, 0, -1}, .gain = 0.1f, .loop = true});
  for (const float g : {-1.0f, NAN, INFINITY}) EXPECT_THROW(v.set_send(room, g), quenvo::Error);
  EXPECT_THROW(v.set_send(room, 1.0f, {1.0f, 2.0f, 1.0f}), quenvo::Error);
  EXPECT_THROW(v.set_send(room, 1.0f, {-1.0f, 1.0f, 1.0f}), quenvo::Error);
  EXPECT_NE(message([&] { v.set_send(quenvo::EffectSlot(), 1.0f); }).find("empty"), std::string::npos);
  // Four sends, each to a slot of its own; a second call to one changes it.
  std::vector<quenvo::EffectSlot> slots = {room};
  for (int i = 0; i < 4; ++i) slots.push_back(engine->add_reverb());
  for (int i = 0; i < 4; ++i) v.set_send(slots[static_cast<size_t>(i)], 0.5f);
  v.set_send(room, 0.25f, {1.0f, 0.5f, 1.0f});
  EXPECT_NE(message([&] { v.set_send(slots[4], 0.5f); }).find("at most 4"), std::string::npos);
  v.set_send(slots[1], 0.0f);  // takes one away
  EXPECT_NO_THROW(v.set_send(slots[4], 0.5f));
  v.stop();
  EXPECT_NO_THROW(v.set_send(room, 1.0f));  // a voice that is over: nothing
  EXPECT_THROW(v.set_send(room, -1.0f), quenvo::Error);

  engine.reset();
  EXPECT_NO_THROW(room.set_params({}));  // its engine gone: harmless
  EXPECT_THROW(room.set_params(quenvo::ReverbParams{.decay_time = 0}), quenvo::Error);
  // A slot of an engine that is gone names none of the next one's.
  quenvo::Engine again;
  again.add_reverb();
  quenvo::Voice w = again.load(Short).play({.position = {1, 0, -1}, .gain = 0.1f, .loop = true});
  EXPECT_NE(message([&] { w.set_send(room, 0.5f); }).find("another engine"), std::string::npos);
}
