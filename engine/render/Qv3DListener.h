#pragma once
// The listener with what it remembers of every emitter between passes, and
// the environment that sets distance attenuation, the speed of sound and
// the gain threshold.
//
// Threads: read and changed by render passes on the audio thread under the
// renderer's lock; other threads take the same lock
// (TQv3DSoundRenderer::Lock) before they change what a pass reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "foundation/CrBoundMethod.h"
#include "foundation/CrMath.h"
#include "render/Qv3DBinauralPan.h"
#include "render/Qv3DVoiceFilter.h"

class TQv3DCustomEmitter;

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
  float Dir[3] = {};  // the emitter in listener space
  bool HasAngle = false;
  bool Known = false;
};

struct TQv3DEmitterProps {
  TQv3DCustomEmitter* Emitter = nullptr;  // not owned; never dereferenced once gone
  TQv3DGainValues Gains;                  // gains at the end of the previous pass; empty until rendered
  int64_t LastPosition = 0;               // playback position reached at the end of the previous pass
  int64_t LastStep = 0;                   // the previous pass's move per frame (16.16 frames)
  TQv3DPlacement Placement;               // the previous positional pass's, kept while its key holds
  bool Used = false;                      // looked up during the current pass
  bool Ending = false;                    // used only for the fade of an emitter no longer rendered
  uint64_t Serial = 0;                    // the emitter's serial: a later emitter at the same address never matches
  size_t Index = 0;                       // position in the owning list
  TQv3DVoiceFilter Filter;                // the voice's filter, where its pass runs one
  // Binaural output: what its HRTF pair keeps between passes.
  std::unique_ptr<TQv3DBinauralVoice> Binaural;
};

class TQv3DEmitterPropsList {
public:
  using TBySerial = std::unordered_map<uint64_t, TQv3DEmitterProps*>;
  // A record out of the list and not freed, with its index entry: freed
  // wherever the holder drops it.
  struct TDetached {
    std::unique_ptr<TQv3DEmitterProps> Record;
    TBySerial::node_type Key;
  };

  TQv3DEmitterPropsList();
  ~TQv3DEmitterPropsList();
  TQv3DEmitterPropsList(const TQv3DEmitterPropsList&) = delete;
  TQv3DEmitterPropsList& operator=(const TQv3DEmitterPropsList&) = delete;

  void BeginPass() noexcept;
  // The emitter's record, created when it has none or when its Restart
  // request is set. Allocates only for a new record.
  TQv3DEmitterProps& GetProps(TQv3DCustomEmitter* Emitter);
  // The emitter's record if it has one, left as it is (not marked used,
  // whatever its Restart request). No allocation.
  TQv3DEmitterProps* FindProps(const TQv3DCustomEmitter* Emitter) noexcept;
  // Clears the restart requests of the emitters looked up (other than for
  // a fade: the request waits until the emitter plays again) and releases
  // the records that were not.
  void EndPass();
  // Takes the record of the emitter with Serial, if there is one, out of
  // the list into Into, allocating and freeing nothing: the audio thread
  // leaves a gone emitter's record to be freed on another. Its place stays
  // empty until EndPass, so call it after the pass's lookups.
  bool Detach(uint64_t Serial, TDetached& Into) noexcept;
  int32_t Count() const noexcept { return static_cast<int32_t>(Items.size()); }

  std::vector<std::unique_ptr<TQv3DEmitterProps>> Items;

private:
  void Remove(size_t Index);
  TBySerial BySerial_;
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
  float AirAbsorption = 0.0f;  // treble lost per metre: Qv3DAirDbPerMetre times this
};
