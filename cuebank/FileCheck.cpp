/*
 * Answers two questions about a sound file: which fault keeps it from playing, and whether it is
 * too long to decode whole. Both open the file themselves, read its first 4096 bytes and walk them
 * if they form a RIFF WAVE header. The diagnosis goes on to the media library when that walk finds
 * no fault; the length question asks the library only about files that are not WAVE. The library
 * reads through two callbacks over the same open stream, which therefore has to outlive the
 * library's instance.
 */
#include "FileCheck.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "mirovex/mirovex.h"
#include "platform/Classes.h"

namespace {

// The figures are fixed text, while the checks compare with the MaxFrames passed in, so a changed
// limit needs both changed. 134,217,727 frames at 44,100 per second last about 3,043 seconds, a
// little over 50 minutes.
const char STooLong[] =
    "The sound is too long to load whole (at most about 50 minutes at 44.1 kHz, 134,217,727 frames).";

// Little-endian whatever the machine: the bytes 44 AC (hex) give 0xAC44, 44100.
uint16_t Le16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Le32(const uint8_t* P) {
  // Widened before shifting, since a top byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
         (static_cast<uint32_t>(P[3]) << 24);
}

// The first Count bytes of the file (fewer when it is shorter).
std::vector<uint8_t> Head(TStream& File, int32_t Count) {
  std::vector<uint8_t> Bytes(static_cast<size_t>(Count));
  File.Seek(0, soFromBeginning);
  int32_t Got = 0;
  // One Read may deliver less than asked, so it repeats until Count bytes are in or nothing more
  // comes.
  while (Got < Count) {
    const int32_t N = File.Read(Bytes.data() + Got, Count - Got);
    if (N <= 0) break;
    Got += N;
  }
  Bytes.resize(static_cast<size_t>(Got));
  return Bytes;
}

// A RIFF WAVE header walked chunk by chunk up to "data". Empty Short when
// the header shows nothing wrong (or the file is no WAVE at all).
TFileFault CheckWave(const std::vector<uint8_t>& B, int64_t FileSize, int64_t MaxFrames) {
  const bool IsWave =
      B.size() >= 12 && std::memcmp(B.data(), "RIFF", 4) == 0 && std::memcmp(B.data() + 8, "WAVE", 4) == 0;
  if (!IsWave) return {};
  const auto Damaged = [] { return TFileFault{"unsupported", "A WAVE file whose header is damaged or cut short."}; };
  size_t At = 12;
  bool HaveFormat = false;
  uint16_t Tag = 0, Channels = 0, Bits = 0, Align = 0;
  uint32_t Rate = 0;
  // Goes on only while a whole 8-byte chunk header, id and size, lies within the bytes read.
  while (At + 8 <= B.size()) {
    const uint8_t* Chunk = B.data() + At;
    const uint32_t Size = Le32(Chunk + 4);
    if (std::memcmp(Chunk, "fmt ", 4) == 0) {
      if (Size < 16 || At + 8 + 16 > B.size()) return Damaged();
      // Offsets count from the chunk's id, so the fields start at 8; the byte rate at 16 is
      // skipped.
      Tag = Le16(Chunk + 8);
      Channels = Le16(Chunk + 10);
      Rate = Le32(Chunk + 12);
      Align = Le16(Chunk + 20);
      Bits = Le16(Chunk + 22);
      HaveFormat = true;
    } else if (std::memcmp(Chunk, "data", 4) == 0) {
      // Without the format first, the size of a frame is unknown and the data cannot be measured.
      if (!HaveFormat) return Damaged();
      if (Channels == 0) return {"no channels", "The sound has no channels: its WAVE header gives 0."};
      if (Rate == 0) return Damaged();
      if (Tag != 1 && Tag != 3 && Tag != 0xFFFE)
        return {"unsupported", "A WAVE file whose samples are coded in a way this program does not decode (format " +
                                   std::to_string(Tag) + ")."};
      // As many frames as the header gives and the file holds.
      const uint32_t Frame = Align != 0 ? Align : static_cast<uint32_t>(Channels) * ((Bits + 7u) / 8u);
      // A header may claim more than is there: a size of 4,000,000,000 with 1,000 bytes left in
      // the file counts as 1,000.
      const int64_t Held = std::min<int64_t>(Size, std::max<int64_t>(0, FileSize - static_cast<int64_t>(At + 8)));
      if (Frame != 0 && Held / Frame > MaxFrames) return {"too long", STooLong};
      return {};
    }
    At += 8 + Size + (Size & 1u);
  }
  // Running out of bytes before "data" is no fault once the format was seen, as long chunks
  // between them can push "data" past the part read.
  return HaveFormat ? TFileFault{} : Damaged();
}

// The media library reads the file through these, as the engine's decoder
// does; nothing is let out of them.
int32_t MX_CALL ReadFile(void* Sender, void* Buffer, int32_t Size) {
  try {
    return static_cast<TStream*>(Sender)->Read(Buffer, Size);
  } catch (...) {
    return -1;
  }
}
int64_t MX_CALL SeekFile(void* Sender, int64_t Position, int32_t Origin) {
  if (Origin < 0 || Origin > 2) return -1;
  try {
    return static_cast<TStream*>(Sender)->Seek(Position, Origin);
  } catch (...) {
    return -1;
  }
}

struct TInstanceFree {
  void operator()(mx_instance* I) const { mx_free(I); }
};
struct TDecoderFree {
  void operator()(mx_decoder* D) const { mx_free_decoder(D); }
};

// Whether a few packets of the stream decode to any frames.
bool DecodesSome(mx_instance* Instance, mx_decoder* Decoder) {
  for (int Packets = 0; Packets < 64; ++Packets) {
    mx_package* P = mx_read_package(Instance);
    if (P == nullptr) return false;
    // Taken before the packet is freed; the last packet is still decoded before its end flag
    // counts.
    const bool Ends = (P->Flags & MX_PACKAGE_END) != 0;
    const int32_t Frames = mx_decode_package(P, Decoder);
    mx_free_package(P);
    if (Frames > 0) return true;
    if (Ends) return false;
  }
  return false;
}

// What the media library makes of the file.
TFileFault CheckMedia(TStream& File, int64_t MaxFrames) {
  // Reading the header moved the position, and the library has to start at the first byte.
  File.Seek(0, soFromBeginning);
  std::unique_ptr<mx_instance, TInstanceFree> Instance(mx_init());
  if (!Instance) return {"not decoded", "There was no memory to look into the file."};
  if (mx_open(Instance.get(), &File, nullptr, &ReadFile, &SeekFile, nullptr) != 1 || Instance->StreamCount <= 0)
    return {"not audio", "This is not a sound file: it begins as no audio format this program knows."};
  const std::string Format = Instance->FormatName;
  bool Audio = false, NoChannels = false;
  for (int32_t I = 0; I < Instance->StreamCount; ++I) {
    mx_stream_info Info{};
    if (mx_get_stream_info(Instance.get(), I, &Info) != 1 || Info.StreamType != MX_STREAM_AUDIO) continue;
    Audio = true;
    if (Info.ChannelCount <= 0) {
      NoChannels = true;
      continue;
    }
    // Declared after Instance, so the decoder is freed before the instance it came from.
    std::unique_ptr<mx_decoder, TDecoderFree> Decoder(mx_create_decoder(Instance.get(), I));
    if (!Decoder) continue;
    // Duration is in milliseconds. An hour at 44,100 Hz is 3,600,000 * 44,100 / 1000 = 158,760,000
    // frames, and the product before the division needs 64 bits.
    if (Info.Duration > 0 && Info.SamplesPerSecond > 0 &&
        static_cast<int64_t>(Info.Duration) * Info.SamplesPerSecond / 1000 > MaxFrames)
      return {"too long", STooLong};
    if (!DecodesSome(Instance.get(), Decoder.get()))
      return {"not audio", "This is not a sound file: read as " + Format + ", its bytes decode to no sound."};
    // Reached when some packets do decode, so the cause lies further on and only the general
    // answer is left.
    return {"not decoded", "The " + Format + " sound in this file could not be decoded whole."};
  }
  // Asked before Audio, which is set for streams without channels too and would hide this cause.
  if (NoChannels) return {"no channels", "The sound has no channels: its " + Format + " header gives none."};
  if (Audio)
    return {"unsupported", "A " + Format + " file whose sound is coded in a way this program does not decode."};
  return {"not audio", "A " + Format + " file with no sound in it."};
}

}  // namespace

