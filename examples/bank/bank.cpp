// bank FILE1 FILE2 FILE3 [BANK]: loads three sound files, saves them as one
// bank (a sound list file, as cuebank's list.qcb), loads the bank back and
// plays its sounds one after another on the left, ahead and on the right.
#include <quenvo/quenvo.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE1 FILE2 FILE3 [BANK]\n", argv[0]);
    return 2;
  }
  const std::string bank = argc > 4 ? argv[4] : "sounds.qcb";
  try {
    quenvo::Engine engine;
    engine.save_bank(bank, {engine.load(argv[1]), engine.load(argv[2]), engine.load(argv[3])});
    const std::vector<quenvo::Sound> sounds = engine.load_bank(bank);
    std::printf("%s holds %zu sounds\n", bank.c_str(), sounds.size());

    const quenvo::Vec3 places[] = {{-2, 0, 0}, {0, 0, -2}, {2, 0, 0}};
    for (size_t i = 0; i < sounds.size() && i < 3; ++i) {
      std::printf("%s: %.2f s, %d channel(s), %d Hz\n", sounds[i].name().c_str(), sounds[i].length(),
                  sounds[i].channels(), sounds[i].frequency());
      // on_end runs on the engine's event thread: hand the news over.
      std::mutex m;
      std::condition_variable cv;
      bool ended = false;
      quenvo::Voice voice = sounds[i].play({.position = places[i]});
      voice.on_end([&] {
        std::lock_guard<std::mutex> lock(m);
        ended = true;
        cv.notify_one();
      });
      std::unique_lock<std::mutex> lock(m);
      const auto limit = std::chrono::duration<double>(sounds[i].length() + 2.0);
      cv.wait_for(lock, limit, [&] { return ended; });
    }
  } catch (const quenvo::Error& e) {
    std::fprintf(stderr, "bank: %s\n", e.what());
    return 1;
  }
  return 0;
}
