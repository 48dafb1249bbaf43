#include "scene3d/Qv3DAudioRenderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "foundation/QvSyncUtils.h"

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 reports the deliberately undefined start values inside some
// AVX-512 intrinsics as maybe uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#define QV_HAVE_X86_KERNELS 1
#endif

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
constexpr long double kTwoPi = 2.0L * kPi;

// Pass-through channels from index 8 on have no place among the output
// channels; their speakers carry this id and enter no row.
constexpr int8_t kUnplacedId = std::numeric_limits<int8_t>::min();
constexpr int8_t kLowFrequencyId = 100;

// Playback positions and delays are kept inside +-2^60 (about 12 years of
// frames at 44.1 kHz in 16.16 fixed point), so that the sums and
// differences a pass forms never overflow 64 bits.
constexpr int64_t kPositionLimit = int64_t(1) << 60;

int64_t ClampPosition(int64_t Value) noexcept { return std::clamp(Value, -kPositionLimit, kPositionLimit); }

// Round to nearest, ties to even, kept inside the position range; NaN
// gives 0.
int64_t RoundPosition(long double Value) noexcept {
  if (!(Value == Value)) return 0;
  if (Value >= static_cast<long double>(kPositionLimit)) return kPositionLimit;
  if (Value <= -static_cast<long double>(kPositionLimit)) return -kPositionLimit;
  return static_cast<int64_t>(std::llrint(Value));  // the default rounding mode: ties to even
}

float DegreesToRadians(int Degrees) { return static_cast<float>(Degrees * (kPi / 180.0L)); }

}  // namespace

// ===========================================================================
// Channel mapper

TQv3DChannelMapper::TQv3DChannelMapper() : DefaultIds{-1, 1, 0, kLowFrequencyId, -2, 2, -3, 3} {}

void TQv3DChannelMapper::SetSpeakers(const TQv3DSpeakerSettings& ASpeakers, int32_t AChannelCount) {
  Speakers = ASpeakers;
  ChannelCount = std::max(AChannelCount, 0);
  Rebuild();
}

void TQv3DChannelMapper::SetPassThrough(int32_t SourceChannels, int32_t AChannelCount) {
  ChannelCount = std::max(AChannelCount, 0);
  Speakers.assign(static_cast<size_t>(std::max(SourceChannels, 0)), TQv3DSpeaker{0.0f, kUnplacedId});
  for (size_t i = 0; i < Speakers.size() && i < DefaultIds.size(); ++i) Speakers[i].Id = DefaultIds[i];
  Rebuild();
}

void TQv3DChannelMapper::Rebuild() {
  const size_t n = Speakers.size();
  Matrix.assign(static_cast<size_t>(ChannelCount), std::vector<float>(n, 0.0f));
  std::vector<size_t> set;
  for (size_t c = 0; c < Matrix.size(); ++c) {
    // Output channels past the eighth have no id: they stay silent.
    if (c >= DefaultIds.size()) continue;
    const int id = DefaultIds[c];  // NOLINT(bugprone-signed-char-misuse): ids are signed by design
    std::vector<float>& row = Matrix[c];
    if (id == kLowFrequencyId) {
      for (size_t s = 0; s < n; ++s)
        if (Speakers[s].Id != kUnplacedId) row[s] = 1.0f;
      continue;
    }
    set.clear();
    if (n > static_cast<size_t>(ChannelCount)) {
      const int radius = static_cast<int>(n / static_cast<size_t>(ChannelCount));
      for (size_t s = 0; s < n; ++s)
        if (Speakers[s].Id != kUnplacedId && std::abs(id - Speakers[s].Id) < radius) set.push_back(s);
    } else {
      int best = std::numeric_limits<int>::max();
      for (size_t s = 0; s < n; ++s)
        if (Speakers[s].Id != kUnplacedId) best = std::min(best, std::abs(id - Speakers[s].Id));
      for (size_t s = 0; s < n; ++s)
        if (Speakers[s].Id != kUnplacedId && std::abs(id - Speakers[s].Id) == best) set.push_back(s);
    }
    if (set.empty()) continue;
    const float weight = static_cast<float>(1.0L / static_cast<long double>(set.size()));
    for (size_t s : set) row[s] = weight;
  }
}

void TQv3DChannelMapper::Mix(const float* Values, float*& Cursor, bool Overwrite) const {
  // Audio thread: no allocation, no blocking.
  for (const std::vector<float>& row : Matrix) {
    float sum = Overwrite ? 0.0f : *Cursor;
    for (size_t s = 0; s < row.size(); ++s) sum = sum + Values[s] * row[s];
    *Cursor++ = sum;
  }
}

// ===========================================================================
// Speaker setup

TQv3DSpeakerSetup::TQv3DSpeakerSetup(uint8_t AChannels) {
  Mapper = std::make_unique<TQv3DChannelMapper>();
  Channels = AChannels;
  SelectLayout();
  Resolution = 1440;
  GainTable.assign(static_cast<size_t>(SpeakerCount), {});
  BuildGainTable(Resolution);
}

TQv3DSpeakerSetup::~TQv3DSpeakerSetup() = default;

void TQv3DSpeakerSetup::SelectLayout() {
  struct TDeg {
    int Degrees;
    int8_t Id;
  };
  static constexpr TDeg kFour[] = {{-135, -2}, {-45, -1}, {45, 1}, {135, 2}};
  static constexpr TDeg kFive[] = {{-110, -2}, {-30, -1}, {0, 0}, {30, 1}, {110, 2}};
  static constexpr TDeg kSeven[] = {{-150, -3}, {-90, -2}, {-30, -1}, {0, 0}, {30, 1}, {90, 2}, {150, 3}};
  const TDeg* layout = nullptr;
  size_t count = 0;
  switch (Channels) {
    case 1:
    case 2:
    case 4:
      layout = kFour;
      count = std::size(kFour);
      break;
    case 6:
      layout = kFive;
      count = std::size(kFive);
      break;
    case 8:
      layout = kSeven;
      count = std::size(kSeven);
      break;
    default: break;
  }
  Speakers.clear();
  for (size_t i = 0; i < count; ++i) Speakers.push_back({DegreesToRadians(layout[i].Degrees), layout[i].Id});
  SpeakerCount = static_cast<int32_t>(count);
  ChannelCount = Channels;
  Mapper->SetSpeakers(Speakers, ChannelCount);
}

void TQv3DSpeakerSetup::BuildGainTable(int32_t AResolution) {
  const size_t res = static_cast<size_t>(std::max(AResolution, 0));
  for (auto& row : GainTable) row.assign(res, 0.0L);
  if (res == 0 || SpeakerCount == 0) return;
  const double step = static_cast<double>(kTwoPi / static_cast<long double>(AResolution));
  const size_t count = static_cast<size_t>(SpeakerCount);
  for (size_t k = 0; k < res; ++k) {
    const long double theta = static_cast<long double>(k) * step + kPi / 2.0L;
    const long double sx = std::cos(theta), sy = std::sin(theta);
    for (size_t i = 0; i < count; ++i) {
      const size_t j = (i + 1) % count;
      const long double px = std::cos(static_cast<long double>(Speakers[i].Angle));
      const long double py = std::sin(static_cast<long double>(Speakers[i].Angle));
      const long double qx = std::cos(static_cast<long double>(Speakers[j].Angle));
      const long double qy = std::sin(static_cast<long double>(Speakers[j].Angle));
      // Solve g1 * P + g2 * Q = S for the pair; parallel pairs give nothing.
      long double g1 = 0.0L, g2 = 0.0L;
      const long double det = px * qy - py * qx;
      if (std::fabs(det) > 1e-16L) {
        g1 = (sx * qy - sy * qx) / det;
        g2 = (px * sy - py * sx) / det;
      }
      const long double len = std::sqrt(g1 * g1 + g2 * g2);
      if (len > 0.0L) {
        g1 /= len;
        g2 /= len;
      }
      if (g1 > 0.0L) GainTable[i][k] += g1;
      if (g2 > 0.0L) GainTable[j][k] += g2;
    }
  }
  // Amplitude normalisation: the gains of one direction add up to 1.
  for (size_t k = 0; k < res; ++k) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<double>(sum + GainTable[i][k]);
    if (!(sum > 0.0)) continue;  // cannot happen with the built-in layouts
    const long double scale = 1.0L / static_cast<long double>(sum);
    for (size_t i = 0; i < count; ++i) GainTable[i][k] *= scale;
  }
}

