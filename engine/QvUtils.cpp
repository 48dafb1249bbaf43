#include "QvUtils.h"

#include <cstring>

TQvAudioParameters MakeAudioParameters(uint32_t Frequency, uint32_t Channels, uint32_t Reserved) {
  TQvAudioParameters P;
  P.Frequency = Frequency;
  P.Channels = Channels;
  P.Reserved = Reserved;
  return P;
}

TQvAudioParametersEx MakeAudioParametersEx(const TQvAudioParameters& Parameters, uint32_t BitDepth) {
  TQvAudioParametersEx P;
  P.Frequency = Parameters.Frequency;
  P.Channels = Parameters.Channels;
  P.Reserved = Parameters.Reserved;
  P.BitDepth = BitDepth;
  return P;
}

TQvAudioParametersEx MakeAudioParametersEx(uint32_t Frequency, uint32_t Channels, uint32_t BitDepth,
                                           uint32_t Reserved) {
  return MakeAudioParametersEx(MakeAudioParameters(Frequency, Channels, Reserved), BitDepth);
}

uint32_t BytesPerSecond(const TQvAudioParametersEx& Parameters) {
  return Parameters.Frequency * Parameters.Channels * Parameters.BitDepth / 8u;
}

uint32_t FloatBytesPerSecond(const TQvAudioParameters& Parameters) {
  return Parameters.Frequency * Parameters.Channels * 4u;
}

uint32_t FrameSize(const TQvAudioParametersEx& Parameters) {
  return Parameters.Channels * Parameters.BitDepth / 8u;
}

uint32_t FloatFrameSize(const TQvAudioParameters& Parameters) { return Parameters.Channels * 4u; }

// Signed division in 64 bits: mixing the signed count with the unsigned
// frame size in 32 bits would turn a negative count into a huge one.
int32_t BytesToFrames(int32_t ByteCount, const TQvAudioParametersEx& Parameters) {
  return static_cast<int32_t>(int64_t{ByteCount} / int64_t{FrameSize(Parameters)});
}

int32_t ConvertByteCount(int32_t ByteCount, const TQvAudioParametersEx& Source,
                         const TQvAudioParametersEx& Target) {
  const int64_t Frames = int64_t{ByteCount} / int64_t{FrameSize(Source)};
  return static_cast<int32_t>(Frames * int64_t{FrameSize(Target)});
}

namespace {

// Each writer is a flat loop over every sample so the compiler can
// vectorise it; the double arithmetic is exact for every clipped float, and
// the casts truncate toward zero as the output formats require.

void Write8(const float* Source, uint8_t* Target, std::size_t Count) {
  for (std::size_t i = 0; i < Count; ++i) {
    const double C = ClipSample(Source[i]);
    Target[i] = static_cast<uint8_t>(static_cast<int32_t>((C + 1.0) / 2.0 * 255.0));
  }
}

void Write16(const float* Source, uint8_t* Target, std::size_t Count) {
  for (std::size_t i = 0; i < Count; ++i) {
    const double C = ClipSample(Source[i]);
    const int16_t V = static_cast<int16_t>(static_cast<int32_t>(C * 32767.0));
    std::memcpy(Target + 2 * i, &V, 2);  // little-endian target, unaligned allowed
  }
}

void Write32(const float* Source, uint8_t* Target, std::size_t Count) {
  for (std::size_t i = 0; i < Count; ++i) {
    const float C = ClipSample(Source[i]);
    std::memcpy(Target + 4 * i, &C, 4);
  }
}

}  // namespace

// Audio thread: no allocation, no blocking.
void WriteSamples(const TQvAudioParametersEx& Format, const float* Source, void* Target, int32_t Frames) {
  if (Frames <= 0) return;
  const std::size_t Count = static_cast<std::size_t>(Frames) * Format.Channels;
  uint8_t* Out = static_cast<uint8_t*>(Target);
  switch (Format.BitDepth) {
    case 8: Write8(Source, Out, Count); break;
    case 16: Write16(Source, Out, Count); break;
    case 32: Write32(Source, Out, Count); break;
    default: break;  // unsupported depth: the target stays untouched
  }
}
