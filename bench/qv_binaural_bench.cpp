// Binaural throughput: N positional mono sources of looping 2-second
// 44100 Hz sounds at scattered positions that move every pass (distance
// delay on, so every pass has Doppler and a new direction), rendered into
// 2 channels at 44100 Hz through the default HRTF data set, in passes of
// 1102 frames. The same scene goes through OpenAL Soft's loopback device
// (stereo float, HRTF on with its default data set) in the same run, when
// the library is there, so every figure is judged against it.
//
//   qv_binaural_bench [--sources N] [--seconds S] [--repeat R] [--no-openal]
//
// One line: binaural sources=N ns_per_source_frame=X, OpenAL Soft's figure
// and the ratio of the two (above 1: this renderer is faster), and the share
// of one core that real time at 44100 Hz takes. Each figure is the best of
// R runs (3 unless told).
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
#include "render/Qv3DHrtfSet.h"
#include "render/Qv3DRingBuffer.h"

namespace {

using benchscene::kPass, benchscene::kPi, benchscene::kRate, benchscene::Orbits, benchscene::Placement,
    benchscene::RunScene, benchscene::Scatter, benchscene::Seconds, benchscene::Signal, benchscene::TSounds;

double RunQuenvo(int N, int Passes, const TSounds& Data, bool Still, const std::shared_ptr<const TQv3DHrtfSet>& Set) {
  TQv3DSoundRenderer renderer(2, kRate);
  renderer.UseHrtf(Set);
  return RunScene(renderer, 2, N, Passes, Data, Still);
}

// Returns ns per source-frame, or a negative value when OpenAL Soft is not usable.
double RunOpenAL(int N, int Passes, const TSounds& Data, bool Still) {
  benchopenal::TOpenAL al;
  if (!al.Load()) return -1;
  benchopenal::TLoopback loopback(al, ALC_STEREO_SOFT, static_cast<ALCint>(kRate),
                                  {ALC_HRTF_SOFT, ALC_TRUE, ALC_MONO_SOURCES, N, ALC_STEREO_SOURCES, 0});
  if (!loopback.Ready()) return -1;
  ALCint hrtf = ALC_FALSE;
  al.GetIntegerv(loopback.Device(), ALC_HRTF_SOFT, 1, &hrtf);
  if (hrtf != ALC_TRUE) {
    std::fprintf(stderr, "OpenAL Soft did not turn HRTF on\n");
    return -1;
  }
  return benchopenal::RunScene(al, loopback.Device(), 2, N, Passes, Data, Still);
}

}  // namespace

int main(int argc, char** argv) {
  int sources = 256;
  double seconds = 10;
  bool openal = true;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sources" && i + 1 < argc)
      sources = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (arg == "--no-openal")
      openal = false;
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--sources N] [--seconds S] [--repeat R] [--no-openal]\n", argv[0]);
      return 2;
    }
  }
  if (sources < 1 || !(seconds > 0) || repeat < 1) {
    std::fprintf(stderr, "sources and repeat must be at least 1 and seconds above 0\n");
    return 2;
  }
  TCrUnitSequence units{&CrMathUnit, &Qv3DRingBufferUnit};
  const auto set = TQv3DHrtfSet::Load("", kRate);
  const int passes = std::max(1, static_cast<int>(seconds * kRate / kPass));
  TSounds data{Signal(0)};
  double ours = 0, theirs = -1;
  for (int r = 0; r < repeat; ++r) {
    const double q = RunQuenvo(sources, passes, data, false, set);
    if (r == 0 || q < ours) ours = q;
    if (openal) {
      const double o = RunOpenAL(sources, passes, data, false);
      if (o > 0 && (theirs < 0 || o < theirs)) theirs = o;
    }
  }
  std::printf("binaural sources=%d ns_per_source_frame=%.4f", sources, ours);
  if (theirs > 0)
    std::printf(" openal_hrtf_ns_per_source_frame=%.4f ratio=%.2f", theirs, theirs / ours);
  else if (openal)
    std::printf(" openal_hrtf=unavailable");
  std::printf(" realtime_core_share=%.3f\n", ours * sources * kRate * 1e-9);
  return 0;
}