int32_t TQv3DSpeakerSetup::AngleStep(float Angle) const noexcept {
  if (Resolution <= 0) return 0;
  const long double q = static_cast<long double>(Resolution) * (static_cast<long double>(Angle) / kTwoPi);
  if (!(std::fabs(q) < 1e15L)) return 0;
  int64_t k = static_cast<int64_t>(q);  // truncation
  if (k < 0 || k >= Resolution) {
    k %= Resolution;
    if (k < 0) k += Resolution;
  }
  return static_cast<int32_t>(k);
}

float TQv3DSpeakerSetup::GainAt(int32_t SpeakerIndex, int32_t Step) const noexcept {
  if (SpeakerIndex < 0 || SpeakerIndex >= SpeakerCount || Step < 0 || Step >= Resolution) return 0.0f;
  return static_cast<float>(GainTable[static_cast<size_t>(SpeakerIndex)][static_cast<size_t>(Step)]);
}

float TQv3DSpeakerSetup::GetGain(int32_t SpeakerIndex, float Angle) const {
  // Audio thread: table lookup only.
  return GainAt(SpeakerIndex, AngleStep(Angle));
}

// ===========================================================================
// Listener and environment

TQv3DEmitterPropsList::TQv3DEmitterPropsList() = default;

TQv3DEmitterPropsList::~TQv3DEmitterPropsList() {
  while (!Items.empty()) Items.pop_back();
}

void TQv3DEmitterPropsList::BeginPass() noexcept {
  for (auto& rec : Items) rec->Used = false;
  Hint_ = 0;
}

void TQv3DEmitterPropsList::Remove(size_t Index) {
  BySerial_.erase(Items[Index]->Serial);
  Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(Index));
  for (size_t i = Index; i < Items.size(); ++i) Items[i]->Index = i;
}

TQv3DEmitterProps& TQv3DEmitterPropsList::GetProps(TQv3DCustomEmitter* Emitter) {
  // Audio thread, under the renderer's lock: allocates only a new record.
  TQv3DEmitterProps* rec = nullptr;
  // Records are appended in visiting order, so the next one usually fits.
  if (Hint_ < Items.size() && Items[Hint_]->Serial == Emitter->Serial) {
    rec = Items[Hint_].get();
  } else {
    auto it = BySerial_.find(Emitter->Serial);
    if (it != BySerial_.end()) rec = it->second;
  }
  if (rec != nullptr) {
    rec->Used = true;
    if (Emitter->Restart) {
      Remove(rec->Index);
      rec = nullptr;
    }
  }
  if (rec == nullptr) {
    auto fresh = std::make_unique<TQv3DEmitterProps>();
    fresh->Emitter = Emitter;
    fresh->Serial = Emitter->Serial;
    fresh->LastPosition = Emitter->GetPlaybackPosition();
    fresh->Used = true;
    fresh->Index = Items.size();
    rec = fresh.get();
    BySerial_.emplace(rec->Serial, rec);
    Items.push_back(std::move(fresh));
  }
  Hint_ = rec->Index + 1;
  return *rec;
}

void TQv3DEmitterPropsList::EndPass() {
  // Audio thread, under the renderer's lock: frees only unused records.
  // A used record's emitter is alive (it was looked up in this pass); an
  // unused one's may be gone and is not touched.
  size_t kept = 0;
  for (size_t i = 0; i < Items.size(); ++i) {
    std::unique_ptr<TQv3DEmitterProps>& rec = Items[i];
    if (rec->Used) {
      rec->Emitter->Restart = false;
      rec->Index = kept;
      if (kept != i) Items[kept] = std::move(rec);
      ++kept;
    } else {
      BySerial_.erase(rec->Serial);
      rec.reset();
    }
  }
  Items.resize(kept);
}

TQv3DListener::TQv3DListener() : EmitterProps(std::make_unique<TQv3DEmitterPropsList>()) {}

TQv3DListener::~TQv3DListener() = default;

void TQv3DListener::DoUpdate(double TimeDelta) {
  if (OnUpdate) OnUpdate(this, TimeDelta);
}

TQv3DEnvironment::TQv3DEnvironment() = default;

float TQv3DEnvironment::DistanceGain(float Distance, float MaxDistance, float Rolloff, float ReferenceDistance) const {
  long double d = Distance;
  const long double r = ReferenceDistance, m = MaxDistance, f = Rolloff;
  long double gain = 1.0L;
  switch (DistanceModel) {
    case dmInverseDistance: {
      float l = static_cast<float>(r + f * (d - r));
      if (l < 0.00001f) l = 0.00001f;
      gain = r / l;
      break;
    }
    case dmInverseDistanceClamped: {
      if (d < r) d = r;
      if (d > m) d = m;
      const long double divisor = r + f * (d - r);
      gain = divisor != 0.0L ? r / divisor : 1.0L;
      break;
    }
    case dmLinearDistance:
    case dmLinearDistanceClamped: {
      if (DistanceModel == dmLinearDistanceClamped && d < r) d = r;
      if (d > m) d = m;
      const long double span = m - r;
      gain = span != 0.0L ? 1.0L - f * (d - r) / span : 1.0L;
      break;
    }
    default: break;
  }
  // Parameters outside every model's domain must not reach the renderer
  // as infinities or NaN.
  const float result = static_cast<float>(gain);
  return std::isfinite(result) ? result : 1.0f;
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

std::shared_ptr<const float[]> CopySamples(const float* Data, int32_t Length, const TQvAudioParameters& Parameters) {
  const size_t count = SampleCount(Length, Parameters);
  if (count == 0) return nullptr;
  if (Data == nullptr) throw Exception("A static 3D sound needs its sample data");
  // Every float is written at once: no zero fill first.
  auto copy = std::make_unique_for_overwrite<float[]>(count);
  std::memcpy(copy.get(), Data, count * sizeof(float));
  return copy;
}
}  // namespace

TQv3DStaticSound::TQv3DStaticSound(const float* Data, int32_t ALength, const TQvAudioParameters& AParameters)
    : TQv3DStaticSound(CopySamples(Data, ALength, AParameters), ALength, AParameters) {}

