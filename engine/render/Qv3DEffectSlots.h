#pragma once
// Effect slots and the sends that feed them. A slot is a reverb with a
// mono bus; a positioned emitter sends its mono signal (after its filter,
// before its pan) to up to four slots, each with a gain of its own; every
// slot's output is mixed into the output after the pan, as a diffuse field
// over the layout's channels.
//
// Threads: slots are added and sends set by other threads under the
// renderer's lock; render passes read and advance them on the audio
// thread under the same lock. A slot's buffers are allocated when it is
// made, before it joins the renderer: the audio thread allocates only
// when a pass has more sends than any before.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/Qv3DListener.h"
#include "render/Qv3DReverb.h"
#include "render/Qv3DVoiceFilter.h"

namespace qvkernel {
struct TJob;
struct TChunk;
struct TSendTarget;
}  // namespace qvkernel

inline constexpr int32_t Qv3DMaxSends = 4;

class TQv3DEffectSlot {
public:
  // Params must pass Check. Channels: the output layout's.
  TQv3DEffectSlot(uint32_t AId, uint32_t Frequency, int32_t Channels, const TQv3DReverbParams& Params);

  const uint32_t Id;  // nonzero, never given twice by one renderer
  TQv3DReverb Reverb;
  TQv3DReverbOutput Output;
  std::vector<float> Bus;  // one chunk of what the sends add
  bool Fed = false;        // a send added to Bus in this chunk
};

// One send of an emitter: the slot, its level and its filter's shelves.
struct TQv3DSend {
  TQv3DEffectSlot* Slot = nullptr;  // none: the entry is free
  float Gain = 1.0f;                // linear, the send filter's overall gain included
  float GainHF = 1.0f, GainLF = 1.0f;
  float Last = 0.0f;        // the gain the last pass ended at
  bool Started = false;     // a pass has run it
  bool Closing = false;     // fading out, then freed
  TQv3DVoiceFilter Filter;  // the send's shelves, ramped as a voice's are
};

struct TQv3DEmitterSends {
  // Up to Qv3DMaxSends live sends, and as many again fading out.
  std::array<TQv3DSend, static_cast<size_t>(2 * Qv3DMaxSends)> Items;
  int32_t Count = 0;  // entries in use, fading ones too

  bool Any() const noexcept { return Count > 0; }
  // Sets the send to Slot (Gain 0 takes it away once it has faded); false
  // when the emitter has four live sends to other slots already.
  bool Set(TQv3DEffectSlot* Slot, float Gain, float GainHF, float GainLF) noexcept;
  // The send to Slot, or nullptr.
  const TQv3DSend* Find(const TQv3DEffectSlot* Slot) const noexcept;
};

class TQv3DEffectSlots {
public:
  TQv3DEffectSlots(uint32_t Frequency, int32_t Channels);
  ~TQv3DEffectSlots();
  TQv3DEffectSlots(const TQv3DEffectSlots&) = delete;
  TQv3DEffectSlots& operator=(const TQv3DEffectSlots&) = delete;

  // A new slot for the renderer with an id of its own; allocates, so make
  // it outside the lock (any thread) and Adopt it under it.
  std::unique_ptr<TQv3DEffectSlot> Make(const TQv3DReverbParams& Params);
  TQv3DEffectSlot* Adopt(std::unique_ptr<TQv3DEffectSlot> Slot);
  TQv3DEffectSlot* Find(uint32_t Id) const noexcept;
  int32_t Count() const noexcept { return static_cast<int32_t>(Items_.size()); }

  // Audio thread, in a pass:
  void BeginPass() noexcept { Sends_.clear(); }
  // Whether the pass has anything to mix: a send, or a tail still playing.
  bool Busy() const noexcept;
  // The sends of the emitter whose job is Jobs[Job], for a pass of Frames
  // frames: each one's gain from the emitter's Gain (its own times the
  // listener's), its distance in metres under the slot's room rolloff, and
  // the send's own. Whether any of them is heard in this pass.
  bool AddSends(size_t Job, TQv3DEmitterSends& Sends, float Gain, float Metres, float MaxDistance,
                float ReferenceDistance, const TQv3DEnvironment& Environment, int32_t Frames);
  // One chunk: BeginChunk, then Feed for every job with sends, in job
  // order, with its mono signal after its filter (Chunk.Frames values),
  // then MixChunk adds every slot's output onto the chunk's rows.
  void BeginChunk() noexcept { Cursor_ = 0; }
  void Feed(size_t Job, const float* Mono, const qvkernel::TChunk& Chunk) noexcept;
  // In place of Feed, for a kernel that adds the job's signal to the buses
  // itself: its sends (at most 2 * Qv3DMaxSends) into Out, their buses
  // cleared for a chunk of Frames where the chunk has not fed them yet;
  // returns how many. -1, with nothing done, when one of them has a filter
  // of its own: Feed takes those.
  int32_t Targets(size_t Job, qvkernel::TSendTarget* Out, int32_t Frames) noexcept;
  void MixChunk(const qvkernel::TChunk& Chunk) noexcept;

private:
  struct TSendJob {
    size_t Job;
    TQv3DSend* Send;
    float G0, G1;
    // Kept at hand for Targets, which then reads nothing of the emitter's.
    TQv3DEffectSlot* Slot;
    bool Filtered;  // the send's filter changes its signal in this pass
  };
  uint32_t Frequency_;
  int32_t Channels_;
  std::atomic<uint32_t> NextId_{1};
  std::vector<std::unique_ptr<TQv3DEffectSlot>> Items_;
  std::vector<TSendJob> Sends_;  // this pass's, in job order
  size_t Cursor_ = 0;            // the next of Sends_ a chunk feeds
  std::vector<float> Block_;     // one send's filtered signal over a chunk
};
