// Files at the edges, timed through the front on generated one-hour FLAC
// files (made once under the cache folder, by ffmpeg):
//   refuse  Engine::load of an hour of FLAC, refused as too long: its time
//           and the peak memory it added, against Engine::stream opening
//           the same file in the same run;
//   seek    N seeks (default 100) to random places of an hour of a FLAC
//           tone while it plays: the longest and the median call on the
//           caller's thread, and the stream's underruns, against
//           Voice::set_gain on the same voice in the same run (a call that
//           takes the same locks and does nothing else).
// Usage: qv_file_edges [refuse|seek|all] [--seeks N] [--dir DIR]
// Prints one line per case.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <quenvo/quenvo.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double Ms(TClock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// An hour of FLAC at 44.1 kHz mono in its usual frames: silence, or a
// tone, which costs the decoder what music does.
std::string HourFile(const std::string& Dir, bool Tone) {
  const std::string path = Dir + (Tone ? "/qv_hour_tone.flac" : "/qv_hour_silence.flac");
  if (std::filesystem::exists(path)) return path;
  const std::string source = Tone ? "sine=frequency=440:sample_rate=44100" : "anullsrc=r=44100:cl=mono";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + source + " -t 3600 -ac 1 -c:a flac -f flac '" +
                          path + ".part' && mv '" + path + ".part' '" + path + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

void Refuse(quenvo::Engine& Engine, const std::string& Dir) {
  const std::string file = HourFile(Dir, false);
  const long before = PeakRssKb();
  const auto t0 = TClock::now();
  std::string why;
  try {
    Engine.load(file);
  } catch (const quenvo::Error& E) {
    why = E.code() == quenvo::ErrorCode::too_long ? "too_long" : E.what();
  }
  const double refuse = Ms(TClock::now() - t0);
  const long grown = PeakRssKb() - before;
  const auto t1 = TClock::now();
  const quenvo::Sound s = Engine.stream(file);
  const double stream = Ms(TClock::now() - t1);
  std::printf("refuse: %s in %.1f ms, peak memory +%.1f MB; stream open %.1f ms; ratio %.2f\n", why.c_str(), refuse,
              static_cast<double>(grown) / 1024.0, stream, stream > 0 ? refuse / stream : 0.0);
}

struct TTimes {
  double Max = 0, Median = 0;
};

TTimes Summary(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return {V.back(), V[V.size() / 2]};
}

void Seek(quenvo::Engine& Engine, const std::string& Dir, int Seeks) {
  const std::string file = HourFile(Dir, true);
  quenvo::Sound s = Engine.stream(file);
  quenvo::Voice v = s.play({.position = {}, .gain = 0.2f, .loop = true});
  std::mt19937 random(5);
  std::vector<double> seek, gain;
  for (int i = 0; i < Seeks; ++i) {
    const double at = std::uniform_real_distribution<double>(0.0, s.length() - 1.0)(random);
    auto t0 = TClock::now();
    s.seek(at);
    seek.push_back(Ms(TClock::now() - t0));
    t0 = TClock::now();
    v.set_gain(0.2f);
    gain.push_back(Ms(TClock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const TTimes a = Summary(seek), b = Summary(gain);
  std::printf(
      "seek: %d seeks, longest call %.3f ms, median %.3f ms; set_gain longest %.3f ms, median %.3f ms; ratio of "
      "longest %.2f; underruns %llu%s%s\n",
      Seeks, a.Max, a.Median, b.Max, b.Median, b.Max > 0 ? a.Max / b.Max : 0.0,
      static_cast<unsigned long long>(s.underruns()), s.stream_error().empty() ? "" : "; ", s.stream_error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "all";
  int seeks = 100;
  const char* home = std::getenv("XDG_CACHE_HOME");
  std::string dir = home != nullptr ? std::string(home) : std::string("/tmp");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seeks" && i + 1 < argc)
      seeks = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "refuse" || a == "seek" || a == "all")
      mode = a;
    else {
      std::fprintf(stderr, "usage: %s [refuse|seek|all] [--seeks N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  setenv("SDL_AUDIODRIVER", "disk", 0);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
  quenvo::Engine engine;
  if (mode != "seek") Refuse(engine, dir);
  if (mode != "refuse") Seek(engine, dir, seeks);
  return 0;
}
