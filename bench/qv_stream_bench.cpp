// Streamed sounds, measured against the static sound of the same file in the
// same run (a child process, so that its memory does not count here):
//
//   qv_stream_bench hour FILE      time to the first sound after play, and
//                                  the growth of resident memory from the
//                                  first second to the last, rendering the
//                                  whole file through the renderer as fast
//                                  as the decoder allows
//   qv_stream_bench paced FILE [--streams N] [--seconds S] [--speed X]
//                                  N streams of FILE at X times real time
//                                  for S seconds of sound: underruns, and
//                                  the CPU time per stream against N static
//                                  emitters of the same samples
//
// Prints one line of key=value pairs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"
#include "scene3d/Qv3DStreamSound.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kRate = 44100;
constexpr int32_t kPass = 441;  // 10 ms, as the output pulls

double Since(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }

double ResidentMB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool AnySound(const std::vector<float>& Mix) {
  return std::any_of(Mix.begin(), Mix.end(), [](float V) { return V != 0.0f; });
}

struct TScene {
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit,   &QvWAVUnit,
                        &QvMirovexUnit,  &CrMathUnit,       &Qv3DRingBufferUnit};
  TQv3DAudio Audio3D{nullptr, 2, kRate, 16};
  TQv3DListener Listener;
  std::vector<float> Mix = std::vector<float>(static_cast<size_t>(kPass) * 2);
  TScene() { Audio3D.Renderer = std::make_unique<TQv3DSoundRenderer>(2, kRate); }
  void Pass() { Audio3D.Renderer->Render(&Listener, kPass, Mix.data()); }
};

// The peer: the static sound of File, in a child process. Writes the time
// to its first sound and its peak resident memory; false when it refused.
bool StaticPeer(const std::string& File, double& FirstSoundMs, double& PeakMB, std::string& Why) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    double result[3] = {0, 0, 0};
    {
      TScene scene;
      const Clock::time_point start = Clock::now();
      TQvStaticSound sound(&scene.Audio3D);
      bool ok = false;
      try {
        ok = sound.OpenFile(File) && sound.Prepare();
      } catch (...) {
      }
      if (ok) {
        {
          TQv3DAudioLockScope lock(scene.Audio3D);
          new TQv3DStaticEmitter(sound.Sound3D);
        }
        while (!AnySound(scene.Mix) && Since(start) < 600) scene.Pass();
      }
      result[0] = ok ? 1 : 0;
      result[1] = Since(start) * 1000;
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      result[2] = static_cast<double>(u.ru_maxrss) / 1024;
    }
    (void)!write(fds[1], result, sizeof result);
    _exit(0);
  }
  close(fds[1]);
  double result[3] = {0, 0, 0};
  const bool got = read(fds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  FirstSoundMs = result[1];
  PeakMB = result[2];
  if (!got) Why = "the child failed";
  if (got && result[0] == 0) Why = "refused";
  return got && result[0] != 0;
}

int Hour(const std::string& File) {
  double peerMs = 0, peerMB = 0;
  std::string why;
  const bool peer = StaticPeer(File, peerMs, peerMB, why);
  TScene scene;
  const double before = ResidentMB();
  const Clock::time_point start = Clock::now();
  TQvStreamedSound stream(&scene.Audio3D);
  stream.Open(File);
  {
    TQv3DAudioLockScope lock(scene.Audio3D);
    new TQv3DStreamEmitter(stream.Sound3D);
  }
  while (!AnySound(scene.Mix) && Since(start) < 10) scene.Pass();
  const double firstMs = Since(start) * 1000;
  // The rest of the file as fast as the worker decodes it: a starved pass
  // waits for it, so what is measured is memory, not the audio clock.
  const Clock::time_point run = Clock::now();
  double atFirstSecond = 0, peakMB = 0;
  int64_t passes = 1;
  for (;;) {
    bool ended, starved;
    {
      TQv3DAudioLockScope lock(scene.Audio3D);
      ended = stream.Sound3D->Ended();
      starved = !stream.Sound3D->Finished() && stream.Sound3D->Room() > stream.Sound3D->Length / 2;
    }
    if (ended) break;
    if (starved) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    scene.Pass();
    ++passes;
    if (passes == kRate / kPass) atFirstSecond = ResidentMB();
    if (passes % 1000 == 0) peakMB = std::max(peakMB, ResidentMB());
  }
  const double atEnd = ResidentMB();
  peakMB = std::max(peakMB, atEnd);
  const double seconds = static_cast<double>(passes) * kPass / kRate;
  std::printf(
      "stream_first_sound_ms=%.2f stream_seconds=%.0f render_speed=%.1fx rss_before_mb=%.1f "
      "rss_first_second_mb=%.1f rss_last_mb=%.1f rss_growth_mb=%.1f rss_peak_mb=%.1f",
      firstMs, seconds, seconds / Since(run), before, atFirstSecond, atEnd, atEnd - atFirstSecond, peakMB);
  if (peer)
    std::printf(" static_first_sound_ms=%.1f static_peak_mb=%.1f first_sound_ratio=%.1f memory_ratio=%.1f", peerMs,
                peerMB, peerMs / firstMs, peerMB / peakMB);
  else
    std::printf(" static=%s static_after_ms=%.1f static_peak_mb=%.1f memory_ratio=%.1f", why.c_str(), peerMs, peerMB,
                peerMB / peakMB);
  // A seek to the last minute: at once in a WAV file, a decode from the
  // start in a file of the media library.
  const Clock::time_point seek = Clock::now();
  const bool sought = stream.Seek(std::max<int64_t>(0, stream.LengthFrames - 60 * kRate), false);
  std::printf(" seek_last_minute_ms=%.0f%s", Since(seek) * 1000, sought ? "" : "(failed)");
  std::printf(" failure=\"%s\"\n", stream.Failure().c_str());
  return 0;
}

