// The front over the engine's units. Every scene change happens under the
// renderer's lock; the end notices of emitters arrive on the sync manager's
// thread and follow the engine's handler rules (withdrawn call, emitter
// still in the scene, flush before freeing).
//
// Locks, always taken in this order: Core::Life (shared by every call,
// exclusive while the engine goes), Core::RenderLock (offline engines),
// SoundData::TwinLock, Core::LiveLock, a static sound's own lock or a
// streamed sound's decoder lock, the renderer's lock. The last reference to a
// sound is never dropped while one of them is held: freeing a sound takes
// the sound's lock and then the renderer's, and Life again.
#include "quenvo/quenvo.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "audio/QvAudio.h"
#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "drivers/QvDirectSound.h"
#include "drivers/QvWASAPI.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/CrUnits.h"
#include "foundation/QvSyncUtils.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "render/Qv3DReverbPresets.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"
#include "scene3d/Qv3DStreamSound.h"
#include "store/CrDataStore.h"

namespace quenvo {
static_assert(kMaxSoundFrequency == static_cast<int>(QvMaxSoundFrequency));
namespace detail {

namespace {

// The units are process-wide: one engine at a time.
std::mutex InstanceLock;
bool InstanceExists = false;  // under InstanceLock, as are the two below
bool TearingDown = false;     // the engine is gone but its teardown still runs
std::condition_variable InstanceGone;
// How long a new engine waits for the teardown of the previous one.
constexpr auto kTeardownWait = std::chrono::seconds(10);
// Voice ids run on across engines: an id kept past its engine (the C API's
// voices are nothing else) names no voice of the next one.
std::atomic<uint64_t> NextVoiceId{1};

bool Finite(const Vec3& V) { return std::isfinite(V.x) && std::isfinite(V.y) && std::isfinite(V.z); }

void RequireFinite(const Vec3& V, const char* What) {
  if (!Finite(V)) throw Error(std::string(What) + " must be finite");
}

void RequireGain(float Gain) {
  if (!std::isfinite(Gain) || Gain < 0.0f) throw Error("gain must be finite and not negative");
}

void RequirePitch(float Pitch) {
  // Also what keeps a looping voice's position far from the bound where it
  // would stop moving (a pitch of 1e9 reaches it within a second).
  if (!(Pitch >= min_pitch && Pitch <= max_pitch))
    throw Error("pitch must be a number from 1/256 to 16, not " + std::to_string(Pitch));
}

TQv3DVector ToScene(const Vec3& V) { return TQv3DVector{V.x, V.y, V.z}; }

bool Within(float V, float Lo, float Hi) { return std::isfinite(V) && V >= Lo && V <= Hi; }

void RequireFilter(const Filter& F) {
  if (!std::isfinite(F.gain) || F.gain < 0.0f) throw Error("a filter's gain must be finite and not negative");
  if (!Within(F.gain_hf, 0.0f, 1.0f)) throw Error("a filter's gain_hf must be finite and between 0 and 1");
  if (!Within(F.gain_lf, 0.0f, 1.0f)) throw Error("a filter's gain_lf must be finite and between 0 and 1");
}

void RequireOcclusion(float Occlusion) {
  if (!Within(Occlusion, 0.0f, 1.0f)) throw Error("occlusion must be finite and between 0 and 1");
}

void RequireCone(float Inner, float Outer, float OuterGain, float OuterGainHF) {
  if (!Within(Inner, 0.0f, 360.0f) || !Within(Outer, 0.0f, 360.0f))
    throw Error("cone angles must be finite and between 0 and 360 degrees");
  if (Inner > Outer) throw Error("the inner cone angle must not be greater than the outer one");
  if (!Within(OuterGain, 0.0f, 1.0f)) throw Error("cone_outer_gain must be finite and between 0 and 1");
  if (!Within(OuterGainHF, 0.0f, 1.0f)) throw Error("cone_outer_gain_hf must be finite and between 0 and 1");
}

void RequireAirAbsorption(float Factor) {
  if (!Within(Factor, 0.0f, 10.0f)) throw Error("air absorption must be finite and between 0 and 10");
}

TQv3DFilterGains ToScene(const Filter& F) { return TQv3DFilterGains{F.gain, F.gain_hf, F.gain_lf}; }

void RequireShaping(const PlayOptions& O) {
  RequireFilter(O.filter);
  RequireOcclusion(O.occlusion);
  RequireFinite(O.direction, "a voice's direction");
  RequireCone(O.cone_inner_deg, O.cone_outer_deg, O.cone_outer_gain, O.cone_outer_gain_hf);
}

TQv3DVoiceShaping ShapingOf(const PlayOptions& O) {
  TQv3DVoiceShaping S;
  S.Filter = ToScene(O.filter);
  S.Occlusion = O.occlusion;
  S.Direction[0] = O.direction.x;
  S.Direction[1] = O.direction.y;
  S.Direction[2] = O.direction.z;
  S.ConeInner = O.cone_inner_deg;
  S.ConeOuter = O.cone_outer_deg;
  S.ConeOuterGain = O.cone_outer_gain;
  S.ConeOuterGainHF = O.cone_outer_gain_hf;
  return S;
}

// Runs a user's handler on the event thread. What it throws goes no
// further: the sync manager's thread has nobody to hand it to.
void RunHandler(const std::function<void()>& Handler) noexcept {
  if (!Handler) return;
  try {
    Handler();
  } catch (...) {
  }
}

// Reads a file stream for a decoder and tells a callback how far it got.
class TProgressStream final : public TStream {
public:
  TProgressStream(std::unique_ptr<TStream> AInner, std::function<void(double)> AProgress)
      : Inner_(std::move(AInner)), Progress_(std::move(AProgress)), Size_(Inner_->Size()) {}

  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t n = Inner_->Read(Buffer, Count);
    Report();
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, int Origin) override { return Inner_->Seek(Offset, Origin); }
  bool CanSeek() const override { return Inner_->CanSeek(); }
  int64_t Size() override { return Size_; }

private:
  void Report() {
    if (!Progress_ || Size_ <= 0) return;
    const double f = std::min(1.0, static_cast<double>(Inner_->Position()) / static_cast<double>(Size_));
    // Whole percents are enough for a progress bar; decoders read in small pieces.
    if (f < Reported_ + 0.01 && f < 1.0) return;
    if (f <= Reported_) return;
    Reported_ = f;
    Progress_(f);
  }

