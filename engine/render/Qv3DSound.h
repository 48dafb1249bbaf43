#pragma once
// The sounds and emitters of the 3D scene: what a sound holds for the
// renderer to read (its samples, or segment rings for a sound fed while it
// plays), and the emitters that play it, each with its place, gains and
// playback position.
//
// Threads: read and changed by render passes on the audio thread under the
// renderer's lock; other threads take the same lock
// (TQv3DSoundRenderer::Lock) before they add or remove sounds or emitters or
// change what a pass reads.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/CrBoundMethod.h"
#include "foundation/QvTypes.h"
#include "foundation/QvUtils.h"
#include "platform/Lists.h"
#include "render/Qv3DEffectSlots.h"
#include "render/Qv3DListener.h"
#include "render/Qv3DOwningList.h"
#include "render/Qv3DRenderRecords.h"
#include "render/Qv3DRingBuffer.h"
#include "render/Qv3DVoiceShaping.h"

// Playback positions and delays (frames * 65536) are kept inside +-2^60
// (about 12 years of frames at 44.1 kHz), so that the sums and differences
// a pass forms never overflow 64 bits.
inline constexpr int64_t Qv3DPositionLimit = int64_t(1) << 60;

inline int64_t Qv3DClampPosition(int64_t Value) noexcept {
  return std::clamp(Value, -Qv3DPositionLimit, Qv3DPositionLimit);
}

// Round to nearest, ties to even, kept inside the position range; NaN
// gives 0.
inline int64_t Qv3DRoundPosition(long double Value) noexcept {
  if (!(Value == Value)) return 0;
  if (Value >= static_cast<long double>(Qv3DPositionLimit)) return Qv3DPositionLimit;
  if (Value <= -static_cast<long double>(Qv3DPositionLimit)) return -Qv3DPositionLimit;
  return static_cast<int64_t>(std::llrint(Value));  // the default rounding mode: ties to even
}

class TQv3DCustomEmitter;
class TQv3DCustomSound;
class TQv3DTails;

// ---------------------------------------------------------------------------
// Sound and emitter lists

// The renderer's sounds. With Tails set, a sound deleted from the list while
// an emitter plays it is not freed at once: Tails keeps it, with its
// emitters, for the fade of the next pass (see Qv3DTails.h). A sound taken
// out without being freed (Extract, or FreeOnRemove off) is the caller's at
// once, and nothing of it plays on.
class TQv3DCuebank : public TQv3DOwningList<TQv3DCustomSound> {
public:
  TQv3DTails* Tails = nullptr;  // not owned

protected:
  void Notify(void* Ptr, TListNotification Action) override;
};
class TQv3DEmitterList : public TQv3DOwningList<TQv3DCustomEmitter> {};

// ---------------------------------------------------------------------------
// Sounds

class TQv3DCustomSound {
public:
  // Parameters.Channels channels of Length frames (Length must not be
  // negative, and Length * 16 must fit in 32 bits).
  TQv3DCustomSound(const TQvAudioParameters& Parameters, int32_t Length);
  // Frees Buffer, Mapper, then Emitters with every emitter still in it.
  virtual ~TQv3DCustomSound();
  TQv3DCustomSound(const TQv3DCustomSound&) = delete;
  TQv3DCustomSound& operator=(const TQv3DCustomSound&) = delete;

  // Called once per pass for an active sound, before its emitters.
  virtual void Update(long double TimeDelta) = 0;
  // Empties Buffer.
  virtual void Reset();
  // What the renderer reads; nothing for a sound that holds no samples.
  // Audio thread, under the renderer's lock: no allocation, no blocking.
  virtual TQv3DSampleView View() const noexcept { return {}; }
  // For a sound whose view moves under its emitters (a ring): Base, the
  // LoopBase they read the view against now, and true; false for a sound
  // whose emitters keep their own. Audio thread: no allocation.
  virtual bool EmitterBase(int64_t& /*Base*/) const noexcept { return false; }

