/*
 * Plays the first audio stream that the mirovex library can decode from a protocol. Open hands the
 * library two callbacks, which reach the protocol through the decoder passed as Sender. Decode
 * then pulls one package at a time, and GetPacket describes the PCM left in the library's buffer.
 * Seek only leaves a request that the next Decode carries out. Exceptions of the protocol wait in
 * SourceError until the library call has returned.
 */
#include "decode/QvMirovex.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/QvUtils.h"

namespace {

// A library timecode in seconds as whole milliseconds, ties to even. Damaged
// sources can carry any timestamp, so the result is kept in range.
int32_t ToMilliseconds(long double Seconds) {
  // Rounding comes before the range checks, so the cast below only sees values that fit: 0.0625 s
  // gives 62.5, then 62.
  long double Ms = std::nearbyintl(Seconds * 1000.0L);
  if (std::isnan(Ms)) return 0;
  if (Ms <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (Ms >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(Ms);
}

// Frees the package on every way out of Decode, early returns and exceptions included.
struct TPackageRelease {
  void operator()(mx_package* P) const noexcept { mx_free_package(P); }
};
using TPackageHolder = std::unique_ptr<mx_package, TPackageRelease>;

}  // namespace

extern "C" int32_t MX_CALL MirovexRead(void* Sender, void* Buffer, int32_t Size) {
  auto* D = static_cast<TQvMirovexDecoder*>(Sender);
  // After one failure the protocol is left alone, so the first exception is the one raised later.
  if (D->SourceError) return -1;
  try {
    return D->Protocol->Read(Buffer, Size);
  } catch (...) {
    D->SourceError = std::current_exception();
    return -1;
  }
}

extern "C" int64_t MX_CALL MirovexSeek(void* Sender, int64_t Position, int32_t Origin) {
  // The cast makes a negative origin a huge number, so one comparison refuses both ends.
  if (static_cast<uint32_t>(Origin) >= 3) return -1;
  auto* D = static_cast<TQvMirovexDecoder*>(Sender);
  if (D->SourceError) return -1;
  try {
    return D->Protocol->Seek(Position, Origin);
  } catch (...) {
    D->SourceError = std::current_exception();
    return -1;
  }
}

TQvMirovexDecoder::TQvMirovexDecoder(TQvProtocol* P) : TQvDecoder(P) {}

TQvMirovexDecoder::~TQvMirovexDecoder() { Close(); }

// Empties SourceError before throwing; left set, it would make both callbacks refuse all further
// work.
void TQvMirovexDecoder::RaiseSourceError() {
  if (!SourceError) return;
  std::exception_ptr E = std::move(SourceError);
  SourceError = nullptr;
  std::rethrow_exception(E);
}

void TQvMirovexDecoder::GetInfo(TQvAudioParametersEx& Format) {
  if (MxDecoder == nullptr) return;
  Format.Frequency = static_cast<uint32_t>(MxDecoder->SamplesPerSecond);
  Format.BitDepth = static_cast<uint32_t>(MxDecoder->BitDepth);
  Format.Channels = static_cast<uint32_t>(MxDecoder->ChannelCount);
}

// A false return or an exception can leave Instance allocated; the next Close or the destructor
// frees it.
bool TQvMirovexDecoder::Open() {
  Close();
  // A fresh source starts its timecodes afresh.
  LastTimecode = 0;
  RunningTimecode = 0;
  StartErrors = 0;
  Decoding = false;
  Instance = mx_init();
  MxDecoder = nullptr;
  if (Instance == nullptr || Protocol == nullptr) return false;
  mx_open(Instance, this, nullptr, &MirovexRead, Protocol->Seekable() ? &MirovexSeek : nullptr, nullptr);
  // Must come before the streams are examined: a source that threw is reported as its exception,
  // not as an unsupported format.
  RaiseSourceError();
  for (int32_t I = 0; I < Instance->StreamCount; ++I) {
    mx_stream_info Info{};
    mx_get_stream_info(Instance, I, &Info);
    if (Info.StreamType == MX_STREAM_AUDIO) {
      MxDecoder = mx_create_decoder(Instance, I);
      if (MxDecoder != nullptr) break;
    }
  }
  return MxDecoder != nullptr;
}

// Frees the decoder before the instance it was created from, and clears both pointers so that a
// second call does nothing.
void TQvMirovexDecoder::Close() {
  if (MxDecoder != nullptr) mx_free_decoder(MxDecoder);
  MxDecoder = nullptr;
  if (Instance != nullptr) mx_free(Instance);
  Instance = nullptr;
  // A seek of the closed source must not move the next one.
  SeekPending = false;
  SourceError = nullptr;
}

TQvDecodeResult TQvMirovexDecoder::Decode() {
  if (Instance == nullptr || Instance->Opened == 0 || MxDecoder == nullptr) return drEnd;
  if (SeekPending) {
    mx_seek(MxDecoder, SeekDirection, SeekTarget);
    // Cleared before the exception check, so a seek that throws is not repeated by the next
    // Decode.
    SeekPending = false;
    StartErrors = 0;
    Decoding = false;
    RaiseSourceError();
  }
  TPackageHolder Package(mx_read_package(Instance));
  RaiseSourceError();
  if (!Package) return drEnd;
  if (Package->StreamIndex != MxDecoder->StreamIndex) return drNone;
  const int32_t Frames = mx_decode_package(Package.get(), MxDecoder);
  if (Frames > 0) {
    Decoding = true;
    return drPacket;
  }
  if (Frames == 0) return drNone;
  // With no good package yet, failures one and two give drNone and the third drCorrupt. After a
  // good one, the first failure is drCorrupt.
  if (!Decoding && StartErrors < kStartErrors) {
    ++StartErrors;
    return drNone;
  }
  return drCorrupt;
}

// Call it once per packet: a second call would see the same timecode, take it for a repeat and
// advance the time.
void TQvMirovexDecoder::GetPacket(TQvPacket& Packet) {
  if (MxDecoder == nullptr || Instance == nullptr || Instance->Opened == 0) return;
  int32_t T = ToMilliseconds(MxDecoder->Timecode);
  // If the library stays at 500 ms for packets of 480 frames at 48000 Hz, the times reported are
  // 500, 510, 520.
  if (T == LastTimecode) {
    TQvAudioParametersEx Format;
    GetInfo(Format);
    // Without a frame size or a rate there is no duration: the library's
    // own timecode is reported instead.
    if (FrameSize(Format) != 0 && Format.Frequency != 0) {
      int32_t Frames = BytesToFrames(MxDecoder->DataSize, Format);
      int64_t Running =
          static_cast<int64_t>(RunningTimecode) + ToMilliseconds(static_cast<long double>(Frames) / Format.Frequency);
      RunningTimecode = static_cast<int32_t>(std::min<int64_t>(Running, std::numeric_limits<int32_t>::max()));
      T = RunningTimecode;
    }
  } else {
    LastTimecode = T;
    RunningTimecode = T;
  }
  Packet.Timecode = T;
  Packet.Size = MxDecoder->DataSize;
  Packet.Buffer = MxDecoder->DataBuffer;
  // The library's timecode is the codec's timestamp in seconds, exact to
  // the frame at the stream's rate.
  const long double Frame =
      std::nearbyintl(static_cast<long double>(MxDecoder->Timecode) * MxDecoder->SamplesPerSecond);
  // The bound keeps the cast within 64 bits, and a NaN fails both comparisons and gives -1.
  Packet.Frame = Frame >= 0 && Frame < 9.0e18L ? static_cast<int64_t>(Frame) : -1;
}

// True means only that the request was recorded. Going from 5000 to 2000 ms sets direction -1; an
// equal or later target sets 0.
bool TQvMirovexDecoder::Seek(int32_t CurrentTime, int32_t TargetTime) {
  if (SeekPending || Instance == nullptr || MxDecoder == nullptr || TargetTime < 0) return false;
  SeekTarget = TargetTime;
  SeekDirection = CurrentTime > TargetTime ? -1 : 0;
  SeekPending = true;
  return true;
}

int32_t TQvMirovexDecoder::GetLength() { return Instance != nullptr ? Instance->Duration : -1; }

std::unique_ptr<TQvDecoder> TQvMirovexDecoder::Create(TQvProtocol* P) { return std::make_unique<TQvMirovexDecoder>(P); }

namespace {

void StartupMirovex() {
  // Done before the class is registered, so no decoder made through the registry uses the library
  // without the allocator.
  MirovexInstallAllocator();
  if (RegistrationServer)
    RegistrationServer->RegisterClass(&TQvMirovexDecoder::ClassInfo,
                                      static_cast<TQvDecoderCreator>(&TQvMirovexDecoder::Create));
}

}  // namespace

const TCrUnit QvMirovexUnit{"QvMirovex", &StartupMirovex, nullptr};
