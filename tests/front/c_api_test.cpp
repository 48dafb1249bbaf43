// The C API from the shared library, through the real output path.
#include <quenvo/quenvo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FrontFixtures.h"

using namespace fronttest;

namespace {

class CApi : public FrontTest {};

TEST_F(CApi, PlaysPositionedVoicesAndMovesThem) {
  char error[256] = "untouched";
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  EXPECT_STREQ(error, "");
  const float at[3] = {0, 0, 0}, ahead[3] = {0, 0, -1}, up[3] = {0, 1, 0};
  EXPECT_EQ(qv_listener_set(e, at, ahead, up), QV_OK);
  qv_sound* s = qv_sound_load(e, Mono.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  EXPECT_EQ(qv_sound_channels(s), 1);
  EXPECT_EQ(qv_sound_frequency(s), kRate);
  EXPECT_NEAR(qv_sound_length(s), 1.0, 1e-3);
  const float right[3] = {3, 0, 0}, left[3] = {-3, 0, 0};
  const qv_voice v = qv_sound_play(s, right, 1.0f, 1.0f, 1);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(qv_voice_playing(e, v), 1);
  Sleep(0.6);
  EXPECT_EQ(qv_voice_set_position(e, v, left), QV_OK);
  Sleep(0.6);
  EXPECT_EQ(qv_voice_stop(e, v), QV_OK);
  EXPECT_EQ(qv_voice_playing(e, v), 0);
  // An ended voice: harmless.
  EXPECT_EQ(qv_voice_set_position(e, v, right), QV_OK);
  EXPECT_EQ(qv_voice_stop(e, v), QV_OK);
  qv_sound_release(s);
  qv_engine_close(e);

  const std::vector<int16_t> c = Captured();
  const size_t frames = c.size() / 2;
  ASSERT_GT(frames, static_cast<size_t>(kRate / 2));
  const std::vector<double> first = Levels(c, 2, 0, frames / 4);
  const std::vector<double> last = Levels(c, 2, frames * 5 / 8, frames * 7 / 8);
  EXPECT_GT(first[1], 2 * first[0]);
  EXPECT_GT(last[0], 2 * last[1]);
}

TEST_F(CApi, StreamsASoundAndSeeksIt) {
  char error[256];
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  const std::string missing = Dir + "/missing.wav";
  EXPECT_EQ(qv_sound_stream(e, missing.c_str(), error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find(missing), std::string::npos) << error;
  EXPECT_EQ(qv_sound_stream(nullptr, Mono.c_str(), error, sizeof error), nullptr);
  EXPECT_EQ(qv_sound_stream(e, nullptr, error, sizeof error), nullptr);
  qv_sound* s = qv_sound_stream(e, Mono.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  EXPECT_NEAR(qv_sound_length(s), 1.0, 1e-3);
  const qv_voice v = qv_sound_play(s, nullptr, 1.0f, 1.0f, 1);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(qv_sound_seek(s, 0.5), QV_OK);
  EXPECT_EQ(qv_sound_seek(s, -1.0), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_sound_seek(nullptr, 0.0), QV_INVALID_ARGUMENT);
  Sleep(0.3);
  EXPECT_EQ(qv_voice_playing(e, v), 1);  // looping
  EXPECT_EQ(qv_sound_underruns(s), 0u);
  EXPECT_EQ(qv_sound_stream_error(s, error, sizeof error), 0);
  EXPECT_STREQ(error, "");
  qv_sound* loaded = qv_sound_load(e, Mono.c_str(), error, sizeof error);
  ASSERT_NE(loaded, nullptr) << error;
  EXPECT_EQ(qv_sound_seek(loaded, 0.5), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_sound_underruns(loaded), 0u);
  qv_sound_release(loaded);
  qv_sound_release(s);
  qv_engine_close(e);
}

TEST_F(CApi, ErrorsComeBackAsStatusAndMessage) {
  char error[256];
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;

  // Only one engine; the message says so, in C terms, and so does qv_last_error.
  EXPECT_EQ(qv_engine_open(2, kRate, error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("only one"), std::string::npos) << error;
  EXPECT_EQ(std::string(error).find("::"), std::string::npos) << error;
  EXPECT_STREQ(qv_last_error(), error);

  const std::string missing = Dir + "/missing.wav";
  EXPECT_EQ(qv_sound_load(e, missing.c_str(), error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find(missing), std::string::npos) << error;
  // A buffer too small gets the start of the message, terminated.
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(qv_sound_load(e, missing.c_str(), small, sizeof small), nullptr);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_EQ(qv_sound_load(e, missing.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(qv_sound_load(e, Dir.c_str(), error, 0), nullptr);
  EXPECT_EQ(qv_sound_load(e, nullptr, error, sizeof error), nullptr);
  EXPECT_EQ(qv_sound_load(nullptr, Mono.c_str(), error, sizeof error), nullptr);

  const float p[3] = {0, 0, 0};
  EXPECT_EQ(qv_listener_set(nullptr, p, p, p), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_listener_set(e, p, nullptr, p), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_listener_set(e, p, p, p), QV_INVALID_ARGUMENT);  // no direction
  EXPECT_EQ(qv_voice_set_position(e, 12345, nullptr), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_voice_set_position(e, 12345, p), QV_OK);
  EXPECT_EQ(qv_voice_playing(nullptr, 1), 0);
  EXPECT_EQ(qv_sound_play(nullptr, p, 1, 1, 0), 0u);

  qv_sound* s = qv_sound_load(e, Mono.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  EXPECT_STREQ(qv_last_error(), "");  // a call that succeeds clears it
  // qv_sound_play says why it did not play.
  EXPECT_EQ(qv_sound_play(s, p, -1.0f, 1.0f, 0), 0u);
  EXPECT_NE(std::string(qv_last_error()).find("gain"), std::string::npos) << qv_last_error();
  EXPECT_EQ(qv_sound_play(s, p, 1.0f, 0.0f, 0), 0u);
  EXPECT_NE(std::string(qv_last_error()).find("pitch"), std::string::npos) << qv_last_error();
  EXPECT_EQ(qv_sound_play(nullptr, p, 1.0f, 1.0f, 0), 0u);
  EXPECT_NE(std::string(qv_last_error()).find("sound"), std::string::npos) << qv_last_error();
  EXPECT_EQ(qv_voice_set_gain(nullptr, 1, 1.0f), QV_INVALID_ARGUMENT);
  EXPECT_NE(std::string(qv_last_error()).find("engine"), std::string::npos) << qv_last_error();
  const qv_voice v = qv_sound_play(s, nullptr, 1.0f, 1.0f, 1);
  EXPECT_NE(v, 0u);
  EXPECT_STREQ(qv_last_error(), "");
  // Each thread has its own.
  std::thread([&] { EXPECT_STREQ(qv_last_error(), ""); }).join();
  qv_engine_close(e);
  // The sound outlives its engine as a handle: it no longer plays.
  EXPECT_EQ(qv_sound_play(s, p, 1.0f, 1.0f, 0), 0u);
  EXPECT_NE(std::string(qv_last_error()).find("engine"), std::string::npos) << qv_last_error();
  EXPECT_EQ(qv_sound_channels(s), 1);
  qv_sound_release(s);
  qv_sound_release(nullptr);
  qv_engine_close(nullptr);

  EXPECT_EQ(qv_engine_open(3, kRate, error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("channels"), std::string::npos) << error;
}

// The end callback: once per voice, on the event thread, with the engine,
// voice and user pointer it was given; for a voice over already, once, soon;
// replaced while the voice plays, taken away by NULL; and the callback may
// call the API (here it starts another voice).
TEST_F(CApi, EndCallbacksRunOnceOnTheEventThread) {
  struct TSeen {
    std::atomic<int> Calls{0}, Wrong{0};
    std::atomic<qv_voice> Last{0};
    qv_engine* Engine = nullptr;
    qv_sound* Sound = nullptr;
    std::thread::id Caller = std::this_thread::get_id();
    std::atomic<qv_voice> Chained{0};
  } seen, other;
  const qv_end_callback count = [](qv_engine* e, qv_voice v, void* user) {
    auto* s = static_cast<TSeen*>(user);
    if (e != s->Engine || std::this_thread::get_id() == s->Caller) ++s->Wrong;
    s->Last = v;
    if (s->Calls.load() == 0) s->Chained = qv_sound_play(s->Sound, nullptr, 0.0f, 1.0f, 0);
    ++s->Calls;
  };
  char error[256];
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  qv_sound* s = qv_sound_load(e, Short.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  seen.Engine = other.Engine = e;
  seen.Sound = other.Sound = s;
  auto waitFor = [](const std::atomic<int>& N, int Want) {
    for (int i = 0; i < 500 && N.load() < Want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return N.load() >= Want;
  };

  // Played to its end (0.1 s); the first callback set is replaced.
  const qv_voice ends = qv_sound_play(s, nullptr, 0.0f, 1.0f, 0);
  EXPECT_EQ(qv_voice_on_end(e, ends, count, &other), QV_OK);
  EXPECT_EQ(qv_voice_on_end(e, ends, count, &seen), QV_OK);
  ASSERT_TRUE(waitFor(seen.Calls, 1));
  EXPECT_EQ(seen.Last.load(), ends);
  ASSERT_TRUE(seen.Chained.load() != 0);  // started from the callback
  // Stopped, and over already: each once.
  const qv_voice loops = qv_sound_play(s, nullptr, 0.0f, 1.0f, 1);
  EXPECT_EQ(qv_voice_on_end(e, loops, count, &seen), QV_OK);
  EXPECT_EQ(qv_voice_stop(e, loops), QV_OK);
  ASSERT_TRUE(waitFor(seen.Calls, 2));
  EXPECT_EQ(qv_voice_on_end(e, ends, count, &seen), QV_OK);
  ASSERT_TRUE(waitFor(seen.Calls, 3));
  // Taken away: nothing runs.
  const qv_voice quiet = qv_sound_play(s, nullptr, 0.0f, 1.0f, 1);
  EXPECT_EQ(qv_voice_on_end(e, quiet, count, &seen), QV_OK);
  EXPECT_EQ(qv_voice_on_end(e, quiet, nullptr, nullptr), QV_OK);
  EXPECT_EQ(qv_voice_stop(e, quiet), QV_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen.Calls.load(), 3);
  EXPECT_EQ(other.Calls.load(), 0);
  EXPECT_EQ(seen.Wrong.load(), 0);
  EXPECT_EQ(qv_voice_on_end(nullptr, ends, count, &seen), QV_INVALID_ARGUMENT);
  qv_sound_release(s);
  qv_engine_close(e);
  EXPECT_EQ(qv_voice_on_end(e, ends, count, &seen), QV_INVALID_ARGUMENT);
}

// Every handle that names nothing (NULL, closed or released, repeated, of
// the other kind, a stray value) is refused or ignored, never read; calls on
// voices that are over or unknown do nothing; values that are not finite are
// refused whatever the voice's state. Under ASan a freed handle read here
// would be a report.
TEST_F(CApi, BinauralEnginesTakeTheirDataSetAndSayWhyOneFails) {
  char error[512] = "";
  const std::string missing = Dir + "/missing.sofa";
  EXPECT_EQ(qv_engine_open_binaural(48000, missing.c_str(), 1, error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find(missing + ": no such file"), std::string::npos) << error;
  qv_engine* e = qv_engine_open_binaural(48000, nullptr, 1, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  qv_sound* s = qv_sound_load(e, Mono.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  const float left[3] = {-2, 0, 0};
  EXPECT_NE(qv_sound_play(s, left, 1.0f, 1.0f, 1), 0u);
  std::vector<float> out(2 * 9600);
  EXPECT_EQ(qv_engine_render(e, out.data(), 9600), QV_OK);
  double l = 0, r = 0;
  for (size_t i = 4800; i < 9600; ++i)
    l += double(out[2 * i]) * out[2 * i], r += double(out[2 * i + 1]) * out[2 * i + 1];
  EXPECT_GT(l, 2.5 * r);  // the data set's pair: 4.6 dB apart at 440 Hz
  EXPECT_EQ(qv_engine_set_hrtf(e, "", error, sizeof error), QV_OK) << error;
  EXPECT_EQ(qv_engine_set_hrtf(e, missing.c_str(), error, sizeof error), QV_INVALID_ARGUMENT);
  EXPECT_NE(std::string(error).find(missing), std::string::npos) << error;
  EXPECT_EQ(qv_engine_render(e, out.data(), 9600), QV_OK);
  qv_sound_release(s);
  qv_engine_close(e);
  qv_engine* plain = qv_engine_open_offline(2, 48000, error, sizeof error);
  ASSERT_NE(plain, nullptr) << error;
  EXPECT_EQ(qv_engine_set_hrtf(plain, "", error, sizeof error), QV_INVALID_ARGUMENT);
  EXPECT_NE(std::string(error).find("binaural"), std::string::npos) << error;
  qv_engine_close(plain);
}

TEST_F(CApi, RepeatsStaleHandlesAndBadValuesAreHarmless) {
  char error[256];
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  qv_sound* s = qv_sound_load(e, Short.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  qv_sound* gone = qv_sound_stream(e, Mono.c_str(), error, sizeof error);
  ASSERT_NE(gone, nullptr) << error;
  qv_sound_release(gone);
  qv_sound_release(gone);
  const qv_voice playing = qv_sound_play(s, nullptr, 0.0f, 1.0f, 1);
  const qv_voice ended = qv_sound_play(s, nullptr, 0.0f, 1.0f, 1);
  ASSERT_NE(playing, 0u);
  ASSERT_NE(ended, 0u);
  EXPECT_EQ(qv_voice_stop(e, ended), QV_OK);
  EXPECT_EQ(qv_voice_stop(e, ended), QV_OK);

  int local = 0;
  const float p[3] = {0, 0, -1}, ahead[3] = {0, 0, -1}, up[3] = {0, 1, 0};

  // A released sound, and handles that never named a sound.
  const struct {
    const char* What;
    qv_sound* Sound;
  } badSounds[] = {
      {"NULL", nullptr},
      {"released", gone},
      {"an engine's handle", reinterpret_cast<qv_sound*>(e)},
      {"a stray address", reinterpret_cast<qv_sound*>(&local)},
  };
  for (const auto& c : badSounds) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(qv_sound_play(c.Sound, p, 1.0f, 1.0f, 0), 0u);
    EXPECT_EQ(qv_sound_seek(c.Sound, 0.0), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_sound_length(c.Sound), 0.0);
    EXPECT_EQ(qv_sound_channels(c.Sound), 0);
    EXPECT_EQ(qv_sound_frequency(c.Sound), 0);
    EXPECT_EQ(qv_sound_underruns(c.Sound), 0u);
    EXPECT_EQ(qv_sound_stream_error(c.Sound, error, sizeof error), 0);
    qv_sound_release(c.Sound);
  }
  EXPECT_EQ(qv_voice_playing(e, playing), 1);  // the engine's handle was not taken for a sound

  // Values that are not finite or out of range, on a playing voice, an
  // ended one and one that never was.
  const float nan = NAN, inf = INFINITY;
  const float bad[][3] = {{nan, 0, 0}, {0, inf, 0}, {0, 0, -inf}};
  for (const qv_voice v : {playing, ended, qv_voice{0}, qv_voice{987654321}}) {
    SCOPED_TRACE(v);
    for (const auto& b : bad) EXPECT_EQ(qv_voice_set_position(e, v, b), QV_INVALID_ARGUMENT);
    for (const float g : {nan, inf, -1.0f}) EXPECT_EQ(qv_voice_set_gain(e, v, g), QV_INVALID_ARGUMENT);
    for (const float f : {nan, inf, -inf, 0.0f, -1.0f, QV_PITCH_MIN / 2, QV_PITCH_MAX * 2, 1e9f}) {
      EXPECT_EQ(qv_voice_set_pitch(e, v, f), QV_INVALID_ARGUMENT) << f;
      EXPECT_NE(std::string(qv_last_error()).find("pitch"), std::string::npos) << qv_last_error();
      EXPECT_EQ(qv_sound_play(s, p, 1.0f, f, 0), 0u) << f;
      EXPECT_NE(std::string(qv_last_error()).find("pitch"), std::string::npos) << qv_last_error();
    }
    for (const float g : {nan, inf, -1.0f}) {
      EXPECT_EQ(qv_voice_set_filter(e, v, g, 1.0f, 1.0f), QV_INVALID_ARGUMENT);
      EXPECT_EQ(qv_voice_set_filter(e, v, 1.0f, g, 1.0f), QV_INVALID_ARGUMENT);
      EXPECT_EQ(qv_voice_set_filter(e, v, 1.0f, 1.0f, g), QV_INVALID_ARGUMENT);
      EXPECT_EQ(qv_voice_set_occlusion(e, v, g), QV_INVALID_ARGUMENT);
      EXPECT_EQ(qv_voice_set_cone(e, v, g, 360.0f, 0.0f, 1.0f), QV_INVALID_ARGUMENT);
      EXPECT_EQ(qv_voice_set_cone(e, v, 0.0f, 360.0f, g, 1.0f), QV_INVALID_ARGUMENT);
    }
    for (const auto& b : bad) EXPECT_EQ(qv_voice_set_direction(e, v, b), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_direction(e, v, nullptr), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_filter(e, v, 1.0f, 1.5f, 1.0f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_occlusion(e, v, 1.5f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_cone(e, v, 90.0f, 60.0f, 0.0f, 1.0f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_cone(e, v, 0.0f, 361.0f, 0.0f, 1.0f), QV_INVALID_ARGUMENT);
    if (v == playing) continue;
    // Anything else on a voice that does not play does nothing.
    EXPECT_EQ(qv_voice_set_position(e, v, p), QV_OK);
    EXPECT_EQ(qv_voice_set_gain(e, v, 0.5f), QV_OK);
    EXPECT_EQ(qv_voice_set_pitch(e, v, 2.0f), QV_OK);
    EXPECT_EQ(qv_voice_set_filter(e, v, 0.5f, 0.2f, 1.0f), QV_OK);
    EXPECT_EQ(qv_voice_set_occlusion(e, v, 0.5f), QV_OK);
    EXPECT_EQ(qv_voice_set_direction(e, v, ahead), QV_OK);
    EXPECT_EQ(qv_voice_set_cone(e, v, 60.0f, 180.0f, 0.2f, 0.5f), QV_OK);
    EXPECT_EQ(qv_voice_stop(e, v), QV_OK);
    EXPECT_EQ(qv_voice_playing(e, v), 0);
  }
  for (const auto& b : bad) EXPECT_EQ(qv_listener_set(e, b, ahead, up), QV_INVALID_ARGUMENT);
  for (const float g : {nan, inf, -1.0f}) EXPECT_EQ(qv_listener_set_gain(e, g), QV_INVALID_ARGUMENT);
  for (const float f : {nan, inf, -1.0f, 11.0f}) EXPECT_EQ(qv_engine_set_air_absorption(e, f), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_engine_set_air_absorption(e, 1.0f), QV_OK);
  EXPECT_EQ(qv_voice_set_filter(e, playing, 0.5f, 0.2f, 0.7f), QV_OK);
  EXPECT_EQ(qv_voice_playing(e, playing), 1);  // refused values left it as it was

  // The engine closed, then closed again: its handle names nothing.
  qv_engine_close(e);
  qv_engine_close(e);
  EXPECT_EQ(qv_sound_play(s, p, 1.0f, 1.0f, 0), 0u);  // the sound is still a handle
  EXPECT_EQ(qv_sound_channels(s), 1);
  qv_engine* again = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(again, nullptr) << error;
  qv_sound* t = qv_sound_load(again, Short.c_str(), error, sizeof error);
  ASSERT_NE(t, nullptr) << error;
  const qv_voice fresh = qv_sound_play(t, nullptr, 0.0f, 1.0f, 1);
  ASSERT_NE(fresh, 0u);
  const struct {
    const char* What;
    qv_engine* Engine;
  } badEngines[] = {
      {"NULL", nullptr},
      {"closed", e},
      {"a sound's handle", reinterpret_cast<qv_engine*>(t)},
      {"a stray address", reinterpret_cast<qv_engine*>(&local)},
  };
  for (const auto& c : badEngines) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(qv_listener_set(c.Engine, p, ahead, up), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_listener_set_gain(c.Engine, 1.0f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_sound_load(c.Engine, Short.c_str(), error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("engine"), std::string::npos) << error;
    EXPECT_EQ(qv_sound_stream(c.Engine, Short.c_str(), error, sizeof error), nullptr);
    EXPECT_EQ(qv_voice_set_position(c.Engine, fresh, p), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_gain(c.Engine, fresh, 1.0f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_pitch(c.Engine, fresh, 1.0f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_set_filter(c.Engine, fresh, 1.0f, 1.0f, 1.0f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_engine_set_air_absorption(c.Engine, 0.0f), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_stop(c.Engine, fresh), QV_INVALID_ARGUMENT);
    EXPECT_EQ(qv_voice_playing(c.Engine, fresh), 0);
    qv_engine_close(c.Engine);
  }
  // Neither the old engine's handle nor its voices reach the new engine.
  for (const qv_voice old : {playing, ended}) EXPECT_EQ(qv_voice_stop(again, old), QV_OK);
  EXPECT_EQ(qv_voice_playing(again, fresh), 1);
  EXPECT_EQ(qv_sound_channels(t), 1);

  qv_sound_release(s);
  qv_sound_release(s);
  qv_sound_release(t);
  qv_engine_close(again);
  qv_engine_close(again);
  qv_sound_release(t);
}

// Closed while other threads call it: their calls in progress finish, the
// later ones are refused, and once close returns the engine is gone, so the
// next one opens at once.
TEST_F(CApi, CloseWaitsForCallsInProgress) {
  char error[256];
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const float p[3] = {1, 0, 0};
      for (;;) {
        if (t == 0) {
          qv_sound* s = qv_sound_load(e, Short.c_str(), nullptr, 0);
          if (s == nullptr) return;
          qv_sound_play(s, p, 0.0f, 1.0f, 0);
          qv_sound_release(s);
        } else if (qv_voice_set_position(e, static_cast<qv_voice>(t), p) != QV_OK) {
          return;
        }
        ++calls;
      }
    });
  while (calls.load() < 100) Sleep(0.01);
  qv_engine_close(e);
  qv_engine* next = qv_engine_open(2, kRate, error, sizeof error);
  EXPECT_NE(next, nullptr) << error;
  for (std::thread& t : threads) t.join();
  qv_engine_close(next);
}

}  // namespace

namespace {

// An offline engine through the C API: it renders a voice without a
// device, refuses what render refuses, and a device engine does not render.
TEST_F(CApi, RendersOfflineAndRefusesBadRenders) {
  char error[256] = "untouched";
  EXPECT_EQ(qv_engine_open_offline(3, kRate, error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("channels"), std::string::npos) << error;
  qv_engine* e = qv_engine_open_offline(6, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  EXPECT_STREQ(error, "");
  qv_sound* s = qv_sound_load(e, Short.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  const float ahead[3] = {0, 0, -2};
  const qv_voice v = qv_sound_play(s, ahead, 1.0f, 1.0f, 0);
  ASSERT_NE(v, 0u);
  std::vector<float> out(static_cast<size_t>(kRate / 5) * 6);
  EXPECT_EQ(qv_engine_render(e, nullptr, 0), QV_OK);
  EXPECT_EQ(qv_engine_render(e, nullptr, 10), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_engine_render(e, out.data(), out.size() / 6), QV_OK);
  double energy = 0;
  for (float x : out) energy += static_cast<double>(x) * x;
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(qv_voice_playing(e, v), 0);  // 0.1 s long: over within the 0.2 s rendered
  qv_sound_release(s);
  qv_engine_close(e);
  EXPECT_EQ(qv_engine_render(e, out.data(), 1), QV_INVALID_ARGUMENT);  // closed

  qv_engine* device = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(device, nullptr) << error;
  EXPECT_EQ(qv_engine_render(device, out.data(), 1), QV_INVALID_ARGUMENT);
  qv_engine_close(device);
}

TEST_F(CApi, ReverbSlotsAndSendsAnswerWithAStatus) {
  qv_reverb_params p;
  EXPECT_EQ(qv_reverb_preset("no such room", &p), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_reverb_preset(nullptr, &p), QV_INVALID_ARGUMENT);
  ASSERT_EQ(qv_reverb_preset("Arena", &p), QV_OK);
  EXPECT_FLOAT_EQ(p.decay_time, 7.24f);
  ASSERT_GT(qv_reverb_preset_count(), 0);
  EXPECT_STREQ(qv_reverb_preset_name(0), "GENERIC");
  EXPECT_EQ(qv_reverb_preset_name(qv_reverb_preset_count()), nullptr);
  EXPECT_EQ(qv_reverb_preset_name(-1), nullptr);
  EXPECT_EQ(qv_engine_add_reverb(nullptr, &p), 0u);

  char error[256];
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  const qv_slot slot = qv_engine_add_reverb(e, &p);
  ASSERT_NE(slot, 0u);
  qv_reverb_params bad = p;
  bad.decay_time = 0.0f;
  EXPECT_EQ(qv_engine_add_reverb(e, &bad), 0u);
  EXPECT_EQ(qv_engine_add_reverb(e, nullptr), 0u);
  EXPECT_EQ(qv_slot_set_params(e, slot, &bad), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_slot_set_params(e, slot + 100, &p), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_slot_blend_to(e, slot, &p, -1.0), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_slot_blend_to(e, slot, &p, 0.5), QV_OK);

  qv_sound* s = qv_sound_load(e, Mono.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  const float at[3] = {1, 0, -1};
  const qv_voice v = qv_sound_play(s, at, 0.1f, 1.0f, 1);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(qv_voice_set_send(e, v, slot, 0.5f, 0.7f, 1.0f), QV_OK);
  EXPECT_EQ(qv_voice_set_send(e, v, slot, -0.5f, 1.0f, 1.0f), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_voice_set_send(e, v, slot, NAN, 1.0f, 1.0f), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_voice_set_send(e, v, slot, 0.5f, 1.5f, 1.0f), QV_INVALID_ARGUMENT);
  EXPECT_EQ(qv_voice_set_send(e, v, slot + 100, 0.5f, 1.0f, 1.0f), QV_INVALID_ARGUMENT);
  qv_slot more[4];
  for (qv_slot& m : more) m = qv_engine_add_reverb(e, &p);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qv_voice_set_send(e, v, more[i], 0.5f, 1.0f, 1.0f), QV_OK);
  EXPECT_EQ(qv_voice_set_send(e, v, more[3], 0.5f, 1.0f, 1.0f), QV_INVALID_ARGUMENT);  // a fifth
  qv_sound_release(s);
  qv_engine_close(e);
  EXPECT_EQ(qv_slot_set_params(e, slot, &p), QV_INVALID_ARGUMENT);
}

}  // namespace

// The options struct: a field left 0 takes its default, one out of range is
// refused with its reason; the latency the output runs with is finite and
// near what was asked (the DirectSound path of this fixture keeps 100 ms
// at least), 0 for an engine that is not open or is offline.
TEST_F(CApi, OpensWithOptionsAndReportsTheOutputLatency) {
  char error[256] = "untouched";
  qv_engine_options bad{};
  bad.latency_ms = 5;
  EXPECT_EQ(qv_engine_open_ex(&bad, error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("latency_ms must be between 10 and 500"), std::string::npos) << error;
  bad = {};
  bad.bits = 12;
  EXPECT_EQ(qv_engine_open_ex(&bad, error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("bits"), std::string::npos) << error;

  qv_engine_options o{};
  o.frequency = kRate;
  o.latency_ms = 300;
  qv_engine* e = qv_engine_open_ex(&o, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  const double ms = qv_engine_output_latency(e);
  EXPECT_TRUE(std::isfinite(ms));
  EXPECT_GE(ms, 150.0);
  EXPECT_LE(ms, 375.0);
  qv_engine_close(e);
  EXPECT_EQ(qv_engine_output_latency(e), 0.0);

  qv_engine* offline = qv_engine_open_offline(2, kRate, error, sizeof error);
  ASSERT_NE(offline, nullptr) << error;
  EXPECT_EQ(qv_engine_output_latency(offline), 0.0);
  qv_engine_close(offline);
}
