// The C functions over the front. Each one catches everything: no
// exception may cross into C or another language's runtime.
//
// A handle (qv_engine*, qv_sound*) is a number, not an address: the
// registry below gives each new engine or sound the next one, never the same
// twice, and maps the live ones to what they name. So a closed or released
// handle, a second close or release, a handle of the other kind or a stray
// value is found missing and refused, where a freed address would be read,
// or reused by the allocator for the next engine and closed in its place.
// A call holds what its handle names while it runs: a sound released
// meanwhile goes once the call returns, and qv_engine_close waits for the
// engine's calls that are running.
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quenvo/quenvo.h"
#include "quenvo/quenvo.hpp"

namespace {

// An open engine and the C calls running on it.
struct TEngineEntry {
  explicit TEngineEntry(const quenvo::EngineOptions& O) : Engine(O) {}
  quenvo::Engine Engine;
  int Calls = 0;  // under the registry's lock
};

// A handle's number, and the handle of a number: it is never dereferenced.
uintptr_t HandleNumber(const void* Handle) {
  return reinterpret_cast<uintptr_t>(Handle);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): see above
}

template <class T>
T* HandleOf(uintptr_t Number) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): see above
  return reinterpret_cast<T*>(Number);
}

// The live handles. Its lock is taken last and held for lookups only: no
// call into the front runs under it, and nothing it frees is freed under it.
class THandles {
public:
  static THandles& Get();

  uintptr_t AddEngine(std::unique_ptr<TEngineEntry> E) {
    std::lock_guard<std::mutex> G(Lock_);
    const uintptr_t N = Next_++;
    Engines_.emplace(N, std::move(E));
    return N;
  }

  // The engine a call runs on, counted until EndCall; null for a handle
  // that names no open engine.
  TEngineEntry* BeginCall(uintptr_t N) {
    std::lock_guard<std::mutex> G(Lock_);
    auto It = Engines_.find(N);
    if (It == Engines_.end()) return nullptr;
    ++It->second->Calls;
    return It->second.get();
  }

  void EndCall(TEngineEntry& E) {
    std::lock_guard<std::mutex> G(Lock_);
    if (--E.Calls == 0) CallsDone_.notify_all();
  }

  // Takes the engine out of the registry, so that no new call finds it, and
  // hands it over once its running calls have returned; null for a handle
  // that names no open engine (a second close among them).
  std::unique_ptr<TEngineEntry> TakeEngine(uintptr_t N) {
    std::unique_lock<std::mutex> L(Lock_);
    auto It = Engines_.find(N);
    if (It == Engines_.end()) return nullptr;
    std::unique_ptr<TEngineEntry> E = std::move(It->second);
    Engines_.erase(It);
    CallsDone_.wait(L, [&] { return E->Calls == 0; });
    return E;
  }

  uintptr_t AddSound(quenvo::Sound S) {
    std::lock_guard<std::mutex> G(Lock_);
    const uintptr_t N = Next_++;
    Sounds_.emplace(N, std::move(S));
    return N;
  }

  // A copy of the sound, or an empty one for a handle that names none.
  quenvo::Sound FindSound(uintptr_t N) {
    std::lock_guard<std::mutex> G(Lock_);
    auto It = Sounds_.find(N);
    return It == Sounds_.end() ? quenvo::Sound() : It->second;
  }

  // The sound taken out of the registry, for the caller to drop.
  quenvo::Sound TakeSound(uintptr_t N) {
    std::lock_guard<std::mutex> G(Lock_);
    auto It = Sounds_.find(N);
    if (It == Sounds_.end()) return {};
    quenvo::Sound S = std::move(It->second);
    Sounds_.erase(It);
    return S;
  }

private:
  std::mutex Lock_;
  std::condition_variable CallsDone_;  // an engine's running calls dropped to none
  uintptr_t Next_ = 1;                 // both kinds: a sound's handle never names an engine
  std::unordered_map<uintptr_t, std::unique_ptr<TEngineEntry>> Engines_;
  std::unordered_map<uintptr_t, quenvo::Sound> Sounds_;
};

// A T made at the first use and never destroyed.
template <class T>
struct TNeverDestroyed {
  TNeverDestroyed() : Value() {}
  ~TNeverDestroyed() {}  // leaves Value as it is
  union {
    T Value;
  };
};

// Never destroyed: an engine still open at exit is left running as it was,
// not torn down after the units' statics, and a call still running on
// another thread keeps a lock that exists.
THandles& THandles::Get() {
  static TNeverDestroyed<THandles> Kept;
  return Kept.Value;
}