  bool FreeOnRemove = true;
  std::unique_ptr<TQv3DEmitterList> Emitters;
  TQvAudioParameters Parameters;
  std::unique_ptr<TQv3DChannelMapper> Mapper;  // pass-through; configured on first direct rendering
  bool Active = true;
  int32_t Length = 0;  // frames
  // Segment rings for a sound fed while it plays; none for a static sound,
  // whose segments are formed from its samples where they are read.
  std::unique_ptr<TQv3DAudioRingBuffer> Buffer;
  // The renderer's tails while the sound is in its list (or kept for its
  // last pass): an emitter of it freed while heard fades there.
  TQv3DTails* Tails = nullptr;
};

// A sound whose samples are all there from its creation. It holds them as
// floats (4 bytes per sample) and nothing more.
class TQv3DStaticSound : public TQv3DCustomSound {
public:
  // Data: Length interleaved frames of Parameters.Channels floats, copied.
  TQv3DStaticSound(const float* Data, int32_t Length, const TQvAudioParameters& Parameters);
  // Shares Samples (at least Length frames of Parameters.Channels floats)
  // instead of copying them; the block lives while either side holds it.
  // Its floats must not change while the sound exists. NaNs and infinities
  // are heard as 0: a block that holds any is left as it is, and the sound
  // plays a cleaned copy of it instead. Finite says the caller has found
  // every float to be a number (AllFinite, say while it wrote them), which
  // spares the sound a pass over them. Bounded says, further, that every
  // float is at most BoundedLimit in magnitude (AllBounded), which spares
  // the renderer a range check per block of output.
  TQv3DStaticSound(std::shared_ptr<const float[]> Samples, int32_t Length, const TQvAudioParameters& Parameters,
                   bool Finite = false, bool Bounded = false);
  // Whether none of Count floats is a NaN or an infinity.
  static bool AllFinite(const float* Data, size_t Count) noexcept;
  // 2^55: BoundedSampleLimit, beside the checks these two forward to.
  static constexpr float BoundedLimit = BoundedSampleLimit;
  // Whether every one of Count floats is a number of magnitude at most
  // BoundedLimit (which makes it finite as well).
  static bool AllBounded(const float* Data, size_t Count) noexcept;
  void SetLoop(bool Value);
  void Update(long double TimeDelta) override;
  // Drops every segment and restarts every emitter at frame 0: the sound
  // is silent afterwards.
  void Reset() override;
  TQv3DSampleView View() const noexcept override;

  // The floats the sound plays (the shared block, or its cleaned copy).
  const std::shared_ptr<const float[]>& Samples() const noexcept { return Samples_; }

  bool Loop = false;

private:
  std::shared_ptr<const float[]> Samples_;
  bool Bounded_ = false;  // every float of Samples_ passes AllBounded
  bool Emptied_ = false;  // Reset ran: no segment can be read any more
};

// ---------------------------------------------------------------------------
// Emitters

using TQv3DEmitterEvent = TCrBoundMethod<void(TQv3DCustomEmitter* Sender)>;

struct TQv3DVector {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

// One playing instance of a sound. It joins its sound's Emitters when it is
// created and leaves it when it is freed.
class TQv3DCustomEmitter {
public:
  explicit TQv3DCustomEmitter(TQv3DCustomSound* Sound);  // a sound is required
  // Leaves its sound's list. Freed while its sound is in a renderer's list,
  // it first leaves what its fade needs to the renderer's tails, so that
  // what it played fades out over the next pass rather than stopping dead.
  // Under the renderer's lock.
  virtual ~TQv3DCustomEmitter();
  TQv3DCustomEmitter(const TQv3DCustomEmitter&) = delete;
  TQv3DCustomEmitter& operator=(const TQv3DCustomEmitter&) = delete;

  virtual float GetPitch() const = 0;
  virtual void SetPitch(float Value) = 0;
  // Fires OnUpdate; subclasses call it first and then move on.
  // Audio thread, under the renderer's lock.
  virtual void Advance(long double TimeDelta);
  virtual int64_t GetPlaybackPosition() const = 0;  // frames * 65536

