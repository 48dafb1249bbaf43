#pragma once
// Size arithmetic on format records, byte-count conversion between formats,
// sample clipping, the float-to-PCM writer of the output path and the
// checks on float samples that decoding and the renderer share.
#include <cstddef>
#include <cstdint>

#include "foundation/QvTypes.h"

TQvAudioParameters MakeAudioParameters(uint32_t Frequency, uint32_t Channels, uint32_t Reserved = 0);
// Views a float format as PCM of the given depth.
TQvAudioParametersEx MakeAudioParametersEx(const TQvAudioParameters& Parameters, uint32_t BitDepth);
// Note the argument order: BitDepth comes before Reserved, unlike the fields.
TQvAudioParametersEx MakeAudioParametersEx(uint32_t Frequency, uint32_t Channels, uint32_t BitDepth,
                                           uint32_t Reserved = 0);

// Unsigned 32-bit arithmetic: products wrap modulo 2^32, /8 truncates, so a
// bit depth below 8 gives a frame size of 0.
uint32_t BytesPerSecond(const TQvAudioParametersEx& Parameters);
uint32_t FloatBytesPerSecond(const TQvAudioParameters& Parameters);
uint32_t FrameSize(const TQvAudioParametersEx& Parameters);
uint32_t FloatFrameSize(const TQvAudioParameters& Parameters);

// Whole frames only: a trailing partial frame is dropped. The frame size of
// the format divided by must not be 0 (the callers guarantee it).
int32_t BytesToFrames(int32_t ByteCount, const TQvAudioParametersEx& Parameters);
int32_t ConvertByteCount(int32_t ByteCount, const TQvAudioParametersEx& Source, const TQvAudioParametersEx& Target);

// Clamps to -1 .. 1. NaN fails both comparisons and yields -1.
// Audio thread: pure arithmetic, no allocation, no blocking.
inline float ClipSample(float X) {
  if (X > 1.0f) return 1.0f;
  if (X >= -1.0f) return X;
  return -1.0f;
}

// Converts Frames frames of interleaved floats from Source into Target in
// Format (8, 16 or 32 bits). Samples are clipped first and then truncated
// toward zero, never rounded. Any other bit depth writes nothing.
// Audio thread: runs once per output block; no allocation, no state.
void WriteSamples(const TQvAudioParametersEx& Format, const float* Source, void* Target, int32_t Frames);

// 2^55: far above any audio, and low enough that a curve through such
// samples stays below the range the renderer's vector kernels check for.
constexpr float BoundedSampleLimit = 36028797018963968.0f;
// Whether none of Count floats is a NaN or an infinity.
bool AllSamplesFinite(const float* Data, std::size_t Count) noexcept;
// Whether every one of Count floats is a number of magnitude at most
// BoundedSampleLimit (which makes it finite as well).
bool AllSamplesBounded(const float* Data, std::size_t Count) noexcept;
