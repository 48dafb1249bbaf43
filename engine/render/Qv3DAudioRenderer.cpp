#include "render/Qv3DAudioRenderer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DRenderKernels.h"

namespace {

constexpr long double kTwoPi = 2.0L * CrPi;

// Whether a record holds the gains of a path with Count gains and any of
// them is heard: what a pass below the gain threshold fades out.
bool Audible(const TQv3DGainValues& Gains, int32_t Count) noexcept {
  if (Gains.size() != static_cast<size_t>(Count)) return false;
  return std::any_of(Gains.begin(), Gains.end(), [](float G) { return G != 0.0f; });
}

// Where a fade of FrameCount frames from Last ends, reading on at Step per
// frame: a step that was formed over a shorter pass is held to what the
// position range allows, so that the sum never overflows.
int64_t FadeTarget(int64_t Last, int64_t Step, int32_t FrameCount) noexcept {
  const int64_t bound = 2 * Qv3DPositionLimit / FrameCount;
  return Qv3DClampPosition(Last + std::clamp(Step, -bound, bound) * FrameCount);
}

}  // namespace

bool TQv3DSoundRenderer::HasEmitter(const TQv3DCustomEmitter* Emitter) const {
  for (int32_t i = 0; i < Sounds->Count(); ++i)
    if ((*Sounds)[i]->Emitters->IndexOf(Emitter) >= 0) return true;
  return false;
}

// ===========================================================================
// Renderer
//
// A pass first walks the scene in the prescribed order (events, advances,
// gains, records) and turns every audible emitter into a job; the jobs are
// then mixed chunk by chunk into one planar block per output channel, which
// is finally interleaved into the caller's buffer. Each output sample still
// receives exactly the additions of the one-frame mapper in the same order
// (the first emitter onto 0, every later one onto the running sum), so the
// result is bit for bit that of mixing each emitter straight into the
// interleaved buffer.
//
// The vector kernel leaves out additions that cannot change a sum (terms
// whose weight is 0, and the +-0 terms of emitters whose gains are all 0 at
// both ends of the ramp, or of speakers whose gains are). A planar sum
// starts at +0 and, in round-to-nearest, a sum of two floats is -0 only
// when both are -0, so it is never -0 and adding +-0 to it changes nothing.
// This holds while every term is finite, which the kernel makes sure of:
// gains are bounded per job and samples per block, and a block that fails
// the bound takes the plain per-frame path. It
// assumes the default floating-point environment (no flush to zero), in
// which a sum of floats never rounds to a zero.

namespace {

constexpr int32_t kRampCache = 1 << 16;  // passes up to this long keep their gain ramp

using qvkernel::kChunkFrames;
using qvkernel::kFastLimit;
using qvkernel::kMaxSpeakers;
using qvkernel::TChunk;
using qvkernel::TPanMatrix;

// The widest vector kernel renderers made from now on may use.
std::atomic<int> MaxKernelWidth{16};

}  // namespace

int TQv3DSoundRenderer::LimitVectorWidth(int MaxFrames) {
  MaxKernelWidth.store(MaxFrames, std::memory_order_relaxed);
  // What the 6-channel layout gets is what every built-in layout gets.
  static constexpr float kSix[6][5] = {{0, 1, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 1, 0, 0},
                                       {1, 1, 1, 1, 1}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}};
  const qvkernel::TKernelSet set = qvkernel::ChooseKernels(TPanMatrix{5, 6, &kSix[0][0]}, MaxFrames);
  return set.Width;
}

const char* TQv3DSoundRenderer::KernelName() const noexcept { return Kernels_->Name; }

std::shared_ptr<const TQv3DHrtfSet> TQv3DSoundRenderer::UseHrtf(std::shared_ptr<const TQv3DHrtfSet> Set) {
  if (Set && SpeakerSetup->ChannelCount != 2) throw ESofaError("binaural output needs 2 channels");
  return Binaural_ ? Binaural_->Use(std::move(Set)) : nullptr;
}

