// play3d FILE [SECONDS]: plays a sound file as one voice that circles the
// listener, then exits. Only mono sounds are positioned: give it a mono file.
#include <quenvo/quenvo.hpp>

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
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
  try {
    quenvo::Engine engine(quenvo::EngineOptions{.channels = 6, .frequency = 44100});
    quenvo::Sound sound = engine.load(argv[1]);
    if (sound.channels() > 1)
      std::fprintf(stderr, "%s has %d channels, so it plays unpanned: a positioned sound should be mono\n", argv[1],
                   sound.channels());
    quenvo::Voice voice = sound.play({.position = {0, 0, -3}, .gain = 1, .pitch = 1, .loop = true});
    // Circle the listener at 3 m, one turn every two seconds.
    const auto start = std::chrono::steady_clock::now();
    for (double t = 0; t < seconds;
         t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) {
      voice.set_position({static_cast<float>(3 * std::sin(M_PI * t)), 0, static_cast<float>(-3 * std::cos(M_PI * t))});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (const quenvo::Error& e) {
    std::fprintf(stderr, "play3d: %s\n", e.what());
    return 1;
  }
  return 0;
}