  std::unique_ptr<TStream> Inner_;
  std::function<void(double)> Progress_;
  int64_t Size_;
  double Reported_ = 0.0;
};

}  // namespace

struct VoiceRec {
  std::shared_ptr<SoundData> Sound;  // keeps the sound while its voice plays
  TQv3DCustomEmitter* Emitter = nullptr;
  std::function<void()> OnEnd;
};

struct Core : std::enable_shared_from_this<Core> {
  // Members go in reverse: the scene first, the units last.
  std::unique_ptr<TCrUnitSequence> Units;
  std::unique_ptr<TQvAudio> Audio;
  std::unique_ptr<TQv3DAudio> Scene;
  int Channels = 0;
  int Frequency = 0;
  bool Offline = false;   // no driver: Engine::render pulls the output
  std::mutex RenderLock;  // one offline render at a time, so a call's passes follow each other

  // Shared by every call; exclusive while the engine takes the scene down.
  std::shared_mutex Life;
  bool Dead = false;                 // under Life: the scene is gone
  std::atomic<bool> Closing{false};  // the engine is being destroyed

  // Under the renderer's lock.
  std::unordered_map<uint64_t, VoiceRec> Voices;
  std::unordered_map<const TQv3DCustomEmitter*, uint64_t> ByEmitter;
  // Stopped voices' emitters while they fade out over a pass, with the
  // sound they play; freed once the fade is over.
  std::unordered_map<TQv3DCustomEmitter*, std::shared_ptr<SoundData>> Fading;

  // The sounds that still hold samples in the scene.
  std::mutex LiveLock;
  std::vector<SoundData*> Live;

  // Handlers of voices that ended by stop() or were set after the end,
  // waiting for the event thread.
  std::mutex EndsLock;
  std::vector<std::function<void()>> Ends;

  // Offline: every streamed sound decoded as far as a pass of Frames needs.
  // Caller holds Life (shared).
  void KeepStreamsUp(int32_t Frames);
  // Sync manager's thread: an emitter reached its end.
  void EmitterEnded(TQv3DCustomEmitter* Emitter);
  // Sync manager's thread: runs the handlers in Ends.
  void RunEnds();
  // Hands a handler to the event thread. Caller holds Life (shared).
  void QueueEnd(std::function<void()> Handler);
  // Takes a voice out of the scene; its record comes back. Under the renderer's lock.
  VoiceRec Remove(std::unordered_map<uint64_t, VoiceRec>::iterator It);
  // Ends a voice early: it no longer plays, and its emitter fades out over
  // the next pass before EmitterFaded frees it. Under the renderer's lock.
  VoiceRec Retire(std::unordered_map<uint64_t, VoiceRec>::iterator It);
  // Sync manager's thread: a retired emitter has faded out.
  void EmitterFaded(TQv3DCustomEmitter* Emitter);
};

struct SoundData {
  std::weak_ptr<Core> Owner;
  std::unique_ptr<TQvStaticSound> Static;  // null once the engine is gone
  // A streamed sound holds this instead; null once the engine is gone.
  std::unique_ptr<TQvStreamedSound> Stream;
  // The engine repeats a whole 3D sound (its Loop), the front a voice. A
  // sound's 3D sound is switched to the mode a play asks for while none of
  // its voices plays; only when looping and single voices play at once is a
  // second 3D sound of the same samples made, in the other mode. The
  // renderer's list owns it.
  TQv3DStaticSound* Twin = nullptr;  // when set, its Loop differs from Static->Sound3D's
  std::mutex TwinLock;               // held by play while it chooses and makes

  // The 3D sound for a voice that loops or not; null when a twin must be
  // made. Under the renderer's lock.
  TQv3DStaticSound* PickFor(bool Loop);
  std::string Name;
  double Length = 0.0;
  int Channels = 0;
  int Frequency = 0;

  ~SoundData();
  // Frees the 3D sounds and samples. Caller holds Life.
  void Release(Core& C);
};

VoiceRec Core::Remove(std::unordered_map<uint64_t, VoiceRec>::iterator It) {
  VoiceRec Rec = std::move(It->second);
  Voices.erase(It);
  ByEmitter.erase(Rec.Emitter);
  // Leaves its sound's emitters and drops its pending end notices.
  delete Rec.Emitter;  // NOLINT(cppcoreguidelines-owning-memory): the sound's emitter list owned it
  Rec.Emitter = nullptr;
  return Rec;
}

VoiceRec Core::Retire(std::unordered_map<uint64_t, VoiceRec>::iterator It) {
  VoiceRec Rec = std::move(It->second);
  Voices.erase(It);
  ByEmitter.erase(Rec.Emitter);
  Fading.emplace(Rec.Emitter, Rec.Sound);
  Rec.Emitter->FadeOut(MakeMethod<&Core::EmitterFaded>(this));
  Rec.Emitter = nullptr;
  return Rec;
}

void Core::EmitterFaded(TQv3DCustomEmitter* Emitter) {
  std::shared_ptr<SoundData> Sound;  // dropped last, outside every lock
  std::shared_lock<std::shared_mutex> L(Life);
  if (Dead || Closing.load()) return;  // the teardown frees it
  TQv3DAudioLockScope Lock(*Scene);
  if (SyncMgrCallWithdrawn()) return;
  auto It = Fading.find(Emitter);
  if (It == Fading.end()) return;
  Sound = std::move(It->second);
  Fading.erase(It);
  delete Emitter;  // NOLINT(cppcoreguidelines-owning-memory): the sound's emitter list owned it
}

void Core::EmitterEnded(TQv3DCustomEmitter* Emitter) {
  VoiceRec Rec;  // dropped last, outside every lock
  {
    std::shared_lock<std::shared_mutex> L(Life);
    if (Dead || Closing.load()) return;
    TQv3DAudioLockScope Lock(*Scene);
    // The emitter may have been stopped while this notice waited, and a
    // new one may have its address: only the emitter the notice is about,
    // still in the scene, counts.
    if (SyncMgrCallWithdrawn() || !Scene->Renderer->HasEmitter(Emitter)) return;
    auto Id = ByEmitter.find(Emitter);
    if (Id == ByEmitter.end()) return;
    auto It = Voices.find(Id->second);
    if (It == Voices.end()) return;
    Rec = Remove(It);
  }
  RunHandler(Rec.OnEnd);
}

void Core::KeepStreamsUp(int32_t Frames) {
  std::lock_guard<std::mutex> G(LiveLock);
  for (SoundData* S : Live)
    if (S->Stream) (void)S->Stream->KeepUp(Frames);
}

void Core::RunEnds() {
  std::vector<std::function<void()>> Batch;
  {
    std::lock_guard<std::mutex> G(EndsLock);
    Batch.swap(Ends);
  }
  for (auto& F : Batch)
    if (!Closing.load()) RunHandler(F);
}

void Core::QueueEnd(std::function<void()> Handler) {
  if (!Handler) return;
  bool First;
  {
    std::lock_guard<std::mutex> G(EndsLock);
    First = Ends.empty();
    Ends.push_back(std::move(Handler));
  }
  if (First) SyncMgrQueue(MakeMethod<&Core::RunEnds>(this));
}

void SoundData::Release(Core& C) {
  if (Twin != nullptr) {
    TQv3DAudioLockScope Lock(*C.Scene);
    C.Scene->Renderer->Sounds->Remove(Twin);  // frees it
    Twin = nullptr;
  }
  Static.reset();
  Stream.reset();
}

TQv3DStaticSound* SoundData::PickFor(bool Loop) {
  TQv3DStaticSound* Main = Static->Sound3D;
  if (Main->Loop == Loop) return Main;
  if (Twin != nullptr && Twin->Loop == Loop) return Twin;
  // One of them is idle: it changes mode. Either way the two stay opposite.
  for (TQv3DStaticSound* S : {Main, Twin})
    if (S != nullptr && S->Emitters->Count() == 0) {
      S->SetLoop(Loop);
      return S;
    }
  return nullptr;  // Main plays in the other mode and there is no twin yet
}

SoundData::~SoundData() {
  std::shared_ptr<Core> C = Owner.lock();
  if (!C) return;
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead) return;
  {
    std::lock_guard<std::mutex> G(C->LiveLock);
    std::erase(C->Live, this);
  }
  Release(*C);
}