TQv3DStaticSound::TQv3DStaticSound(std::shared_ptr<const float[]> ASamples, int32_t ALength,
                                   const TQvAudioParameters& AParameters)
    : TQv3DCustomSound(AParameters, ALength), Samples_(std::move(ASamples)) {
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
  // second), and the last segment ends one frame before the last frame.
  v.Segments = Emptied_ || v.Data == nullptr ? 0 : std::max<int64_t>(Length - 2, 0);
  v.Loop = Loop;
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

TQv3DCustomEmitter::~TQv3DCustomEmitter() {
  FreeOnRemove = false;
  if (Sound != nullptr && Sound->Emitters) Sound->Emitters->Remove(this);
}

void TQv3DCustomEmitter::Advance(long double TimeDelta) {
  if (OnUpdate) OnUpdate(this, static_cast<double>(TimeDelta));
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
  if (Value > 0.0f) Pitch = Value;
}

void TQv3DStaticEmitter::Advance(long double TimeDelta) {
  // Audio thread: no allocation beyond what the sync manager's queue needs,
  // no blocking beyond its short lock.
  TQv3DCustomEmitter::Advance(TimeDelta);
  const long double frames = TimeDelta * Pitch * static_cast<long double>(Sound->Parameters.Frequency) * 65536.0L;
  PlaybackPosition = ClampPosition(ClampPosition(PlaybackPosition) + RoundPosition(frames));
  const int64_t length = Sound->Length;
  const int64_t frame = (PlaybackPosition - ClampPosition(LoopBase)) / 65536;
  if (frame < length) return;
  // The notice carries the handler and this emitter's address, so that
  // delivering it never reads an emitter freed in the meantime; destroying
  // the emitter drops notices not yet delivered.
  if (OnEnd) SyncMgrQueueEvent(OnEnd, static_cast<TQv3DCustomEmitter*>(this));
  if (!StaticSound()->Loop || length <= 0) return;
  // As many whole repetitions as the position has passed; the position
  // itself is not reduced.
  LoopBase = ClampPosition(LoopBase) + (frame / length) * length * 65536;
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
// The vector kernel leaves out additions that cannot change a sum: terms
// whose weight is 0 and speakers whose gains are 0 at both ends of the
// ramp. A planar sum starts at +0 and, in round-to-nearest, a sum of two
// floats is -0 only when both are -0, so it is never -0 and adding +-0 to
// it changes nothing. This holds while every term is finite, which the
// kernel makes sure of: gains are bounded per job and samples per block,
// and a block that fails the bound takes the plain per-frame path. It
// assumes the default floating-point environment (no flush to zero), in
// which a sum of floats never rounds to a zero.

namespace {

constexpr int32_t kChunkFrames = 256;
constexpr int32_t kRampCache = 1 << 16;  // passes up to this long keep their gain ramp
static_assert(kChunkFrames % 16 == 0, "the kernels' blocks must tile a chunk");
// Speaker values stay below 2^120 when gains and samples stay below 2^60.
constexpr float kFastLimit = 1152921504606846976.0f;  // 2^60
constexpr int32_t kMaxSpeakers = 8;

// The sample of channel Channel at Cur (16.16, relative to the loop base);
// 0 where no segment can be read. Audio thread: no allocation, no blocking.
inline float FetchSample(const TQv3DSampleView& Sound, size_t Channel, int64_t Cur) {
  if (Channel >= static_cast<size_t>(Sound.Channels)) return 0.0f;
  int64_t index = Cur / 65536;  // truncates toward zero
  if (Sound.Loop) {
    // One repetition back or on: joins the end of one repetition to the
    // start of the next while the loop base has already moved.
    if (index < 0)
      index += Sound.Frames;
    else if (index > Sound.Frames)
      index -= Sound.Frames;
  }
  if (index < 0 || index >= Sound.Segments) return 0.0f;
  const TQvSplineSegment seg = SplineSegmentAt(Sound.Data + Channel, static_cast<size_t>(Sound.Channels), index);
  return SplineEvaluate(seg, FractionTable[Cur & 65535]);
}

// Planar rows into interleaved frames; the common channel counts unrolled.
template <int Channels>
void InterleaveFixed(float* Out, float* const* Rows, int32_t Frames) {
  for (int32_t i = 0; i < Frames; ++i)
    for (int c = 0; c < Channels; ++c) Out[static_cast<size_t>(i) * Channels + c] = Rows[c][i];
}

void Interleave(float* Out, float* const* Rows, int32_t Channels, int32_t Frames) {
  switch (Channels) {
    case 1: return InterleaveFixed<1>(Out, Rows, Frames);
    case 2: return InterleaveFixed<2>(Out, Rows, Frames);
    case 4: return InterleaveFixed<4>(Out, Rows, Frames);
    case 6: return InterleaveFixed<6>(Out, Rows, Frames);
    case 8: return InterleaveFixed<8>(Out, Rows, Frames);
    default:
      for (int32_t i = 0; i < Frames; ++i)
        for (int32_t c = 0; c < Channels; ++c) *Out++ = Rows[c][i];
  }
}

}  // namespace

struct TQv3DSoundRenderer::TJob {
  bool Direct = false;
  TQv3DSampleView Source;
  const TQv3DChannelMapper* Mapper = nullptr;  // direct jobs: the sound's pass-through mapper
  int64_t Cur0 = 0;                            // position relative to the loop base at frame 0 of the pass
  int64_t Step = 0;
  int32_t GainCount = 0;        // speakers (positional) or 1 (direct)
  float G0[kMaxSpeakers] = {};  // gains at the start of the ramp
  float G1[kMaxSpeakers] = {};  // and at its end
  bool Fast = false;            // the vector kernel may take it
};

namespace {

// Per-chunk values shared by every job.
struct TChunk {
  int32_t First = 0;  // frame index of the chunk within the pass
  int32_t Frames = 0;
  const float* T = nullptr;  // n / FrameCount
  const float* OneMinusT = nullptr;
  float* const* Rows = nullptr;  // planar output, one row per channel
  int32_t Channels = 0;
};

// The flat speaker-to-channel matrix of the speaker setup.
struct TPanMatrix {
  int32_t Speakers = 0;
  int32_t Channels = 0;
  const float* W = nullptr;  // [channel * Speakers + speaker]
};

// One frame of a positional job, exactly as the mapper would mix it.
// Audio thread: no allocation, no blocking.
inline void PositionalFrame(const TQv3DSoundRenderer::TJob& J, const TPanMatrix& M, const TChunk& C, int32_t i) {
  const int64_t n = C.First + i;
  const float t = C.T[i], om = C.OneMinusT[i];
  const float s = FetchSample(J.Source, 0, J.Cur0 + n * J.Step);
  float v[kMaxSpeakers];
  for (int32_t k = 0; k < M.Speakers; ++k) {
    const float g = om * J.G0[k] + J.G1[k] * t;
    v[k] = g * s;
  }
  for (int32_t c = 0; c < M.Channels; ++c) {
    const float* w = M.W + static_cast<size_t>(c) * static_cast<size_t>(M.Speakers);
    float sum = C.Rows[c][i];
    for (int32_t k = 0; k < M.Speakers; ++k) sum = sum + v[k] * w[k];
    C.Rows[c][i] = sum;
  }
}

void PositionalPlain(const TQv3DSoundRenderer::TJob& J, const TPanMatrix& M, const TChunk& C, int32_t From,
                     int32_t To) {
  for (int32_t i = From; i < To; ++i) PositionalFrame(J, M, C, i);
}

// Direct jobs: every channel of the sound through its pass-through matrix.
// Audio thread: Scratch is sized by the caller; no allocation here.
void DirectPlain(const TQv3DSoundRenderer::TJob& J, const TChunk& C, float* Scratch) {
  const size_t sources = static_cast<size_t>(J.Source.Channels);
  const auto& matrix = J.Mapper->Matrix;
  const size_t rows = std::min(matrix.size(), static_cast<size_t>(C.Channels));
  for (int32_t i = 0; i < C.Frames; ++i) {
    const int64_t n = C.First + i;
    const int64_t cur = J.Cur0 + n * J.Step;
    const float t = C.T[i], om = C.OneMinusT[i];
    const float g = om * J.G0[0] + J.G1[0] * t;
    for (size_t c = 0; c < sources; ++c) Scratch[c] = FetchSample(J.Source, c, cur) * g;
    for (size_t r = 0; r < rows; ++r) {
      const std::vector<float>& w = matrix[r];
      const size_t cols = std::min(w.size(), sources);
      float sum = C.Rows[r][i];
      for (size_t s = 0; s < cols; ++s) sum = sum + Scratch[s] * w[s];
      C.Rows[r][i] = sum;
    }
  }
}

#if QV_HAVE_X86_KERNELS

// Where the positions of a stretch of frames read: the trunc index of the
// segment moved by the loop wrap, and whether a segment is held there.
struct TReadClass {
  int64_t Shift;  // segments added by the loop wrap
  bool Valid;     // a segment is held there
  bool Before;    // for invalid reads: before the held segments
};

inline TReadClass Classify(int64_t Cur, bool Loop, int64_t RingSegments, int64_t HeldSegments) {
  const int64_t idx = Cur / 65536;
  TReadClass r{0, false, false};
  if (Loop) {
    if (idx < 0)
      r.Shift = RingSegments;
    else if (idx > RingSegments)
      r.Shift = -RingSegments;
  }
  const int64_t e = idx + r.Shift;
  r.Valid = e >= 0 && e < HeldSegments;
  r.Before = e < 0;
  return r;
}

// The built-in layouts' speaker-to-channel matrices, known to the compiler
// so that zero weights vanish and unit weights need no multiplication. The
// renderer uses a kernel only after checking that its speaker setup built
// exactly this matrix.
struct TLayout1 {
  static constexpr int Channels = 1, Speakers = 4;
  static constexpr float W[1][4] = {{0.25f, 0.25f, 0.25f, 0.25f}};
};
struct TLayout2 {
  static constexpr int Channels = 2, Speakers = 4;
  static constexpr float W[2][4] = {{0.5f, 0.5f, 0, 0}, {0, 0, 0.5f, 0.5f}};
};
struct TLayout4 {
  static constexpr int Channels = 4, Speakers = 4;
  static constexpr float W[4][4] = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0.5f, 0.5f, 0}, {1, 1, 1, 1}};
};
struct TLayout6 {
  static constexpr int Channels = 6, Speakers = 5;
  static constexpr float W[6][5] = {{0, 1, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 1, 0, 0},
                                    {1, 1, 1, 1, 1}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}};
};
struct TLayout8 {
  static constexpr int Channels = 8, Speakers = 7;
  static constexpr float W[8][7] = {{0, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0, 0},
                                    {1, 1, 1, 1, 1, 1, 1}, {0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 0},
                                    {1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1}};
};