  // Panned only when the sound has one channel and Direct is off.
  bool RendersDirect() const noexcept;
  // Ends the emitter early without a click: its gain goes to 0 over the
  // next pass (the fade of a gain below the threshold, so Flags must hold
  // rfGain), and in the pass after, Done (with this emitter) is queued
  // once for the sync manager's thread, where the emitter may be freed.
  // Its end notice no longer comes. Under the renderer's lock.
  void FadeOut(const TCrBoundMethod<void(TQv3DCustomEmitter* Sender)>& Done);
  // Whether FadeOut was called: the emitter is ending, and queues no end.
  bool Fading() const noexcept { return Fade_ != TFade::None; }

  bool FreeOnRemove = true;
  TQv3DUpdateEvent OnUpdate;
  TQv3DCustomSound* Sound = nullptr;  // not owned
  bool Active = true;
  bool Direct = false;
  TQv3DVector Position;
  float Gain = 1.0f;
  float Rolloff = 1.0f;
  float MaxDistance = 10000.0f;
  float ReferenceDistance = 1.0f;
  TQv3DRenderFlags Flags = 255;
  int64_t LoopBase = 0;   // playback position where the current repetition began
  bool Restart = false;   // drop the listener's history at the next lookup
  const uint64_t Serial;  // unique per emitter over the process's life
  // Filter, occlusion and cone; they act on positioned voices only.
  TQv3DVoiceShaping Shaping;
  // Sends to effect slots; they act on positioned emitters only.
  TQv3DEmitterSends Sends;

protected:
  // Stands in for Freed in its fade, once Freed is gone: its sound, place,
  // gains, shaping, sends and serial (the listener's record of Freed is
  // this one's), in no sound's list and with no handlers. Tails only.
  struct TStandIn {};
  TQv3DCustomEmitter(const TQv3DCustomEmitter& Freed, TStandIn);

private:
  enum class TFade : uint8_t { None, Asked, Fading, Told };
  TFade Fade_ = TFade::None;
  TCrBoundMethod<void(TQv3DCustomEmitter* Sender)> Faded_;
};

// Plays a static sound with a pitch factor, optional repetition and an end
// event delivered on the sync manager's thread.
class TQv3DStaticEmitter : public TQv3DCustomEmitter {
public:
  // Sound must be a TQv3DStaticSound (anything else raises).
  explicit TQv3DStaticEmitter(TQv3DCustomSound* Sound);
  // Drops every pending end call first: none arrives after destruction.
  ~TQv3DStaticEmitter() override;

  float GetPitch() const override { return Pitch; }
  void SetPitch(float Value) override;  // values <= 0, NaN and infinities are ignored
  int64_t GetPlaybackPosition() const override { return PlaybackPosition; }
  // Audio thread, under the renderer's lock: moves on by TimeDelta at the
  // sound's rate times Pitch and queues the end notice (OnEnd with this
  // emitter, on the sync manager's thread) when the end is reached: once
  // per end (a looping sound's each repetition), however long the emitter
  // stays at its end before it is freed or restarted.
  void Advance(long double TimeDelta) override;
  void SetPlaybackFrame(int32_t Frame);
  // Restarts from Value (sets Restart; LoopBase := 0).
  void SetPlaybackPosition(int64_t Value);
  // Fires OnEnd now (the notice Advance queues does the same).
  void DoEnd();

  TQv3DStaticSound* StaticSound() const noexcept { return static_cast<TQv3DStaticSound*>(Sound); }

  int64_t PlaybackPosition = 0;
  float Pitch = 1.0f;
  TQv3DEmitterEvent OnEnd;

private:
  bool EndQueued_ = false;  // the end notice of the present end has been queued
  // The last pass's move in 16.16 frames and what it was formed from: a
  // pass as long, at the same pitch and rate, moves as far.
  struct TMove {
    bool Known = false;
    long double Delta = 0;
    uint32_t Pitch = 0, Frequency = 0;
    int64_t Frames = 0;
  } Move_;
};
