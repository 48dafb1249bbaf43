#pragma once
// The sound renderer, which turns the 3D scene into interleaved float
// frames of 1, 2, 4, 6 or 8 channels. The scene is in the headers it
// includes: the records its passes read (speakers, the channel mapper,
// sample views) in Qv3DRenderRecords.h, the speaker layouts in
// Qv3DSpeakerSetup.h, the listener and environment in Qv3DListener.h, the
// sounds and emitters in Qv3DSound.h.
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
#include "render/Qv3DBinauralPan.h"
#include "render/Qv3DEffectSlots.h"
#include "render/Qv3DHrtfSet.h"
#include "render/Qv3DListener.h"
#include "render/Qv3DRenderRecords.h"
#include "render/Qv3DSound.h"
#include "render/Qv3DSpeakerSetup.h"
#include "render/Qv3DTails.h"

namespace qvkernel {
struct TJob;
struct TKernelSet;
struct TSendTarget;
struct TChunk;
struct TPanMatrix;
}  // namespace qvkernel

// ---------------------------------------------------------------------------
// The renderer

class TQv3DSoundRenderer {
public:
  TQv3DSoundRenderer(uint8_t Channels, uint32_t Frequency);
  // Waits for a release of tails the sync manager has yet to run (see
  // ReleaseTails), then frees Sounds (and with them their emitters), the
  // tails, the speaker setup, environment and mutex.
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
  // The scene time a pass of FrameCount frames moves on by: its frames at
  // Frequency, times the environment's TimeScale (0 without a frequency).
  // Under the lock.
  long double PassTime(int32_t FrameCount) const noexcept;

  // Angle in [0, 2pi] of the listener-space vector (x, y); false when it is
  // on the vertical axis (no direction).
  static bool DirectionAngle(const TCrVector4& V, float& Angle);

  // Frees what the tails have faded out (kept sounds with their samples,
  // the listener's records of freed emitters), taking the lock only to
  // hand them over. After a pass in which tails played, the sync manager
  // runs this by itself; without a sync manager, call it now and then.
  // Not on the audio thread, without the lock held.
  void ReleaseTails();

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

  // Binaural output (a renderer of 2 channels): positional mono emitters
  // through the HRTF pairs of Set from the next pass on, crossfading from
  // what they played; null: back to the speaker pan. Returns the set it
  // replaces, for the caller to free outside the lock. Hold the lock.
  // Throws ESofaError when Set was prepared for another rate or the
  // renderer has not 2 channels.
  std::shared_ptr<const TQv3DHrtfSet> UseHrtf(std::shared_ptr<const TQv3DHrtfSet> Set);
  const TQv3DHrtfSet* Hrtf() const noexcept { return Binaural_ ? Binaural_->Set() : nullptr; }
  // The binaural stage's kernel ("avx2" or "portable"), or "" without one.
  const char* BinauralKernelName() const noexcept { return Binaural_ ? Binaural_->KernelName() : ""; }

  std::unique_ptr<TQv3DSpeakerSetup> SpeakerSetup;
  uint32_t Frequency = 0;
  std::unique_ptr<TQv3DCuebank> Sounds;
  // Emitters freed and sounds deleted from Sounds while heard: they fade
  // out in the next pass, after the scene.
  std::unique_ptr<TQv3DTails> Tails;
  std::unique_ptr<TQv3DEnvironment> Environment;
  TQv3DGainValues MixBuffer;                  // one value per speaker (the kernels keep theirs in registers)
  TQv3DGainValues SpeakerGains;               // target gains of the emitter being prepared
  std::unique_ptr<TQv3DEffectSlots> Effects;  // effect slots, mixed in after the pan
  std::unique_ptr<TMutex> Mutex;
  bool Written = false;

  using TJob = qvkernel::TJob;

private:
  // A positional emitter's pass: its placement (kept while its key holds),
  // its gains, and its job.
  // Ending: the fade pass of an emitter no longer rendered (RenderEnding).
  void RenderPositional(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                        TQv3DCustomEmitter* Emitter, bool Ending = false);
  // An emitter that is not rendered in this pass (it or its sound is
  // inactive) but was heard in its last one fades out over this pass, as
  // one below the gain threshold does: it reads on from where its record
  // left off, at its last pass's rate, ramping to silence, while the
  // record keeps its position, so that the emitter, active again, goes on
  // from the place it stopped at and ramps up from silence.
  void RenderEnding(TQv3DListener* Listener, int32_t FrameCount, TQv3DCustomEmitter* Emitter);
  // The tails' fades, after the scene, and what they leave for ReleaseTails.
  void RenderTails(TQv3DListener* Listener, int32_t FrameCount);
  void EndTails(TQv3DListener* Listener);
  // Sync manager's thread: ReleaseTails, queued by EndTails.
  void ReleaseQueuedTails();
  // SpeakerGains: the gains the emitter ramps to over this pass. False when
  // it is below the gain threshold and was not heard in its last pass
  // either: it has nothing to render.
  bool PanPositional(TQv3DRenderFlags Flags, const TQv3DPlacement& Placed, const TQv3DEmitterProps& Record,
                     bool Binaural, bool Ending);
  // The emitter's job, from its record's gains to SpeakerGains, and its
  // record moved on to the end of the pass.
  void AddPositionalJob(int32_t FrameCount, TQv3DRenderFlags Flags, const TQv3DPlacement& Placed,
                        TQv3DEmitterProps& Record, TQv3DCustomEmitter* Emitter, bool Ending);
  void RenderDirect(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record, TQv3DCustomEmitter* Emitter,
                    bool Ending = false);
  void MixJobs(int32_t FrameCount, float* Buffer);
  // One chunk of every job, onto the chunk's rows (binaural voices onto
  // Voices' rows); the sends fed on the way.
  void MixChunkJobs(const qvkernel::TChunk& C, const qvkernel::TPanMatrix& M, const qvkernel::TChunk* Voices);
  // The run of filtered or sending jobs from Jobs_[First] on that the
  // vector kernel takes whole, up to a batch: their filters' lanes and
  // their sends made ready for a chunk of Frames. Returns how many; 0:
  // Jobs_[First] goes the way of MonoBlocks and Feed.
  int32_t FilteredRun(size_t First, int32_t Frames);

  std::vector<TJob> Jobs_;                         // this pass's emitters, rendered after the scene has been walked
  std::vector<float> Planar_;                      // one chunk of frames per output channel
  std::vector<float> PanWeights_;                  // the speaker setup's matrix, row by row
  std::vector<float> PanGains_;                    // the gain table in single precision, [step][speaker]
  std::unique_ptr<qvkernel::TKernelSet> Kernels_;  // picked once, for this speaker setup on this processor
  std::vector<float> Scratch_;                     // one value per heard channel of a direct sound
  std::vector<float> Mono_;                        // filtered emitters' mono signals, one chunk each, a batch
  std::vector<float> Ramp_;                        // n / FrameCount and 1 minus it for passes of RampFrames_ frames
  int32_t RampFrames_ = 0;
  std::unique_ptr<TQv3DBinauralPan> Binaural_;  // binaural output only
  bool ReleaseQueued_ = false;                  // under the lock: ReleaseQueuedTails waits on the sync manager
  // A batch of filtered or sending jobs for the vector kernel: their
  // filters' lanes, and their sends job after job (job k's are
  // SendTargets_[SendFirst_[k] .. SendFirst_[k + 1])).
  std::unique_ptr<TQv3DFilterLanes> Lanes_;
  std::vector<qvkernel::TSendTarget> SendTargets_;
  std::vector<int32_t> SendFirst_;
};
