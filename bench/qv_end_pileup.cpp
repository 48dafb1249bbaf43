// Voices that end in crowds, through the front as a program meets them,
// with a looping sine beside them played into SDL's disk driver (which
// plays in real time); the capture is then searched for breaks in the
// sine, which a late or blocked audio thread leaves as silence or repeated
// blocks. Three cases, one line each:
//
//   burst:   N short voices (0.1 s) started at once; how long after its end
//            each one's on_end handler ran (median, 99th percentile, most).
//   slow:    one on_end handler that takes H seconds while M short voices
//            end behind it; the memory it costs and how long the last of
//            them waited.
//   threads: T threads starting and stopping short voices for S seconds;
//            the run's end, the queue of pending calls and the memory.
//
//   qv_end_pileup [--voices N] [--slow-voices M] [--handler-seconds H]
//                 [--threads T] [--seconds S] [--case burst|slow|threads|all]
//
// Each line ends with the sine's breaks and its longest break in ms, and
// the peer line "alone" is the sine by itself for a second in the same run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <quenvo/quenvo.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchWav.h"
#include "foundation/QvSyncUtils.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;
constexpr int kOutChannels = 2;
constexpr double kSineHz = 480.0;  // 100 frames a period: a one-second file loops seamlessly
using TClock = std::chrono::steady_clock;

double RssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Breaks in the sine on output channel 0 of the capture between frame From
// and To: stretches where a sample is not the one the sine continues with
// (y[n+1] = 2 cos(w) y[n] - y[n-1]), each counted once.
void FindBreaks(const std::vector<int16_t>& Capture, size_t From, size_t To, int& Breaks, double& LongestMs) {
  const double c = 2 * std::cos(2 * kPi * kSineHz / kRate);
  auto y = [&](size_t n) { return Capture[n * kOutChannels] / 32768.0; };
  auto bad = [&](size_t n) { return std::fabs(y(n + 1) - c * y(n) + y(n - 1)) > 0.01; };
  To = std::min(To, Capture.size() / kOutChannels);
  Breaks = 0;
  LongestMs = 0;
  size_t from = 0;
  bool broken = false;
  for (size_t n = From + 1; n + 1 < To; ++n) {
    if (bad(n) && !broken) {
      broken = true;
      from = n;
      ++Breaks;
    } else if (!bad(n) && broken) {
      bool clean = true;  // a stretch ends once the sine runs on cleanly for 10 ms
      for (size_t k = n; k < n + kRate / 100 && k + 1 < To && clean; ++k) clean = !bad(k);
      if (clean) {
        broken = false;
        LongestMs = std::max(LongestMs, 1000.0 * static_cast<double>(n - from) / kRate);
      }
    }
  }
  if (broken) LongestMs = std::max(LongestMs, 1000.0 * static_cast<double>(To - from) / kRate);
}

