// Peak memory of saving and loading a large sound list, over what the
// list's sounds hold: the process's resident peak is reset just before
// each operation and read just after it.
//
//   qv_soundlist_peak [--megabytes M] [--sounds K]
//
// Makes K stereo sounds of M megabytes of float samples in all (600 and 16
// unless told), saves them as a store file in the temporary folder, frees
// them and loads the file again. One line: list_bytes=B save_peak_over=S
// load_peak_over=L, in bytes above the resident size with the sounds held.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"
#include "store/CrDataStore.h"

namespace {

// A field of /proc/self/status in bytes.
int64_t Status(const char* Field) {
  std::ifstream In("/proc/self/status");
  std::string Line;
  const size_t n = std::strlen(Field);
  while (std::getline(In, Line))
    if (Line.compare(0, n, Field) == 0 && Line.size() > n && Line[n] == ':')
      return std::atoll(Line.c_str() + n + 1) * 1024;
  return -1;
}

// Lets the resident peak start again from the current size.
bool ResetPeak() {
  std::ofstream Out("/proc/self/clear_refs");
  Out << "5";
  Out.flush();
  return static_cast<bool>(Out);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t megabytes = 600;
  int sounds = 16;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--megabytes" && i + 1 < argc)
      megabytes = std::atoll(argv[++i]);
    else if (arg == "--sounds" && i + 1 < argc)
      sounds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--megabytes M] [--sounds K]\n", argv[0]);
      return 2;
    }
  }
  if (megabytes < 1 || megabytes > 16384 || sounds < 1 || sounds > 4096) {
    std::fprintf(stderr, "megabytes must be 1 to 16384 and sounds 1 to 4096\n");
    return 2;
  }
  TCrUnitSequence units{&CrSysUtilsUnit, &CrPersistentUnit, &CrDataStoreUnit, &Qv3DRingBufferUnit};
  TQv3DAudio audio3D{nullptr, 6, 44100, 16, 0};
  const std::string file = "/tmp/qv_soundlist_peak." + std::to_string(getpid()) + ".qcb";
  const int64_t frames = megabytes * 1048576 / sounds / 8;
  const int64_t listBytes = frames * 8 * sounds;
  int64_t savePeak = 0, loadPeak = 0;
  bool ok = true;
  try {
    {
      TQvCuebank list(&audio3D);
      for (int s = 0; s < sounds; ++s) {
        TQvStaticSound* sound = list.AddSound("sound" + std::to_string(s) + ".wav");
        sound->Format = TQvAudioParametersEx{};
        sound->Format.Frequency = 44100;
        sound->Format.BitDepth = 16;
        sound->Format.Channels = 2;
        auto samples = std::make_unique<TMappedMemoryStream>();
        samples->SetSize(frames * 8);
        auto* f = static_cast<float*>(samples->Memory());
        for (int64_t i = 0; i < frames * 2; ++i) f[i] = std::sin(0.001f * static_cast<float>(i % 100000) * (s + 1));
        sound->Samples = std::move(samples);
      }
      const int64_t held = Status("VmRSS");
      ok = ResetPeak() && ok;
      list.SaveToFile(file);
      savePeak = Status("VmHWM") - held;
    }
    {
      TQvCuebank list(&audio3D);
      const int64_t before = Status("VmRSS");
      ok = ResetPeak() && ok;
      list.LoadFromFile(file);
      loadPeak = Status("VmHWM") - before - listBytes;
      ok = ok && list.Count() == sounds;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "failed: %s\n", E.what());
    ok = false;
  }
  std::remove(file.c_str());
  if (!ok) {
    std::fprintf(stderr, "could not measure (no /proc/self/clear_refs, or the list did not load)\n");
    return 1;
  }
  std::printf("list_bytes=%lld save_peak_over=%lld load_peak_over=%lld\n", static_cast<long long>(listBytes),
              static_cast<long long>(savePeak), static_cast<long long>(loadPeak));
  return 0;
}
