#pragma once
// Byte rings and the per-channel spline rings of the 3D renderer. A 3D ring
// buffer turns incoming float frames into one 16-byte spline segment per
// frame and channel, so a reader evaluates any fractional position with one
// table lookup and a cubic polynomial.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/CrUnits.h"
#include "render/QvAudioSpline.h"

// The last Size bytes of a byte stream: absolute positions
// max(0, TotalWritten - Size) .. TotalWritten - 1; position p lies at
// offset p mod Size of Data.
class TQvRingBuffer {
public:
  // Size must be 0 or more (a negative size raises).
  explicit TQvRingBuffer(int32_t Size);
  TQvRingBuffer(const TQvRingBuffer&) = delete;
  TQvRingBuffer& operator=(const TQvRingBuffer&) = delete;

  // Forgets what was written; the bytes themselves stay.
  void Clear() noexcept;
  // Appends Count bytes; returns the new TotalWritten, or -1 without
  // writing anything when Count exceeds Size (compared unsigned, so a
  // negative Count is refused too).
  int64_t Write(int32_t Count, const void* Source);
  // The byte at absolute Position while the ring still holds it, else none.
  // Audio thread: no allocation, no blocking.
  const uint8_t* GetPointer(int64_t Position) const noexcept {
    int64_t low = static_cast<int64_t>(TotalWritten) - Size;
    if (low < 0) low = 0;
    if (Position < low || Position >= static_cast<int64_t>(TotalWritten)) return nullptr;
    return Data.get() + Position % Size;
  }

  std::unique_ptr<uint8_t[]> Data;
  int32_t Size = 0;
  int32_t WriteOffset = 0;
  uint64_t TotalWritten = 0;
};

// One spline ring per channel. Segments are produced one frame late: after
// a single Write of N >= 2 frames into a fresh buffer each ring holds N - 2
// segments, segment k (byte position 16 k) starting at input frame k.
class TQv3DAudioRingBuffer {
public:
  // Capacity in frames; Capacity * 16 must fit in 32 bits (else raises).
  TQv3DAudioRingBuffer(int32_t Capacity, int32_t Channels);
  ~TQv3DAudioRingBuffer();
  TQv3DAudioRingBuffer(const TQv3DAudioRingBuffer&) = delete;
  TQv3DAudioRingBuffer& operator=(const TQv3DAudioRingBuffer&) = delete;

  // Empties every ring; the spline states stay, so a following Write
  // continues the curves where they were.
  void Clear() noexcept;
  // Samples: Frames interleaved frames of ChannelCount floats. A first call
  // with fewer than 2 frames stores nothing and the frames are lost.
  void Write(int32_t Frames, const float* Samples);

  std::vector<std::unique_ptr<TQvRingBuffer>> Rings;
  std::vector<std::unique_ptr<TQvSplineState>> States;
  bool Primed = false;
  int32_t ChannelCount = 0;
  int32_t RingSize = 0;  // bytes per channel ring: capacity in frames * 16
  bool Loop = false;     // readers wrap positions at the ring size
};

// Entry i = i / 65536: the spline parameter for the low 16 bits of a 16.16
// fixed-point position. Filled by the unit's start-up.
extern float FractionTable[65536];

extern const TCrUnit Qv3DRingBufferUnit;
