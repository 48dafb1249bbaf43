// Arbitrary bytes through the media-library decoder: open, then decode to
// the end, with one seek part-way when the input asks for it. Any crash,
// hang or leak is a fault; refusing the input is fine.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/QvMirovex.h"
#include "decode/QvProtocolClasses.h"
#include "platform/Classes.h"

namespace {

// A stream that cannot seek, for inputs whose first byte is odd.
class TForwardStream : public TStream {
public:
  TForwardStream(const uint8_t* D, size_t N) : Data_(D), Size_(N) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    size_t Left = Size_ - Pos_;
    size_t N = Count > 0 ? (static_cast<size_t>(Count) < Left ? static_cast<size_t>(Count) : Left) : 0;
    std::memcpy(Buffer, Data_ + Pos_, N);
    Pos_ += N;
    return static_cast<int32_t>(N);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, int) override { return -1; }
  bool CanSeek() const override { return false; }

private:
  const uint8_t* Data_;
  size_t Size_;
  size_t Pos_ = 0;
};

void Run(TQvProtocol& Protocol, int32_t SeekAfter, int32_t SeekTo) {
  TQvMirovexDecoder D(&Protocol);
  if (!D.Open()) return;
  TQvAudioParametersEx F;
  D.GetInfo(F);
  D.GetLength();
  // Bounded: a decoder that never ends would be a hang of its own.
  for (int32_t K = 0; K < 200000; ++K) {
    if (K == SeekAfter) D.Seek(1000, SeekTo);
    TQvDecodeResult R = D.Decode();
    if (R == drEnd) break;
    if (R == drPacket) {
      TQvPacket P;
      D.GetPacket(P);
      // Touch the whole packet so that a short buffer shows.
      volatile uint8_t Sum = 0;
      const auto* B = static_cast<const uint8_t*>(P.Buffer);
      for (int32_t I = 0; I < P.Size; I += 61) Sum = static_cast<uint8_t>(Sum + B[I]);
      if (P.Size > 0) Sum = static_cast<uint8_t>(Sum + B[P.Size - 1]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Installed = (MirovexInstallAllocator(), true);
  (void)Installed;
  // Steering taken from the input's last two bytes leaves its head intact
  // for the format probes.
  int32_t SeekAfter = -1, SeekTo = 0;
  bool Forward = false;
  if (Size >= 2) {
    uint8_t A = Data[Size - 1], B = Data[Size - 2];
    Forward = (A & 1) != 0;
    if (A & 2) SeekAfter = (A >> 2) & 15;
    SeekTo = static_cast<int32_t>(B) * 20;
  }
  if (Forward) {
    TForwardStream S(Data, Size);
    TQvStreamProtocol P(&S);
    Run(P, SeekAfter, SeekTo);
  } else {
    TMemoryStream S;
    if (Size > 0) S.WriteBuffer(Data, static_cast<int32_t>(Size));
    S.SetPosition(0);
    TQvStreamProtocol P(&S);
    Run(P, SeekAfter, SeekTo);
  }
  return 0;
}
