#pragma once
// What plays on for one pass after it has left the scene: emitters freed
// while they may still be heard, and sounds deleted from the renderer's
// list while emitters play them. The next pass fades each of them out as
// it fades an emitter made inactive (the fade of a gain below the
// threshold: reading on at its last pass's rate, its gains ramping to
// silence), after every sound of the scene: the kept sounds' emitters sound
// by sound, then the freed emitters in the order they were freed. What has
// faded is freed afterwards on another thread, never on the audio thread.
//
// A freed emitter leaves a stand-in: a copy of what its fade reads (its
// sound, place, gains, shaping, sends, and its serial, under which the
// listener keeps its record). A deleted sound is kept whole, with its
// emitters and its samples or ring, so that nothing a fade reads is gone.
//
// Threads: kept under the renderer's lock on threads other than the audio
// thread; played and ended by the passes on the audio thread under the
// same lock, allocating and freeing nothing; what has played is handed
// over under the lock (TakePlayed) and freed outside it.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "render/Qv3DListener.h"
#include "render/Qv3DSound.h"

// Stands in for a freed emitter in its fade.
class TQv3DStandInEmitter final : public TQv3DCustomEmitter {
public:
  explicit TQv3DStandInEmitter(const TQv3DCustomEmitter& Freed) : TQv3DCustomEmitter(Freed, TStandIn{}) {}
  // In no list; its sound may be gone by now.
  ~TQv3DStandInEmitter() override { Sound = nullptr; }
  TQv3DStandInEmitter(const TQv3DStandInEmitter&) = delete;
  TQv3DStandInEmitter& operator=(const TQv3DStandInEmitter&) = delete;

  float GetPitch() const override { return 1.0f; }
  void SetPitch(float) override {}
  // A fade reads on from its record, whatever this says.
  int64_t GetPlaybackPosition() const override { return 0; }
};

class TQv3DTails {
public:
  // At most this many freed emitters fade in one pass. One freed while all
  // are taken stops dead, as every freed emitter did before. A pass is a
  // few milliseconds: more than this many heard emitters freed within one
  // is a scene torn down, where the output stops just after.
  static constexpr int32_t MaxEmitters = 128;

  TQv3DTails();
  // Frees everything it holds, played or not.
  ~TQv3DTails();
  TQv3DTails(const TQv3DTails&) = delete;
  TQv3DTails& operator=(const TQv3DTails&) = delete;

  // Under the renderer's lock, not on the audio thread.
  // From ~TQv3DCustomEmitter, while its own members are whole: a stand-in
  // for Emitter, when a place is free. The places are made at the first.
  void KeepEmitter(const TQv3DCustomEmitter& Emitter) noexcept;
  // Sound, deleted from the renderer's list: kept, with its emitters, until
  // the next pass has faded them out; their pending notices are dropped,
  // as freeing them would. Freed at once when nothing of it can be heard
  // (no emitter of it, nor a stand-in for one).
  void KeepSound(std::unique_ptr<TQv3DCustomSound> Sound) noexcept;
  // Sound leaves the renderer without being freed, or is freed without
  // being kept: no stand-in reads it any more.
  void Forget(const TQv3DCustomSound* Sound) noexcept;

  // Audio thread, in a pass: what fades in it.
  int32_t SoundCount() const noexcept { return static_cast<int32_t>(Sounds_.size()); }
  // The kept sound at Index, or null for one that has played.
  TQv3DCustomSound* Sound(int32_t Index) const noexcept;
  int32_t EmitterCount() const noexcept { return Used_; }
  // The stand-in at Index, or null for one that Forget took away.
  TQv3DCustomEmitter* Emitter(int32_t Index) noexcept;
  // After the pass's mix, before Records' EndPass: the records of what
  // faded leave Records without being freed, the stand-ins' places are
  // free again, and the kept sounds have played. Whether anything waits
  // for TakePlayed.
  bool EndPass(TQv3DEmitterPropsList& Records) noexcept;

  // What has played: for the caller to free outside the renderer's lock.
  struct TPlayed {
    std::vector<std::unique_ptr<TQv3DCustomSound>> Sounds;
    std::vector<TQv3DEmitterPropsList::TDetached> Records;
  };
  // Under the renderer's lock, not on the audio thread: moves what has
  // played into Into.
  void TakePlayed(TPlayed& Into);

private:
  struct TKept {
    std::unique_ptr<TQv3DCustomSound> Sound;
    bool Played = false;
  };
  // Room for Count more records to be detached in the next pass, on top
  // of those waiting already; false without memory for it.
  bool ReserveRecords(size_t Count) noexcept;

  std::vector<TKept> Sounds_;
  std::unique_ptr<std::optional<TQv3DStandInEmitter>[]> Places_;  // MaxEmitters, made at the first
  int32_t Used_ = 0;                                              // places 0 .. Used_ - 1 fade in the next pass
  std::vector<TQv3DEmitterPropsList::TDetached> Records_;         // played, waiting for TakePlayed
  size_t Pending_ = 0;                                            // records the next pass may detach at most
};