namespace {

// Everything that goes with the engine, on any thread but the event thread,
// which the units' shutdown stops and joins.
void Teardown(std::shared_ptr<Core> Owned) noexcept {
  Core& C = *Owned;
  // Handlers that run from now on do nothing; let the one running finish.
  C.Closing.store(true);
  SyncMgrFlush();
  std::unordered_map<uint64_t, VoiceRec> Gone;                                // dropped once Life is free again
  std::unordered_map<TQv3DCustomEmitter*, std::shared_ptr<SoundData>> Faded;  // so are these
  {
    std::unique_lock<std::shared_mutex> L(C.Life);
    {
      TQv3DAudioLockScope Lock(*C.Scene);
      for (auto& [Id, Rec] : C.Voices) {
        delete Rec.Emitter;  // NOLINT(cppcoreguidelines-owning-memory): the sound's emitter list owned it
        Rec.Emitter = nullptr;
      }
      Gone.swap(C.Voices);
      C.ByEmitter.clear();
      for (auto& [E, Sound] : C.Fading) delete E;  // NOLINT(cppcoreguidelines-owning-memory): as above
      Faded.swap(C.Fading);
    }
    SyncMgrRemoveObject(&C);
    {
      std::lock_guard<std::mutex> G(C.LiveLock);
      for (SoundData* S : C.Live) S->Release(C);
      C.Live.clear();
    }
    C.Dead = true;
  }
  Gone.clear();
  Faded.clear();
  // A notice that was waiting for Life has seen Dead; it must be over before
  // the scene it points into goes.
  SyncMgrFlush();
  C.Scene.reset();
  C.Audio.reset();
  C.Units.reset();
  Owned.reset();
  std::lock_guard<std::mutex> G(InstanceLock);
  InstanceExists = false;
  TearingDown = false;
  InstanceGone.notify_all();
}

// An engine destroyed by one of its own handlers: the event thread cannot
// stop itself, so a thread of its own finishes the teardown once the handler
// has returned. At most one is pending, as there is at most one engine.
// Made at the first such destruction, after the units' own statics, so at
// process exit it is joined before they go.
class TLateTeardown {
public:
  static TLateTeardown& Get() {
    static TLateTeardown T;
    return T;
  }
  TLateTeardown(const TLateTeardown&) = delete;
  TLateTeardown& operator=(const TLateTeardown&) = delete;

  // On the event thread, with the handler still running.
  void Start(std::shared_ptr<Core> Owned) noexcept {
    Join();  // a previous one finished before this engine could start
    std::lock_guard<std::mutex> G(InstanceLock);
    TearingDown = true;
    try {
      Worker_ = std::thread(&Teardown, Owned);
    } catch (...) {
      // No thread to be had: the engine stays inert until process exit.
      Stranded_ = std::move(Owned);
    }
  }

  void Join() noexcept {
    std::thread W;
    {
      std::lock_guard<std::mutex> G(InstanceLock);
      W = std::move(Worker_);
    }
    if (W.joinable()) W.join();
  }

  ~TLateTeardown() {
    Join();
    std::shared_ptr<Core> S;
    {
      std::lock_guard<std::mutex> G(InstanceLock);
      S = std::move(Stranded_);
    }
    if (S) Teardown(std::move(S));
  }

private:
  TLateTeardown() = default;
  std::thread Worker_;              // under InstanceLock
  std::shared_ptr<Core> Stranded_;  // under InstanceLock
};

// Turns the exception being handled into the front's Error, its kind told
// apart; Prefix names the call and the file ("cannot load x.flac").
[[noreturn]] void RethrowAsError(const std::string& Prefix) {
  try {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const EQvTooLong&) {
    throw Error(
        Prefix + ": too long to load whole (at most about 50 minutes at 44.1 kHz); stream it with Engine::stream",
        ErrorCode::too_long);
  } catch (const EQvUnplayableFormat& E) {
    throw Error(Prefix + ": " + E.what(), ErrorCode::unsupported_format);
  } catch (const ENotAFileError& E) {
    throw Error(Prefix + ": " + E.what(), ErrorCode::not_a_file);
  } catch (const ECrStoreLink& E) {
    throw Error(Prefix + ": " + E.what(), ErrorCode::link_refused);
  } catch (const std::exception& E) {
    throw Error(Prefix + ": " + E.what());
  }
}

// Opens the file at Path for reading, before any engine lock is taken: a
// regular file only, so that the open cannot wait (a FIFO with no writer
// would block it, and whoever waits for the lock with it).
std::unique_ptr<TFileStream> OpenRegular(const std::string& Path, const std::string& Prefix) {
  try {
    return std::make_unique<TFileStream>(Path, fmOpenRead | fmShareDenyWrite | fmRegularFile);
  } catch (...) {
    RethrowAsError(Prefix);
  }
}

// The handle's data for a sound made from the file at Path; Verb names
// the call in its errors.
std::shared_ptr<SoundData> NewSound(const std::shared_ptr<Core>& Owner, const std::string& Path, const char* Verb) {
  std::error_code Ec;
  if (std::filesystem::is_directory(Path, Ec))
    throw Error(std::string("cannot ") + Verb + " " + Path + ": it is a directory");
  auto D = std::make_shared<SoundData>();
  D->Owner = Owner;
  D->Name = std::filesystem::path(Path).filename().string();
  return D;
}

}  // namespace

}  // namespace detail

