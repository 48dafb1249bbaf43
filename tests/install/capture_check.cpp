// capture_check FILE CHANNELS [MOVES]: checks that a raw 16-bit capture is
// not silent and that at least MOVES channels (3 unless given) were each
// the loudest at some time (a moving sound).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const int channels = std::atoi(argv[2]);
  const size_t moves = argc == 4 ? static_cast<size_t>(std::atoi(argv[3])) : 3;
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t frames = bytes.size() / 2 / static_cast<size_t>(channels);
  const auto* s = reinterpret_cast<const int16_t*>(bytes.data());
  const size_t window = 4410;  // 100 ms
  std::set<int> loudest;
  double total = 0;
  for (size_t w = 0; w + window <= frames; w += window) {
    std::vector<double> energy(static_cast<size_t>(channels));
    for (size_t i = w; i < w + window; ++i)
      for (int c = 0; c < channels; ++c) {
        const double v = s[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        energy[static_cast<size_t>(c)] += v * v;
      }
    int best = -1;
    double bestEnergy = 0;
    for (int c = 0; c < channels; ++c) {
      total += energy[static_cast<size_t>(c)];
      // The low-frequency channel of a 6-channel layout carries every
      // direction alike.
      if (!(channels == 6 && c == 3) && energy[static_cast<size_t>(c)] > bestEnergy) {
        bestEnergy = energy[static_cast<size_t>(c)];
        best = c;
      }
    }
    if (best >= 0) loudest.insert(best);
  }
  std::printf("%zu frames, %zu channels were loudest at some time\n", frames, loudest.size());
  if (total == 0) {
    std::printf("capture is silent\n");
    return 1;
  }
  if (loudest.size() < moves) {
    std::printf("the sound did not move between channels\n");
    return 1;
  }
  return 0;
}
