// stream3d FILE [SECONDS]: streams a long sound file (decoded a few seconds
// ahead as it plays, so it starts at once whatever its length) as one voice
// that circles the listener, until the file ends or SECONDS have passed.
// Only mono sounds are positioned: give it a mono file.
#include <quenvo/quenvo.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SECONDS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1e9;
  try {
    quenvo::Engine engine(quenvo::EngineOptions{.channels = 6, .frequency = 44100});
    quenvo::Sound sound = engine.stream(argv[1]);
    if (sound.channels() > 1)
      std::fprintf(stderr, "%s has %d channels, so it plays unpanned: a positioned sound should be mono\n", argv[1],
                   sound.channels());
    std::atomic<bool> ended{false};
    quenvo::Voice voice = sound.play({.position = {0, 0, -3}});
    voice.on_end([&] { ended = true; });
    // Circle the listener at 3 m, one turn every two seconds.
    const auto start = std::chrono::steady_clock::now();
    for (double t = 0; t < seconds && !ended;
         t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) {
      const double a = M_PI * t;
      voice.set_position({static_cast<float>(3 * std::sin(a)), 0, static_cast<float>(-3 * std::cos(a))});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sound.underruns() > 0)
      std::fprintf(stderr, "stream3d: %llu passes found no decoded frames\n",
                   static_cast<unsigned long long>(sound.underruns()));
    const std::string why = sound.stream_error();
    if (!why.empty()) {
      std::fprintf(stderr, "stream3d: %s stopped early: %s\n", argv[1], why.c_str());
      return 1;
    }
  } catch (const quenvo::Error& e) {
    std::fprintf(stderr, "stream3d: %s\n", e.what());
    return 1;
  }
  return 0;
}
