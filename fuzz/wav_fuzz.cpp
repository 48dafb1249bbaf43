// Arbitrary bytes through a memory stream into the WAV decoder: open,
// decode to the end, seek to a time taken from the input, decode again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/QvWAV.h"
#include "platform/Classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream Stream;
  if (Size > 0) Stream.WriteBuffer(Data, static_cast<int32_t>(Size));
  Stream.SetPosition(0);
  TQvStreamProtocol Protocol(&Stream);
  TQvWAVDecoder Decoder(&Protocol);
  if (!Decoder.Open()) return 0;

  TQvAudioParametersEx Format;
  Decoder.GetInfo(Format);
  volatile int32_t Length = Decoder.GetLength();
  (void)Length;

  auto Drain = [&] {
    uint32_t Sum = 0;
    while (Decoder.Decode() == drPacket) {
      TQvPacket P;
      Decoder.GetPacket(P);
      // Touch every byte delivered, so a packet beyond its buffer shows.
      for (int32_t i = 0; i < P.Size; ++i) Sum += static_cast<const uint8_t*>(P.Buffer)[i];
    }
    return Sum;
  };
  volatile uint32_t Seen = Drain();

  int32_t Target = 0;
  if (Size >= 4) std::memcpy(&Target, Data + Size - 4, 4);
  Decoder.Seek(0, Target);
  Seen = Seen + Drain();
  Decoder.Seek(0, 0);
  Seen = Seen + Drain();
  // Reopening on a source that now stands somewhere inside must be harmless too.
  Decoder.Open();
  Seen = Seen + Drain();
  return 0;
}
