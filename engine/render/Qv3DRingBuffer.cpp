/*
 * Turns interleaved float frames into spline segments and keeps them in one byte ring per channel.
 * A write runs each channel through its own spline state into a scratch block, then appends that
 * block to the channel's ring, which splits the copy where it passes the end. The first two frames
 * only seed the states. The fraction table is filled separately, by the unit's start-up function,
 * and holds zeros until then.
 */
#include "render/Qv3DRingBuffer.h"

#include <cstring>
#include <limits>

#include "platform/Exceptions.h"

float FractionTable[65536];

namespace {
void FillFractionTable() {
  // i / 65536 is exact in single precision for every 16-bit i.
  for (int i = 0; i < 65536; ++i) FractionTable[i] = static_cast<float>(i) / 65536.0f;
}
}  // namespace

const TCrUnit Qv3DRingBufferUnit{"Qv3DRingBuffer", &FillFractionTable, nullptr};

TQvRingBuffer::TQvRingBuffer(int32_t ASize) {
  if (ASize < 0) throw Exception("Ring buffer size must not be negative");
  Data = std::make_unique<uint8_t[]>(static_cast<size_t>(ASize));
  Size = ASize;
  Clear();
}

void TQvRingBuffer::Clear() noexcept {
  TotalWritten = 0;
  WriteOffset = 0;
}

// The unsigned comparison turns -1 into 4294967295, so one test refuses both negative and
// oversized counts.
int64_t TQvRingBuffer::Write(int32_t Count, const void* Source) {
  if (static_cast<uint32_t>(Count) > static_cast<uint32_t>(Size)) return -1;
  // An empty write changes nothing (and must not reduce modulo a zero size).
  if (Count == 0) return static_cast<int64_t>(TotalWritten);
  const auto* src = static_cast<const uint8_t*>(Source);
  // Bytes left before the end. With Size 48, WriteOffset 32 and Count 32, room is 16: 16 bytes go
  // to the end, 16 to the start, and the offset becomes 16.
  const int32_t room = Size - WriteOffset;
  if (room > Count) {
    std::memcpy(Data.get() + WriteOffset, src, static_cast<size_t>(Count));
  } else {
    std::memcpy(Data.get() + WriteOffset, src, static_cast<size_t>(room));
    std::memcpy(Data.get(), src + room, static_cast<size_t>(Count - room));
  }
  // Summed in 64 bits because offset and count can each come close to the 32-bit limit.
  WriteOffset = static_cast<int32_t>((static_cast<int64_t>(WriteOffset) + Count) % Size);
  TotalWritten += static_cast<uint64_t>(Count);
  return static_cast<int64_t>(TotalWritten);
}

TQv3DAudioRingBuffer::TQv3DAudioRingBuffer(int32_t Capacity, int32_t Channels) {
  if (Capacity < 0 || Channels < 0) throw Exception("3D ring buffer capacity and channel count must not be negative");
  // A segment takes 16 bytes, so the largest capacity accepted is 134217727 frames.
  if (static_cast<int64_t>(Capacity) * 16 > std::numeric_limits<int32_t>::max())
    throw Exception("3D ring buffer capacity is too large");
  Loop = false;
  ChannelCount = Channels;
  RingSize = Capacity * 16;
  Rings.reserve(static_cast<size_t>(Channels));
  for (int32_t c = 0; c < Channels; ++c) Rings.push_back(std::make_unique<TQvRingBuffer>(RingSize));
  Primed = false;
}

TQv3DAudioRingBuffer::~TQv3DAudioRingBuffer() = default;

void TQv3DAudioRingBuffer::Clear() noexcept {
  for (auto& ring : Rings) ring->Clear();
}

void TQv3DAudioRingBuffer::Write(int32_t Frames, const float* Samples) {
  if (Frames <= 0 || ChannelCount <= 0 || Samples == nullptr) return;
  const size_t stride = static_cast<size_t>(ChannelCount);
  int32_t skip = 0;
  // A first call of 5 frames spends two on the states and stores 3 segments, 48 bytes, in each
  // ring.
  if (!Primed && Frames >= 2) {
    Primed = true;
    skip = 2;
    States.clear();
    for (size_t c = 0; c < stride; ++c) States.push_back(SplineStateCreate(Samples[c], Samples[stride + c]));
  }
  if (!Primed) return;
  // Channels are independent, so one scratch block serves them in turn.
  const int32_t count = Frames - skip;
  if (count <= 0) return;
  std::vector<TQvSplineSegment> scratch(static_cast<size_t>(count));
  for (size_t c = 0; c < stride; ++c) {
    TQvSplineState& state = *States[c];
    // Starts at this channel's first unused sample: for channel 1 of a stereo priming call, index
    // 2 * 2 + 1 = 5.
    const float* x = Samples + static_cast<size_t>(skip) * stride + c;
    // Each append also advances the state, so the curve moves on even if the ring then refuses the
    // block.
    for (int32_t f = 0; f < count; ++f, x += stride) scratch[static_cast<size_t>(f)] = SplineAppend(state, *x);
    // A ring too small for this call's segments refuses them all.
    if (static_cast<int64_t>(count) * 16 <= std::numeric_limits<int32_t>::max())
      Rings[c]->Write(count * 16, scratch.data());
  }
}