TQv3DSoundRenderer::TQv3DSoundRenderer(uint8_t Channels, uint32_t AFrequency) {
  Mutex = std::make_unique<TMutex>();
  Environment = std::make_unique<TQv3DEnvironment>();
  SpeakerSetup = std::make_unique<TQv3DSpeakerSetup>(Channels);
  Sounds = std::make_unique<TQv3DCuebank>();
  Tails = std::make_unique<TQv3DTails>();
  Sounds->Tails = Tails.get();
  Frequency = AFrequency;
  Effects = std::make_unique<TQv3DEffectSlots>(AFrequency, SpeakerSetup->ChannelCount);
  MixBuffer.assign(static_cast<size_t>(SpeakerSetup->SpeakerCount), 0.0f);
  SpeakerGains.assign(static_cast<size_t>(SpeakerSetup->SpeakerCount), 0.0f);
  Planar_.assign(static_cast<size_t>(SpeakerSetup->ChannelCount) * kChunkFrames, 0.0f);
  const auto& matrix = SpeakerSetup->Mapper->Matrix;
  PanWeights_.clear();
  for (const auto& row : matrix) PanWeights_.insert(PanWeights_.end(), row.begin(), row.end());
  // GetGain's values, step by step: every speaker of one step side by side.
  const int32_t steps = SpeakerSetup->Resolution, speakers = SpeakerSetup->SpeakerCount;
  PanGains_.resize(static_cast<size_t>(std::max(steps, 0)) * static_cast<size_t>(speakers));
  for (int32_t k = 0; k < steps; ++k)
    for (int32_t i = 0; i < speakers; ++i)
      PanGains_[static_cast<size_t>(k) * speakers + i] = SpeakerSetup->GainAt(i, k);
  Kernels_ = std::make_unique<qvkernel::TKernelSet>(
      qvkernel::ChooseKernels(TPanMatrix{SpeakerSetup->SpeakerCount, SpeakerSetup->ChannelCount, PanWeights_.data()},
                              MaxKernelWidth.load(std::memory_order_relaxed)));
  if (SpeakerSetup->ChannelCount == 2)
    Binaural_ = std::make_unique<TQv3DBinauralPan>(Frequency, MaxKernelWidth.load(std::memory_order_relaxed));
  // A pass-through mapper hears at most the first 8 channels of a sound,
  // so this is all the direct path ever needs, however wide the sound.
  Scratch_.assign(8, 0.0f);
  Mono_.assign(static_cast<size_t>(qvkernel::kFilteredBlock) * qvkernel::kFilteredBatch, 0.0f);
  Lanes_ = std::make_unique<TQv3DFilterLanes>();
  SendTargets_.resize(static_cast<size_t>(qvkernel::kFilteredBatch) * 2 * Qv3DMaxSends);
  SendFirst_.assign(qvkernel::kFilteredBatch + 1, 0);
}

TQv3DSoundRenderer::~TQv3DSoundRenderer() {
  bool queued;
  {
    Lock();
    queued = ReleaseQueued_;
    Unlock();
  }
  // A release still to run reads this renderer. On the sync manager's own
  // thread it cannot be running: it is dropped, and all goes below.
  if (queued) {
    if (SyncMgrOnThread())
      SyncMgrRemoveObject(this);
    else
      SyncMgrFlush();
  }
  Sounds->Tails = nullptr;  // the sounds and their emitters go at once now
  Sounds.reset();
  Tails.reset();
  SpeakerSetup.reset();
  Environment.reset();
  Mutex.reset();
}

void TQv3DSoundRenderer::Lock() { Mutex->Acquire(); }

void TQv3DSoundRenderer::Unlock() { Mutex->Release(); }