template <class L>
bool LayoutMatches(const TPanMatrix& M) {
  if (M.Channels != L::Channels || M.Speakers != L::Speakers) return false;
  for (int c = 0; c < L::Channels; ++c)
    for (int s = 0; s < L::Speakers; ++s)
      if (M.W[c * L::Speakers + s] != L::W[c][s]) return false;
  return true;
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// The weight is read here rather than passed as a float template argument,
// which clang 14 rejects for array elements.
template <class L, int C, int K>
__attribute__((always_inline)) inline __m256 AddTerm(__m256 Sum, __m256 V) {
  constexpr float W = L::W[C][K];
  if constexpr (W == 0.0f)
    return Sum;
  else if constexpr (W == 1.0f)
    return _mm256_add_ps(Sum, V);
  else
    return _mm256_add_ps(Sum, _mm256_mul_ps(V, _mm256_set1_ps(W)));
}

// Speaker K's value onto every channel it reaches; speakers are visited in
// ascending order, so each channel's sum grows in the mapper's order.
template <class L, int K, int... Cs>
__attribute__((always_inline)) inline void AddSpeaker(__m256 (&Acc)[L::Channels], __m256 V,
                                                      std::integer_sequence<int, Cs...>) {
  ((Acc[Cs] = AddTerm<L, Cs, K>(Acc[Cs], V)), ...);
}

template <class L, int K>
__attribute__((always_inline)) inline void Speaker(__m256 (&Acc)[L::Channels], const bool* Active, const __m256* G0,
                                                   const __m256* G1, __m256 Om, __m256 T, __m256 S) {
  if (!Active[K]) return;  // gains 0 at both ends: every term is +-0
  const __m256 g = _mm256_add_ps(_mm256_mul_ps(Om, G0[K]), _mm256_mul_ps(G1[K], T));
  AddSpeaker<L, K>(Acc, _mm256_mul_ps(g, S), std::make_integer_sequence<int, L::Channels>());
}

template <class L, int... Ks>
__attribute__((always_inline)) inline void AddSpeakers(__m256 (&Acc)[L::Channels], const bool* Active, const __m256* G0,
                                                       const __m256* G1, __m256 Om, __m256 T, __m256 S,
                                                       std::integer_sequence<int, Ks...>) {
  (Speaker<L, Ks>(Acc, Active, G0, G1, Om, T, S), ...);
}

// The tangent at P1 as SplineTangent forms it, lane by lane.
__attribute__((always_inline)) inline __m256 Tangent8(__m256 P0, __m256 P1, __m256 X) {
  const __m256 below = _mm256_and_ps(_mm256_cmp_ps(P0, P1, _CMP_LT_OQ), _mm256_cmp_ps(X, P1, _CMP_LT_OQ));
  const __m256 above = _mm256_and_ps(_mm256_cmp_ps(P0, P1, _CMP_GT_OQ), _mm256_cmp_ps(X, P1, _CMP_GT_OQ));
  // x * 0.5 is the same correctly rounded value as x / 2.
  const __m256 half = _mm256_mul_ps(_mm256_sub_ps(X, P0), _mm256_set1_ps(0.5f));
  return _mm256_andnot_ps(_mm256_or_ps(below, above), half);
}

// Segments from the samples around them (Pm1 .. P2: frames k - 1 .. k + 2,
// k > 0), then the spline at T: step for step as SplineSegmentAt and
// SplineEvaluate.
__attribute__((always_inline)) inline __m256 Spline8(__m256 Pm1, __m256 P0, __m256 P1, __m256 P2, __m256 T) {
  const __m256 c = Tangent8(Pm1, P0, P1);
  const __m256 m = Tangent8(P0, P1, P2);
  const __m256 e = _mm256_sub_ps(m, c);
  const __m256 f = _mm256_sub_ps(_mm256_sub_ps(P1, c), P0);
  const __m256 a = _mm256_sub_ps(e, _mm256_mul_ps(_mm256_set1_ps(2.0f), f));
  const __m256 b = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(3.0f), f), e);
  __m256 s = _mm256_add_ps(_mm256_mul_ps(c, T), P0);
  const __m256 t2 = _mm256_mul_ps(T, T);
  s = _mm256_add_ps(_mm256_mul_ps(b, t2), s);
  const __m256 t3 = _mm256_mul_ps(t2, T);
  return _mm256_add_ps(_mm256_mul_ps(a, t3), s);
}

// The samples of eight frames of one positional job, frames I .. I + 7 of
// the chunk, all reading readable segments with one loop shift and one
// sign of position. Returns false when a sample is too large for the
// shortcut, or a frame reads segment 0 (whose start tangent is 0, not
// formed from a frame before it).
// Audio thread: no allocation, no blocking.
// Lanes from Lanes on repeat the last frame's position, so a short block at
// the end of a chunk reads only where its frames do.
__attribute__((always_inline)) inline bool SampleBlock(const TQv3DSoundRenderer::TJob& J, const TChunk& C, int32_t I,
                                                       int32_t Lanes, int64_t Shift, bool Negative, const float* Base,
                                                       float* Out) {
  const int64_t cur = J.Cur0 + static_cast<int64_t>(C.First + I) * J.Step;
  const int64_t floorIdx = cur >> 16;  // arithmetic shift: floor
  const int32_t f = static_cast<int32_t>(cur & 65535);
  const int32_t step = static_cast<int32_t>(J.Step);
  const __m256i lane = _mm256_min_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(Lanes - 1));
  const __m256i rel = _mm256_add_epi32(_mm256_set1_epi32(f), _mm256_mullo_epi32(lane, _mm256_set1_epi32(step)));
  __m256i idx = _mm256_srai_epi32(rel, 16);
  const __m256i frac = _mm256_and_si256(rel, _mm256_set1_epi32(65535));
  if (Negative) {
    // Division truncates toward zero: a negative position with a fraction
    // reads the segment above its floor.
    const __m256i noFrac = _mm256_cmpeq_epi32(frac, _mm256_setzero_si256());
    idx = _mm256_add_epi32(_mm256_sub_epi32(idx, _mm256_set1_epi32(-1)), noFrac);
  }
  idx = _mm256_add_epi32(idx, _mm256_set1_epi32(static_cast<int32_t>(floorIdx + Shift)));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(idx, _mm256_setzero_si256()))) != 0) return false;
  // FractionTable[i] is i / 65536, which this forms exactly.
  const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(frac), _mm256_set1_ps(1.0f / 65536.0f));

  // Frames k - 1 .. k + 2 of each lane's segment k, four floats in a row,
  // transposed into one vector per frame.
  alignas(32) uint32_t o[8];
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): vector loads and stores take raw addresses
  _mm256_store_si256(reinterpret_cast<__m256i*>(o), _mm256_sub_epi32(idx, _mm256_set1_epi32(1)));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  auto quad = [Base](uint32_t Off) { return _mm_loadu_ps(Base + Off); };
  const __m256 r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[0])), quad(o[4]), 1);
  const __m256 r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[1])), quad(o[5]), 1);
  const __m256 r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[2])), quad(o[6]), 1);
  const __m256 r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(quad(o[3])), quad(o[7]), 1);
  const __m256 ab01 = _mm256_unpacklo_ps(r0, r1), cd01 = _mm256_unpackhi_ps(r0, r1);
  const __m256 ab23 = _mm256_unpacklo_ps(r2, r3), cd23 = _mm256_unpackhi_ps(r2, r3);
  const __m256 pm1 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(ab01), _mm256_castps_pd(ab23)));
  const __m256 p0 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(ab01), _mm256_castps_pd(ab23)));
  const __m256 p1 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(cd01), _mm256_castps_pd(cd23)));
  const __m256 p2 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(cd01), _mm256_castps_pd(cd23)));

  const __m256 s = Spline8(pm1, p0, p1, p2, t);
  _mm256_store_ps(Out, s);

  const __m256 magnitude = _mm256_and_ps(s, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  return _mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(kFastLimit), _CMP_LE_OQ)) == 0xff;
}

