// What a wide sound costs the audio thread, played through the whole
// output chain into SDL's disk driver (which plays in real time): a list
// file holding one sound of C channels and one frame (C = 65535 unless
// told) is loaded and looped beside a non-looping 441 Hz sine, and the
// CPU time of the audio thread (qv-idle) is read over the run. The capture
// is then searched for breaks in the sine, which a late audio thread
// leaves as silence or repeated blocks.
//
//   qv_wide_sound [--channels C] [--seconds S]
//
// C 0 plays the sine alone. One line: channels=C seconds=S
// audio_thread_cpu_pct=P sine_breaks=B longest_break_ms=M.
// Built only from engine classes that every version of the engine has,
// so scripts/bench/wide_sound.sh builds it against another version too.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drivers/QvDirectSound.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "platform/Threads.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"
#include "store/CrDataStore.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 44100;
constexpr int kOutChannels = 6;

// CPU ticks (user and system) of this process's thread named Name, or -1.
int64_t ThreadTicks(std::string_view Name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int64_t ticks = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != Name) continue;
    std::ifstream stat(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    const char* p = all.c_str() + close + 2;
    long long f[13] = {};
    char state = 0;
    if (std::sscanf(p, "%c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &state, &f[0], &f[1], &f[2],
                    &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11]) == 13)
      ticks = f[10] + f[11];
  }
  closedir(d);
  return ticks;
}

void AddStoredSound(TCrStoreNode& Root, const char* Name, uint32_t Channels, const std::vector<float>& Samples) {
  TCrStoreNode* S = Root.AddNode("sound");
  S->AddString("name", Name);
  TCrStoreNode* F = S->AddNode("fmt");
  F->AddInteger("freq", kRate);
  F->AddInteger("bits", 16);
  F->AddInteger("chan", Channels);
  auto* D = S->Add<TCrStreamNode>("data");
  D->OpenStream(omWrite);
  D->Stream()->Write(Samples.data(), static_cast<int32_t>(Samples.size() * sizeof(float)));
  D->CloseStream();
}

// Breaks in the sine on output channel 0 of a 16-bit capture: frames where
// the next sample is not the one a sine of that frequency continues with
// (y[n+1] = 2 cos(w) y[n] - y[n-1]), counted once per broken stretch.
void FindBreaks(const std::vector<int16_t>& Capture, int& Breaks, double& LongestMs) {
  const size_t frames = Capture.size() / kOutChannels;
  const double c = 2 * std::cos(2 * kPi * 441.0 / kRate);
  auto y = [&](size_t n) { return Capture[n * kOutChannels] / 32768.0; };
  // The sine starts once the output has and stops before it does: only
  // what lies between counts.
  size_t first = 0, end = frames;
  while (first < frames && Capture[first * kOutChannels] == 0) ++first;
  while (end > first && Capture[(end - 1) * kOutChannels] == 0) --end;
  end = end > first + kRate / 100 ? end - kRate / 100 : first;
  Breaks = 0;
  LongestMs = 0;
  size_t brokenFrom = 0;
  bool broken = false;
  for (size_t n = first + 1; n + 1 < end; ++n) {
    const bool bad = std::fabs(y(n + 1) - c * y(n) + y(n - 1)) > 0.01;
    if (bad && !broken) {
      broken = true;
      brokenFrom = n;
      ++Breaks;
    } else if (!bad && broken) {
      // A stretch ends once the sine has run on cleanly for 10 ms.
      bool clean = true;
      for (size_t k = n; k < n + kRate / 100 && k + 1 < end && clean; ++k)
        clean = std::fabs(y(k + 1) - c * y(k) + y(k - 1)) <= 0.01;
      if (clean) {
        broken = false;
        LongestMs = std::max(LongestMs, 1000.0 * static_cast<double>(n - brokenFrom) / kRate);
      }
    }
  }
  if (broken) LongestMs = std::max(LongestMs, 1000.0 * static_cast<double>(end - brokenFrom) / kRate);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t channels = 65535;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--channels" && i + 1 < argc) {
      channels = static_cast<uint32_t>(std::atol(argv[++i]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: qv_wide_sound [--channels C] [--seconds S]\n");
      return 2;
    }
  }
  char dirTemplate[] = "/tmp/qv_wide_sound-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (dir == nullptr) return 1;
  const std::string capturePath = std::string(dir) + "/out.raw", listPath = std::string(dir) + "/list.qcb";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", capturePath.c_str(), 1);
  int breaks = 0;
  double longest = 0;
  double cpu = -1;
  {
    const TCrUnitSequence units({&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit,
                                 &CrDataStoreUnit, &CrMathUnit, &Qv3DRingBufferUnit});
    TQvAudio audio;
    if (!audio.SetupDriver()) {
      std::fprintf(stderr, "no output: %s\n", audio.LastError().c_str());
      return 1;
    }
    TQv3DAudio scene(&audio, kOutChannels, kRate, 16, -1);
    if (!scene.Setup()) {
      std::fprintf(stderr, "the output chain does not start\n");
      return 1;
    }
    {
      // The list as a user's file: the sine, long enough for the run, and
      // the wide sound of one silent frame.
      TCrStoreNode root;
      root.SetName("cuebank");
      std::vector<float> sine(static_cast<size_t>((seconds + 5) * kRate));
      for (size_t k = 0; k < sine.size(); ++k)
        sine[k] = static_cast<float>(0.5 * std::sin(2 * kPi * 441.0 * k / kRate));
      AddStoredSound(root, "sine", 1, sine);
      if (channels > 0) AddStoredSound(root, "wide", channels, std::vector<float>(channels, 0.0f));
      TFileStream out(listPath, fmCreate);
      root.SaveToStream(out);
    }
    TQvCuebank list(&scene);
    list.LoadFromFile(listPath);
    for (int32_t i = 0; i < list.Count(); ++i)
      if (list[i]->Sound3D == nullptr) {
        std::fprintf(stderr, "sound %d does not play\n", i);
        return 1;
      }
    {
      TQv3DAudioLockScope lock(scene);
      if (channels > 0) {
        list[1]->Sound3D->SetLoop(true);
        new TQv3DStaticEmitter(list[1]->Sound3D);
      }
      auto* e = new TQv3DStaticEmitter(list[0]->Sound3D);
      e->Direct = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t t0 = ThreadTicks(qvthread::Idle);
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t t1 = ThreadTicks(qvthread::Idle);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (t0 >= 0 && t1 >= 0)
      cpu = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    list.Clear();
  }
  std::ifstream in(capturePath, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> capture(bytes.size() / 2);
  if (!capture.empty()) std::memcpy(capture.data(), bytes.data(), capture.size() * 2);
  FindBreaks(capture, breaks, longest);
  std::remove(capturePath.c_str());
  std::remove(listPath.c_str());
  rmdir(dir);
  std::printf("channels=%u seconds=%.0f audio_thread_cpu_pct=%.1f sine_breaks=%d longest_break_ms=%.1f\n", channels,
              seconds, cpu, breaks, longest);
  return cpu < 0 ? 1 : 0;
}
