// Decoding speed of five-minute MP3 and FLAC files through the media-library
// decoder (file stream -> protocol -> decoder, every packet consumed), and
// of `ffmpeg -i FILE -f null -` on the same files in the same run. The files
// are written once per machine by sox and ffmpeg into the temp folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "decode/QvMirovex.h"
#include "decode/QvProtocolClasses.h"
#include "platform/Classes.h"

namespace {

namespace fs = std::filesystem;

const fs::path& MediaDir() {
  static const fs::path Dir = [] {
    fs::path D = fs::temp_directory_path() / "quenvo-bench-mirovex";
    fs::create_directories(D);
    if (!fs::exists(D / ".done")) {
      std::string Cd = "cd '" + D.string() + "' && ";
      const char* Steps[] = {
          "sox -n -r 44100 -c 2 -b 16 src.wav synth 300 sine 200-4000 sine 300-5000 tremolo 3 40 gain -4",
          "ffmpeg -nostdin -loglevel error -y -i src.wav -c:a libmp3lame -b:a 192k long.mp3",
          "ffmpeg -nostdin -loglevel error -y -i src.wav -c:a flac long.flac",
          "rm -f src.wav && touch .done",
      };
      for (const char* S : Steps)
        if (std::system((Cd + S).c_str()) != 0) throw std::runtime_error(std::string("bench media: ") + S);
    }
    return D;
  }();
  return Dir;
}

void BM_MirovexDecode(benchmark::State& State, const char* File) {
  MirovexInstallAllocator();
  std::string Path = (MediaDir() / File).string();
  int64_t Bytes = 0, FileBytes = 0;
  for (auto _ : State) {
    TFileStream S(Path, fmOpenRead | fmShareDenyWrite);
    FileBytes = S.Size();
    TQvStreamProtocol P(&S);
    TQvMirovexDecoder D(&P);
    if (!D.Open()) {
      State.SkipWithError("open failed");
      return;
    }
    for (TQvDecodeResult R; (R = D.Decode()) != drEnd;) {
      if (R != drPacket) continue;
      TQvPacket Packet;
      D.GetPacket(Packet);
      benchmark::DoNotOptimize(Packet.Buffer);
      Bytes += Packet.Size;
    }
  }
  State.counters["pcm_MB"] = static_cast<double>(Bytes) / State.iterations() / 1e6;
  State.SetBytesProcessed(FileBytes * State.iterations());
}
BENCHMARK_CAPTURE(BM_MirovexDecode, mp3, "long.mp3")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MirovexDecode, flac, "long.flac")->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the ffmpeg program decoding the same file to nothing,
// process start included, as a user would run it.
void BM_FFmpegNull(benchmark::State& State, const char* File) {
  std::string Command = "ffmpeg -nostdin -loglevel error -i '" + (MediaDir() / File).string() + "' -f null -";
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) {
      State.SkipWithError("ffmpeg failed");
      return;
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(fs::file_size(MediaDir() / File)) * State.iterations());
}
BENCHMARK_CAPTURE(BM_FFmpegNull, mp3, "long.mp3")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FFmpegNull, flac, "long.flac")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