template <class L, int... Cs>
__attribute__((always_inline)) inline void MixBlock(float* const* Rows, const float* T, const float* Om, int32_t I,
                                                    const bool* Active, const __m256* G0, const __m256* G1, __m256 S,
                                                    std::integer_sequence<int, Cs...> Seq) {
  __m256 acc[L::Channels] = {_mm256_loadu_ps(Rows[Cs] + I)...};
  const __m256 tv = _mm256_loadu_ps(T + I);
  const __m256 omv = _mm256_loadu_ps(Om + I);
  AddSpeakers<L>(acc, Active, G0, G1, omv, tv, S, std::make_integer_sequence<int, L::Speakers>());
  (_mm256_storeu_ps(Rows[Cs] + I, acc[Cs]), ...);
  (void)Seq;
}

// One positional job over one chunk: first the samples of every block, then
// the speaker gains and the channel sums, so that neither half waits on the
// other. Audio thread: no allocation, no blocking.
template <class L>
void PositionalVector(const TQv3DSoundRenderer::TJob& J, const TPanMatrix& M, const TChunk& C) {
  bool active[L::Speakers];
  __m256 g0[L::Speakers], g1[L::Speakers];
  bool any = false;
  for (int k = 0; k < L::Speakers; ++k) {
    active[k] = J.G0[k] != 0.0f || J.G1[k] != 0.0f;
    any = any || active[k];
    g0[k] = _mm256_set1_ps(J.G0[k]);
    g1[k] = _mm256_set1_ps(J.G1[k]);
  }
  if (!any) return;  // every term is +-0
  const int64_t ringSegments = J.Source.Frames;
  const int64_t held = J.Source.Segments;
  const bool loop = J.Source.Loop;
  const float* base = J.Source.Data;

  // Positions are linear in the frame, so the reads of a stretch are
  // uniform when those of its ends are.
  auto uniform = [&](int64_t First, int64_t Last, TReadClass& A) {
    A = Classify(First, loop, ringSegments, held);
    const TReadClass b = Classify(Last, loop, ringSegments, held);
    if (A.Shift != b.Shift) return 0;
    if (!A.Valid && !b.Valid && A.Before == b.Before) return 1;  // silence
    if (A.Valid && b.Valid && (First < 0) == (Last < 0)) return 2;
    return 0;
  };
  const int64_t chunkFirst = J.Cur0 + static_cast<int64_t>(C.First) * J.Step;
  TReadClass whole;
  const int kind = uniform(chunkFirst, chunkFirst + static_cast<int64_t>(C.Frames - 1) * J.Step, whole);
  if (kind == 1) return;

  // A short last block runs in full width: its extra lanes repeat the last
  // frame and land in planar cells past the chunk's frames, which are never
  // read (the rows have room for a whole chunk).
  enum : uint8_t { kSilent, kVector, kPlain };
  alignas(32) float samples[kChunkFrames];
  uint8_t mode[kChunkFrames / 8];
  const int32_t blocks = (C.Frames + 7) / 8;
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t lanes = std::min(8, C.Frames - 8 * k);
    if (kind == 2) {
      mode[k] = SampleBlock(J, C, 8 * k, lanes, whole.Shift, chunkFirst < 0, base, samples + std::ptrdiff_t{8} * k)
                    ? kVector
                    : kPlain;
      continue;
    }
    const int64_t first = J.Cur0 + static_cast<int64_t>(C.First + 8 * k) * J.Step;
    TReadClass block;
    const int u = uniform(first, first + (lanes - 1) * J.Step, block);
    mode[k] = u == 1 ? kSilent : kPlain;
    if (u == 2 && SampleBlock(J, C, 8 * k, lanes, block.Shift, first < 0, base, samples + std::ptrdiff_t{8} * k))
      mode[k] = kVector;
  }
  float* rows[L::Channels];  // local copies: stores through them cannot change them
  for (int ch = 0; ch < L::Channels; ++ch) rows[ch] = C.Rows[ch];
  const float* tRow = C.T;
  const float* omRow = C.OneMinusT;
  for (int32_t k = 0; k < blocks; ++k) {
    if (mode[k] == kVector)
      MixBlock<L>(rows, tRow, omRow, 8 * k, active, g0, g1, _mm256_load_ps(samples + std::ptrdiff_t{8} * k),
                  std::make_integer_sequence<int, L::Channels>());
    else if (mode[k] == kPlain)
      PositionalPlain(J, M, C, 8 * k, std::min(8 * k + 8, C.Frames));
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The same kernel sixteen frames wide, for processors with AVX-512.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

// The weight is read here rather than passed as a float template argument,
// which clang 14 rejects for array elements.
template <class L, int C, int K>
__attribute__((always_inline)) inline __m512 AddTerm16(__m512 Sum, __m512 V) {
  constexpr float W = L::W[C][K];
  if constexpr (W == 0.0f)
    return Sum;
  else if constexpr (W == 1.0f)
    return _mm512_add_ps(Sum, V);
  else
    return _mm512_add_ps(Sum, _mm512_mul_ps(V, _mm512_set1_ps(W)));
}

template <class L, int K, int... Cs>
__attribute__((always_inline)) inline void AddSpeaker16(__m512 (&Acc)[L::Channels], __m512 V,
                                                        std::integer_sequence<int, Cs...>) {
  ((Acc[Cs] = AddTerm16<L, Cs, K>(Acc[Cs], V)), ...);
}

template <class L, int K>
__attribute__((always_inline)) inline void Speaker16(__m512 (&Acc)[L::Channels], const bool* Active, const float* G0,
                                                     const float* G1, __m512 Om, __m512 T, __m512 S) {
  if (!Active[K]) return;  // gains 0 at both ends: every term is +-0
  const __m512 g = _mm512_add_ps(_mm512_mul_ps(Om, _mm512_set1_ps(G0[K])), _mm512_mul_ps(_mm512_set1_ps(G1[K]), T));
  AddSpeaker16<L, K>(Acc, _mm512_mul_ps(g, S), std::make_integer_sequence<int, L::Channels>());
}

template <class L, int... Ks>
__attribute__((always_inline)) inline void AddSpeakers16(__m512 (&Acc)[L::Channels], const bool* Active,
                                                         const float* G0, const float* G1, __m512 Om, __m512 T,
                                                         __m512 S, std::integer_sequence<int, Ks...>) {
  (Speaker16<L, Ks>(Acc, Active, G0, G1, Om, T, S), ...);
}

__attribute__((always_inline)) inline __m512 Tangent16(__m512 P0, __m512 P1, __m512 X) {
  const __mmask16 below = _mm512_cmp_ps_mask(P0, P1, _CMP_LT_OQ) & _mm512_cmp_ps_mask(X, P1, _CMP_LT_OQ);
  const __mmask16 above = _mm512_cmp_ps_mask(P0, P1, _CMP_GT_OQ) & _mm512_cmp_ps_mask(X, P1, _CMP_GT_OQ);
  // x * 0.5 is the same correctly rounded value as x / 2.
  return _mm512_maskz_mul_ps(static_cast<__mmask16>(~(below | above)), _mm512_sub_ps(X, P0), _mm512_set1_ps(0.5f));
}

// As Spline8, sixteen lanes.
__attribute__((always_inline)) inline __m512 Spline16(__m512 Pm1, __m512 P0, __m512 P1, __m512 P2, __m512 T) {
  const __m512 c = Tangent16(Pm1, P0, P1);
  const __m512 m = Tangent16(P0, P1, P2);
  const __m512 e = _mm512_sub_ps(m, c);
  const __m512 f = _mm512_sub_ps(_mm512_sub_ps(P1, c), P0);
  const __m512 a = _mm512_sub_ps(e, _mm512_mul_ps(_mm512_set1_ps(2.0f), f));
  const __m512 b = _mm512_sub_ps(_mm512_mul_ps(_mm512_set1_ps(3.0f), f), e);
  __m512 s = _mm512_add_ps(_mm512_mul_ps(c, T), P0);
  const __m512 t2 = _mm512_mul_ps(T, T);
  s = _mm512_add_ps(_mm512_mul_ps(b, t2), s);
  const __m512 t3 = _mm512_mul_ps(t2, T);
  return _mm512_add_ps(_mm512_mul_ps(a, t3), s);
}

// Lane j's distance from lane 0 in 16.16 frames; lanes from Lanes on
// repeat the last one.
__attribute__((always_inline)) inline __m512i LaneSteps16(int64_t Step, int32_t Lanes) {
  const __m512i lane = _mm512_min_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                        _mm512_set1_epi32(Lanes - 1));
  return _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int32_t>(Step)));
}

