#pragma once
// The 3D scene and its renderer: sounds and emitters, and the sound
// renderer that turns the scene into interleaved float frames of 1, 2, 4, 6
// or 8 channels. The records its passes read (speakers, the channel mapper,
// sample views) are in Qv3DRenderRecords.h, the speaker layouts in
// Qv3DSpeakerSetup.h, the listener and environment in Qv3DListener.h.
//
// Threads: everything here is read and changed by render passes on the
// audio thread under the renderer's lock; other threads take the same lock
// (TQv3DSoundRenderer::Lock) before they add or remove sounds or emitters or
// change what a pass reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CrBoundMethod.h"
#include "foundation/CrMath.h"
#include "foundation/QvTypes.h"
#include "foundation/QvUtils.h"
#include "platform/Exceptions.h"
#include "platform/Lists.h"
#include "platform/Threads.h"
#include "render/Qv3DListener.h"
#include "render/Qv3DOwningList.h"
#include "render/Qv3DRenderRecords.h"
#include "render/Qv3DRingBuffer.h"
#include "render/Qv3DSpeakerSetup.h"

class TQv3DCustomEmitter;
class TQv3DCustomSound;
namespace qvkernel {
struct TJob;
struct TKernelSet;
}  // namespace qvkernel

// ---------------------------------------------------------------------------
// Sound and emitter lists

class TQv3DCuebank : public TQv3DOwningList<TQv3DCustomSound> {};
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

  bool FreeOnRemove = true;
  std::unique_ptr<TQv3DEmitterList> Emitters;
  TQvAudioParameters Parameters;
  std::unique_ptr<TQv3DChannelMapper> Mapper;  // pass-through; configured on first direct rendering
  bool Active = true;
  int32_t Length = 0;  // frames
  // Segment rings for a sound fed while it plays; none for a static sound,
  // whose segments are formed from its samples where they are read.
  std::unique_ptr<TQv3DAudioRingBuffer> Buffer;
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
  void SetPitch(float Value) override;  // values <= 0 (and NaN) are ignored
  int64_t GetPlaybackPosition() const override { return PlaybackPosition; }
  // Audio thread, under the renderer's lock: moves on by TimeDelta at the
  // sound's rate times Pitch and queues the end notice (OnEnd with this
  // emitter, on the sync manager's thread) when the end is reached.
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
  // The last pass's move in 16.16 frames and what it was formed from: a
  // pass as long, at the same pitch and rate, moves as far.
  struct TMove {
    bool Known = false;
    long double Delta = 0;
    uint32_t Pitch = 0, Frequency = 0;
    int64_t Frames = 0;
  } Move_;
};

// ---------------------------------------------------------------------------
// The renderer

class TQv3DSoundRenderer {
public:
  TQv3DSoundRenderer(uint8_t Channels, uint32_t Frequency);
  // Frees Sounds (and with them their emitters), then the speaker setup,
  // environment and mutex.
  ~TQv3DSoundRenderer();
  TQv3DSoundRenderer(const TQv3DSoundRenderer&) = delete;
  TQv3DSoundRenderer& operator=(const TQv3DSoundRenderer&) = delete;

  void Lock();
  void Unlock();
  // One render pass of FrameCount frames of SpeakerSetup->ChannelCount
  // interleaved floats into Buffer. FrameCount <= 0, no buffer or no
  // listener: nothing happens and no lock is taken.
  // Audio thread: takes the renderer's lock; allocates only when the scene
  // has grown (a new emitter's record, room for more emitters, a sound with
  // more channels) or the pass is longer than any before.
  void Render(TQv3DListener* Listener, int32_t FrameCount, float* Buffer);

  // Angle in [0, 2pi] of the listener-space vector (x, y); false when it is
  // on the vertical axis (no direction).
  static bool DirectionAngle(const TCrVector4& V, float& Angle);

  // Whether Emitter plays one of this renderer's sounds. Hold the lock.
  // Compares addresses only, so an end handler may ask it about an emitter
  // that another thread has freed meanwhile before it touches the emitter.
  bool HasEmitter(const TQv3DCustomEmitter* Emitter) const;

  // For tests and measurements: renderers created afterwards use vector
  // kernels of at most MaxFrames frames (16, 8, or 0 for the plain path).
  // Returns the width they will use on this processor. Every width gives
  // the same bits.
  static int LimitVectorWidth(int MaxFrames);
  // The kernel this renderer mixes positional emitters with, picked when
  // it was made: "avx512/N" or "avx2/N" for the built-in layout of N
  // channels, or "portable".
  const char* KernelName() const noexcept;

  std::unique_ptr<TQv3DSpeakerSetup> SpeakerSetup;
  uint32_t Frequency = 0;
  std::unique_ptr<TQv3DCuebank> Sounds;
  std::unique_ptr<TQv3DEnvironment> Environment;
  TQv3DGainValues MixBuffer;     // one value per speaker (the kernels keep theirs in registers)
  TQv3DGainValues SpeakerGains;  // target gains of the emitter being prepared
  std::unique_ptr<TMutex> Mutex;
  bool Written = false;

  using TJob = qvkernel::TJob;

private:
  // A positional emitter's pass: its placement (kept while its key holds),
  // its gains, and its job.
  void RenderPositional(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                        TQv3DCustomEmitter* Emitter);
  // SpeakerGains: the gains the emitter ramps to over this pass. False when
  // it is below the gain threshold and was not heard in its last pass
  // either: it has nothing to render.
  bool PanPositional(TQv3DRenderFlags Flags, const TQv3DPlacement& Placed, const TQv3DEmitterProps& Record);
  // The emitter's job, from its record's gains to SpeakerGains, and its
  // record moved on to the end of the pass.
  void AddPositionalJob(int32_t FrameCount, TQv3DRenderFlags Flags, const TQv3DPlacement& Placed,
                        TQv3DEmitterProps& Record, TQv3DCustomEmitter* Emitter);
  void RenderDirect(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                    TQv3DCustomEmitter* Emitter);
  void MixJobs(int32_t FrameCount, float* Buffer);

  std::vector<TJob> Jobs_;                         // this pass's emitters, rendered after the scene has been walked
  std::vector<float> Planar_;                      // one chunk of frames per output channel
  std::vector<float> PanWeights_;                  // the speaker setup's matrix, row by row
  std::vector<float> PanGains_;                    // the gain table in single precision, [step][speaker]
  std::unique_ptr<qvkernel::TKernelSet> Kernels_;  // picked once, for this speaker setup on this processor
  std::vector<float> Scratch_;                     // one value per heard channel of a direct sound
  std::vector<float> Ramp_;                        // n / FrameCount and 1 minus it for passes of RampFrames_ frames
  int32_t RampFrames_ = 0;
};
