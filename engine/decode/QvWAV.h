#pragma once
// The WAV decoder: PCM WAV in packets of 512 frames, straight from the
// source. It is the first decoder class registered, so every PCM WAV file
// it accepts never reaches the media library.
#include <cstdint>
#include <memory>

#include "decode/QvDecoderClasses.h"
#include "decode/QvWAVFormat.h"
#include "foundation/CrUnits.h"

class TQvWAVDecoder : public TQvDecoder {
public:
  CR_CLASS(TQvWAVDecoder, TQvDecoder)

  static constexpr int32_t PacketFrames = 512;

  explicit TQvWAVDecoder(TQvProtocol* P);
  ~TQvWAVDecoder() override;

  void GetInfo(TQvAudioParametersEx& Format) override;
  // Accepts format tag 1 with 8 or 16 bits per sample only. Integer PCM of
  // 24 or 32 bits would otherwise reach the consumer as if it were 32-bit
  // float; the media-library decoder reads those correctly.
  bool Open() override;
  // Clears the reader; the decode buffer stays until the next Open.
  void Close() override;
  TQvDecodeResult Decode() override;
  void GetPacket(TQvPacket& Packet) override;
  // A negative target counts as 0. CurrentTime is not used.
  bool Seek(int32_t CurrentTime, int32_t TargetTime) override;
  int32_t GetLength() override;

  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P);

  std::unique_ptr<TQvWAVFile> WAVFile;
  std::unique_ptr<uint8_t[]> DecodeBuffer;  // room for PacketFrames frames, or none
  int32_t DecodeBufferSize = 0;
  TQvPacket Packet;  // of the last Decode; Buffer is DecodeBuffer
};

// Start-up registers TQvWAVDecoder; it runs before any other decoder unit.
extern const TCrUnit QvWAVUnit;
