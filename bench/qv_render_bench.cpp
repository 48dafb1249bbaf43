// Renderer throughput: N positional mono emitters of looping 2-second
// 44100 Hz sounds at scattered positions that move every pass (distance
// delay on, so every pass has Doppler), rendered into 6 channels at
// 44100 Hz in passes of 1102 frames. The same scene goes through OpenAL
// Soft's loopback device (5.1 float, no HRTF) in the same run, when the
// library is there, so every figure is judged against it on this machine.
//
//   qv_render_bench [--emitters N] [--sounds K] [--static] [--seconds S] [--repeat R] [--no-openal]
//
// --sounds K: K distinct sounds (1 unless told), emitter i plays sound
// i mod K, so the renderer reads K times as many samples. --static: the
// emitters stand still at pitch 1 (delay still on); OpenAL Soft's sources
// get no velocity, its cheapest case.
//
// One line: emitters=N frames=F ns_per_emitter_frame=X, then OpenAL Soft's
// figure and the ratio of the two (above 1: this renderer is faster). Each
// figure is the best of R runs (3 unless told).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchOpenAL.h"
#include "BenchScene.h"
#include "foundation/CrMath.h"
#include "foundation/CrUnits.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/Qv3DRingBuffer.h"

namespace {

using benchscene::kPass, benchscene::kPi, benchscene::kRate, benchscene::Orbits, benchscene::Placement,
    benchscene::RunScene, benchscene::Scatter, benchscene::Seconds, benchscene::Signal, benchscene::TSounds;

double RunQuenvo(int N, int Passes, const TSounds& Data, bool Still) {
  TQv3DSoundRenderer renderer(6, kRate);
  return RunScene(renderer, 6, N, Passes, Data, Still);
}

// Returns ns per source-frame, or a negative value when OpenAL Soft is not usable.
double RunOpenAL(int N, int Passes, const TSounds& Data, bool Still) {
  benchopenal::TOpenAL al;
  if (!al.Load()) return -1;
  benchopenal::TLoopback loopback(al, ALC_5POINT1_SOFT, static_cast<ALCint>(kRate),
                                  {ALC_HRTF_SOFT, ALC_FALSE, ALC_MONO_SOURCES, N, ALC_STEREO_SOURCES, 0});
  if (!loopback.Ready()) return -1;
  return benchopenal::RunScene(al, loopback.Device(), 6, N, Passes, Data, Still);
}

}  // namespace

int main(int argc, char** argv) {
  int emitters = 256;
  double seconds = 10;
  bool openal = true;
  int repeat = 3;
  int soundCount = 1;
  bool still = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--emitters" && i + 1 < argc)
      emitters = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (arg == "--sounds" && i + 1 < argc)
      soundCount = std::atoi(argv[++i]);
    else if (arg == "--static")
      still = true;
    else if (arg == "--no-openal")
      openal = false;
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: %s [--emitters N] [--sounds K] [--static] [--seconds S] [--repeat R] [--no-openal]\n",
                   argv[0]);
      return 2;
    }
  }
  if (emitters < 1 || soundCount < 1 || soundCount > 65536 || !(seconds > 0) || repeat < 1) {
    std::fprintf(stderr, "emitters and repeat must be at least 1, sounds 1 to 65536 and seconds above 0\n");
    return 2;
  }
  TCrUnitSequence units{&CrMathUnit, &Qv3DRingBufferUnit};
  const int passes = std::max(1, static_cast<int>(seconds * kRate / kPass));
  const long frames = static_cast<long>(passes) * kPass;
  TSounds data;
  for (int k = 0; k < soundCount; ++k) data.push_back(Signal(k));
  // The best of a few runs: the figure least disturbed by other work on
  // the machine.
  double ours = 0, theirs = -1;
  for (int r = 0; r < repeat; ++r) {
    const double q = RunQuenvo(emitters, passes, data, still);
    if (r == 0 || q < ours) ours = q;
    if (openal) {
      const double o = RunOpenAL(emitters, passes, data, still);
      if (o > 0 && (theirs < 0 || o < theirs)) theirs = o;
    }
  }
  std::printf("emitters=%d frames=%ld ns_per_emitter_frame=%.4f", emitters, frames, ours);
  if (theirs > 0)
    std::printf(" openal_ns_per_emitter_frame=%.4f ratio=%.2f", theirs, theirs / ours);
  else if (openal)
    std::printf(" openal=unavailable");
  std::printf("\n");
  return 0;
}
