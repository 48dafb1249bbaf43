#pragma once
// The decoder over the mirovex media-decoding library: every format the WAV
// decoder refuses. The library reads the source through MirovexRead and
// MirovexSeek over the decoder's protocol; the first audio stream it can
// decode is delivered, every other stream's packages give drNone. Packets
// point into the library's own buffer (no copy).
#include <cstdint>
#include <exception>
#include <memory>

#include "decode/QvDecoderClasses.h"
#include "decode/mirovex.h"
#include "foundation/CrUnits.h"

class TQvMirovexDecoder : public TQvDecoder {
public:
  CR_CLASS(TQvMirovexDecoder, TQvDecoder)

  explicit TQvMirovexDecoder(TQvProtocol* P);
  ~TQvMirovexDecoder() override;

  // Rate, depth and channels of MxDecoder; Reserved stays as passed.
  void GetInfo(TQvAudioParametersEx& Format) override;
  bool Open() override;
  void Close() override;
  // drCorrupt for a package the library could not decode or found damaged,
  // except the first few after an open or a seek before any good one (some
  // codecs need a packet or two of what came before to decode).
  TQvDecodeResult Decode() override;
  // Timecodes are the library's, except while it repeats a start time: then
  // each packet advances the previous one by its own duration.
  void GetPacket(TQvPacket& Packet) override;
  // Only records the seek; the next Decode carries it out. Refused while
  // one is pending, when not open, or for a negative target.
  bool Seek(int32_t CurrentTime, int32_t TargetTime) override;
  int32_t GetLength() override;

  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P);

  mx_instance* Instance = nullptr;
  mx_decoder* MxDecoder = nullptr;
  int32_t LastTimecode = 0;     // the library's timecode of the previous packet, ms
  int32_t RunningTimecode = 0;  // the timecode reported for the previous packet
  bool SeekPending = false;
  int64_t SeekTarget = 0;     // ms
  int32_t SeekDirection = 0;  // -1 backwards, 0 forwards
  // Packages that failed since the open or the last seek, while none has
  // decoded; the first kStartErrors of them are passed over.
  static constexpr int32_t kStartErrors = 2;
  int32_t StartErrors = 0;
  bool Decoding = false;  // a package decoded since the open or the last seek

  // An exception the protocol raised inside a library call. The callbacks
  // cannot let it cross the library, so they park it here and answer with a
  // failure; the decoder raises it again once the library call has returned.
  std::exception_ptr SourceError;

private:
  void RaiseSourceError();
};

// The callbacks the library reads the source with; Sender is the decoder.
// MirovexSeek answers an origin outside 0 .. 2 (taken unsigned) with -1
// without touching the protocol.
extern "C" {
int32_t MX_CALL MirovexRead(void* Sender, void* Buffer, int32_t Size);
int64_t MX_CALL MirovexSeek(void* Sender, int64_t Position, int32_t Origin);
}

// Start-up installs the library's allocator and registers TQvMirovexDecoder;
// it runs after the WAV decoder's unit, so this decoder is always tried second.
extern const TCrUnit QvMirovexUnit;
