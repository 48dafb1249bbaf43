// The front's offline engines: no driver and no device, the output pulled
// with Engine::render. What they render equals the device path's passes (the
// output chain's own test, tests/scene3d); here: they need no audio at all,
// their time is the frames rendered, end notices come before render returns,
// and streamed sounds keep up however fast the render runs.
#include <quenvo/quenvo.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FrontFixtures.h"

using namespace fronttest;

namespace {

class Offline : public FrontTest {};

bool SameBits(const std::vector<float>& A, const std::vector<float>& B) {
  return A.size() == B.size() && std::memcmp(A.data(), B.data(), A.size() * sizeof(float)) == 0;
}

TEST_F(Offline, OpensWithoutAnyAudioAndRefusesBadCalls) {
  // No driver SDL knows: a device engine cannot start, an offline one needs none.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  EXPECT_THROW(quenvo::Engine(), quenvo::Error);
  {
    quenvo::Engine engine({.channels = 6, .frequency = 44100, .offline = true});
    EXPECT_TRUE(engine.offline());
    EXPECT_EQ(engine.channels(), 6);
    EXPECT_EQ(engine.frequency(), 44100);
    engine.render(nullptr, 0);  // nothing to render, nothing to write
    std::vector<float> out(6 * 100, 1.0f);
    engine.render(out.data(), 100);
    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));  // an empty scene is silence
    EXPECT_THROW(engine.render(nullptr, 1), quenvo::Error);
  }
  EXPECT_THROW(quenvo::Engine({.channels = 3, .offline = true}), quenvo::Error);
  EXPECT_THROW(quenvo::Engine({.frequency = 1000, .offline = true}), quenvo::Error);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  quenvo::Engine device;
  EXPECT_FALSE(device.offline());
  float frame[2];
  try {
    device.render(frame, 1);
    ADD_FAILURE() << "render on a device engine";
  } catch (const quenvo::Error& E) {
    EXPECT_NE(std::string(E.what()).find("offline"), std::string::npos) << E.what();
  }
}

// A scene that moves between renders, with a short voice that ends in the
// fifth call: the same calls give the same bits, and its handler has run
// when that call returns, not before.
TEST_F(Offline, TimeIsTheFramesRenderedAndEndsComeBeforeRenderReturns) {
  constexpr size_t kCall = 1000;
  auto run = [&](std::vector<int>& EndsAfter) {
    quenvo::Engine engine({.channels = 2, .frequency = kRate, .offline = true});
    quenvo::Sound tone = engine.load(Mono), shortTone = engine.load(Short);  // 1 s and 4800 frames
    quenvo::Voice moving = tone.play({.position = {3, 0, -1}, .pitch = 1.3f, .loop = true});
    std::atomic<int> ends{0};
    quenvo::Voice brief = shortTone.play({.position = {-1, 0, -2}});
    brief.on_end([&] { ++ends; });
    std::vector<float> out;
    for (int call = 0; call < 40; ++call) {
      out.resize(out.size() + kCall * 2);
      engine.render(out.data() + out.size() - kCall * 2, kCall);
      EndsAfter.push_back(ends.load() * 10 + (brief.playing() ? 1 : 0));
      moving.set_position({3.0f - 0.2f * static_cast<float>(call), 0, -1});
      engine.set_listener({0, 0, 0.01f * static_cast<float>(call)});
    }
    return out;
  };
  std::vector<int> first, second;
  const std::vector<float> a = run(first), b = run(second);
  EXPECT_TRUE(SameBits(a, b));
  EXPECT_EQ(first, second);
  // Playing through four calls (4000 frames), over in the fifth.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], i < 4 ? 1 : 10) << "after call " << i + 1;
}