// As SampleBlock, for sixteen frames. Frames: the frames Base holds.
// FullSteps: LaneSteps16(J.Step, 16).
__attribute__((always_inline)) inline bool SampleBlock16(const TQv3DSoundRenderer::TJob& J, const TChunk& C, int32_t I,
                                                         int32_t Lanes, int64_t Shift, bool Negative, const float* Base,
                                                         int64_t Frames, __m512i FullSteps, float* Out) {
  const int64_t cur = J.Cur0 + static_cast<int64_t>(C.First + I) * J.Step;
  const int64_t floorIdx = cur >> 16;  // arithmetic shift: floor
  const int32_t f = static_cast<int32_t>(cur & 65535);
  const __m512i rel = _mm512_add_epi32(_mm512_set1_epi32(f), Lanes == 16 ? FullSteps : LaneSteps16(J.Step, Lanes));
  __m512i idx = _mm512_srai_epi32(rel, 16);
  const __m512i frac = _mm512_and_si512(rel, _mm512_set1_epi32(65535));
  if (Negative) {
    // Division truncates toward zero: a negative position with a fraction
    // reads the segment above its floor.
    const __mmask16 hasFrac = _mm512_test_epi32_mask(frac, frac);
    idx = _mm512_mask_add_epi32(idx, hasFrac, idx, _mm512_set1_epi32(1));
  }
  const int64_t first = floorIdx + Shift;  // segment of lane 0's floor
  // FractionTable[i] is i / 65536, which this forms exactly.
  const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(frac), _mm512_set1_ps(1.0f / 65536.0f));
  __m512 pm1, p0, p1, p2;
  // Lane j reads segment first + idx[j], made of frames first + idx[j] - 1
  // .. + 2. Moving forward at most a frame per frame, the block's reads lie
  // in the sixteen segments from `first` on: load the 32 frames from
  // first - 1 on whole (when the sound holds them) and pick the four frames
  // of every lane out of them. Otherwise load lane by lane and transpose.
  const int32_t span = static_cast<int32_t>(((cur + (Lanes - 1) * J.Step) >> 16) - floorIdx) + (Negative ? 1 : 0);
  if (J.Step >= 0 && span < 16 && first >= 1 && first + 31 <= Frames) {
    const float* w = Base + (first - 1);
    const __m512 w0 = _mm512_loadu_ps(w), w1 = _mm512_loadu_ps(w + 16);
    pm1 = _mm512_permutex2var_ps(w0, idx, w1);
    p0 = _mm512_permutex2var_ps(w0, _mm512_add_epi32(idx, _mm512_set1_epi32(1)), w1);
    p1 = _mm512_permutex2var_ps(w0, _mm512_add_epi32(idx, _mm512_set1_epi32(2)), w1);
    p2 = _mm512_permutex2var_ps(w0, _mm512_add_epi32(idx, _mm512_set1_epi32(3)), w1);
  } else {
    idx = _mm512_add_epi32(idx, _mm512_set1_epi32(static_cast<int32_t>(first)));
    if (_mm512_cmpeq_epi32_mask(idx, _mm512_setzero_si512()) != 0) return false;
    alignas(64) uint32_t o[16];  // readable segments are never below 1 here
    _mm512_store_si512(o, _mm512_sub_epi32(idx, _mm512_set1_epi32(1)));
    auto quad = [Base](uint32_t Off) { return _mm_loadu_ps(Base + Off); };
    auto row = [&](int j) {
      __m512 r = _mm512_castps128_ps512(quad(o[j]));
      r = _mm512_insertf32x4(r, quad(o[j + 4]), 1);
      r = _mm512_insertf32x4(r, quad(o[j + 8]), 2);
      return _mm512_insertf32x4(r, quad(o[j + 12]), 3);
    };
    const __m512 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    const __m512 ab01 = _mm512_unpacklo_ps(r0, r1), cd01 = _mm512_unpackhi_ps(r0, r1);
    const __m512 ab23 = _mm512_unpacklo_ps(r2, r3), cd23 = _mm512_unpackhi_ps(r2, r3);
    pm1 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(ab01), _mm512_castps_pd(ab23)));
    p0 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(ab01), _mm512_castps_pd(ab23)));
    p1 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(cd01), _mm512_castps_pd(cd23)));
    p2 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(cd01), _mm512_castps_pd(cd23)));
  }

  const __m512 s = Spline16(pm1, p0, p1, p2, t);
  _mm512_store_ps(Out, s);
  return _mm512_cmp_ps_mask(_mm512_abs_ps(s), _mm512_set1_ps(kFastLimit), _CMP_LE_OQ) == 0xffff;
}

template <class L, int... Cs>
__attribute__((always_inline)) inline void MixBlock16(float* const* Rows, const float* T, const float* Om, int32_t I,
                                                      const bool* Active, const float* G0, const float* G1, __m512 S,
                                                      std::integer_sequence<int, Cs...> Seq) {
  __m512 acc[L::Channels] = {_mm512_loadu_ps(Rows[Cs] + I)...};
  const __m512 tv = _mm512_loadu_ps(T + I);
  const __m512 omv = _mm512_loadu_ps(Om + I);
  AddSpeakers16<L>(acc, Active, G0, G1, omv, tv, S, std::make_integer_sequence<int, L::Speakers>());
  (_mm512_storeu_ps(Rows[Cs] + I, acc[Cs]), ...);
  (void)Seq;
}

// As PositionalVector, sixteen frames at a time.
template <class L>
void PositionalVector16(const TQv3DSoundRenderer::TJob& J, const TPanMatrix& M, const TChunk& C) {
  bool active[L::Speakers];
  bool any = false;
  for (int k = 0; k < L::Speakers; ++k) {
    active[k] = J.G0[k] != 0.0f || J.G1[k] != 0.0f;
    any = any || active[k];
  }
  if (!any) return;  // every term is +-0
  const int64_t ringSegments = J.Source.Frames;
  const int64_t held = J.Source.Segments;
  const bool loop = J.Source.Loop;
  const float* base = J.Source.Data;
  auto uniform = [&](int64_t First, int64_t Last, TReadClass& A) {
    A = Classify(First, loop, ringSegments, held);
    const TReadClass b = Classify(Last, loop, ringSegments, held);
    if (A.Shift != b.Shift) return 0;
    if (!A.Valid && !b.Valid && A.Before == b.Before) return 1;  // silence
    if (A.Valid && b.Valid && (First < 0) == (Last < 0)) return 2;
    return 0;
  };
  const int64_t chunkFirst = J.Cur0 + static_cast<int64_t>(C.First) * J.Step;
  TReadClass whole;
  const int kind = uniform(chunkFirst, chunkFirst + static_cast<int64_t>(C.Frames - 1) * J.Step, whole);
  if (kind == 1) return;

  // A short last block runs in full width: its extra lanes repeat the last
  // frame and land in planar cells past the chunk's frames, which are never
  // read (the rows have room for a whole chunk).
  enum : uint8_t { kSilent, kVector, kPlain };
  alignas(64) float samples[kChunkFrames];
  uint8_t mode[kChunkFrames / 16];
  const int32_t blocks = (C.Frames + 15) / 16;
  const __m512i steps = LaneSteps16(J.Step, 16);
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t lanes = std::min(16, C.Frames - 16 * k);
    if (kind == 2) {
      mode[k] = SampleBlock16(J, C, 16 * k, lanes, whole.Shift, chunkFirst < 0, base, ringSegments, steps,
                              samples + std::ptrdiff_t{16} * k)
                    ? kVector
                    : kPlain;
      continue;
    }
    const int64_t first = J.Cur0 + static_cast<int64_t>(C.First + 16 * k) * J.Step;
    TReadClass block;
    const int u = uniform(first, first + (lanes - 1) * J.Step, block);
    mode[k] = u == 1 ? kSilent : kPlain;
    if (u == 2 && SampleBlock16(J, C, 16 * k, lanes, block.Shift, first < 0, base, ringSegments, steps,
                                samples + std::ptrdiff_t{16} * k))
      mode[k] = kVector;
  }
  float* rows[L::Channels];  // local copies: stores through them cannot change them
  for (int ch = 0; ch < L::Channels; ++ch) rows[ch] = C.Rows[ch];
  const float* tRow = C.T;
  const float* omRow = C.OneMinusT;
  for (int32_t k = 0; k < blocks; ++k) {
    if (mode[k] == kVector)
      MixBlock16<L>(rows, tRow, omRow, 16 * k, active, J.G0, J.G1, _mm512_load_ps(samples + std::ptrdiff_t{16} * k),
                    std::make_integer_sequence<int, L::Channels>());
    else if (mode[k] == kPlain)
      PositionalPlain(J, M, C, 16 * k, std::min(16 * k + 16, C.Frames));
  }
}