// The engine a C call runs on, from its handle's lookup until the call returns.
class TEngineCall {
public:
  explicit TEngineCall(const qv_engine* Handle)
      : Entry_(Handle == nullptr ? nullptr : THandles::Get().BeginCall(HandleNumber(Handle))) {}
  ~TEngineCall() {
    if (Entry_ != nullptr) THandles::Get().EndCall(*Entry_);
  }
  TEngineCall(const TEngineCall&) = delete;
  TEngineCall& operator=(const TEngineCall&) = delete;

  explicit operator bool() const { return Entry_ != nullptr; }
  quenvo::Engine& Engine() const { return Entry_->Engine; }

private:
  TEngineEntry* Entry_;
};

quenvo::Sound FindSound(const qv_sound* Handle) {
  return Handle == nullptr ? quenvo::Sound() : THandles::Get().FindSound(HandleNumber(Handle));
}

// The reason of the last failing call on each thread, for qv_last_error;
// "" after a call that succeeded. A fixed buffer: keeping a reason never
// allocates, so running out of memory can be reported too.
thread_local char LastError[512] = "";

void Copy(char* To, size_t Size, const char* Message) noexcept {
  if (To == nullptr || Size == 0) return;
  const size_t n = std::min(Size - 1, std::strlen(Message));
  std::memcpy(To, Message, n);
  To[n] = '\0';
}

// The front's messages in C terms: no C++ class or member names.
std::string InCTerms(std::string Text) {
  static const std::pair<const char*, const char*> kTerms[] = {
      {"a quenvo::Engine exists already; only one may exist at a time",
       "an engine is open already; only one may be open at a time"},
      {"a quenvo::Engine", "an engine"},
      {"quenvo::Engine", "engine"},
      {"Engine::stream", "qv_sound_stream"},
  };
  for (const auto& [From, To] : kTerms)
    for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + std::strlen(To)))
      Text.replace(At, std::strlen(From), To);
  return Text;
}

// The reason goes to qv_last_error and, when given, the caller's buffer.
void Report(char* Error, size_t Size, const char* Message) noexcept {
  Copy(LastError, sizeof LastError, Message);
  Copy(Error, Size, Message);
}

void ReportCurrent(char* Error, size_t Size) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    Report(Error, Size, "out of memory");
  } catch (const std::exception& E) {
    try {
      Report(Error, Size, InCTerms(E.what()).c_str());
    } catch (...) {
      Report(Error, Size, "out of memory");
    }
  } catch (...) {
    Report(Error, Size, "unknown error");
  }
}

void Succeeded() noexcept { LastError[0] = '\0'; }

constexpr const char* kNoEngine = "engine is not open (NULL, closed, or not an engine handle)";
constexpr const char* kNoSound = "sound is not live (NULL, released, or not a sound handle)";

quenvo::Vec3 ToVec(const float* V) { return V ? quenvo::Vec3{V[0], V[1], V[2]} : quenvo::Vec3{}; }

// Runs F on the engine the handle names; a handle that names none, or an
// Error, is an invalid argument, any other exception an error.
template <class F>
qv_status OnEngine(const qv_engine* Handle, F&& Fn) noexcept {
  try {
    TEngineCall Call(Handle);
    if (!Call) {
      Report(nullptr, 0, kNoEngine);
      return QV_INVALID_ARGUMENT;
    }
    Fn(Call.Engine());
    Succeeded();
    return QV_OK;
  } catch (const quenvo::Error&) {
    ReportCurrent(nullptr, 0);
    return QV_INVALID_ARGUMENT;
  } catch (...) {
    ReportCurrent(nullptr, 0);
    return QV_ERROR;
  }
}

// A sound handle made by Open (load or stream); NULL with the message on failure.
template <class F>
qv_sound* MakeSound(const qv_engine* Engine, const char* Path, char* Error, size_t Size, const char* Name,
                    F&& Open) noexcept {
  try {
    TEngineCall Call(Engine);
    const char* Bad = Engine == nullptr ? ": engine is NULL"
                      : !Call           ? ": engine is not open (closed, or not an engine handle)"
                      : Path == nullptr ? ": path is NULL"
                                        : nullptr;
    if (Bad != nullptr) {
      Report(Error, Size, (std::string(Name) + Bad).c_str());
      return nullptr;
    }
    const uintptr_t N = THandles::Get().AddSound(Open(Call.Engine(), std::string(Path)));
    Report(Error, Size, "");  // clears qv_last_error too
    return HandleOf<qv_sound>(N);
  } catch (...) {
    ReportCurrent(Error, Size);
    return nullptr;
  }
}

