#pragma once
// The decoder contract. A decoder turns the bytes of one protocol into
// packets of PCM and describes their format. Decoder classes register with
// a creator (TQvDecoderCreator) under TQvDecoder; a consumer offers its
// protocol to them in registration order until one opens it (OpenDecoder).
//
// Calling order: create through the creator; Open (false: free it, call
// nothing else); GetInfo; Decode repeatedly, after drPacket GetPacket and
// consume the bytes before the next Decode, after drNone just Decode again,
// stop at drEnd (and, as a rule, at drCorrupt); Seek between two Decodes; GetLength any time after Open;
// free it (which closes it). The protocol stays with its owner.
#include <cstdint>
#include <memory>

#include "decode/QvProtocolClasses.h"
#include "foundation/CrPersistent.h"
#include "foundation/QvTypes.h"
#include "platform/Exceptions.h"

// The highest sample rate a sound may have: twice the highest output rate.
// A source that declares more (a damaged or hostile header can say 4 GHz)
// is refused, not played at a rate no pass can step through.
inline constexpr uint32_t QvMaxSoundFrequency = 768000;

// A source with more frames than a sound held in memory may have; it can
// still be streamed.
class EQvTooLong : public Exception {
public:
  using Exception::Exception;
};
// A source whose format a decoder reads but the engine cannot play.
class EQvUnplayableFormat : public Exception {
public:
  using Exception::Exception;
};
// Raises EQvUnplayableFormat when Format's rate is above QvMaxSoundFrequency.
void RequirePlayableRate(const TQvAudioParametersEx& Format);

enum TQvDecodeResult : uint8_t {
  drNone = 0,    // no packet this time; call Decode again
  drPacket = 1,  // a packet is ready; GetPacket describes it
  drEnd = 2,     // end of the data or decoding cannot go on; stays so
  // The data here is damaged: the packet was dropped (none to get). Decoding
  // may go on, but what follows is not to be trusted: a consumer ends the
  // sound at the last good frame.
  drCorrupt = 3,
};

struct TQvPacket {
  int32_t Timecode = 0;    // position of the first frame in the source, ms
  int32_t Size = 0;        // bytes of PCM at Buffer
  void* Buffer = nullptr;  // interleaved frames in the GetInfo format; owned by
                           // the decoder, valid until its next Decode, Close or destruction
  // The source frame of the packet's first frame, where the decoder knows
  // it exactly (a seek lands on a packet, and this says which); else -1.
  int64_t Frame = -1;
};

class TQvDecoder : public TCrPersistent {
public:
  CR_CLASS(TQvDecoder, TCrPersistent)

  // A decoder does not own its protocol.
  explicit TQvDecoder(TQvProtocol* P) : Protocol(P) {}
  // Destruction closes the decoder. Virtual dispatch has ended by the time
  // this base destructor runs, so every concrete class calls its own Close
  // in its destructor.
  ~TQvDecoder() override = default;

  // The PCM format of the packets; valid after a successful Open.
  virtual void GetInfo(TQvAudioParametersEx& Format) = 0;
  // Examines the source and prepares decoding; false when this decoder
  // cannot decode it. An open decoder is closed first.
  virtual bool Open() = 0;
  // Releases what Open acquired; harmless when nothing is open.
  virtual void Close() = 0;
  virtual TQvDecodeResult Decode() = 0;
  // Describes the data of the last Decode that returned drPacket.
  virtual void GetPacket(TQvPacket& Packet) = 0;
  // Moves decoding to TargetTime (ms); CurrentTime is the caller's present
  // playback time. False when the decoder cannot seek now.
  virtual bool Seek(int32_t CurrentTime, int32_t TargetTime) = 0;
  // Length of the source in ms, -1 when the decoder cannot tell.
  virtual int32_t GetLength() = 0;

  TQvProtocol* Protocol;  // not owned
};

// Signature of a decoder class's registered creator; the caller owns the result.
using TQvDecoderCreator = std::unique_ptr<TQvDecoder> (*)(TQvProtocol* Protocol);

// Converts the samples of a packet in the given bit depth to the engine's
// floats: 8-bit (b - 127) / 127, 16-bit s / 32767, 32-bit taken as they
// stand, any other depth 0.0 for each sample. The packet holds
// Size div (BitDepth div 8) samples; Out needs room for that many. Returns
// the count, 0 for depths below 8 (no whole sample fits).
int32_t PacketToFloats(const TQvPacket& Packet, uint32_t BitDepth, float* Out);

// Whether a decoder's format can become frames of floats that take time:
// at least 8 bits per sample (below that no whole sample fits a byte), at
// least one channel and a rate above 0.
bool UsableFormat(const TQvAudioParametersEx& Format);

// A consumer's test of an open decoder's format (GetInfo), for OpenDecoder.
using TQvFormatTest = bool (*)(const TQvAudioParametersEx& Format);

// Offers Protocol to every decoder class in the process-wide registry, in
// registration order, each from the first byte when the protocol can seek
// (a source that cannot seek reaches the next class wherever the previous
// one left it). Returns the first decoder whose Open accepts it and whose
// format passes Accept (when given), open; none when no class does or no
// registry exists. Every refused candidate is freed before the next class
// is asked; exceptions of the source or a decoder pass on.
std::unique_ptr<TQvDecoder> OpenDecoder(TQvProtocol& Protocol, TQvFormatTest Accept = nullptr);
