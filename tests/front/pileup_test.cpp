// Many threads starting and stopping short voices beside a looping sine:
// the run ends with every voice reported once, the queue of end notices
// holds at most one end and one fade per voice (never one per pass), the memory stays flat, and the
// sine, played into SDL's disk driver in real time, never breaks for longer
// than a pass, also while one slow handler holds the event thread for a
// quarter of the run. QUENVO_PILEUP_SECONDS sets the run's length (2 s unless told;
// the case is 20).
#include <stdlib.h>
#include <unistd.h>

#include <quenvo/quenvo.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "FrontFixtures.h"
#include "foundation/QvSyncUtils.h"

using namespace fronttest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr double kSineHz = 480.0;  // 100 frames a period: a one-second file loops seamlessly

double RssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The longest stretch, in frames, of channel 0 of a stereo capture between
// frames From and To where the sine does not go on as a sine does
// (y[n+1] = 2 cos(w) y[n] - y[n-1]).
size_t LongestBreak(const std::vector<int16_t>& C, size_t From, size_t To) {
  const double c = 2 * std::cos(2 * M_PI * kSineHz / kRate);
  auto y = [&](size_t n) { return C[n * 2] / 32768.0; };
  To = std::min(To, C.size() / 2);
  size_t longest = 0, lastBad = 0, start = 0;
  bool broken = false;
  for (size_t n = From + 1; n + 1 < To; ++n) {
    if (std::fabs(y(n + 1) - c * y(n) + y(n - 1)) <= 0.01) {
      // A break ends once the sine has run on cleanly for 10 ms.
      if (broken && n - lastBad > kRate / 100) {
        broken = false;
        longest = std::max(longest, lastBad + 1 - start);
      }
      continue;
    }
    if (!broken) start = n;
    broken = true;
    lastBad = n;
  }
  if (broken) longest = std::max(longest, lastBad + 1 - start);
  return longest;
}

}  // namespace

TEST_F(FrontTest, ManyThreadsStartingAndStoppingShortVoicesPileNothingUp) {
  const char* env = std::getenv("QUENVO_PILEUP_SECONDS");
  const double seconds = env != nullptr ? std::max(0.5, std::atof(env)) : 2.0;
  // A sine that loops seamlessly, and short voices of silence, so that
  // channel 0 carries the sine alone.
  const std::string sine = Dir + "/sine.wav", silent = Dir + "/silent.wav";
  std::vector<int16_t> samples(kRate);
  for (int i = 0; i < kRate; ++i)
    samples[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * kSineHz * i / kRate)));
  WriteMono(sine, samples);
  WriteMono(silent, std::vector<int16_t>(kRate / 20));  // 50 ms
  std::atomic<int64_t> started{0}, ended{0};
  std::atomic<size_t> overfull{0};
  double rssHalf = 0, rssEnd = 0;
  size_t breakFrames = 0, passFrames = 0;
  {
    quenvo::Engine engine;
    quenvo::Sound tone = engine.load(sine), blip = engine.load(silent);
    const auto t0 = std::chrono::steady_clock::now();
    auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    tone.play({.position = {}, .loop = true, .direct = true});
    Sleep(0.3);
    const double from = now();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        std::vector<quenvo::Voice> mine;
        while (!stop.load()) {
          quenvo::Voice v = blip.play({.position = {static_cast<float>(rng() % 9) - 4.0f, 0, -2}});
          started.fetch_add(1);
          if (started.load() == 100) {
            // One slow handler holds the event thread while the others end.
            v.on_end([&] {
              Sleep(seconds / 4);
              ended.fetch_add(1);
            });
          } else {
            v.on_end([&] { ended.fetch_add(1); });
          }
          mine.push_back(v);
          // Every other voice is stopped early, the rest end by themselves.
          if (rng() % 2 == 0) mine[rng() % mine.size()].stop();
          if (mine.size() > 64)
            mine.erase(std::remove_if(mine.begin(), mine.end(), [](const quenvo::Voice& x) { return !x.playing(); }),
                       mine.end());
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        for (quenvo::Voice& m : mine) m.stop();
      });
    std::vector<int64_t> endedAt;  // ended, every 10 ms
    while (now() - from < seconds) {
      // Calls waiting on the event thread: at most one end and one fade of a
      // stopped voice per voice not yet over half a second ago (the fade's
      // call may come after the voice's handler has run), never one per pass.
      endedAt.push_back(ended.load());
      const int64_t endedBefore = endedAt.size() > 50 ? endedAt[endedAt.size() - 51] : 0;
      const size_t pending = SyncMgr.load()->PendingCount();
      const int64_t notOver = started.load() - endedBefore;
      if (static_cast<int64_t>(pending) > 2 * notOver + 256) overfull = std::max(overfull.load(), pending);
      if (rssHalf == 0 && now() - from > seconds / 2) rssHalf = RssMb();
      Sleep(0.01);
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    const double to = now();
    // Every voice is reported once, soon.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended.load() < started.load() && std::chrono::steady_clock::now() < deadline) Sleep(0.01);
    rssEnd = RssMb();
    Sleep(0.2);
    const std::vector<int16_t> c = Captured();
    // The capture began when the engine did, a little before t0.
    breakFrames = LongestBreak(c, static_cast<size_t>((from + 0.05) * kRate), static_cast<size_t>(to * kRate));
    passFrames = static_cast<size_t>(kRate / 20);  // the driver renders well under 50 ms a pass
  }
  EXPECT_GT(started.load(), 1000);
  EXPECT_EQ(ended.load(), started.load());
  EXPECT_EQ(overfull.load(), 0u) << "end notices piled up";
  // The sanitizers hold freed memory back (quarantine, shadow), so resident
  // size says nothing about the engine there; the queue bound above still does.
  if (!kSanitized) {
    EXPECT_LT(rssEnd - rssHalf, 16.0) << "memory grew from " << rssHalf << " MB to " << rssEnd << " MB";
  }
  RecordProperty("voices", static_cast<int>(started.load()));
  RecordProperty("longest_break_frames", static_cast<int>(breakFrames));
  // Sanitized builds run the engine too slowly for real time.
  if (!kSanitized) {
    EXPECT_LE(breakFrames, passFrames) << "the sine broke for " << breakFrames << " frames";
  }
}