// Interleaving for AVX-512 processors: plain copies, sixteen frames at a
// time; the rest of a chunk goes the scalar way.
struct TInterleave6Tables {
  int32_t Index[6][3][16];
  uint16_t Mask[6][3];
};

constexpr TInterleave6Tables MakeInterleave6Tables() {
  TInterleave6Tables t{};
  for (int k = 0; k < 6; ++k)
    for (int l = 0; l < 16; ++l) {
      const int p = 16 * k + l, ch = p % 6, frame = p / 6, pair = ch / 2;
      for (int q = 0; q < 3; ++q) t.Index[k][q][l] = 0;
      t.Index[k][pair][l] = frame + 16 * (ch % 2);
      t.Mask[k][pair] = static_cast<uint16_t>(t.Mask[k][pair] | (1u << l));
    }
  return t;
}
constexpr TInterleave6Tables kInterleave6 = MakeInterleave6Tables();

int32_t Interleave16(float* Out, float* const* Rows, int32_t Channels, int32_t Frames) {
  int32_t i = 0;
  if (Channels == 6) {
    for (; i + 16 <= Frames; i += 16) {
      const __m512 r[6] = {_mm512_loadu_ps(Rows[0] + i), _mm512_loadu_ps(Rows[1] + i), _mm512_loadu_ps(Rows[2] + i),
                           _mm512_loadu_ps(Rows[3] + i), _mm512_loadu_ps(Rows[4] + i), _mm512_loadu_ps(Rows[5] + i)};
      float* o = Out + static_cast<size_t>(i) * 6;
      for (int k = 0; k < 6; ++k) {
        __m512 v = _mm512_maskz_permutex2var_ps(kInterleave6.Mask[k][0], r[0],
                                                _mm512_loadu_si512(kInterleave6.Index[k][0]), r[1]);
        v = _mm512_mask_mov_ps(v, kInterleave6.Mask[k][1],
                               _mm512_permutex2var_ps(r[2], _mm512_loadu_si512(kInterleave6.Index[k][1]), r[3]));
        v = _mm512_mask_mov_ps(v, kInterleave6.Mask[k][2],
                               _mm512_permutex2var_ps(r[4], _mm512_loadu_si512(kInterleave6.Index[k][2]), r[5]));
        _mm512_storeu_ps(o + std::ptrdiff_t{16} * k, v);
      }
    }
  } else if (Channels == 2) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (; i + 16 <= Frames; i += 16) {
      const __m512 a = _mm512_loadu_ps(Rows[0] + i), b = _mm512_loadu_ps(Rows[1] + i);
      _mm512_storeu_ps(Out + std::ptrdiff_t{2} * i, _mm512_permutex2var_ps(a, lo, b));
      _mm512_storeu_ps(Out + std::ptrdiff_t{2} * i + 16, _mm512_permutex2var_ps(a, hi, b));
    }
  }
  return i;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

using TPositionalKernel = void (*)(const TQv3DSoundRenderer::TJob&, const TPanMatrix&, const TChunk&);

// The vector kernel for this speaker setup, or none.
std::atomic<int> MaxKernelWidth{16};

TPositionalKernel ChooseKernel(const TPanMatrix& M) {
  const int width = MaxKernelWidth.load(std::memory_order_relaxed);
  if (width >= 16 && __builtin_cpu_supports("avx512f")) {
    if (LayoutMatches<TLayout1>(M)) return &PositionalVector16<TLayout1>;
    if (LayoutMatches<TLayout2>(M)) return &PositionalVector16<TLayout2>;
    if (LayoutMatches<TLayout4>(M)) return &PositionalVector16<TLayout4>;
    if (LayoutMatches<TLayout6>(M)) return &PositionalVector16<TLayout6>;
    if (LayoutMatches<TLayout8>(M)) return &PositionalVector16<TLayout8>;
  }
  if (width < 8 || !__builtin_cpu_supports("avx2")) return nullptr;
  if (LayoutMatches<TLayout1>(M)) return &PositionalVector<TLayout1>;
  if (LayoutMatches<TLayout2>(M)) return &PositionalVector<TLayout2>;
  if (LayoutMatches<TLayout4>(M)) return &PositionalVector<TLayout4>;
  if (LayoutMatches<TLayout6>(M)) return &PositionalVector<TLayout6>;
  if (LayoutMatches<TLayout8>(M)) return &PositionalVector<TLayout8>;
  return nullptr;
}

#endif  // QV_HAVE_X86_KERNELS

}  // namespace

int TQv3DSoundRenderer::LimitVectorWidth(int MaxFrames) {
#if QV_HAVE_X86_KERNELS
  MaxKernelWidth.store(MaxFrames, std::memory_order_relaxed);
  if (MaxFrames >= 16 && __builtin_cpu_supports("avx512f")) return 16;
  if (MaxFrames >= 8 && __builtin_cpu_supports("avx2")) return 8;
#else
  (void)MaxFrames;
#endif
  return 0;
}

TQv3DSoundRenderer::TQv3DSoundRenderer(uint8_t Channels, uint32_t AFrequency) {
  Mutex = std::make_unique<TMutex>();
  Environment = std::make_unique<TQv3DEnvironment>();
  SpeakerSetup = std::make_unique<TQv3DSpeakerSetup>(Channels);
  Sounds = std::make_unique<TQv3DCuebank>();
  Frequency = AFrequency;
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
#if QV_HAVE_X86_KERNELS
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the kernel is kept type-erased; it is only ever called as
  // what it was
  Kernel_ = reinterpret_cast<void (*)()>(
      ChooseKernel(TPanMatrix{SpeakerSetup->SpeakerCount, SpeakerSetup->ChannelCount, PanWeights_.data()}));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
#endif
  Scratch_.assign(8, 0.0f);
}

TQv3DSoundRenderer::~TQv3DSoundRenderer() {
  Sounds.reset();
  SpeakerSetup.reset();
  Environment.reset();
  Mutex.reset();
}

void TQv3DSoundRenderer::Lock() { Mutex->Acquire(); }

void TQv3DSoundRenderer::Unlock() { Mutex->Release(); }

