#include "decode/QvSampleWriter.h"

#include <algorithm>

#include "foundation/QvUtils.h"

TQvSampleWriter::TQvSampleWriter(uint32_t Channels, uint32_t BitDepth, int64_t MaxFrames)
    : Channels_(Channels),
      BitDepth_(BitDepth),
      Limit_(static_cast<uint64_t>(MaxFrames) * Channels + (Channels - 1)),
      Stream_(std::make_unique<TMappedMemoryStream>()) {}

bool TQvSampleWriter::Append(const TQvPacket& Packet) {
  const uint64_t Count = Packet.Size > 0 ? static_cast<uint32_t>(Packet.Size) / (BitDepth_ / 8) : 0;
  if (Count == 0) return true;
  if (Total_ + Count > Limit_) return false;
  const int64_t At = Stream_->Size();
  Stream_->SetSize(At + static_cast<int64_t>(Count * sizeof(float)));
  // The stream holds nothing but the Total_ floats written so far.
  float* To = static_cast<float*>(Stream_->Memory()) + Total_;
  PacketToFloats(Packet, BitDepth_, To);
  // Integer samples always convert to numbers near 1; float samples are
  // checked while they are in the cache.
  if (BitDepth_ == 32) Check(Finite_, Bounded_, To, Count);
  Total_ += Count;
  return true;
}

bool TQvSampleWriter::AppendAll(TQvDecoder& Decoder) {
  for (;;) {
    const TQvDecodeResult R = Decoder.Decode();
    if (R == drEnd) return true;
    if (R == drCorrupt) {
      Corrupt_ = true;
      // A trailing part of a frame is no frame: the fade ends on a whole one.
      FadeOut(static_cast<float*>(Stream_->Memory()), Frames(), Channels_, FadeFrames);
      return true;
    }
    if (R != drPacket) continue;
    TQvPacket Packet;
    Decoder.GetPacket(Packet);
    if (!Append(Packet)) return false;
  }
}

void TQvSampleWriter::FadeOut(float* Samples, int64_t Frames, uint32_t Channels, int64_t Fade) {
  Fade = std::min(Fade, Frames);
  if (Samples == nullptr || Fade <= 0) return;
  float* At = Samples + (Frames - Fade) * Channels;
  for (int64_t i = 0; i < Fade; ++i) {
    // From just under 1 down to the last frame's 1 / Fade: the frame after it is silence.
    const float Gain = static_cast<float>(Fade - i) / static_cast<float>(Fade + 1);
    for (uint32_t c = 0; c < Channels; ++c) *At++ *= Gain;
  }
}

void TQvSampleWriter::Check(bool& Finite, bool& Bounded, const float* Data, size_t Count) {
  if (Bounded) Bounded = AllSamplesBounded(Data, Count);
  if (!Bounded && Finite) Finite = AllSamplesFinite(Data, Count);
}

std::unique_ptr<TMappedMemoryStream> TQvSampleWriter::Finish() {
  Stream_->Trim();
  Stream_->SetPosition(0);
  return std::move(Stream_);
}