// A voice that ends while the last of its sound is still on its way (10 m
// off: 29 ms late) is freed by its end notice; what was still to come
// fades out over the next render pass rather than stopping dead: no step
// between frames above the sine's slope plus one pass's ramp, and silence
// after.
TEST_F(Offline, AVoiceFreedWhileItsSoundIsOnItsWayFadesOut) {
  constexpr uint32_t kCall = 1024;
  quenvo::Engine engine({.channels = 2, .frequency = kRate, .offline = true});
  quenvo::Sound tone = engine.load(Mono);  // 1 s of a 440 Hz sine
  quenvo::Voice voice = tone.play({.position = {3, 0, -9.5f}});
  std::vector<float> out;
  auto render = [&] {
    out.resize(out.size() + kCall * 2);
    engine.render(out.data() + out.size() - kCall * 2, kCall);
  };
  while (voice.playing()) render();
  const size_t ended = out.size() / 2;  // frames rendered when the voice was freed
  ASSERT_GT(ended, 4 * kCall);
  for (int i = 0; i < 3; ++i) render();
  auto heard = [&](size_t From, size_t To) {
    return std::any_of(out.begin() + static_cast<std::ptrdiff_t>(From * 2),
                       out.begin() + static_cast<std::ptrdiff_t>(To * 2), [](float V) { return V != 0.0f; });
  };
  EXPECT_TRUE(heard(ended, ended + kCall));
  EXPECT_FALSE(heard(ended + kCall, out.size() / 2));
  const double slope = 2 * M_PI * 440.0 / kRate;
  for (int c = 0; c < 2; ++c) {
    float level = 0.0f;
    for (size_t n = ended - 2 * kCall; n < ended - kCall; ++n) level = std::max(level, std::fabs(out[n * 2 + c]));
    ASSERT_GT(level, 0.0f);
    for (size_t n = ended - kCall; n < out.size() / 2; ++n)
      ASSERT_LE(std::fabs(out[n * 2 + c] - out[(n - 1) * 2 + c]), level * (slope + 1.0 / kCall) * 1.05)
          << "channel " << c << ", frame " << n;
  }
}

// A handler may render too: the notices of the voices it ends then follow
// it, and the render that ended its own voice returns once it has run.
TEST_F(Offline, AHandlerMayRender) {
  quenvo::Engine engine({.channels = 2, .frequency = kRate, .offline = true});
  quenvo::Sound shortTone = engine.load(Short);
  std::atomic<int> ends{0};
  std::vector<float> inHandler(2 * 6000);
  quenvo::Voice first = shortTone.play();
  quenvo::Voice second;
  first.on_end([&] {
    second = shortTone.play();
    second.on_end([&] { ++ends; });
    engine.render(inHandler.data(), 6000);  // plays the second voice to its end
    ++ends;
  });
  std::vector<float> out(2 * 6000);
  engine.render(out.data(), 6000);
  EXPECT_GE(ends.load(), 1);  // the first voice's handler has run; the second's notice may still wait
  engine.render(out.data(), 1);
  EXPECT_EQ(ends.load(), 2);  // a render waits for notices queued before it too
  EXPECT_FALSE(second.playing());
  double energy = 0;
  for (float v : inHandler) energy += static_cast<double>(v) * v;
  EXPECT_GT(energy, 1.0);
}

// An 8 s file streamed and rendered far faster than real time: no
// underrun, and the same bits as the file loaded whole, rendered in the
// same calls.
TEST_F(Offline, AStreamedSoundKeepsUpAndEqualsTheDecodedFile) {
  const std::string Long = Dir + "/long.wav";
  WriteTone(Long, 1, 8.0);
  auto run = [&](bool Streamed) {
    quenvo::Engine engine({.channels = 2, .frequency = kRate, .offline = true});
    quenvo::Sound s = Streamed ? engine.stream(Long) : engine.load(Long);
    quenvo::Voice v = s.play({.position = {2, 1, 0}});
    std::atomic<bool> ended{false};
    v.on_end([&] { ended = true; });
    std::vector<float> out;
    const size_t call = 40000;  // more than a pass: a call of several passes
    while (!ended.load() && out.size() < static_cast<size_t>(10 * kRate) * 2) {
      out.resize(out.size() + call * 2);
      engine.render(out.data() + out.size() - call * 2, call);
    }
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(s.underruns(), 0u);
    EXPECT_EQ(s.stream_error(), "");
    return out;
  };
  const std::vector<float> streamed = run(true), whole = run(false);
  EXPECT_GE(streamed.size(), static_cast<size_t>(8 * kRate) * 2);
  EXPECT_TRUE(SameBits(streamed, whole));
}

}  // namespace