bool TQv3DSoundRenderer::DirectionAngle(const TCrVector4& V, float& Angle) {
  const double r = std::sqrt(static_cast<double>(V.x) * V.x + static_cast<double>(V.y) * V.y);
  if (std::fabs(r) <= 1e-12) return false;
  Angle = static_cast<float>(std::acos(static_cast<long double>(V.x) / static_cast<long double>(r)));
  if (!(V.y >= 0.0f)) Angle = static_cast<float>(kTwoPi - static_cast<long double>(Angle));
  return true;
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
  try {
    Listener->EmitterProps->BeginPass();
    long double timeDelta = 0.0L;
    if (Frequency != 0)
      timeDelta = static_cast<long double>(FrameCount) / static_cast<long double>(Frequency) *
                  static_cast<long double>(Environment->TimeScale);
    Listener->DoUpdate(static_cast<double>(timeDelta));
    const int32_t soundCount = Sounds->Count();
    for (int32_t si = 0; si < soundCount && si < Sounds->Count(); ++si) {
      TQv3DCustomSound* sound = Sounds->Items(si);
      if (!sound->Active) continue;
      sound->Update(timeDelta);
      const int32_t emitterCount = sound->Emitters->Count();
      for (int32_t ei = 0; ei < emitterCount && ei < sound->Emitters->Count(); ++ei) {
        TQv3DCustomEmitter* emitter = sound->Emitters->Items(ei);
        if (!emitter->Active) continue;
        TQv3DEmitterProps& record = Listener->EmitterProps->GetProps(emitter);
        emitter->Advance(timeDelta);
        if (emitter->RendersDirect())
          RenderDirect(Listener, FrameCount, record, emitter);
        else
          RenderPositional(Listener, FrameCount, record, emitter);
      }
    }
  } catch (...) {
    // The emitters walked so far are heard, as if each had been mixed
    // the moment it was reached.
    if (Written) MixJobs(FrameCount, Buffer);
    throw;
  }
  if (Written)
    MixJobs(FrameCount, Buffer);
  else
    std::fill_n(Buffer, static_cast<size_t>(FrameCount) * static_cast<size_t>(SpeakerSetup->ChannelCount), 0.0f);
  Listener->EmitterProps->EndPass();
}

void TQv3DSoundRenderer::RenderPositional(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                                          TQv3DCustomEmitter* Emitter) {
  // Audio thread, under the lock: no blocking; allocates only a new
  // record's gains and room for more jobs.
  const TQv3DRenderFlags flags = Emitter->Flags & Listener->Flags;
  float distance = 0.0f;
  const TCrVector4 position{Emitter->Position.x, Emitter->Position.y, Emitter->Position.z, 1.0f};
  TCrVector4 v;
  VectorTransform(Listener->Matrix, position, v);
  if (flags & (rfDelay | rfGain)) {
    const long double x = v.x, y = v.y, z = v.z;
    distance = static_cast<float>(std::sqrt(x * x + y * y + z * z));
  }
  float gain = 1.0f;
  bool hasAngle = false;
  float angle = 0.0f;
  if (flags & rfGain) {
    const float scaled = static_cast<float>(static_cast<long double>(distance) * Environment->DistanceScale);
    const float dg =
        Environment->DistanceGain(scaled, Emitter->MaxDistance, Emitter->Rolloff, Emitter->ReferenceDistance);
    gain = static_cast<float>(static_cast<long double>(dg) *
                              (static_cast<long double>(Emitter->Gain) * static_cast<long double>(Listener->Gain)));
    // NaN counts as below the threshold, and so does an infinite gain,
    // which could only produce noise.
    if (!(gain >= Environment->GainThreshold) || !std::isfinite(gain)) return;
    hasAngle = DirectionAngle(v, angle);
  }
  const int32_t speakers = SpeakerSetup->SpeakerCount;
  // GetGain's lookup, once for all speakers, in the single-precision copy
  // of the table.
  const float* pan =
      hasAngle ? PanGains_.data() + static_cast<size_t>(SpeakerSetup->AngleStep(angle)) * speakers : nullptr;
  for (int32_t i = 0; i < speakers; ++i) SpeakerGains[static_cast<size_t>(i)] = pan ? pan[i] * gain : gain;
  // A new record starts at its target gains; so does one made for the
  // other path (its Direct flag changed), whose gains do not fit.
  if (Record.Gains.size() != static_cast<size_t>(speakers)) Record.Gains = SpeakerGains;

  const int64_t playback = ClampPosition(Emitter->GetPlaybackPosition());
  int64_t target = playback;
  if (flags & rfDelay) {
    const long double delay = static_cast<long double>(distance) * Environment->DistanceScale /
                              Environment->SpeedOfSound *
                              static_cast<long double>(Emitter->Sound->Parameters.Frequency) * 65536.0L;
    target = playback - RoundPosition(delay);
  }
  Written = true;
  const int64_t last = ClampPosition(Record.LastPosition);
  TJob& job = Jobs_.emplace_back();
  job.Direct = false;
  job.Source = Emitter->Sound->View();
  job.Step = (target - last) / FrameCount;
  job.Cur0 = last - ClampPosition(Emitter->LoopBase);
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
  Record.LastPosition = target;
}

void TQv3DSoundRenderer::RenderDirect(TQv3DListener* Listener, int32_t FrameCount, TQv3DEmitterProps& Record,
                                      TQv3DCustomEmitter* Emitter) {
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
    if (!(gain >= Environment->GainThreshold) || !std::isfinite(gain)) return;
  }
  if (Record.Gains.size() != 1) Record.Gains.assign(1, gain);
  const int64_t playback = ClampPosition(Emitter->GetPlaybackPosition());
  const int64_t last = ClampPosition(Record.LastPosition);
  Written = true;
  TJob& job = Jobs_.emplace_back();
  job.Direct = true;
  job.Source = sound->View();
  job.Mapper = sound->Mapper.get();
  job.Step = (playback - last) / FrameCount;
  job.Cur0 = last - ClampPosition(Emitter->LoopBase);
  job.GainCount = 1;
  job.G0[0] = Record.Gains[0];
  job.G1[0] = gain;
  if (Scratch_.size() < static_cast<size_t>(job.Source.Channels))
    Scratch_.resize(static_cast<size_t>(job.Source.Channels));
  Record.Gains[0] = gain;
  Record.LastPosition = playback;
}

void TQv3DSoundRenderer::MixJobs(int32_t FrameCount, float* Buffer) {
  // Audio thread: no allocation, no blocking.
  const int32_t channels = SpeakerSetup->ChannelCount;
  float* rows[256];
  for (int32_t c = 0; c < channels; ++c) rows[c] = Planar_.data() + static_cast<size_t>(c) * kChunkFrames;
  const TPanMatrix pan{SpeakerSetup->SpeakerCount, channels, PanWeights_.data()};
#if QV_HAVE_X86_KERNELS
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the kernel is kept type-erased; it is only ever called as
  // what it was
  const auto kernel = reinterpret_cast<TPositionalKernel>(Kernel_);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  static const bool wide = __builtin_cpu_supports("avx512f");
#endif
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
  for (int32_t first = 0; first < FrameCount; first += kChunkFrames) {
    const int32_t frames = std::min(kChunkFrames, FrameCount - first);
    const float* tRow = Ramp_.data() + (cached ? first : 0);
    const float* omRow = Ramp_.data() + stride + (cached ? first : 0);
    if (!cached) ramp(Ramp_.data(), Ramp_.data() + stride, first, frames);
    for (int32_t c = 0; c < channels; ++c) std::fill_n(rows[c], frames, 0.0f);
    const TChunk chunk{first, frames, tRow, omRow, rows, channels};
    for (size_t j = 0; j < Jobs_.size(); ++j) {
      const TJob& job = Jobs_[j];
      if (job.Direct) {
        DirectPlain(job, chunk, Scratch_.data());
        continue;
      }
      if (pan.Speakers == 0) continue;
#if QV_HAVE_X86_KERNELS
      if (kernel != nullptr && job.Fast) {
        kernel(job, pan, chunk);
        continue;
      }
#endif
      PositionalPlain(job, pan, chunk, 0, frames);
    }
    float* out = Buffer + static_cast<size_t>(first) * static_cast<size_t>(channels);
    int32_t done = 0;
#if QV_HAVE_X86_KERNELS
    if (wide) done = Interleave16(out, rows, channels, frames);
#endif
    if (done < frames) {
      float* tail[256];
      for (int32_t c = 0; c < channels; ++c) tail[c] = rows[c] + done;
      Interleave(out + static_cast<size_t>(done) * static_cast<size_t>(channels), tail, channels, frames - done);
    }
  }
}