using detail::Core;
using detail::SoundData;

// ---------------------------------------------------------------------------
// Engine

namespace detail {
namespace {

// Every option checked before anything starts.
void RequireOptions(const EngineOptions& options) {
  static constexpr int Layouts[] = {1, 2, 4, 6, 8};
  if (std::find(std::begin(Layouts), std::end(Layouts), options.channels) == std::end(Layouts))
    throw Error("channels must be 1, 2, 4, 6 or 8, not " + std::to_string(options.channels));
  if (options.frequency < 8000 || options.frequency > 384000)
    throw Error("frequency must be between 8000 and 384000 Hz, not " + std::to_string(options.frequency));
  if (options.bits != 8 && options.bits != 16 && options.bits != 32)
    throw Error("bits must be 8, 16 or 32, not " + std::to_string(options.bits));
  if (options.latency_ms < 10 || options.latency_ms > 500)
    throw Error("latency_ms must be between 10 and 500, not " + std::to_string(options.latency_ms));
  RequireAirAbsorption(options.air_absorption);
}

}  // namespace
}  // namespace detail

Engine::Engine(const EngineOptions& options) {
  detail::RequireOptions(options);
  {
    std::unique_lock<std::mutex> G(detail::InstanceLock);
    if (detail::InstanceExists && detail::TearingDown) {
      // The previous engine was destroyed by its own handler; its teardown
      // waits for that handler to return.
      if (SyncMgrOnThread())
        throw Error("a quenvo::Engine cannot start in a handler of the engine that handler destroyed");
      if (!detail::InstanceGone.wait_for(G, detail::kTeardownWait, [] { return !detail::InstanceExists; }))
        throw Error("the previous quenvo::Engine is still shutting down");
    }
    if (detail::InstanceExists) throw Error("a quenvo::Engine exists already; only one may exist at a time");
    detail::InstanceExists = true;
  }
  try {
    auto C = std::make_shared<Core>();
    if (options.offline)
      // No driver unit: nothing looks for a device or a sound server.
      C->Units = std::make_unique<TCrUnitSequence>(std::initializer_list<const TCrUnit*>{
          &CrSysUtilsUnit,      // clock selection
          &CrPersistentUnit,    // class registry
          &QvSyncUtilsUnit,     // sync manager thread: the event thread
          &QvWAVUnit,           // WAV decoder, probed first
          &QvMirovexUnit,       // media library and its decoder
          &CrDataStoreUnit,     // store nodes, for banks
          &CrMathUnit,          // matrix fast path
          &Qv3DRingBufferUnit,  // spline fraction table
      });
    else
      C->Units = std::make_unique<TCrUnitSequence>(std::initializer_list<const TCrUnit*>{
          &CrSysUtilsUnit,      // clock selection
          &CrPersistentUnit,    // class registry
          &QvWASAPIUnit,        // bridge library, and the driver when it is usable
          &QvSyncUtilsUnit,     // sync manager thread: the event thread
          &QvDirectSoundUnit,   // DirectSound driver
          &QvWAVUnit,           // WAV decoder, probed first
          &QvMirovexUnit,       // media library and its decoder
          &CrDataStoreUnit,     // store nodes, for banks
          &CrMathUnit,          // matrix fast path
          &Qv3DRingBufferUnit,  // spline fraction table
      });
    if (options.offline) {
      C->Scene = std::make_unique<TQv3DAudio>(nullptr, static_cast<uint8_t>(options.channels), options.frequency,
                                              options.bits);
      C->Scene->SetupOffline();
    } else {
      C->Audio = std::make_unique<TQvAudio>();
      if (!C->Audio->SetupDriver()) {
        const std::string Why = C->Audio->LastError();
        throw Error("no audio output: " + (Why.empty() ? std::string("no driver could be set up") : Why));
      }
      C->Scene = std::make_unique<TQv3DAudio>(C->Audio.get(), static_cast<uint8_t>(options.channels), options.frequency,
                                              options.bits);
      C->Scene->LatencyMs = static_cast<uint32_t>(options.latency_ms);
      if (!C->Scene->Setup())
        throw Error("cannot open the output device with " + std::to_string(options.channels) + " channels at " +
                    std::to_string(options.frequency) + " Hz (" + C->Audio->DriverName + ")");
    }
    C->Offline = options.offline;
    C->Channels = options.channels;
    C->Frequency = options.frequency;
    core_ = std::move(C);
    set_listener({0, 0, 0});
    set_air_absorption(options.air_absorption);
  } catch (const Error&) {
    std::lock_guard<std::mutex> G(detail::InstanceLock);
    detail::InstanceExists = false;
    throw;
  } catch (const std::exception& E) {
    std::lock_guard<std::mutex> G(detail::InstanceLock);
    detail::InstanceExists = false;
    throw Error(std::string("cannot start the engine: ") + E.what());
  }
}

Engine::~Engine() {
  if (SyncMgrOnThread()) {
    // Called by one of this engine's handlers: inert at once, the rest once
    // the handler has returned.
    core_->Closing.store(true);
    detail::TLateTeardown::Get().Start(std::move(core_));
    return;
  }
  detail::Teardown(std::move(core_));
}

Sound Engine::load(const std::string& path, const std::function<void(double)>& progress) {
  Core& C = *core_;
  std::shared_ptr<SoundData> D = detail::NewSound(core_, path, "load");
  const std::string Prefix = "cannot load " + path;
  std::unique_ptr<TStream> File = detail::OpenRegular(path, Prefix);
  if (progress) File = std::make_unique<detail::TProgressStream>(std::move(File), progress);
  {
    std::shared_lock<std::shared_mutex> L(C.Life);
    if (C.Dead || C.Closing.load()) throw Error(Prefix + ": the engine is shutting down");
    auto S = std::make_unique<TQvStaticSound>(C.Scene.get());
    S->Name = D->Name;
    try {
      S->OpenStream(File.get(), true);
      (void)File.release();  // the sound owns it now
      if (!S->Prepare() || S->Sound3D == nullptr) throw Error(Prefix + ": no decoder reads this file");
    } catch (...) {
      detail::RethrowAsError(Prefix);
    }
    D->Channels = static_cast<int>(S->Format.Channels);
    D->Frequency = static_cast<int>(S->Format.Frequency);
    D->Length = D->Frequency > 0 ? static_cast<double>(S->Sound3D->Length) / D->Frequency : 0.0;
    D->Static = std::move(S);
    std::lock_guard<std::mutex> G(C.LiveLock);
    C.Live.push_back(D.get());
  }
  if (progress) progress(1.0);
  return Sound(std::move(D));
}

