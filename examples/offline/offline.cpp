// offline FILE OUT.wav [SECONDS]: renders a scene without a sound device, as
// fast as the machine allows, into a 6-channel WAV file of 32-bit floats: a
// mono sound circling the listener (one turn every two seconds) and the same
// sound standing still behind, until both have ended or SECONDS of output
// are written. Needs no sound hardware and no sound server.
#include <quenvo/quenvo.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Writes Samples as an IEEE-float WAV file of Channels channels at Rate.
bool WriteWav(const std::string& Path, const std::vector<float>& Samples, int Channels, int Rate) {
  std::ofstream f(Path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<uint32_t>(Samples.size() * sizeof(float));
  const auto frames = static_cast<uint32_t>(Samples.size() / static_cast<size_t>(Channels));
  f.write("RIFF", 4);
  u32(4 + 26 + 12 + 8 + data);
  f.write("WAVEfmt ", 8);
  u32(18);
  u16(3);  // IEEE float
  u16(static_cast<uint16_t>(Channels));
  u32(static_cast<uint32_t>(Rate));
  u32(static_cast<uint32_t>(Rate * Channels * 4));
  u16(static_cast<uint16_t>(Channels * 4));
  u16(32);
  u16(0);
  f.write("fact", 4);
  u32(4);
  u32(frames);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(Samples.data()), static_cast<std::streamsize>(data));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE OUT.wav [SECONDS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 3 ? std::atof(argv[3]) : 600.0;
  constexpr int kChannels = 6, kRate = 44100;
  // A block as long as a device's pull: the voice moves between blocks.
  constexpr size_t kBlock = 1024;
  try {
    quenvo::Engine engine({.channels = kChannels, .frequency = kRate, .offline = true});
    quenvo::Sound sound = engine.load(argv[1]);
    if (sound.channels() > 1)
      std::fprintf(stderr, "%s has %d channels, so it plays unpanned: a positioned sound should be mono\n", argv[1],
                   sound.channels());
    quenvo::Voice circling = sound.play({.position = {0, 0, -3}});
    quenvo::Voice behind = sound.play({.position = {0, 0, 4}, .gain = 0.5f});
    std::vector<float> out;
    const auto limit = static_cast<size_t>(seconds * kRate);
    // render returns once the end handlers of the voices it finished have
    // run, so playing() is exact after each block.
    for (size_t done = 0; done < limit && (circling.playing() || behind.playing()); done += kBlock) {
      const double a = M_PI * static_cast<double>(done) / kRate;
      circling.set_position({static_cast<float>(3 * std::sin(a)), 0, static_cast<float>(-3 * std::cos(a))});
      out.resize(out.size() + kBlock * kChannels);
      engine.render(out.data() + out.size() - kBlock * kChannels, kBlock);
    }
    if (!WriteWav(argv[2], out, kChannels, kRate)) {
      std::fprintf(stderr, "offline: cannot write %s\n", argv[2]);
      return 1;
    }
    std::printf("offline: %.2f s of %d channels written to %s\n", static_cast<double>(out.size() / kChannels) / kRate,
                kChannels, argv[2]);
  } catch (const quenvo::Error& e) {
    std::fprintf(stderr, "offline: %s\n", e.what());
    return 1;
  }
  return 0;
}