int Paced(const std::string& File, int Streams, double Seconds, double Speed) {
  TScene scene;
  const int64_t passes = static_cast<int64_t>(Seconds * kRate / kPass);
  const auto period = std::chrono::duration<double>(static_cast<double>(kPass) / kRate / Speed);

  // Peer first: the same number of static emitters of the same samples, at
  // the same pace, so both pay the same waiting; ten seconds of it at most.
  double staticCpu = 0, decodeCpuPerSecond = 0;
  const int64_t peerPasses = std::min<int64_t>(passes, 10 * kRate / kPass);
  {
    TQvStaticSound sound(&scene.Audio3D);
    const double load0 = CpuSeconds();
    if (!sound.OpenFile(File) || !sound.Prepare()) {
      std::fprintf(stderr, "qv_stream_bench: no decoder reads %s\n", File.c_str());
      return 1;
    }
    // What decoding costs per second of sound, whoever does it.
    decodeCpuPerSecond = (CpuSeconds() - load0) / (sound.GetLength() / 1000.0);
    {
      TQv3DAudioLockScope lock(scene.Audio3D);
      for (int i = 0; i < Streams; ++i) new TQv3DStaticEmitter(sound.Sound3D);
    }
    const double cpu0 = CpuSeconds();
    Clock::time_point next = Clock::now();
    for (int64_t p = 0; p < peerPasses; ++p) {
      scene.Pass();
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
    staticCpu = (CpuSeconds() - cpu0) * static_cast<double>(passes) / static_cast<double>(peerPasses);
  }

  std::vector<std::unique_ptr<TQvStreamedSound>> streams;
  for (int i = 0; i < Streams; ++i) {
    streams.push_back(std::make_unique<TQvStreamedSound>(&scene.Audio3D));
    streams.back()->Open(File, true);
    TQv3DAudioLockScope lock(scene.Audio3D);
    new TQv3DStreamEmitter(streams.back()->Sound3D);
  }
  const double cpu0 = CpuSeconds();
  Clock::time_point next = Clock::now();
  double worstLate = 0;
  int64_t minLead = INT64_MAX;
  for (int64_t p = 0; p < passes; ++p) {
    scene.Pass();
    // How far ahead the decoders keep, once past the first second's prefill.
    if (p % 10 == 0 && p >= kRate / kPass) {
      TQv3DAudioLockScope lock(scene.Audio3D);
      for (const auto& s : streams) {
        const TQv3DSampleView v = s->Sound3D->View();
        const int64_t lead = v.Frames + s->Sound3D->WindowBase() - (s->Sound3D->Position() >> 16);
        minLead = std::min(minLead, lead);
      }
    }
    next += std::chrono::duration_cast<Clock::duration>(period);
    worstLate = std::max(worstLate, std::chrono::duration<double>(Clock::now() - next).count());
    std::this_thread::sleep_until(next);
  }
  const double streamCpu = CpuSeconds() - cpu0;
  uint64_t underruns = 0;
  std::string failure;
  {
    TQv3DAudioLockScope lock(scene.Audio3D);
    for (const auto& s : streams) underruns += s->Sound3D->Underruns;
  }
  for (const auto& s : streams)
    if (failure.empty()) failure = s->Failure();
  const double audio = static_cast<double>(passes) * kPass / kRate;
  // The peer with its decoding counted too: a static sound decodes the
  // same seconds once, when it loads.
  const double staticWithDecode = staticCpu + decodeCpuPerSecond * audio * Streams;
  std::printf("streams=%d seconds=%.0f speed=%.1fx underruns=%llu min_lead_ms=%.0f", Streams, audio, Speed,
              static_cast<unsigned long long>(underruns), static_cast<double>(minLead) * 1000 / kRate);
  std::printf(
      " stream_cpu_ms_per_stream_second=%.3f static_cpu_ms_per_emitter_second=%.3f"
      " decode_cpu_ms_per_second=%.3f cost_ratio=%.2f cost_ratio_with_decode=%.2f",
      streamCpu * 1000 / (audio * Streams), staticCpu * 1000 / (audio * Streams), decodeCpuPerSecond * 1000,
      streamCpu / std::max(staticCpu, 1e-9), streamCpu / std::max(staticWithDecode, 1e-9));
  std::printf(" worst_pass_late_ms=%.1f failure=\"%s\"\n", worstLate * 1000, failure.c_str());
  return underruns == 0 && failure.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s hour FILE | paced FILE [--streams N] [--seconds S] [--speed X]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], file = argv[2];
  int streams = 1;
  double seconds = 10, speed = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--streams")
      streams = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (arg == "--speed")
      speed = std::max(0.1, std::atof(argv[i + 1]));
  }
  try {
    if (mode == "hour") return Hour(file);
    if (mode == "paced") return Paced(file, streams, seconds, speed);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "qv_stream_bench: %s\n", E.what());
    return 1;
  }
  std::fprintf(stderr, "qv_stream_bench: unknown mode %s\n", mode.c_str());
  return 2;
}