Sound Engine::stream(const std::string& path) {
  Core& C = *core_;
  std::shared_ptr<SoundData> D = detail::NewSound(core_, path, "stream");
  const std::string Prefix = "cannot stream " + path;
  std::unique_ptr<TFileStream> File = detail::OpenRegular(path, Prefix);
  {
    std::shared_lock<std::shared_mutex> L(C.Life);
    if (C.Dead || C.Closing.load()) throw Error(Prefix + ": the engine is shutting down");
    auto S = std::make_unique<TQvStreamedSound>(C.Scene.get());
    try {
      S->Open(path, false, std::move(File));
    } catch (...) {
      detail::RethrowAsError(Prefix);
    }
    D->Channels = static_cast<int>(S->Format.Channels);
    D->Frequency = static_cast<int>(S->Format.Frequency);
    D->Length = S->LengthFrames > 0 ? static_cast<double>(S->LengthFrames) / D->Frequency : 0.0;
    D->Stream = std::move(S);
    std::lock_guard<std::mutex> G(C.LiveLock);
    C.Live.push_back(D.get());
  }
  return Sound(std::move(D));
}

std::vector<Sound> Engine::load_bank(const std::string& path, const BankOptions& options) {
  Core& C = *core_;
  std::error_code Ec;
  const std::string Prefix = "cannot load the bank " + path;
  if (std::filesystem::is_directory(path, Ec)) throw Error(Prefix + ": it is a directory");
  std::unique_ptr<TFileStream> File = detail::OpenRegular(path, Prefix);
  std::vector<Sound> Result;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead || C.Closing.load()) throw Error(Prefix + ": the engine is shutting down");
  TQvCuebank List(C.Scene.get());
  try {
    // Its links lead into its own folder and those the caller allows, no further.
    const TCrLinkScope Links(path, options.link_folders);
    List.LoadFromStream(*File);
  } catch (...) {
    // The list frees what it loaded before the error.
    detail::RethrowAsError(Prefix);
  }
  while (List.Count() > 0) {
    std::unique_ptr<TQvStaticSound> S(static_cast<TQvStaticSound*>(List.Extract(List.Items(0))));
    S->OwnerList = nullptr;
    auto D = std::make_shared<SoundData>();
    D->Owner = core_;
    D->Name = S->Name;
    D->Channels = static_cast<int>(S->Format.Channels);
    // A stored rate beyond what a sound may have made the sound unplayable
    // (it has no 3D sound); it reads as 0, as a stored 0 does.
    D->Frequency = S->Format.Frequency <= QvMaxSoundFrequency ? static_cast<int>(S->Format.Frequency) : 0;
    const int64_t Frame = static_cast<int64_t>(S->Format.Channels) * 4;
    if (S->Samples && Frame > 0 && D->Frequency > 0) {
      const int64_t Frames = S->Samples->Size() / Frame;  // whole frames only
      D->Length = static_cast<double>(Frames) / D->Frequency;
    }
    D->Static = std::move(S);
    {
      std::lock_guard<std::mutex> G(C.LiveLock);
      C.Live.push_back(D.get());
    }
    Result.push_back(Sound(std::move(D)));
  }
  L.unlock();
  return Result;
}

void Engine::save_bank(const std::string& path, const std::vector<Sound>& sounds) {
  Core& C = *core_;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead || C.Closing.load()) throw Error("cannot save the bank " + path + ": the engine is shutting down");
  // The list only lends the sounds to the store: it owns none of them.
  TQvCuebank List(C.Scene.get());
  for (const Sound& S : sounds) {
    if (!S.d_ || !S.d_->Static)
      throw Error("cannot save the bank " + path + ": a sound is empty, streamed, or its engine is gone");
    if (S.d_->Owner.lock() != core_)
      throw Error("cannot save the bank " + path + ": a sound belongs to another engine");
    List.Add(S.d_->Static.get());
  }
  try {
    List.SaveToFile(path);
  } catch (const std::exception& E) {
    List.Clear();
    throw Error("cannot save the bank " + path + ": " + E.what());
  }
  List.Clear();
}

void Engine::set_listener(const Vec3& position, const Vec3& forward, const Vec3& up) {
  detail::RequireFinite(position, "the listener's position");
  detail::RequireFinite(forward, "the listener's forward direction");
  detail::RequireFinite(up, "the listener's up direction");
  // Right-handed world (x right, y up, -z ahead) to the listener's space
  // (x right, -y ahead, z up), for row vectors: v' = v * M.
  auto Dot = [](const Vec3& A, const Vec3& B) { return A.x * B.x + A.y * B.y + A.z * B.z; };
  auto Cross = [](const Vec3& A, const Vec3& B) {
    return Vec3{A.y * B.z - A.z * B.y, A.z * B.x - A.x * B.z, A.x * B.y - A.y * B.x};
  };
  auto Unit = [&](const Vec3& A) -> Vec3 {
    const float L = std::sqrt(Dot(A, A));
    if (!(L > 1e-20f) || !std::isfinite(L)) return Vec3{};
    return Vec3{A.x / L, A.y / L, A.z / L};
  };
  const Vec3 F = Unit(forward);
  const Vec3 R = Unit(Cross(F, up));
  if (Dot(F, F) == 0.0f || Dot(R, R) == 0.0f)
    throw Error("the listener's forward and up directions must be nonzero and not parallel");
  const Vec3 U = Cross(R, F);
  TCrMatrix4 M = IdentityMatrix;
  const Vec3 Rows[3] = {{R.x, -F.x, U.x}, {R.y, -F.y, U.y}, {R.z, -F.z, U.z}};
  for (int i = 0; i < 3; ++i) {
    M(i, 0) = Rows[i].x;
    M(i, 1) = Rows[i].y;
    M(i, 2) = Rows[i].z;
    M(i, 3) = 0.0f;
  }
  M(3, 0) = -Dot(position, R);
  M(3, 1) = Dot(position, F);
  M(3, 2) = -Dot(position, U);
  M(3, 3) = 1.0f;
  Core& C = *core_;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead) return;
  TQv3DAudioLockScope Lock(*C.Scene);
  C.Scene->OutputAdapter->Listener->Matrix = M;
}

