#pragma once
// Decoded packets turned into the engine's floats (PacketToFloats) and
// appended to one block of samples, as a static sound holds them: a mapped
// memory stream, which grows without copying. The writer refuses samples
// beyond a limit before it allocates them, and notes while the floats are
// in the cache whether they are all numbers and all within
// BoundedSampleLimit, so that nobody has to pass over them again for that.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/QvDecoderClasses.h"
#include "platform/MappedMemory.h"

class TQvSampleWriter {
public:
  // Packets of Channels interleaved samples of BitDepth bits per frame, in
  // a format UsableFormat accepts (8 bits or more, at least one channel).
  // At most MaxFrames whole frames may be appended; a trailing partial
  // frame does not count as one.
  TQvSampleWriter(uint32_t Channels, uint32_t BitDepth, int64_t MaxFrames);

  // False when the samples would exceed the limit; nothing is added then.
  bool Append(const TQvPacket& Packet);
  // Every packet Decoder gives until its end; false as soon as one would
  // exceed the limit (the sound is refused rather than cut short). Damaged
  // data (drCorrupt) ends it at the last good frame: true, with Corrupt()
  // set and the last FadeFrames frames faded out, so the cut is not heard
  // as a click.
  bool AppendAll(TQvDecoder& Decoder);
  static constexpr int64_t FadeFrames = 441;  // 10 ms at 44.1 kHz
  bool Corrupt() const { return Corrupt_; }
  // Whole frames appended so far.
  int64_t Frames() const { return static_cast<int64_t>(Total_ / Channels_); }

  // Scales the last Fade of Frames interleaved frames down to 0, linearly.
  static void FadeOut(float* Samples, int64_t Frames, uint32_t Channels, int64_t Fade);

  // Whether every sample appended is a number, and whether each is within
  // BoundedSampleLimit as well. Integer samples always are.
  bool Finite() const { return Finite_; }
  bool Bounded() const { return Bounded_; }

  // Both, for Count more floats: once Bounded has failed, only Finite is
  // looked for.
  static void Check(bool& Finite, bool& Bounded, const float* Data, size_t Count);

  // The samples, positioned at 0, holding no room beyond them. The writer
  // holds nothing afterwards.
  std::unique_ptr<TMappedMemoryStream> Finish();

private:
  uint32_t Channels_;
  uint32_t BitDepth_;
  bool Corrupt_ = false;
  uint64_t Limit_;  // samples
  uint64_t Total_ = 0;
  bool Finite_ = true;
  bool Bounded_ = true;
  std::unique_ptr<TMappedMemoryStream> Stream_;
};
