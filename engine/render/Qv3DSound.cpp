#include "render/Qv3DSound.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/QvSyncUtils.h"
#include "platform/Exceptions.h"
#include "render/Qv3DTails.h"

// ===========================================================================
// The renderer's sound list

void TQv3DCuebank::Notify(void* Ptr, TListNotification Action) {
  auto* sound = static_cast<TQv3DCustomSound*>(Ptr);
  if (Action == lnAdded) {
    sound->Tails = Tails;
    return;
  }
  TQv3DTails* tails = sound->Tails;
  sound->Tails = nullptr;
  if (Action == lnDeleted && sound->FreeOnRemove && Tails != nullptr) {
    Tails->KeepSound(std::unique_ptr<TQv3DCustomSound>(sound));
    return;
  }
  // The caller's now, or freed at once: nothing of it plays on.
  if (tails != nullptr) tails->Forget(sound);
  TQv3DOwningList::Notify(Ptr, Action);
}

// ===========================================================================
// Sounds

TQv3DCustomSound::TQv3DCustomSound(const TQvAudioParameters& AParameters, int32_t ALength)
    : Parameters(AParameters), Length(ALength) {
  if (ALength < 0) throw Exception("A 3D sound cannot have a negative length");
  if (AParameters.Channels > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    throw Exception("A 3D sound cannot have that many channels");
  FreeOnRemove = true;
  Active = true;
  Emitters = std::make_unique<TQv3DEmitterList>();
  // Positions within a sound are formed in 32 bits by the vector kernels.
  if (static_cast<int64_t>(ALength) * 16 > std::numeric_limits<int32_t>::max())
    throw Exception("A 3D sound cannot be that long");
  Mapper = std::make_unique<TQv3DChannelMapper>();
}

TQv3DCustomSound::~TQv3DCustomSound() {
  Buffer.reset();
  Mapper.reset();
  // Emptied while the list still exists: each emitter leaves it on its way.
  if (Emitters) Emitters->Clear();
  Emitters.reset();
}

void TQv3DCustomSound::Reset() {
  if (Buffer) Buffer->Clear();
}

namespace {
size_t SampleCount(int32_t Length, const TQvAudioParameters& Parameters) {
  return static_cast<size_t>(std::max(Length, 0)) * Parameters.Channels;
}

// NaNs and infinities of Count floats from From, as 0, into To.
void CopyHeard(const float* From, size_t Count, float* To) noexcept {
  for (size_t i = 0; i < Count; ++i) To[i] = std::isfinite(From[i]) ? From[i] : 0.0f;
}

// A copy as the renderer hears it, made block by block: each block is
// checked while it is fresh in the cache, and only a block that holds a
// non-finite value is copied again, cleaned. Bounded: whether every block
// passed AllBounded.
std::shared_ptr<const float[]> CopySamples(const float* Data, int32_t Length, const TQvAudioParameters& Parameters,
                                           bool& Bounded) {
  Bounded = false;
  const size_t count = SampleCount(Length, Parameters);
  if (count == 0) return nullptr;
  if (Data == nullptr) throw Exception("A static 3D sound needs its sample data");
  // Every float is written at once: no zero fill first.
  auto copy = std::make_unique_for_overwrite<float[]>(count);
  constexpr size_t kBlock = 1 << 14;
  bool bounded = true;
  for (size_t at = 0; at < count; at += kBlock) {
    const size_t n = std::min(kBlock, count - at);
    std::memcpy(copy.get() + at, Data + at, n * sizeof(float));
    if (TQv3DStaticSound::AllBounded(copy.get() + at, n)) continue;
    bounded = false;
    if (!TQv3DStaticSound::AllFinite(copy.get() + at, n)) CopyHeard(Data + at, n, copy.get() + at);
  }
  Bounded = bounded;
  return copy;
}

// Samples as the renderer hears them: a NaN or an infinity is heard as 0.
// Such data is rare, and the caller's floats are what a sound list saves,
// so they are left alone and only then a cleaned copy is played. Bounded
// comes back true when every float heard passes AllBounded; one pass finds
// that for samples the caller has not checked.
std::shared_ptr<const float[]> HeardSamples(std::shared_ptr<const float[]> Samples, size_t Count, bool Finite,
                                            bool& Bounded) {
  if (Samples == nullptr || Bounded || Finite) return Samples;
  Bounded = TQv3DStaticSound::AllBounded(Samples.get(), Count);
  if (Bounded || TQv3DStaticSound::AllFinite(Samples.get(), Count)) return Samples;
  auto copy = std::make_unique_for_overwrite<float[]>(Count);
  CopyHeard(Samples.get(), Count, copy.get());
  return copy;
}
}  // namespace

// The checks live beside the sample conversion, where decoding uses them too.
bool TQv3DStaticSound::AllBounded(const float* Data, size_t Count) noexcept { return AllSamplesBounded(Data, Count); }

bool TQv3DStaticSound::AllFinite(const float* Data, size_t Count) noexcept { return AllSamplesFinite(Data, Count); }

TQv3DStaticSound::TQv3DStaticSound(const float* Data, int32_t ALength, const TQvAudioParameters& AParameters)
    : TQv3DCustomSound(AParameters, ALength) {
  bool bounded = false;
  Samples_ = CopySamples(Data, ALength, AParameters, bounded);
  Bounded_ = bounded;
}

TQv3DStaticSound::TQv3DStaticSound(std::shared_ptr<const float[]> ASamples, int32_t ALength,
                                   const TQvAudioParameters& AParameters, bool Finite, bool Bounded)
    : TQv3DCustomSound(AParameters, ALength) {
  bool bounded = Bounded;
  Samples_ = HeardSamples(std::move(ASamples), SampleCount(ALength, AParameters), Finite, bounded);
  Bounded_ = bounded && Samples_ != nullptr;
  if (Samples_ == nullptr && SampleCount(ALength, AParameters) > 0)
    throw Exception("A static 3D sound needs its sample data");
}

void TQv3DStaticSound::SetLoop(bool Value) { Loop = Value; }

TQv3DSampleView TQv3DStaticSound::View() const noexcept {
  TQv3DSampleView v;
  v.Data = Samples_.get();
  v.Channels = static_cast<int32_t>(Parameters.Channels);
  v.Frames = Length;
  // A curve needs two frames to start (its first segment ends at the
  // second), and the last segment ends one frame before the last frame;
  // a looping sound goes on into its next repetition, so its last two
  // frames start segments as well. The loop flag is read now, so a change
  // takes effect at the next pass.
  const bool empty = Emptied_ || v.Data == nullptr;
  v.Straight = empty ? 0 : std::max<int64_t>(Length - 2, 0);
  v.Segments = empty ? 0 : Loop ? Length : v.Straight;
  v.Loop = Loop;
  v.Bounded = Bounded_;
  return v;
}

void TQv3DStaticSound::Update(long double) {}

void TQv3DStaticSound::Reset() {
  TQv3DCustomSound::Reset();
  Emptied_ = true;
  for (int32_t i = 0; i < Emitters->Count(); ++i)
    if (auto* emitter = dynamic_cast<TQv3DStaticEmitter*>(Emitters->Items(i))) emitter->SetPlaybackFrame(0);
}

// ===========================================================================
// Emitters

namespace {
std::atomic<uint64_t> NextEmitterSerial{1};
}

TQv3DCustomEmitter::TQv3DCustomEmitter(TQv3DCustomSound* ASound)
    : Sound(ASound), Serial(NextEmitterSerial.fetch_add(1, std::memory_order_relaxed)) {
  if (ASound == nullptr) throw Exception("An emitter needs a sound");
  ASound->Emitters->Add(this);
}

TQv3DCustomEmitter::TQv3DCustomEmitter(const TQv3DCustomEmitter& Freed, TStandIn)
    : FreeOnRemove(false),
      Sound(Freed.Sound),
      Active(true),
      Direct(Freed.Direct),
      Position(Freed.Position),
      Gain(Freed.Gain),
      Rolloff(Freed.Rolloff),
      MaxDistance(Freed.MaxDistance),
      ReferenceDistance(Freed.ReferenceDistance),
      Flags(Freed.Flags),
      LoopBase(Freed.LoopBase),
      Serial(Freed.Serial),
      Shaping(Freed.Shaping),
      Sends(Freed.Sends) {}

TQv3DCustomEmitter::~TQv3DCustomEmitter() {
  if (Fade_ == TFade::Told) SyncMgrRemoveObject(this);  // a fade's notice not yet delivered
  // Only what this class holds is read: the derived parts are gone. One
  // whose FadeOut pass has run is silent already.
  const bool faded = Fade_ == TFade::Fading || Fade_ == TFade::Told;
  if (Sound != nullptr && Sound->Tails != nullptr && !faded) Sound->Tails->KeepEmitter(*this);
  FreeOnRemove = false;
  if (Sound != nullptr && Sound->Emitters) Sound->Emitters->Remove(this);
}

void TQv3DCustomEmitter::Advance(long double TimeDelta) {
  if (OnUpdate) OnUpdate(this, static_cast<double>(TimeDelta));
  // The pass after FadeOut fades; the one after that says it is over.
  if (Fade_ == TFade::Asked) {
    Fade_ = TFade::Fading;
  } else if (Fade_ == TFade::Fading) {
    Fade_ = TFade::Told;
    SyncMgrQueueEvent(Faded_, this);
  }
}

void TQv3DCustomEmitter::FadeOut(const TCrBoundMethod<void(TQv3DCustomEmitter* Sender)>& Done) {
  if (Fade_ != TFade::None) return;
  Gain = 0.0f;
  Fade_ = TFade::Asked;
  Faded_ = Done;
}

bool TQv3DCustomEmitter::RendersDirect() const noexcept { return Direct || Sound->Parameters.Channels > 1; }

namespace {
TQv3DCustomSound* RequireStaticSound(TQv3DCustomSound* Sound) {
  if (dynamic_cast<TQv3DStaticSound*>(Sound) == nullptr) throw Exception("A static emitter plays static sounds only");
  return Sound;
}
}  // namespace

TQv3DStaticEmitter::TQv3DStaticEmitter(TQv3DCustomSound* ASound) : TQv3DCustomEmitter(RequireStaticSound(ASound)) {
  Pitch = 1.0f;
}

TQv3DStaticEmitter::~TQv3DStaticEmitter() { SyncMgrRemoveObject(this); }

void TQv3DStaticEmitter::SetPitch(float Value) {
  if (Value > 0.0f && std::isfinite(Value)) Pitch = Value;
}

void TQv3DStaticEmitter::Advance(long double TimeDelta) {
  // Audio thread: no allocation beyond what the sync manager's queue needs,
  // no blocking beyond its short lock.
  TQv3DCustomEmitter::Advance(TimeDelta);
  const uint32_t pitch = std::bit_cast<uint32_t>(Pitch), frequency = Sound->Parameters.Frequency;
  if (!Move_.Known || !(Move_.Delta == TimeDelta) || Move_.Pitch != pitch || Move_.Frequency != frequency) {
    const long double frames = TimeDelta * Pitch * static_cast<long double>(frequency) * 65536.0L;
    Move_ = TMove{true, TimeDelta, pitch, frequency, Qv3DRoundPosition(frames)};
  }
  PlaybackPosition = Qv3DClampPosition(Qv3DClampPosition(PlaybackPosition) + Move_.Frames);
  const int64_t length = Sound->Length;
  const int64_t frame = (PlaybackPosition - Qv3DClampPosition(LoopBase)) / 65536;
  if (frame < length) {
    EndQueued_ = false;
    return;
  }
  // The notice carries the handler and this emitter's address, so that
  // delivering it never reads an emitter freed in the meantime; destroying
  // the emitter drops notices not yet delivered. An emitter that stays at
  // its end is told so once: a notice a pass would pile up while the event
  // thread is busy.
  if (OnEnd && !EndQueued_ && !Fading()) SyncMgrQueueEvent(OnEnd, static_cast<TQv3DCustomEmitter*>(this));
  EndQueued_ = true;
  if (!StaticSound()->Loop || length <= 0) return;
  EndQueued_ = false;  // the next repetition has an end of its own
  // As many whole repetitions as the position has passed; the position
  // itself is not reduced.
  LoopBase = Qv3DClampPosition(LoopBase) + (frame / length) * length * 65536;
}

void TQv3DStaticEmitter::SetPlaybackFrame(int32_t Frame) { SetPlaybackPosition(static_cast<int64_t>(Frame) * 65536); }

void TQv3DStaticEmitter::SetPlaybackPosition(int64_t Value) {
  Restart = true;
  PlaybackPosition = Value;
  LoopBase = 0;
}

void TQv3DStaticEmitter::DoEnd() {
  if (OnEnd) OnEnd(this);
}
