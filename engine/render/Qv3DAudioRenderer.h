#pragma once
// The 3D scene and its renderer: speaker layouts with their panning tables
// and channel mapper, the listener with its per-emitter history, the
// environment, sounds and emitters, and the sound renderer that turns the
// scene into interleaved float frames of 1, 2, 4, 6 or 8 channels.
//
// Output channel order (index: speaker id): 0 front left (-1), 1 front
// right (1), 2 centre (0), 3 low frequency (100), 4/5 second pair (-2/2),
// 6/7 third pair (-3/3).
//
// Threads: everything here is read and changed by render passes on the
// audio thread under the renderer's lock; other threads take the same lock
// (TQv3DSoundRenderer::Lock) before they add or remove sounds or emitters or
// change what a pass reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "foundation/CrBoundMethod.h"
#include "foundation/CrMath.h"
#include "foundation/QvTypes.h"
#include "foundation/QvUtils.h"
#include "platform/Exceptions.h"
#include "platform/Lists.h"
#include "platform/Threads.h"
#include "render/Qv3DRingBuffer.h"

class TQv3DCustomEmitter;
class TQv3DCustomSound;
namespace qvkernel {
struct TJob;
struct TKernelSet;
}  // namespace qvkernel

// ---------------------------------------------------------------------------
// Speakers and channel mapping

struct TQv3DSpeaker {
  float Angle;  // radians; 0 ahead, negative to the left
  int8_t Id;    // 0 centre, +-1 front pair, +-2 second pair, +-3 third pair; 100 low frequency
};
using TQv3DSpeakerSettings = std::vector<TQv3DSpeaker>;

// One row per output channel, one column per speaker mapped from.
using TQv3DChannelMatrix = std::vector<std::vector<float>>;

// Folds speaker values (or a sound's channels, in pass-through mode) into
// interleaved output frames with a fixed weight matrix.
class TQv3DChannelMapper {
public:
  TQv3DChannelMapper();
  void SetSpeakers(const TQv3DSpeakerSettings& Speakers, int32_t ChannelCount);
  // Source channel i is placed at the position of output channel index i.
  // Source channels from index 8 on have no position and are not heard.
  void SetPassThrough(int32_t SourceChannels, int32_t ChannelCount);
  // One output frame from one value per speaker: with Overwrite each channel
  // starts from 0, else from what is there; Cursor moves on one frame.
  // Audio thread: no allocation, no blocking.
  void Mix(const float* Values, float*& Cursor, bool Overwrite) const;
  // The values from this index on have weight 0 in every output channel
  // (at most 8 in pass-through mode): a reader need not form them.
  int32_t HeardCount() const noexcept { return Heard_; }

  TQv3DChannelMatrix Matrix;
  TQv3DSpeakerSettings Speakers;
  std::vector<int8_t> DefaultIds;  // speaker id of output channel index 0..7
  int32_t ChannelCount = 0;        // 0 until configured

private:
  void Rebuild();
  int32_t Heard_ = 0;
};

// The virtual speaker layout for an output channel count and its panning
// table over the full circle in 1440 steps.
class TQv3DSpeakerSetup {
public:
  explicit TQv3DSpeakerSetup(uint8_t Channels);
  ~TQv3DSpeakerSetup();
  TQv3DSpeakerSetup(const TQv3DSpeakerSetup&) = delete;
  TQv3DSpeakerSetup& operator=(const TQv3DSpeakerSetup&) = delete;

  // Gain of one speaker for a direction angle in [0, 2pi] (the renderer's
  // angle of the listener-space vector (x, y)). An angle that lands one
  // step past the table takes entry 0, the same direction; other angles
  // outside the circle wrap round it. An unknown speaker gets 0.
  float GetGain(int32_t SpeakerIndex, float Angle) const;
  // GetGain in two halves: the table step of an angle, and one speaker's
  // gain at a step (0 for an unknown speaker or step).
  int32_t AngleStep(float Angle) const noexcept;
  float GainAt(int32_t SpeakerIndex, int32_t Step) const noexcept;