void TQv3DSoundRenderer::ReleaseTails() {
  TQv3DTails::TPlayed played;  // freed last, outside the lock
  Lock();
  try {
    Tails->TakePlayed(played);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

void TQv3DSoundRenderer::ReleaseQueuedTails() {
  TQv3DTails::TPlayed played;  // freed last, outside the lock: nothing of this renderer is read then
  Lock();
  ReleaseQueued_ = false;
  try {
    Tails->TakePlayed(played);
  } catch (...) {
    // Left for the next release; the sync manager drops what a call throws.
  }
  Unlock();
}

void TQv3DSoundRenderer::RenderTails(TQv3DListener* Listener, int32_t FrameCount) {
  // Audio thread, under the lock: as RenderEnding.
  for (int32_t si = 0; si < Tails->SoundCount(); ++si)
    if (TQv3DCustomSound* sound = Tails->Sound(si))
      for (int32_t ei = 0; ei < sound->Emitters->Count(); ++ei)
        RenderEnding(Listener, FrameCount, sound->Emitters->Items(ei));
  for (int32_t i = 0; i < Tails->EmitterCount(); ++i)
    if (TQv3DCustomEmitter* emitter = Tails->Emitter(i)) RenderEnding(Listener, FrameCount, emitter);
}

void TQv3DSoundRenderer::EndTails(TQv3DListener* Listener) {
  // Audio thread, under the lock: queueing the release normally allocates
  // nothing (the sync manager reuses its spent calls).
  if (!Tails->EndPass(*Listener->EmitterProps) || ReleaseQueued_ || SyncMgr.load() == nullptr) return;
  ReleaseQueued_ = true;
  SyncMgrQueue(MakeMethod<&TQv3DSoundRenderer::ReleaseQueuedTails>(this));
}

namespace {
// The arc cosine of C (-1 to 1) in extended precision, rounded to float. The
// double arc cosine is far quicker and gives the same float wherever it
// lies further from a rounding midpoint than both results can lie apart:
// C's rounding to double, times the slope of the arc cosine there; a few
// units in the last place of the double result; and the extended result's
// own error. Near +-1, where the slope grows without bound, and wherever
// the check fails, the extended arc cosine is used.
float ArcCosine(long double C) {
  const double c = static_cast<double>(C);
  const double s = 1.0 - c * c;  // sin^2 of the angle, roughly
  if (s > 0x1p-20) {
    const double theta = std::acos(c);
    const double bound = 0x1p-53 * std::sqrt(2.0 / s) + 0x1p-48 + 0x1p-60;
    const float f = static_cast<float>(theta);
    // The midpoints next to f, exact in double.
    const double lo = (static_cast<double>(f) + std::nextafter(f, -1.0f)) * 0.5;
    const double hi = (static_cast<double>(f) + std::nextafter(f, 4.0f)) * 0.5;
    if (theta - lo > bound && hi - theta > bound) return f;
  }
  return static_cast<float>(std::acos(C));
}
}  // namespace

bool TQv3DSoundRenderer::DirectionAngle(const TCrVector4& V, float& Angle) {
  const double r = std::sqrt(static_cast<double>(V.x) * V.x + static_cast<double>(V.y) * V.y);
  if (std::fabs(r) <= 1e-12) return false;
  Angle = ArcCosine(static_cast<long double>(V.x) / static_cast<long double>(r));
  if (!(V.y >= 0.0f)) Angle = static_cast<float>(kTwoPi - static_cast<long double>(Angle));
  return true;
}

long double TQv3DSoundRenderer::PassTime(int32_t FrameCount) const noexcept {
  if (Frequency == 0) return 0.0L;
  return static_cast<long double>(FrameCount) / static_cast<long double>(Frequency) *
         static_cast<long double>(Environment->TimeScale);
}

void TQv3DSoundRenderer::Render(TQv3DListener* Listener, int32_t FrameCount, float* Buffer) {
  Written = false;
  if (FrameCount <= 0 || Buffer == nullptr || Listener == nullptr) return;
  struct TGuard {
    TQv3DSoundRenderer* R;
    ~TGuard() { R->Unlock(); }
  };
  Lock();
  const TGuard guard{this};
  // Audio thread, under the lock: allocates only when the scene has grown.
  Jobs_.clear();
  Effects->BeginPass();
  try {
    Listener->EmitterProps->BeginPass();
    const long double timeDelta = PassTime(FrameCount);
    Listener->DoUpdate(static_cast<double>(timeDelta));
    const int32_t soundCount = Sounds->Count();
    for (int32_t si = 0; si < soundCount && si < Sounds->Count(); ++si) {
      TQv3DCustomSound* sound = Sounds->Items(si);
      if (!sound->Active) {
        // Neither updated nor advanced; what was heard fades out.
        for (int32_t ei = 0; ei < sound->Emitters->Count(); ++ei)
          RenderEnding(Listener, FrameCount, sound->Emitters->Items(ei));
        continue;
      }
      sound->Update(timeDelta);
      const int32_t emitterCount = sound->Emitters->Count();
      for (int32_t ei = 0; ei < emitterCount && ei < sound->Emitters->Count(); ++ei) {
        TQv3DCustomEmitter* emitter = sound->Emitters->Items(ei);
        if (!emitter->Active) {
          RenderEnding(Listener, FrameCount, emitter);
          continue;
        }
        TQv3DEmitterProps& record = Listener->EmitterProps->GetProps(emitter);
        emitter->Advance(timeDelta);
        if (emitter->RendersDirect())
          RenderDirect(Listener, FrameCount, record, emitter);
        else
          RenderPositional(Listener, FrameCount, record, emitter);
      }
    }
    RenderTails(Listener, FrameCount);
  } catch (...) {
    // The emitters walked so far are heard, as if each had been mixed
    // the moment it was reached.
    if (Written) MixJobs(FrameCount, Buffer);
    throw;
  }
  // A slot's tail plays on when nothing else does.
  if (Written || Effects->Busy())
    MixJobs(FrameCount, Buffer);
  else
    std::fill_n(Buffer, static_cast<size_t>(FrameCount) * static_cast<size_t>(SpeakerSetup->ChannelCount), 0.0f);
  EndTails(Listener);
  Listener->EmitterProps->EndPass();
}

namespace {

// Everything a positional pass's placement depends on, as bits.
TQv3DPlacementKey PlacementKey(const TQv3DListener& Listener, const TQv3DCustomEmitter& Emitter,
                               const TQv3DEnvironment& Environment, TQv3DRenderFlags Flags) noexcept {
  TQv3DPlacementKey key;
  key.Transform = CrMathProcs.VectorTransform;
  std::memcpy(key.Matrix, Listener.Matrix.V, sizeof key.Matrix);
  key.Position[0] = std::bit_cast<uint32_t>(Emitter.Position.x);
  key.Position[1] = std::bit_cast<uint32_t>(Emitter.Position.y);
  key.Position[2] = std::bit_cast<uint32_t>(Emitter.Position.z);
  key.DistanceScale = std::bit_cast<uint32_t>(Environment.DistanceScale);
  key.MaxDistance = std::bit_cast<uint32_t>(Emitter.MaxDistance);
  key.Rolloff = std::bit_cast<uint32_t>(Emitter.Rolloff);
  key.ReferenceDistance = std::bit_cast<uint32_t>(Emitter.ReferenceDistance);
  key.Gain = std::bit_cast<uint32_t>(Emitter.Gain);
  key.ListenerGain = std::bit_cast<uint32_t>(Listener.Gain);
  key.Modes = Flags | (static_cast<uint32_t>(Environment.DistanceModel) << 8);
  key.SpeedOfSound = std::bit_cast<uint32_t>(Environment.SpeedOfSound);
  key.Frequency = Emitter.Sound->Parameters.Frequency;
  return key;
}

// The distance, gain, direction and delay of the placement Key describes,
// formed in long double.
void Place(const TQv3DPlacementKey& Key, const TQv3DListener& Listener, const TQv3DCustomEmitter& Emitter,
           const TQv3DEnvironment& Environment, const TQv3DSpeakerSetup& Setup, TQv3DRenderFlags Flags,
           TQv3DPlacement& Placed) {
  Placed.Key = Key;
  Placed.Known = true;
  Placed.Distance = 0.0f;
  Placed.Gain = 1.0f;
  Placed.HasAngle = false;
  Placed.Angle = 0.0f;
  Placed.Step = 0;
  const TCrVector4 position{Emitter.Position.x, Emitter.Position.y, Emitter.Position.z, 1.0f};
  TCrVector4 v;
  VectorTransform(Listener.Matrix, position, v);
  Placed.Dir[0] = v.x;
  Placed.Dir[1] = v.y;
  Placed.Dir[2] = v.z;
  if (Flags & (rfDelay | rfGain)) {
    const long double x = v.x, y = v.y, z = v.z;
    Placed.Distance = static_cast<float>(std::sqrt(x * x + y * y + z * z));
  }
  if (Flags & rfGain) {
    const float scaled = static_cast<float>(static_cast<long double>(Placed.Distance) * Environment.DistanceScale);
    const float dg = Environment.DistanceGain(scaled, Emitter.MaxDistance, Emitter.Rolloff, Emitter.ReferenceDistance);
    Placed.Gain = static_cast<float>(static_cast<long double>(dg) * (static_cast<long double>(Emitter.Gain) *
                                                                     static_cast<long double>(Listener.Gain)));
    Placed.HasAngle = TQv3DSoundRenderer::DirectionAngle(v, Placed.Angle);
    if (Placed.HasAngle) Placed.Step = Setup.AngleStep(Placed.Angle);
  }
  Placed.Delay = 0;
  if (Flags & rfDelay) {
    const long double delay = static_cast<long double>(Placed.Distance) * Environment.DistanceScale /
                              Environment.SpeedOfSound * static_cast<long double>(Emitter.Sound->Parameters.Frequency) *
                              65536.0L;
    Placed.Delay = Qv3DRoundPosition(delay);
  }
}

}  // namespace

void TQv3DSoundRenderer::RenderEnding(TQv3DListener* Listener, int32_t FrameCount, TQv3DCustomEmitter* Emitter) {
  // Audio thread, under the lock: no blocking, no allocation beyond room
  // for more jobs. Only a record this listener already holds is read.
  TQv3DEmitterProps* record = Listener->EmitterProps->FindProps(Emitter);
  if (record == nullptr) return;
  // A ring may have moved on under an emitter that was not advanced.
  int64_t base = 0;
  if (Emitter->Sound->EmitterBase(base)) Emitter->LoopBase = base;
  const bool direct = Emitter->RendersDirect();
  if (!Audible(record->Gains, direct ? 1 : SpeakerSetup->SpeakerCount)) return;
  record->Used = true;  // kept for the pass after, in case the emitter plays on
  record->Ending = true;
  if (direct)
    RenderDirect(Listener, FrameCount, *record, Emitter, true);
  else
    RenderPositional(Listener, FrameCount, *record, Emitter, true);
}

void TQv3DSoundRenderer::RenderPositional(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                                          TQv3DCustomEmitter* Emitter, bool Ending) {
  // Audio thread, under the lock: no blocking; allocates only a new
  // record's gains and room for more jobs.
  const TQv3DRenderFlags flags = Emitter->Flags & Listener->Flags;
  // A placement bit for bit the same as the last pass's (a standing
  // emitter before a still listener) gives the same distance, gain, angle
  // and delay, so they are kept rather than formed again in long double.
  const TQv3DPlacementKey key = PlacementKey(*Listener, *Emitter, *Environment, flags);
  TQv3DPlacement& placed = Record.Placement;
  if (!placed.Known || std::memcmp(&key, &placed.Key, sizeof key) != 0)
    Place(key, *Listener, *Emitter, *Environment, *SpeakerSetup, flags, placed);
  const bool binaural = Hrtf() != nullptr && Emitter->Sound->Parameters.Channels == 1;
  if (!PanPositional(flags, placed, Record, binaural, Ending)) return;
  const bool fresh = Record.Gains.empty();
  AddPositionalJob(FrameCount, flags, placed, Record, Emitter, Ending);
  // The voice's filter (occlusion, cone, air), where it has one.
  const float position[3] = {Emitter->Position.x, Emitter->Position.y, Emitter->Position.z};
  Jobs_.back().Filter =
      Qv3DPrepareVoiceFilter(Record.Filter, Emitter->Shaping, position, Listener->Matrix, Environment->AirAbsorption,
                             placed.Distance * Environment->DistanceScale, Frequency, FrameCount, fresh);
  // Its sends take its mono signal before the pan.
  if (Emitter->Sends.Any())
    Jobs_.back().Sends =
        Effects->AddSends(Jobs_.size() - 1, Emitter->Sends, Ending ? 0.0f : Emitter->Gain * Listener->Gain,
                          placed.Distance * Environment->DistanceScale, Emitter->MaxDistance,
                          Emitter->ReferenceDistance, *Environment, FrameCount);
  if (binaural) {
    // The binaural stage's pair for this pass; the job keeps the distance
    // gain ramp alone.
    Binaural_->Prepare(Record.Binaural, placed.Dir, SpeakerGains[0] != 0.0f, FrameCount);
    Jobs_.back().Binaural = Record.Binaural.get();
  }
}

bool TQv3DSoundRenderer::PanPositional(TQv3DRenderFlags Flags, const TQv3DPlacement& Placed,
                                       const TQv3DEmitterProps& Record, bool Binaural, bool Ending) {
  float gain = Placed.Gain;
  bool hasAngle = false;
  const int32_t speakers = SpeakerSetup->SpeakerCount;
  if (Ending || (Flags & rfGain)) {
    // NaN counts as below the threshold, and so does an infinite gain,
    // which could only produce noise. An emitter that was heard in its
    // last pass fades out over this one instead of stopping dead; so does
    // one that ends here.
    if (Ending || !(gain >= Environment->GainThreshold) || !std::isfinite(gain)) {
      if (!Audible(Record.Gains, speakers)) return false;
      gain = 0.0f;
    } else {
      hasAngle = Placed.HasAngle;
    }
  }
  if (Binaural) {
    // The distance gain alone, on the first speaker: the HRTF pair pans.
    std::fill(SpeakerGains.begin(), SpeakerGains.end(), 0.0f);
    if (speakers > 0) SpeakerGains[0] = gain;
    return true;
  }
  // GetGain's lookup, once for all speakers, in the single-precision copy
  // of the table.
  const float* pan = hasAngle ? PanGains_.data() + static_cast<size_t>(Placed.Step) * speakers : nullptr;
  for (int32_t i = 0; i < speakers; ++i) SpeakerGains[static_cast<size_t>(i)] = pan ? pan[i] * gain : gain;
  return true;
}

void TQv3DSoundRenderer::AddPositionalJob(int32_t FrameCount, TQv3DRenderFlags Flags, const TQv3DPlacement& Placed,
                                          TQv3DEmitterProps& Record, TQv3DCustomEmitter* Emitter, bool Ending) {
  const int32_t speakers = SpeakerSetup->SpeakerCount;
  const bool fresh = Record.Gains.empty() && speakers > 0;
  // A new record starts at its target gains; so does one made for the
  // other path (its Direct flag changed), whose gains do not fit.
  if (Record.Gains.size() != static_cast<size_t>(speakers)) Record.Gains = SpeakerGains;

  const int64_t playback = Qv3DClampPosition(Emitter->GetPlaybackPosition());
  int64_t target = playback;
  if (Flags & rfDelay) {
    target = playback - Placed.Delay;
    // A new record starts where the sound is heard now, delayed as this
    // pass hears it: a far sound stays silent until it arrives, and a near
    // one does not sweep its delay's worth of sound in its first pass.
    if (fresh) Record.LastPosition = Qv3DClampPosition(Qv3DClampPosition(Record.LastPosition) - (playback - target));
  }
  Written = true;
  const int64_t last = Qv3DClampPosition(Record.LastPosition);
  // A fade reads on at the last pass's rate; the record stays where it was.
  if (Ending) target = FadeTarget(last, Record.LastStep, FrameCount);
  qvkernel::TJob& job = Jobs_.emplace_back();
  job.Direct = false;
  job.Source = Emitter->Sound->View();
  job.Step = (target - last) / FrameCount;
  job.Cur0 = last - Qv3DClampPosition(Emitter->LoopBase);
  job.GainCount = speakers;
  bool bounded = true;
  for (int32_t i = 0; i < speakers && i < kMaxSpeakers; ++i) {
    job.G0[i] = Record.Gains[static_cast<size_t>(i)];
    job.G1[i] = SpeakerGains[static_cast<size_t>(i)];
    bounded = bounded && std::fabs(job.G0[i]) <= kFastLimit && std::fabs(job.G1[i]) <= kFastLimit;
  }
  const TQv3DSampleView& source = job.Source;
  job.Fast = bounded && source.Channels == 1 && source.Frames > 0 && source.Segments <= source.Frames &&
             job.Step >= -(int64_t(1) << 26) && job.Step <= (int64_t(1) << 26) && FractionTable[1] != 0.0f;

  Record.Gains = SpeakerGains;
  if (Ending) return;
  Record.LastPosition = target;
  Record.LastStep = job.Step;
}

void TQv3DSoundRenderer::RenderDirect(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                                      TQv3DCustomEmitter* Emitter, bool Ending) {
  // Audio thread, under the lock: no blocking; allocates only a new
  // record's gain, room for more jobs and scratch for a wider sound.
  TQv3DCustomSound* sound = Emitter->Sound;
  const uint32_t channels = sound->Parameters.Channels;
  const TQv3DRenderFlags flags = Emitter->Flags & Listener->Flags;
  // Configured once per sound; again only if the sound has moved to a
  // renderer with another channel count, so that its rows fit the output.
  if (sound->Mapper->ChannelCount == 0 || sound->Mapper->ChannelCount != SpeakerSetup->ChannelCount)
    sound->Mapper->SetPassThrough(static_cast<int32_t>(channels), SpeakerSetup->ChannelCount);
  float gain = 1.0f;
  if (flags & rfGain) {
    gain = Emitter->Gain * Listener->Gain;
    // Below the threshold: one last pass that fades out what was heard.
    if (!(gain >= Environment->GainThreshold) || !std::isfinite(gain)) {
      if (!Audible(Record.Gains, 1)) return;
      gain = 0.0f;
    }
  }
  if (Ending) gain = 0.0f;  // the caller found it heard in its last pass
  if (Record.Gains.size() != 1) Record.Gains.assign(1, gain);
  const int64_t last = Qv3DClampPosition(Record.LastPosition);
  // A fade reads on at the last pass's rate; the record stays where it was.
  const int64_t playback =
      Ending ? FadeTarget(last, Record.LastStep, FrameCount) : Qv3DClampPosition(Emitter->GetPlaybackPosition());
  Written = true;
  qvkernel::TJob& job = Jobs_.emplace_back();
  job.Direct = true;
  job.Source = sound->View();
  job.Mapper = sound->Mapper.get();
  job.Step = (playback - last) / FrameCount;
  job.Cur0 = last - Qv3DClampPosition(Emitter->LoopBase);
  job.GainCount = 1;
  job.G0[0] = Record.Gains[0];
  job.G1[0] = gain;
  Record.Gains[0] = gain;
  if (Ending) return;
  Record.LastPosition = playback;
  Record.LastStep = job.Step;
}

void TQv3DSoundRenderer::MixJobs(int32_t FrameCount, float* Buffer) {
  // Audio thread: no allocation, no blocking.
  const int32_t channels = SpeakerSetup->ChannelCount;
  float* rows[256];
  for (int32_t c = 0; c < channels; ++c) rows[c] = Planar_.data() + static_cast<size_t>(c) * kChunkFrames;
  const TPanMatrix pan{SpeakerSetup->SpeakerCount, channels, PanWeights_.data()};
  const qvkernel::TInterleaveKernel interleave = Kernels_->Interleave;
  // The ramp n / FrameCount and 1 minus it, shared by every emitter and
  // kept while passes keep their length. Correctly rounded to single: exact
  // in float arithmetic while both fit in 24 bits, else formed in extended
  // precision and rounded once. The kernels may read 16 values past the end.
  // Passes up to kRampCache frames keep their whole ramp; longer ones form
  // it chunk by chunk, so a huge pass needs no huge block.
  auto ramp = [FrameCount](float* T, float* Om, int32_t First, int32_t Frames) {
    if (FrameCount <= (1 << 24)) {
      const float fc = static_cast<float>(FrameCount);
      for (int32_t i = 0; i < Frames; ++i) T[i] = static_cast<float>(First + i) / fc;
    } else {
      for (int32_t i = 0; i < Frames; ++i)
        T[i] = static_cast<float>(static_cast<long double>(First + i) / static_cast<long double>(FrameCount));
    }
    for (int32_t i = 0; i < Frames; ++i) Om[i] = 1.0f - T[i];
  };
  const bool cached = FrameCount <= kRampCache;
  const size_t stride = (cached ? static_cast<size_t>(FrameCount) : static_cast<size_t>(kChunkFrames)) + 16;
  if (cached && RampFrames_ != FrameCount) {
    Ramp_.assign(2 * stride, 0.0f);  // allocates only for a pass longer than any before
    ramp(Ramp_.data(), Ramp_.data() + stride, 0, FrameCount);
    RampFrames_ = FrameCount;
  } else if (!cached) {
    Ramp_.assign(2 * stride, 0.0f);
    RampFrames_ = 0;
  }
  const bool binaural = Hrtf() != nullptr;
  if (binaural) Binaural_->BeginPass(FrameCount);
  for (int32_t first = 0; first < FrameCount; first += kChunkFrames) {
    const int32_t frames = std::min(kChunkFrames, FrameCount - first);
    const float* tRow = Ramp_.data() + (cached ? first : 0);
    const float* omRow = Ramp_.data() + stride + (cached ? first : 0);
    if (!cached) ramp(Ramp_.data(), Ramp_.data() + stride, first, frames);
    for (int32_t c = 0; c < channels; ++c) std::fill_n(rows[c], frames, 0.0f);
    const TChunk chunk{first, frames, tRow, omRow, rows, channels};
    Effects->BeginChunk();
    if (binaural) {
      // The binaural voices on their own rows, through the data set's
      // common part onto the output; the rest as in speaker output.
      const TChunk voices{first, frames, tRow, omRow, Binaural_->BeginChunk(frames), 2};
      MixChunkJobs(chunk, pan, &voices);
      Binaural_->FinishChunk(chunk);
    } else {
      MixChunkJobs(chunk, pan, nullptr);
    }
    Effects->MixChunk(chunk);
    float* out = Buffer + static_cast<size_t>(first) * static_cast<size_t>(channels);
    int32_t done = 0;
    if (interleave != nullptr) done = interleave(out, rows, channels, frames);
    if (done < frames) {
      float* tail[256];
      for (int32_t c = 0; c < channels; ++c) tail[c] = rows[c] + done;
      qvkernel::Interleave(out + static_cast<size_t>(done) * static_cast<size_t>(channels), tail, channels,
                           frames - done);
    }
  }
}

void TQv3DSoundRenderer::MixChunkJobs(const qvkernel::TChunk& C, const qvkernel::TPanMatrix& M,
                                      const qvkernel::TChunk* Voices) {
  // Audio thread: no allocation, no blocking.
  for (size_t j = 0; j < Jobs_.size(); ++j) {
    const qvkernel::TJob& job = Jobs_[j];
    if (job.Direct) {
      qvkernel::DirectPlain(job, C, Scratch_.data(), Scratch_.size());
      continue;
    }
    if (job.Binaural != nullptr) {
      // Its mono signal after the filter, to its sends and then through its
      // HRTF pair in place of the pan.
      // Without either, the stage forms the gained signal in one step.
      float* mono = nullptr;
      if (job.Sends || job.Filter != nullptr) {
        mono = Mono_.data();
        qvkernel::MonoBlocks(&job, &mono, 1, C, *Kernels_);
      }
      if (job.Sends) Effects->Feed(j, mono, C);
      Binaural_->Mix(job, *job.Binaural, *Voices, mono, Kernels_->Mono);
      continue;
    }
    if (M.Speakers == 0) continue;
    if (job.Filter != nullptr || job.Sends) {
      float* blocks[qvkernel::kFilteredBatch];
      for (int32_t k = 0; k < qvkernel::kFilteredBatch; ++k)
        blocks[k] = Mono_.data() + static_cast<size_t>(k) * qvkernel::kFilteredBlock;
      if (const int32_t run = Kernels_->Filtered != nullptr ? FilteredRun(j, C.Frames) : 0; run > 0) {
        const qvkernel::TFilteredJobs batch{&job, run, Lanes_.get(), SendTargets_.data(), SendFirst_.data(), blocks};
        Kernels_->Filtered(batch, M, C);
        for (int32_t k = 0; k < run; ++k)
          if (Jobs_[j + k].Filter != nullptr) Jobs_[j + k].Filter->FromLanes(*Lanes_, k, C.Frames);
        j += run - 1;
        continue;
      }
      // A run of such jobs: their mono signals first, each through its
      // filter, then to its sends (after the filter, before the pan), then
      // panned together.
      int32_t count = 0;
      for (; count < qvkernel::kFilteredBatch && j + count < Jobs_.size(); ++count) {
        const qvkernel::TJob& k = Jobs_[j + count];
        if (k.Direct || k.Binaural != nullptr || (k.Filter == nullptr && !k.Sends)) break;
      }
      qvkernel::MonoBlocks(&job, blocks, count, C, *Kernels_);
      for (int32_t k = 0; k < count; ++k)
        if (Jobs_[j + k].Sends) Effects->Feed(j + k, blocks[k], C);
      qvkernel::PanBlocks(&job, blocks, count, M, C, *Kernels_);
      j += count - 1;
      continue;
    }
    if (Kernels_->Positional != nullptr && job.Fast) {
      // The vector kernel takes the whole run of jobs it can take.
      size_t end = j + 1;
      while (end < Jobs_.size() && !Jobs_[end].Direct && Jobs_[end].Fast && Jobs_[end].Filter == nullptr &&
             !Jobs_[end].Sends && Jobs_[end].Binaural == nullptr)
        ++end;
      Kernels_->Positional(&job, static_cast<int32_t>(end - j), M, C);
      j = end - 1;
      continue;
    }
    qvkernel::PositionalPlain(job, M, C, 0, C.Frames);
  }
}

int32_t TQv3DSoundRenderer::FilteredRun(size_t First, int32_t Frames) {
  // Audio thread: no allocation, no blocking.
  int32_t count = 0, sends = 0;
  SendFirst_[0] = 0;
  for (; count < qvkernel::kFilteredBatch && First + count < Jobs_.size(); ++count) {
    const qvkernel::TJob& k = Jobs_[First + count];
    if (k.Direct || k.Binaural != nullptr || (k.Filter == nullptr && !k.Sends)) break;
    if (k.Filter == nullptr)
      Lanes_->Clear(count);
    else if (!k.Filter->ToLanes(*Lanes_, count, Frames))
      break;
    // Last, as it takes the job's sends from the slots.
    if (k.Sends) {
      const int32_t n = Effects->Targets(First + count, SendTargets_.data() + sends, Frames);
      if (n < 0) break;
      sends += n;
    }
    SendFirst_[count + 1] = sends;
  }
  // The lanes past the run, which the kernel runs beside it, hold nothing.
  for (int32_t k = count; k < qvkernel::kFilteredBatch; ++k) Lanes_->Clear(k);
  return count;
}
