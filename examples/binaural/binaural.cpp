// binaural FILE OUT.raw [SOFA]: a mono sound circling the listener's head
// once a second from the left, for headphones: rendered without a sound device through
// the HRTF data set SOFA (libmysofa's default unless given) into a file of
// 16-bit stereo samples at 48000 Hz
// (sox -t raw -r 48000 -e signed -b 16 -c 2 OUT.raw out.wav).
#include <quenvo/quenvo.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE OUT.raw [SOFA]\n", argv[0]);
    return 2;
  }
  try {
    constexpr int kRate = 48000, kBlock = 480;
    quenvo::Engine engine({.frequency = kRate, .offline = true, .binaural = true, .hrtf = argc > 3 ? argv[3] : ""});
    quenvo::Sound sound = engine.load(argv[1]);
    quenvo::Voice voice = sound.play({.position = {-2, 0, 0}});
    std::ofstream out(argv[2], std::ios::binary);
    std::vector<float> block(kBlock * 2);
    std::vector<int16_t> pcm(block.size());
    for (long done = 0; voice.playing(); done += kBlock) {
      const double a = 2 * 3.14159265358979 * (static_cast<double>(done) / kRate - 0.25);
      voice.set_position({static_cast<float>(2 * std::sin(a)), 0, static_cast<float>(-2 * std::cos(a))});
      engine.render(block.data(), kBlock);
      for (size_t i = 0; i < block.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::lrint(std::fmax(-1.0f, std::fmin(1.0f, block[i])) * 32767.0f));
      out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    }
    return out ? 0 : 1;
  } catch (const quenvo::Error& e) {
    std::fprintf(stderr, "binaural: %s\n", e.what());
    return 1;
  }
}