  int32_t SpeakerCount = 0;  // 4, 5, 7, or 0 for a channel count without a layout
  int32_t ChannelCount = 0;
  TQv3DSpeakerSettings Speakers;
  int32_t Resolution = 0;
  uint8_t Channels = 0;
  std::vector<std::vector<long double>> GainTable;  // [speaker][angle step]
  std::unique_ptr<TQv3DChannelMapper> Mapper;

private:
  void SelectLayout();
  void BuildGainTable(int32_t Resolution);
};

// ---------------------------------------------------------------------------
// Listener and environment

using TQv3DGainValues = std::vector<float>;

using TQv3DRenderFlags = uint8_t;
enum : TQv3DRenderFlags {
  rfDelay = 1 << 0,  // heard with the delay of its distance (Doppler); positional emitters
  rfGain = 1 << 1,   // gains, distance attenuation, threshold and panning
};

// Sender and the duration of the render pass in seconds.
using TQv3DUpdateEvent = TCrBoundMethod<void(void* Sender, double TimeDelta)>;

// What a listener remembers of one emitter between passes.
// Everything a positional pass's distance, distance gain and direction
// depend on, as bits, so that equal keys mean equal inputs (-0 is not 0,
// and a NaN matches itself).
struct TQv3DPlacementKey {
  decltype(TCrMathProcs::VectorTransform) Transform = nullptr;  // the one in use
  uint32_t Matrix[16] = {};                                     // the listener's
  uint32_t Position[3] = {};                                    // the emitter's
  uint32_t DistanceScale = 0, MaxDistance = 0, Rolloff = 0, ReferenceDistance = 0, Gain = 0, ListenerGain = 0;
  uint32_t Modes = 0;                        // render flags and distance model
  uint32_t SpeedOfSound = 0, Frequency = 0;  // the environment's, and the sound's rate
};
static_assert(std::has_unique_object_representations_v<TQv3DPlacementKey>, "compared byte for byte");

// What a placement gave: the distance, the gain before the threshold, the
// direction's angle where there is one and its step in the pan table, and
// the delay in 16.16 frames of the sound.
struct TQv3DPlacement {
  TQv3DPlacementKey Key;
  float Distance = 0, Gain = 1, Angle = 0;
  int32_t Step = 0;
  int64_t Delay = 0;
  bool HasAngle = false;
  bool Known = false;
};

struct TQv3DEmitterProps {
  TQv3DCustomEmitter* Emitter = nullptr;  // not owned; never dereferenced once gone
  TQv3DGainValues Gains;                  // gains at the end of the previous pass; empty until rendered
  int64_t LastPosition = 0;               // playback position reached at the end of the previous pass
  TQv3DPlacement Placement;               // the previous positional pass's, kept while its key holds
  bool Used = false;                      // looked up during the current pass
  uint64_t Serial = 0;                    // the emitter's serial: a later emitter at the same address never matches
  size_t Index = 0;                       // position in the owning list
};

class TQv3DEmitterPropsList {
public:
  TQv3DEmitterPropsList();
  ~TQv3DEmitterPropsList();
  TQv3DEmitterPropsList(const TQv3DEmitterPropsList&) = delete;
  TQv3DEmitterPropsList& operator=(const TQv3DEmitterPropsList&) = delete;

  void BeginPass() noexcept;
  // The emitter's record, created when it has none or when its Restart
  // request is set. Allocates only for a new record.
  TQv3DEmitterProps& GetProps(TQv3DCustomEmitter* Emitter);
  // Clears the restart requests of the emitters looked up and releases the
  // records that were not.
  void EndPass();
  int32_t Count() const noexcept { return static_cast<int32_t>(Items.size()); }