void Engine::set_listener_gain(float gain) {
  detail::RequireGain(gain);
  Core& C = *core_;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead) return;
  TQv3DAudioLockScope Lock(*C.Scene);
  C.Scene->OutputAdapter->Listener->Gain = gain;
}

void Engine::set_air_absorption(float factor) {
  detail::RequireAirAbsorption(factor);
  Core& C = *core_;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead) return;
  TQv3DAudioLockScope Lock(*C.Scene);
  C.Scene->Renderer->Environment->AirAbsorption = factor;
}

Voice Engine::voice(uint64_t id) const { return Voice(core_, id); }
int Engine::channels() const { return core_->Channels; }
int Engine::frequency() const { return core_->Frequency; }
bool Engine::offline() const { return core_->Offline; }

namespace {
// The longest pass of an offline render: a pull no longer than devices
// make, and short enough that a stream's few seconds ahead cover it.
constexpr std::size_t kOfflinePass = 16384;
}  // namespace

void Engine::render(float* out, std::size_t frames) {
  Core& C = *core_;
  if (!C.Offline) throw Error("render is for offline engines (EngineOptions::offline); this one plays on its device");
  if (frames == 0) return;
  if (out == nullptr) throw Error("render needs a buffer for " + std::to_string(frames) + " frames, not null");
  {
    std::shared_lock<std::shared_mutex> L(C.Life);
    if (C.Dead || C.Closing.load()) throw Error("cannot render: the engine is shutting down");
    std::lock_guard<std::mutex> G(C.RenderLock);
    const auto channels = static_cast<std::size_t>(C.Channels);
    for (std::size_t done = 0; done < frames;) {
      const auto n = static_cast<int32_t>(std::min(frames - done, kOfflinePass));
      C.KeepStreamsUp(n);
      C.Scene->OfflineOutput->Render(out + done * channels, static_cast<uint32_t>(n));
      done += static_cast<std::size_t>(n);
    }
  }
  // The end notices these passes queued have run once this returns (in a
  // handler it cannot wait: they follow it). Life is free meanwhile: the
  // handlers take it. With nothing pending (most calls) there is nothing to
  // wait for, and no round trip to the event thread.
  TQvSyncMgr* Mgr = SyncMgr.load();
  if (Mgr != nullptr && Mgr->PendingCount() > 0) SyncMgrFlush();
}

double Engine::output_latency() const {
  Core& C = *core_;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead || !C.Scene->StreamDriver) return 0.0;
  return static_cast<double>(C.Scene->StreamDriver->OutputLatencyUs()) / 1000.0;
}

// ---------------------------------------------------------------------------
// Sound

namespace {
const std::string NoName;
}

double Sound::length() const { return d_ ? d_->Length : 0.0; }
int Sound::channels() const { return d_ ? d_->Channels : 0; }
int Sound::frequency() const { return d_ ? d_->Frequency : 0; }
const std::string& Sound::name() const { return d_ ? d_->Name : NoName; }

Voice Sound::play(const PlayOptions& options) const {
  if (!d_) throw Error("play on an empty sound");
  detail::RequireFinite(options.position, "a voice's position");
  detail::RequireGain(options.gain);
  detail::RequirePitch(options.pitch);
  detail::RequireShaping(options);
  std::shared_ptr<Core> C = d_->Owner.lock();
  if (!C) throw Error("cannot play " + d_->Name + ": its engine is gone");
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead || C->Closing.load()) throw Error("cannot play " + d_->Name + ": its engine is gone");
  if (d_->Stream) return PlayStreamed(*C, options);
  if (!d_->Static || d_->Static->Sound3D == nullptr) throw Error("cannot play " + d_->Name + ": it holds no samples");
  // Serialises the plays of this sound, which choose between its 3D sounds.
  std::lock_guard<std::mutex> G(d_->TwinLock);
  TQv3DStaticSound* Target = nullptr;
  std::unique_ptr<TQv3DStaticSound> Made;
  {
    TQv3DAudioLockScope Lock(*C->Scene);
    Target = d_->PickFor(options.loop);
  }
  if (Target == nullptr) {
    // Both modes play at once: a second 3D sound of the same samples, made
    // outside the renderer's lock.
    const TQvStaticSound& S = *d_->Static;
    if (!S.Samples || S.Samples->Memory() == nullptr)
      throw Error("cannot play " + d_->Name + " looping and not at once: its samples are not in memory");
    Made = std::make_unique<TQv3DStaticSound>(static_cast<const float*>(S.Samples->Memory()), S.Sound3D->Length,
                                              S.Sound3D->Parameters);
    Made->SetLoop(options.loop);
  }
  TQv3DAudioLockScope Lock(*C->Scene);
  if (Made) {
    C->Scene->Renderer->Sounds->Add(Made.get());
    d_->Twin = Made.release();
    Target = d_->Twin;
  }
  // The emitter belongs to its sound's emitter list from its creation on.
  auto E = std::make_unique<TQv3DStaticEmitter>(Target);
  E->Position = detail::ToScene(options.position);
  E->Gain = options.gain;
  E->SetPitch(options.pitch);
  E->Direct = options.direct;
  E->Shaping = detail::ShapingOf(options);
  // A looping voice never ends by itself, and its repetitions need no notice.
  if (!options.loop) E->OnEnd = MakeMethod<&Core::EmitterEnded>(C.get());
  const uint64_t Id = detail::NextVoiceId.fetch_add(1, std::memory_order_relaxed);
  C->Voices.emplace(Id, detail::VoiceRec{d_, E.get(), {}});
  C->ByEmitter.emplace(E.get(), Id);
  (void)E.release();
  return Voice(C, Id);
}