double Ms(TClock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

double Percentile(std::vector<double> V, double P) {
  if (V.empty()) return -1;
  std::sort(V.begin(), V.end());
  return V[std::min(V.size() - 1, static_cast<size_t>(P * static_cast<double>(V.size() - 1) + 0.5))];
}

size_t Pending() {
  TQvSyncMgr* mgr = SyncMgr.load();
  return mgr != nullptr ? mgr->PendingCount() : 0;
}

struct TOptions {
  int Voices = 10000, SlowVoices = 1000, Threads = 8;
  double HandlerSeconds = 3, Seconds = 20;
  std::string Case = "all";
};

// Where each case's stretch of the sine lies in the capture: the engine's
// start is the capture's frame 0, and the disk driver plays in real time.
struct TSpan {
  const char* Name;
  double From, To;  // seconds since the engine started
  std::string Line;
};

std::string BurstCase(quenvo::Sound& Short, int N) {
  std::vector<TClock::time_point> started(static_cast<size_t>(N)), reported(static_cast<size_t>(N));
  std::atomic<int> done{0};
  const double rss0 = RssMb();
  const auto t0 = TClock::now();
  for (int i = 0; i < N; ++i) {
    quenvo::Voice v = Short.play({.position = {static_cast<float>(i % 7) - 3.0f, 0, -2}});
    started[static_cast<size_t>(i)] = TClock::now();
    v.on_end([&, i] {
      reported[static_cast<size_t>(i)] = TClock::now();
      done.fetch_add(1);
    });
  }
  const double startMs = Ms(TClock::now() - t0);
  const auto deadline = TClock::now() + std::chrono::seconds(120);
  size_t maxPending = 0;
  while (done.load() < N && TClock::now() < deadline) {
    maxPending = std::max(maxPending, Pending());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double length = Short.length() * 1000.0;
  std::vector<double> late;
  for (int i = 0; i < done.load() && i < N; ++i)
    late.push_back(Ms(reported[static_cast<size_t>(i)] - started[static_cast<size_t>(i)]) - length);
  char line[512];
  std::snprintf(line, sizeof line,
                "case=burst voices=%d reported=%d start_ms=%.1f late_ms_median=%.1f late_ms_p99=%.1f late_ms_max=%.1f "
                "all_reported_ms=%.1f max_pending=%zu rss_mb=%.1f->%.1f",
                N, done.load(), startMs, Percentile(late, 0.5), Percentile(late, 0.99), Percentile(late, 1.0),
                Ms(TClock::now() - t0), maxPending, rss0, RssMb());
  return line;
}

std::string SlowCase(quenvo::Sound& Short, int M, double HandlerSeconds) {
  std::atomic<int> done{0};
  const double rss0 = RssMb();
  double rssPeak = rss0;
  const auto t0 = TClock::now();
  quenvo::Voice first = Short.play({.position = {0, 0, -1}});
  first.on_end([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(HandlerSeconds));
    done.fetch_add(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < M; ++i) Short.play({.position = {1, 0, -1}}).on_end([&] { done.fetch_add(1); });
  size_t maxPending = 0;
  const auto deadline = TClock::now() + std::chrono::seconds(120);
  while (done.load() < M + 1 && TClock::now() < deadline) {
    maxPending = std::max(maxPending, Pending());
    rssPeak = std::max(rssPeak, RssMb());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double allMs = Ms(TClock::now() - t0);
  char line[512];
  std::snprintf(line, sizeof line,
                "case=slow voices=%d handler_s=%.1f reported=%d all_reported_ms=%.1f over_handler_ms=%.1f "
                "max_pending=%zu rss_mb=%.1f->peak %.1f",
                M, HandlerSeconds, done.load(), allMs, allMs - 1000.0 * HandlerSeconds, maxPending, rss0, rssPeak);
  return line;
}

std::string ThreadsCase(quenvo::Sound& Short, int Threads, double Seconds) {
  std::atomic<int64_t> started{0}, ended{0};
  std::atomic<bool> stop{false};
  const double rss0 = RssMb();
  double rssLate = rss0;
  size_t maxPending = 0;
  const auto t0 = TClock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<quenvo::Voice> mine;
      while (!stop.load()) {
        quenvo::Voice v = Short.play({.position = {static_cast<float>(rng() % 9) - 4.0f, 0, -2}});
        started.fetch_add(1);
        v.on_end([&] { ended.fetch_add(1); });
        mine.push_back(v);
        // Every other voice is stopped before its end, the rest end by themselves.
        if (rng() % 2 == 0) {
          mine[rng() % mine.size()].stop();
        }
        if (mine.size() > 64)
          mine.erase(std::remove_if(mine.begin(), mine.end(), [](const quenvo::Voice& x) { return !x.playing(); }),
                     mine.end());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      for (quenvo::Voice& m : mine) m.stop();
    });
  while (Ms(TClock::now() - t0) < Seconds * 1000.0) {
    maxPending = std::max(maxPending, Pending());
    if (Ms(TClock::now() - t0) > Seconds * 500.0) rssLate = std::max(rssLate, RssMb());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  const auto joined = TClock::now();
  const auto deadline = joined + std::chrono::seconds(120);
  while (ended.load() < started.load() && TClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  char line[512];
  std::snprintf(line, sizeof line,
                "case=threads threads=%d seconds=%.0f voices=%lld reported=%lld drain_ms=%.1f max_pending=%zu "
                "rss_mb=%.1f->%.1f(second half)",
                Threads, Seconds, static_cast<long long>(started.load()), static_cast<long long>(ended.load()),
                Ms(TClock::now() - joined), maxPending, rss0, rssLate);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* v = argv[i + 1];
    if (arg == "--voices") {
      o.Voices = std::atoi(v);
    } else if (arg == "--slow-voices") {
      o.SlowVoices = std::atoi(v);
    } else if (arg == "--handler-seconds") {
      o.HandlerSeconds = std::atof(v);
    } else if (arg == "--threads") {
      o.Threads = std::atoi(v);
    } else if (arg == "--seconds") {
      o.Seconds = std::atof(v);
    } else if (arg == "--case") {
      o.Case = v;
    } else {
      std::fprintf(stderr,
                   "usage: qv_end_pileup [--voices N] [--slow-voices M] [--handler-seconds H] [--threads T] "
                   "[--seconds S] [--case burst|slow|threads|all]\n");
      return 2;
    }
  }
  char dirTemplate[] = "/tmp/qv_end_pileup-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (dir == nullptr) return 1;
  const std::string capture = std::string(dir) + "/out.raw", sinePath = std::string(dir) + "/sine.wav",
                    shortPath = std::string(dir) + "/short.wav";
  std::vector<int16_t> sine(kRate);
  for (size_t k = 0; k < sine.size(); ++k)
    sine[k] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * kPi * kSineHz * static_cast<double>(k) / kRate)));
  WriteMonoWav(sinePath, sine, kRate);
  WriteMonoWav(shortPath, std::vector<int16_t>(kRate / 10, 0), kRate);  // silent: the sine alone is heard on channel 0
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
  std::vector<TSpan> spans;
  {
    quenvo::Engine engine({.channels = kOutChannels, .frequency = kRate, .bits = 16});
    const auto t0 = TClock::now();
    auto now = [&] { return std::chrono::duration<double>(TClock::now() - t0).count(); };
    quenvo::Sound tone = engine.load(sinePath), shortSound = engine.load(shortPath);
    tone.play({.position = {}, .loop = true, .direct = true});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto run = [&](const char* Name, auto&& Case) {
      const double from = now();
      std::string line = Case();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sine plays on after the crowd
      spans.push_back({Name, from, now(), line});
    };
    run("alone", [&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return std::string("case=alone");
    });
    if (o.Case == "all" || o.Case == "burst") run("burst", [&] { return BurstCase(shortSound, o.Voices); });
    if (o.Case == "all" || o.Case == "slow")
      run("slow", [&] { return SlowCase(shortSound, o.SlowVoices, o.HandlerSeconds); });
    if (o.Case == "all" || o.Case == "threads")
      run("threads", [&] { return ThreadsCase(shortSound, o.Threads, o.Seconds); });
  }
  std::ifstream in(capture, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  // The disk driver starts writing when the engine starts and plays in
  // real time; a little slack at each end keeps the edges out.
  for (const TSpan& s : spans) {
    int breaks = 0;
    double longest = 0;
    FindBreaks(samples, static_cast<size_t>((s.From + 0.05) * kRate), static_cast<size_t>((s.To - 0.05) * kRate),
               breaks, longest);
    std::printf("%s sine_breaks=%d longest_break_ms=%.1f\n", s.Line.c_str(), breaks, longest);
  }
  std::remove(capture.c_str());
  std::remove(sinePath.c_str());
  std::remove(shortPath.c_str());
  rmdir(dir);
  return 0;
}