TFileFault UnreadableFile(const std::string& Message) { return {"unreadable", "The file cannot be read: " + Message}; }

TFileFault DiagnoseFile(const std::string& Path, int64_t MaxFrames) {
  try {
    TFileStream File(Path, fmOpenRead | fmShareDenyWrite | fmRegularFile);
    if (File.Size() == 0) return {"empty", "The file is empty."};
    TFileFault Wave = CheckWave(Head(File, 4096), File.Size(), MaxFrames);
    if (!Wave.Short.empty()) return Wave;
    return CheckMedia(File, MaxFrames);
  } catch (const std::exception& E) {
    // Also takes exceptions thrown after the opening, such as a read that fails midway.
    return UnreadableFile(E.what());
  }
}

bool TooLongToLoad(const std::string& Path, int64_t MaxFrames) {
  try {
    TFileStream File(Path, fmOpenRead | fmShareDenyWrite | fmRegularFile);
    const std::vector<uint8_t> B = Head(File, 4096);
    const bool Wave =
        B.size() >= 12 && std::memcmp(B.data(), "RIFF", 4) == 0 && std::memcmp(B.data() + 8, "WAVE", 4) == 0;
    // Other WAVE faults count as false here and are left for loading to report.
    if (Wave) return CheckWave(B, File.Size(), MaxFrames).Short == "too long";
    File.Seek(0, soFromBeginning);
    std::unique_ptr<mx_instance, TInstanceFree> Instance(mx_init());
    if (!Instance || mx_open(Instance.get(), &File, nullptr, &ReadFile, &SeekFile, nullptr) != 1) return false;
    // Unlike CheckMedia, no decoder is created: the stated duration alone decides.
    for (int32_t I = 0; I < Instance->StreamCount; ++I) {
      mx_stream_info Info{};
      if (mx_get_stream_info(Instance.get(), I, &Info) != 1 || Info.StreamType != MX_STREAM_AUDIO) continue;
      // The first audio stream is the one the engine's decoder takes.
      return Info.Duration > 0 && Info.SamplesPerSecond > 0 &&
             static_cast<int64_t>(Info.Duration) * Info.SamplesPerSecond / 1000 > MaxFrames;
    }
  } catch (const std::exception&) {
    // A file that cannot be read is told as such by loading it.
  }
  return false;
}
