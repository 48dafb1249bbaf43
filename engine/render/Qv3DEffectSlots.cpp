#include "render/Qv3DEffectSlots.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "render/Qv3DRenderKernels.h"

TQv3DEffectSlot::TQv3DEffectSlot(uint32_t AId, uint32_t Frequency, int32_t Channels, const TQv3DReverbParams& Params)
    : Id(AId), Reverb(Frequency, Params), Output(TQv3DReverbOutput::ForChannels(Channels)) {
  Bus.assign(static_cast<size_t>(qvkernel::kChunkFrames), 0.0f);
}

bool TQv3DEmitterSends::Set(TQv3DEffectSlot* Slot, float Gain, float GainHF, float GainLF) noexcept {
  TQv3DSend* free = nullptr;
  TQv3DSend* fading = nullptr;
  int32_t live = 0;
  for (TQv3DSend& s : Items) {
    if (s.Slot == Slot) {
      s.Gain = Gain, s.GainHF = GainHF, s.GainLF = GainLF;
      s.Closing = Gain == 0.0f;
      return true;
    }
    if (s.Slot == nullptr && free == nullptr) free = &s;
    if (s.Slot != nullptr && s.Closing && fading == nullptr) fading = &s;
    if (s.Slot != nullptr && !s.Closing) ++live;
  }
  if (Gain == 0.0f) return true;  // nothing to take away
  if (live >= Qv3DMaxSends) return false;
  // Sends that fade out keep their entries until they have; should every
  // entry be taken, a fading one is cut short.
  if (free == nullptr) {
    free = fading;
    --Count;
  }
  *free = TQv3DSend{};
  free->Slot = Slot;
  free->Gain = Gain;
  free->GainHF = GainHF;
  free->GainLF = GainLF;
  ++Count;
  return true;
}

const TQv3DSend* TQv3DEmitterSends::Find(const TQv3DEffectSlot* Slot) const noexcept {
  for (const TQv3DSend& s : Items)
    if (s.Slot == Slot && Slot != nullptr) return &s;
  return nullptr;
}

TQv3DEffectSlots::TQv3DEffectSlots(uint32_t Frequency, int32_t Channels) : Frequency_(Frequency), Channels_(Channels) {
  Block_.assign(static_cast<size_t>(qvkernel::kChunkFrames), 0.0f);
}

TQv3DEffectSlots::~TQv3DEffectSlots() = default;

std::unique_ptr<TQv3DEffectSlot> TQv3DEffectSlots::Make(const TQv3DReverbParams& Params) {
  return std::make_unique<TQv3DEffectSlot>(NextId_++, Frequency_, Channels_, Params);
}

TQv3DEffectSlot* TQv3DEffectSlots::Adopt(std::unique_ptr<TQv3DEffectSlot> Slot) {
  Items_.push_back(std::move(Slot));
  // Room for every send of a pass that sends from each emitter to each
  // slot grows with the scene; a first few are kept ready.
  if (Sends_.capacity() < 64) Sends_.reserve(64);
  return Items_.back().get();
}

TQv3DEffectSlot* TQv3DEffectSlots::Find(uint32_t Id) const noexcept {
  for (const auto& s : Items_)
    if (s->Id == Id) return s.get();
  return nullptr;
}

bool TQv3DEffectSlots::Busy() const noexcept {
  if (!Sends_.empty()) return true;
  return std::any_of(Items_.begin(), Items_.end(),
                     [](const auto& S) { return !S->Reverb.Silent() || S->Reverb.Blending(); });
}

bool TQv3DEffectSlots::AddSends(size_t Job, TQv3DEmitterSends& Sends, float Gain, float Metres, float MaxDistance,
                                float ReferenceDistance, const TQv3DEnvironment& Environment, int32_t Frames) {
  // Audio thread, under the lock: allocates only for more sends than any
  // pass before.
  bool any = false;
  for (TQv3DSend& s : Sends.Items) {
    if (s.Slot == nullptr) continue;
    const float rolloff = s.Slot->Reverb.Target().RoomRolloffFactor;
    float g = Environment.DistanceGain(Metres, MaxDistance, rolloff, ReferenceDistance) * Gain * s.Gain;
    if (!std::isfinite(g) || s.Closing) g = 0.0f;
    // A new send starts at its level and its filter, as a new voice does.
    const float g0 = s.Started ? s.Last : g;
    if (!s.Started) s.Filter.Begin(TQv3DFilterGains{1.0f, s.GainHF, s.GainLF}, static_cast<double>(Frequency_), 0);
    s.Started = true;
    s.Last = g;
    if (s.Closing && g0 == 0.0f) {
      s = TQv3DSend{};
      --Sends.Count;
      continue;
    }
    // A send without shelves, whose filter has come to rest, keeps it as it
    // is: another pass at unit gains changes nothing in it.
    if (s.GainHF != 1.0f || s.GainLF != 1.0f || s.Filter.Active())
      s.Filter.Begin(TQv3DFilterGains{1.0f, s.GainHF, s.GainLF}, static_cast<double>(Frequency_), Frames);
    if (g0 == 0.0f && g == 0.0f) continue;
    Sends_.push_back(TSendJob{Job, &s, g0, g, s.Slot, s.Filter.Active()});
    any = true;
  }
  return any;
}

void TQv3DEffectSlots::Feed(size_t Job, const float* Mono, const qvkernel::TChunk& Chunk) noexcept {
  // Audio thread: no allocation, no blocking.
  const int32_t frames = Chunk.Frames;
  while (Cursor_ < Sends_.size() && Sends_[Cursor_].Job < Job) ++Cursor_;
  for (; Cursor_ < Sends_.size() && Sends_[Cursor_].Job == Job; ++Cursor_) {
    const TSendJob& s = Sends_[Cursor_];
    const float* in = Mono;
    if (s.Send->Filter.Active()) {
      s.Send->Filter.Process(Mono, Block_.data(), frames);
      in = Block_.data();
    }
    TQv3DEffectSlot& slot = *s.Send->Slot;
    if (!slot.Fed) std::fill_n(slot.Bus.begin(), frames, 0.0f);
    slot.Fed = true;
    float* bus = slot.Bus.data();
    for (int32_t i = 0; i < frames; ++i) bus[i] = bus[i] + in[i] * (Chunk.OneMinusT[i] * s.G0 + Chunk.T[i] * s.G1);
  }
}

int32_t TQv3DEffectSlots::Targets(size_t Job, qvkernel::TSendTarget* Out, int32_t Frames) noexcept {
  // Audio thread: no allocation, no blocking.
  while (Cursor_ < Sends_.size() && Sends_[Cursor_].Job < Job) ++Cursor_;
  size_t end = Cursor_;
  for (; end < Sends_.size() && Sends_[end].Job == Job; ++end)
    if (Sends_[end].Filtered) return -1;
  int32_t n = 0;
  for (; Cursor_ < end; ++Cursor_) {
    const TSendJob& s = Sends_[Cursor_];
    TQv3DEffectSlot& slot = *s.Slot;
    if (!slot.Fed) std::fill_n(slot.Bus.begin(), Frames, 0.0f);
    slot.Fed = true;
    Out[n++] = qvkernel::TSendTarget{slot.Bus.data(), s.G0, s.G1};
  }
  return n;
}

void TQv3DEffectSlots::MixChunk(const qvkernel::TChunk& Chunk) noexcept {
  // Audio thread: no allocation, no blocking.
  for (const auto& slot : Items_) {
    slot->Reverb.Process(slot->Fed ? slot->Bus.data() : nullptr, Chunk.Frames, Chunk.Rows, slot->Output);
    slot->Fed = false;
  }
}