quenvo::ReverbParams FromC(const qv_reverb_params& P) {
  quenvo::ReverbParams r;
  r.density = P.density;
  r.diffusion = P.diffusion;
  r.gain = P.gain;
  r.gain_hf = P.gain_hf;
  r.gain_lf = P.gain_lf;
  r.decay_time = P.decay_time;
  r.decay_hf_ratio = P.decay_hf_ratio;
  r.decay_lf_ratio = P.decay_lf_ratio;
  r.reflections_gain = P.reflections_gain;
  r.reflections_delay = P.reflections_delay;
  r.late_reverb_gain = P.late_reverb_gain;
  r.late_reverb_delay = P.late_reverb_delay;
  r.air_absorption_gain_hf = P.air_absorption_gain_hf;
  r.room_rolloff_factor = P.room_rolloff_factor;
  r.hf_reference = P.hf_reference;
  r.lf_reference = P.lf_reference;
  r.decay_hf_limit = P.decay_hf_limit != 0;
  return r;
}

qv_reverb_params ToC(const quenvo::ReverbParams& P) {
  return qv_reverb_params{P.density,
                          P.diffusion,
                          P.gain,
                          P.gain_hf,
                          P.gain_lf,
                          P.decay_time,
                          P.decay_hf_ratio,
                          P.decay_lf_ratio,
                          P.reflections_gain,
                          P.reflections_delay,
                          P.late_reverb_gain,
                          P.late_reverb_delay,
                          P.air_absorption_gain_hf,
                          P.room_rolloff_factor,
                          P.hf_reference,
                          P.lf_reference,
                          P.decay_hf_limit ? 1 : 0};
}

qv_engine* OpenEngine(const quenvo::EngineOptions& O, char* Error, size_t Size) noexcept {
  try {
    const uintptr_t N = THandles::Get().AddEngine(std::make_unique<TEngineEntry>(O));
    Report(Error, Size, "");
    return HandleOf<qv_engine>(N);
  } catch (...) {
    ReportCurrent(Error, Size);
    return nullptr;
  }
}

}  // namespace