  std::vector<std::unique_ptr<TQv3DEmitterProps>> Items;

private:
  void Remove(size_t Index);
  std::unordered_map<uint64_t, TQv3DEmitterProps*> BySerial_;
  size_t Hint_ = 0;  // emitters are visited in the same order every pass
};

class TQv3DListener {
public:
  TQv3DListener();
  ~TQv3DListener();
  TQv3DListener(const TQv3DListener&) = delete;
  TQv3DListener& operator=(const TQv3DListener&) = delete;

  void DoUpdate(double TimeDelta);

  float Gain = 1.0f;
  std::unique_ptr<TQv3DEmitterPropsList> EmitterProps;
  TQv3DRenderFlags Flags = 255;
  TCrMatrix4 Matrix = IdentityMatrix;  // scene -> listener space: -y ahead, +x right, +y behind
  TQv3DUpdateEvent OnUpdate;
};

enum TQv3DDistanceModel : uint8_t {
  dmInverseDistance = 0,
  dmInverseDistanceClamped = 1,
  dmLinearDistance = 2,
  dmLinearDistanceClamped = 3,
};

class TQv3DEnvironment {
public:
  TQv3DEnvironment();
  // Distance is already scaled to metres. Always finite: a model whose
  // divisor comes out 0 gives 1.0, and NaN arguments give 1.0 as well.
  float DistanceGain(float Distance, float MaxDistance, float Rolloff, float ReferenceDistance) const;

  float DistanceScale = 1.0f;   // metres per scene unit
  float SpeedOfSound = 343.3f;  // metres per second
  float TimeScale = 1.0f;
  TQv3DDistanceModel DistanceModel = dmInverseDistanceClamped;
  float GainThreshold = 0.0001f;
};

// ---------------------------------------------------------------------------
// Owning lists

// The platform's list of references, typed, with one rule: an item whose
// FreeOnRemove is set is freed when it is deleted from the list (Delete,
// Remove, Clear, destruction; Extract takes it out without freeing). Clear
// and destruction go from the last item to the first. The item is out of
// the list before it is freed, so its destructor may look the list up.
template <class T>
class TQv3DOwningList : public TList {
public:
  TQv3DOwningList() = default;
  ~TQv3DOwningList() override { Clear(); }

  int32_t Add(T* Item) { return TList::Add(Item); }
  int32_t Remove(T* Item) { return TList::Remove(Item); }
  T* Extract(T* Item) { return static_cast<T*>(TList::Extract(Item)); }
  T* Items(int32_t Index) const { return static_cast<T*>(Get(Index)); }
  T* operator[](int32_t Index) const { return Items(Index); }

protected:
  void Notify(void* Ptr, TListNotification Action) override {
    T* item = static_cast<T*>(Ptr);
    if (Action == lnDeleted && item->FreeOnRemove) delete item;
  }
};

class TQv3DCuebank : public TQv3DOwningList<TQv3DCustomSound> {};
class TQv3DEmitterList : public TQv3DOwningList<TQv3DCustomEmitter> {};

// ---------------------------------------------------------------------------
// Sounds

// What a render pass reads of a sound: Frames interleaved frames of
// Channels floats, of which the spline segments 0 .. Segments - 1 may be
// read (segment k runs from frame k to k + 1 and needs frames k - 1 .. k + 2).
// Segments 0 .. Straight - 1 find those frames inside Data; a looping
// sound's last two segments (Straight .. Segments - 1) read frames 0 and 1
// after its last frame. A looping sound's reads wrap at Frames.
struct TQv3DSampleView {
  const float* Data = nullptr;
  int32_t Channels = 0;
  int64_t Frames = 0;
  int64_t Segments = 0;
  int64_t Straight = 0;
  bool Loop = false;
  // Every sample is a number of magnitude at most
  // TQv3DStaticSound::BoundedLimit, so every point of the curve through
  // them stays in the range the vector kernels take without checking.
  bool Bounded = false;
};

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
  void RenderPositional(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                        TQv3DCustomEmitter* Emitter);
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