Voice Sound::PlayStreamed(Core& C, const PlayOptions& options) const {
  TQvStreamedSound& S = *d_->Stream;
  // Serialises the plays of this sound, which may restart its stream.
  std::lock_guard<std::mutex> G(d_->TwinLock);
  // A seek asked for before this play is where the play starts.
  if (!S.SettleSeek()) throw Error("cannot play " + d_->Name + ": " + S.Failure());
  bool Ended, Idle;
  int64_t At;
  {
    TQv3DAudioLockScope Lock(*C.Scene);
    Ended = S.Sound3D->Ended();
    Idle = S.Sound3D->Emitters->Count() == 0;
    At = S.Sound3D->FileFrame();
  }
  // A stream played to its end plays again from its start. Looping belongs
  // to the stream, not the voice: a play that changes it restarts the
  // stream where it is, so that the decoder's next end of file follows it.
  if ((Ended && Idle) || options.loop != S.Loop()) {
    if (!S.Seek(Ended && Idle ? 0 : At, options.loop)) throw Error("cannot play " + d_->Name + ": " + S.Failure());
  }
  TQv3DAudioLockScope Lock(*C.Scene);
  auto E = std::make_unique<TQv3DStreamEmitter>(S.Sound3D);
  E->Position = detail::ToScene(options.position);
  E->Gain = options.gain;
  E->SetPitch(options.pitch);  // the stream's: its voices share one position
  E->Direct = options.direct;
  E->Shaping = detail::ShapingOf(options);
  // Every voice of a stream ends when the stream does: a looping one only
  // by a failure of its file.
  E->NotifyRepeats = false;
  E->OnEnd = MakeMethod<&Core::EmitterEnded>(&C);
  const uint64_t Id = detail::NextVoiceId.fetch_add(1, std::memory_order_relaxed);
  C.Voices.emplace(Id, detail::VoiceRec{d_, E.get(), {}});
  C.ByEmitter.emplace(E.get(), Id);
  (void)E.release();
  return Voice(C.shared_from_this(), Id);
}

bool Sound::streamed() const { return d_ && d_->Stream; }

void Sound::seek(double seconds) {
  if (!d_) throw Error("seek on an empty sound");
  if (!std::isfinite(seconds) || seconds < 0.0) throw Error("a seek position must be finite and not negative");
  std::shared_ptr<Core> C = d_->Owner.lock();
  if (!C) throw Error("cannot seek " + d_->Name + ": its engine is gone");
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead || C->Closing.load()) throw Error("cannot seek " + d_->Name + ": its engine is gone");
  if (!d_->Stream) throw Error("cannot seek " + d_->Name + ": only a streamed sound has a position of its own");
  const double Frame = std::min(seconds * d_->Frequency, 9.0e15);
  // The stream's worker seeks; the voices play on at the old place meanwhile.
  d_->Stream->RequestSeek(static_cast<int64_t>(std::llround(Frame)));
  // Offline, time is the frames rendered: the seek is done before the next
  // render, whoever carries it out, so the same calls give the same bits.
  if (C->Offline) (void)d_->Stream->SettleSeek();
}

uint64_t Sound::underruns() const {
  if (!d_) return 0;
  std::shared_ptr<Core> C = d_->Owner.lock();
  if (!C) return 0;
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead || !d_->Stream) return 0;
  TQv3DAudioLockScope Lock(*C->Scene);
  return d_->Stream->Sound3D->Underruns;
}

std::string Sound::stream_error() const {
  if (!d_) return {};
  std::shared_ptr<Core> C = d_->Owner.lock();
  if (!C) return {};
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead || !d_->Stream) return {};
  return d_->Stream->Failure();
}

// ---------------------------------------------------------------------------
// Voice

namespace {
// Runs F on the voice's emitter under the renderer's lock, when it still plays.
template <class F>
void WithVoice(const std::weak_ptr<Core>& Owner, uint64_t Id, F&& Fn) {
  std::shared_ptr<Core> C = Owner.lock();
  if (!C) return;
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead || C->Closing.load()) return;
  TQv3DAudioLockScope Lock(*C->Scene);
  auto It = C->Voices.find(Id);
  if (It != C->Voices.end()) Fn(*It->second.Emitter);
}
}  // namespace

void Voice::set_position(const Vec3& position) {
  detail::RequireFinite(position, "a voice's position");
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) { E.Position = detail::ToScene(position); });
}

void Voice::set_gain(float gain) {
  detail::RequireGain(gain);
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) { E.Gain = gain; });
}

void Voice::set_filter(const Filter& filter) {
  detail::RequireFilter(filter);
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) { E.Shaping.Filter = detail::ToScene(filter); });
}

void Voice::set_occlusion(float occlusion) {
  detail::RequireOcclusion(occlusion);
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) { E.Shaping.Occlusion = occlusion; });
}

void Voice::set_direction(const Vec3& direction) {
  detail::RequireFinite(direction, "a voice's direction");
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) {
    E.Shaping.Direction[0] = direction.x;
    E.Shaping.Direction[1] = direction.y;
    E.Shaping.Direction[2] = direction.z;
  });
}

void Voice::set_cone(float inner_deg, float outer_deg, float outer_gain, float outer_gain_hf) {
  detail::RequireCone(inner_deg, outer_deg, outer_gain, outer_gain_hf);
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) {
    E.Shaping.ConeInner = inner_deg;
    E.Shaping.ConeOuter = outer_deg;
    E.Shaping.ConeOuterGain = outer_gain;
    E.Shaping.ConeOuterGainHF = outer_gain_hf;
  });
}

void Voice::set_pitch(float pitch) {
  detail::RequirePitch(pitch);
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) { E.SetPitch(pitch); });
}

bool Voice::playing() const {
  bool Result = false;
  WithVoice(core_, id_, [&](TQv3DCustomEmitter&) { Result = true; });
  return Result;
}

void Voice::stop() {
  std::shared_ptr<Core> C = core_.lock();
  if (!C) return;
  detail::VoiceRec Rec;  // dropped last, outside every lock
  {
    std::shared_lock<std::shared_mutex> L(C->Life);
    if (C->Dead || C->Closing.load()) return;
    {
      TQv3DAudioLockScope Lock(*C->Scene);
      auto It = C->Voices.find(id_);
      if (It == C->Voices.end()) return;
      Rec = C->Retire(It);  // fades out over the next pass instead of stopping dead
    }
    C->QueueEnd(std::move(Rec.OnEnd));
  }
}

void Voice::on_end(std::function<void()> handler) {
  std::shared_ptr<Core> C = core_.lock();
  if (!C || id_ == 0) return;
  std::function<void()> Old;  // what it captured may be a sound: dropped after the locks
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead || C->Closing.load()) return;
  {
    TQv3DAudioLockScope Lock(*C->Scene);
    auto It = C->Voices.find(id_);
    if (It != C->Voices.end()) {
      Old = std::exchange(It->second.OnEnd, std::move(handler));
      return;
    }
  }
  // Over already: the handler still runs, once, where handlers run.
  C->QueueEnd(std::move(handler));
}

}  // namespace quenvo

// ---------------------------------------------------------------------------
// Effect slots and sends