extern "C" {

qv_engine* qv_engine_open(int channels, int frequency, char* error, size_t error_size) {
  quenvo::EngineOptions O;
  O.channels = channels;
  O.frequency = frequency;
  return OpenEngine(O, error, error_size);
}

qv_engine* qv_engine_open_ex(const qv_engine_options* options, char* error, size_t error_size) {
  quenvo::EngineOptions O;
  if (options != nullptr) {
    if (options->channels != 0) O.channels = options->channels;
    if (options->frequency != 0) O.frequency = options->frequency;
    if (options->bits != 0) O.bits = options->bits;
    if (options->latency_ms != 0) O.latency_ms = options->latency_ms;
  }
  return OpenEngine(O, error, error_size);
}

qv_engine* qv_engine_open_offline(int channels, int frequency, char* error, size_t error_size) {
  quenvo::EngineOptions O;
  O.channels = channels;
  O.frequency = frequency;
  O.offline = true;
  return OpenEngine(O, error, error_size);
}

qv_status qv_engine_render(qv_engine* engine, float* out, size_t frames) {
  if (out == nullptr && frames > 0) return QV_INVALID_ARGUMENT;
  return OnEngine(engine, [&](quenvo::Engine& E) { E.render(out, frames); });
}

void qv_engine_close(qv_engine* engine) {
  if (engine == nullptr) return;
  try {
    // Destroyed here, outside the registry's lock.
    std::unique_ptr<TEngineEntry> E = THandles::Get().TakeEngine(HandleNumber(engine));
  } catch (...) {
  }
}

double qv_engine_output_latency(qv_engine* engine) {
  double Ms = 0.0;
  OnEngine(engine, [&](quenvo::Engine& E) { Ms = E.output_latency(); });
  return Ms;
}

const char* qv_last_error(void) { return LastError; }

qv_status qv_listener_set(qv_engine* engine, const float position[3], const float forward[3], const float up[3]) {
  if (position == nullptr || forward == nullptr || up == nullptr) {
    Report(nullptr, 0, "qv_listener_set: position, forward and up must not be NULL");
    return QV_INVALID_ARGUMENT;
  }
  return OnEngine(engine, [&](quenvo::Engine& E) { E.set_listener(ToVec(position), ToVec(forward), ToVec(up)); });
}

qv_status qv_listener_set_gain(qv_engine* engine, float gain) {
  return OnEngine(engine, [&](quenvo::Engine& E) { E.set_listener_gain(gain); });
}

qv_sound* qv_sound_load(qv_engine* engine, const char* path, char* error, size_t error_size) {
  return MakeSound(engine, path, error, error_size, "qv_sound_load", [](quenvo::Engine& E, const std::string& P) {
    try {
      return E.load(P);
    } catch (const quenvo::Error& Err) {
      // The C name of the call that plays it.
      if (Err.code() != quenvo::ErrorCode::too_long) throw;
      throw quenvo::Error("cannot load " + P +
                              ": too long to load whole (at most about 50 minutes at 44.1 kHz); stream it with "
                              "qv_sound_stream",
                          Err.code());
    }
  });
}

qv_sound* qv_sound_stream(qv_engine* engine, const char* path, char* error, size_t error_size) {
  return MakeSound(engine, path, error, error_size, "qv_sound_stream",
                   [](quenvo::Engine& E, const std::string& P) { return E.stream(P); });
}

qv_status qv_sound_seek(qv_sound* sound, double seconds) {
  try {
    quenvo::Sound S = FindSound(sound);
    const char* Bad = !S              ? kNoSound
                      : !S.streamed() ? "qv_sound_seek: the sound is not streamed"
                      : !(seconds >= 0.0) || !std::isfinite(seconds)
                          ? "qv_sound_seek: seconds must be finite and not negative"
                          : nullptr;
    if (Bad != nullptr) {
      Report(nullptr, 0, Bad);
      return QV_INVALID_ARGUMENT;
    }
    S.seek(seconds);
    Succeeded();
    return QV_OK;
  } catch (...) {
    ReportCurrent(nullptr, 0);
    return QV_ERROR;  // the arguments were checked: the file or the engine failed
  }
}

uint64_t qv_sound_underruns(const qv_sound* sound) {
  try {
    return FindSound(sound).underruns();
  } catch (...) {
    return 0;
  }
}

int qv_sound_stream_error(const qv_sound* sound, char* error, size_t error_size) {
  try {
    // A query: the reason goes to the buffer only, not to qv_last_error.
    const std::string Why = FindSound(sound).stream_error();
    Copy(error, error_size, Why.c_str());
    return Why.empty() ? 0 : 1;
  } catch (...) {
    Copy(error, error_size, "out of memory");
    return 1;
  }
}

void qv_sound_release(qv_sound* sound) {
  if (sound == nullptr) return;
  try {
    // Dropped here, outside the registry's lock.
    const quenvo::Sound S = THandles::Get().TakeSound(HandleNumber(sound));
  } catch (...) {
  }
}

double qv_sound_length(const qv_sound* sound) {
  try {
    return FindSound(sound).length();
  } catch (...) {
    return 0.0;
  }
}

int qv_sound_channels(const qv_sound* sound) {
  try {
    return FindSound(sound).channels();
  } catch (...) {
    return 0;
  }
}

int qv_sound_frequency(const qv_sound* sound) {
  try {
    return FindSound(sound).frequency();
  } catch (...) {
    return 0;
  }
}

qv_voice qv_sound_play(qv_sound* sound, const float position[3], float gain, float pitch, int loop) {
  try {
    const quenvo::Sound S = FindSound(sound);
    if (!S) {
      Report(nullptr, 0, kNoSound);
      return 0;
    }
    quenvo::PlayOptions O;
    O.position = ToVec(position);
    O.gain = gain;
    O.pitch = pitch;
    O.loop = loop != 0;
    const qv_voice V = S.play(O).id();
    Succeeded();
    return V;
  } catch (...) {
    ReportCurrent(nullptr, 0);
    return 0;
  }
}

qv_status qv_voice_set_position(qv_engine* engine, qv_voice voice, const float position[3]) {
  if (position == nullptr) {
    Report(nullptr, 0, "qv_voice_set_position: position must not be NULL");
    return QV_INVALID_ARGUMENT;
  }
  return OnEngine(engine, [&](quenvo::Engine& E) { E.voice(voice).set_position(ToVec(position)); });
}

qv_status qv_voice_set_gain(qv_engine* engine, qv_voice voice, float gain) {
  return OnEngine(engine, [&](quenvo::Engine& E) { E.voice(voice).set_gain(gain); });
}

qv_status qv_voice_set_pitch(qv_engine* engine, qv_voice voice, float pitch) {
  return OnEngine(engine, [&](quenvo::Engine& E) { E.voice(voice).set_pitch(pitch); });
}

qv_status qv_voice_stop(qv_engine* engine, qv_voice voice) {
  return OnEngine(engine, [&](quenvo::Engine& E) { E.voice(voice).stop(); });
}

qv_status qv_voice_set_filter(qv_engine* engine, qv_voice voice, float gain, float gain_hf, float gain_lf) {
  return OnEngine(engine, [&](quenvo::Engine& E) { E.voice(voice).set_filter({gain, gain_hf, gain_lf}); });
}

qv_status qv_voice_set_occlusion(qv_engine* engine, qv_voice voice, float occlusion) {
  return OnEngine(engine, [&](quenvo::Engine& E) { E.voice(voice).set_occlusion(occlusion); });
}

qv_status qv_voice_set_direction(qv_engine* engine, qv_voice voice, const float direction[3]) {
  if (direction == nullptr) return QV_INVALID_ARGUMENT;
  return OnEngine(engine, [&](quenvo::Engine& E) { E.voice(voice).set_direction(ToVec(direction)); });
}

qv_status qv_voice_set_cone(qv_engine* engine, qv_voice voice, float inner_deg, float outer_deg, float outer_gain,
                            float outer_gain_hf) {
  return OnEngine(engine,
                  [&](quenvo::Engine& E) { E.voice(voice).set_cone(inner_deg, outer_deg, outer_gain, outer_gain_hf); });
}

qv_status qv_engine_set_air_absorption(qv_engine* engine, float factor) {
  return OnEngine(engine, [&](quenvo::Engine& E) { E.set_air_absorption(factor); });
}

int qv_reverb_preset_count(void) {
  try {
    return static_cast<int>(quenvo::reverb_presets().size());
  } catch (...) {
    return 0;
  }
}

const char* qv_reverb_preset_name(int index) {
  // The names live as long as the library: the C++ list's strings do not.
  static const std::vector<std::string> Names = [] {
    try {
      return quenvo::reverb_presets();
    } catch (...) {
      return std::vector<std::string>();
    }
  }();
  if (index < 0 || static_cast<size_t>(index) >= Names.size()) return nullptr;
  return Names[static_cast<size_t>(index)].c_str();
}

qv_status qv_reverb_preset(const char* name, qv_reverb_params* params) {
  if (name == nullptr || params == nullptr) return QV_INVALID_ARGUMENT;
  try {
    *params = ToC(quenvo::ReverbParams::preset(name));
    return QV_OK;
  } catch (const quenvo::Error&) {
    return QV_INVALID_ARGUMENT;
  } catch (...) {
    return QV_ERROR;
  }
}

qv_slot qv_engine_add_reverb(qv_engine* engine, const qv_reverb_params* params) {
  if (params == nullptr) return 0;
  qv_slot Slot = 0;
  OnEngine(engine, [&](quenvo::Engine& E) { Slot = E.add_reverb(FromC(*params)).id(); });
  return Slot;
}

qv_status qv_slot_set_params(qv_engine* engine, qv_slot slot, const qv_reverb_params* params) {
  if (params == nullptr) return QV_INVALID_ARGUMENT;
  return OnEngine(engine, [&](quenvo::Engine& E) { E.slot(slot).set_params(FromC(*params)); });
}

qv_status qv_slot_blend_to(qv_engine* engine, qv_slot slot, const qv_reverb_params* params, double seconds) {
  if (params == nullptr) return QV_INVALID_ARGUMENT;
  return OnEngine(engine, [&](quenvo::Engine& E) { E.slot(slot).blend_to(FromC(*params), seconds); });
}

qv_status qv_voice_set_send(qv_engine* engine, qv_voice voice, qv_slot slot, float gain, float gain_hf, float gain_lf) {
  return OnEngine(engine, [&](quenvo::Engine& E) {
    E.voice(voice).set_send(E.slot(slot), gain, quenvo::Filter{1.0f, gain_hf, gain_lf});
  });
}

int qv_voice_playing(qv_engine* engine, qv_voice voice) {
  try {
    TEngineCall Call(engine);
    return Call && Call.Engine().voice(voice).playing() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

qv_status qv_voice_on_end(qv_engine* engine, qv_voice voice, qv_end_callback callback, void* user) {
  return OnEngine(engine, [&](quenvo::Engine& E) {
    std::function<void()> Handler;
    // The handle is passed back as a number; the callback's calls look it up.
    if (callback != nullptr) Handler = [callback, engine, voice, user] { callback(engine, voice, user); };
    E.voice(voice).on_end(std::move(Handler));
  });
}

}  // extern "C"