namespace quenvo {
namespace {

TQv3DReverbParams ToEngine(const ReverbParams& P) {
  TQv3DReverbParams r;
  r.Density = P.density;
  r.Diffusion = P.diffusion;
  r.Gain = P.gain;
  r.GainHF = P.gain_hf;
  r.GainLF = P.gain_lf;
  r.DecayTime = P.decay_time;
  r.DecayHFRatio = P.decay_hf_ratio;
  r.DecayLFRatio = P.decay_lf_ratio;
  r.ReflectionsGain = P.reflections_gain;
  r.ReflectionsDelay = P.reflections_delay;
  r.LateReverbGain = P.late_reverb_gain;
  r.LateReverbDelay = P.late_reverb_delay;
  r.AirAbsorptionGainHF = P.air_absorption_gain_hf;
  r.RoomRolloffFactor = P.room_rolloff_factor;
  r.HFReference = P.hf_reference;
  r.LFReference = P.lf_reference;
  r.DecayHFLimit = P.decay_hf_limit;
  if (const char* Why = r.Check()) throw Error(Why);
  return r;
}

ReverbParams FromEngine(const TQv3DReverbParams& R) {
  ReverbParams p;
  p.density = R.Density;
  p.diffusion = R.Diffusion;
  p.gain = R.Gain;
  p.gain_hf = R.GainHF;
  p.gain_lf = R.GainLF;
  p.decay_time = R.DecayTime;
  p.decay_hf_ratio = R.DecayHFRatio;
  p.decay_lf_ratio = R.DecayLFRatio;
  p.reflections_gain = R.ReflectionsGain;
  p.reflections_delay = R.ReflectionsDelay;
  p.late_reverb_gain = R.LateReverbGain;
  p.late_reverb_delay = R.LateReverbDelay;
  p.air_absorption_gain_hf = R.AirAbsorptionGainHF;
  p.room_rolloff_factor = R.RoomRolloffFactor;
  p.hf_reference = R.HFReference;
  p.lf_reference = R.LFReference;
  p.decay_hf_limit = R.DecayHFLimit;
  return p;
}

// How long set_params glides: short, yet long enough not to click.
constexpr double kParamGlide = 0.05;

// Runs F on the slot under the renderer's lock, while its engine lives.
template <class F>
void WithSlot(const std::weak_ptr<detail::Core>& Owner, uint32_t Id, F&& Fn) {
  std::shared_ptr<detail::Core> C = Owner.lock();
  if (!C) return;
  std::shared_lock<std::shared_mutex> L(C->Life);
  if (C->Dead || C->Closing.load()) return;
  TQv3DAudioLockScope Lock(*C->Scene);
  if (TQv3DEffectSlot* S = C->Scene->Renderer->Effects->Find(Id)) Fn(*S);
}

}  // namespace

ReverbParams ReverbParams::preset(const std::string& name) {
  const TQv3DReverbPreset* P = Qv3DFindReverbPreset(name);
  if (P == nullptr) throw Error("no reverb preset is named \"" + name + "\"");
  return FromEngine(P->Params);
}

std::vector<std::string> reverb_presets() {
  std::vector<std::string> Names;
  Names.reserve(static_cast<size_t>(Qv3DReverbPresetCount()));
  for (int32_t i = 0; i < Qv3DReverbPresetCount(); ++i) Names.emplace_back(Qv3DReverbPresetAt(i).Name);
  return Names;
}

void EffectSlot::set_params(const ReverbParams& params) { blend_to(params, kParamGlide); }

void EffectSlot::blend_to(const ReverbParams& params, double seconds) {
  const TQv3DReverbParams P = ToEngine(params);
  if (!std::isfinite(seconds) || seconds < 0.0) throw Error("a blend's time must be finite and not negative");
  if (id_ == 0) throw Error("the effect slot is empty");
  WithSlot(core_, id_, [&](TQv3DEffectSlot& S) { S.Reverb.BlendTo(P, std::min(seconds, 3600.0)); });
}

void EffectSlot::blend_to(const std::string& preset, double seconds) {
  blend_to(ReverbParams::preset(preset), seconds);
}

ReverbParams EffectSlot::params() const {
  ReverbParams Result;
  WithSlot(core_, id_, [&](TQv3DEffectSlot& S) { Result = FromEngine(S.Reverb.Target()); });
  return Result;
}

EffectSlot Engine::add_reverb(const ReverbParams& params) {
  const TQv3DReverbParams P = ToEngine(params);
  Core& C = *core_;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead || C.Closing.load()) throw Error("cannot add a reverb: the engine is shutting down");
  TQv3DEffectSlots& Slots = *C.Scene->Renderer->Effects;
  // The buffers are made before the lock, so the audio thread never waits for them.
  std::unique_ptr<TQv3DEffectSlot> Made = Slots.Make(P);
  const uint32_t Id = Made->Id;
  TQv3DAudioLockScope Lock(*C.Scene);
  Slots.Adopt(std::move(Made));
  return EffectSlot(core_, Id);
}

EffectSlot Engine::slot(uint32_t id) const {
  Core& C = *core_;
  std::shared_lock<std::shared_mutex> L(C.Life);
  if (C.Dead || C.Closing.load() || id == 0) return {};
  TQv3DAudioLockScope Lock(*C.Scene);
  return C.Scene->Renderer->Effects->Find(id) != nullptr ? EffectSlot(core_, id) : EffectSlot();
}

void Voice::set_send(const EffectSlot& slot, float gain, const Filter& filter) {
  if (!std::isfinite(gain) || gain < 0.0f) throw Error("a send's gain must be finite and not negative");
  if (!std::isfinite(filter.gain) || filter.gain < 0.0f)
    throw Error("a send filter's gain must be finite and not negative");
  if (!(filter.gain_hf >= 0.0f && filter.gain_hf <= 1.0f) || !(filter.gain_lf >= 0.0f && filter.gain_lf <= 1.0f))
    throw Error("a send filter's gain_hf and gain_lf must be numbers from 0 to 1");
  if (slot.id_ == 0) throw Error("a send needs an effect slot; this one is empty");
  std::shared_ptr<Core> C = core_.lock();
  std::shared_ptr<Core> Of = slot.core_.lock();
  // Ids count from 1 in every engine: a slot whose engine is gone must not
  // name a slot of this one.
  if (C && C != Of) throw Error("the effect slot belongs to another engine");
  bool Full = false;
  WithVoice(core_, id_, [&](TQv3DCustomEmitter& E) {
    TQv3DEffectSlot* S = C->Scene->Renderer->Effects->Find(slot.id_);
    if (S != nullptr) Full = !E.Sends.Set(S, gain * filter.gain, filter.gain_hf, filter.gain_lf);
  });
  if (Full) throw Error("a voice has at most 4 sends");
}

}  // namespace quenvo
