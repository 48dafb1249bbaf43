// The C functions over the front. Each one catches everything: no
// exception may cross into C or another language's runtime.
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "quenvo/quenvo.h"
#include "quenvo/quenvo.hpp"

struct qv_engine {
  quenvo::Engine Engine;
  explicit qv_engine(const quenvo::EngineOptions& O) : Engine(O) {}
};

struct qv_sound {
  quenvo::Sound Sound;
};

namespace {

void Report(char* Error, size_t Size, const char* Message) noexcept {
  if (Error == nullptr || Size == 0) return;
  const size_t n = std::min(Size - 1, std::strlen(Message));
  std::memcpy(Error, Message, n);
  Error[n] = '\0';
}

void ReportCurrent(char* Error, size_t Size) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    Report(Error, Size, "out of memory");
  } catch (const std::exception& E) {
    Report(Error, Size, E.what());
  } catch (...) {
    Report(Error, Size, "unknown error");
  }
}

quenvo::Vec3 ToVec(const float* V) { return V ? quenvo::Vec3{V[0], V[1], V[2]} : quenvo::Vec3{}; }

// Runs F; an Error or any other exception becomes a status.
template <class F>
qv_status Guarded(F&& Fn) noexcept {
  try {
    Fn();
    return QV_OK;
  } catch (const quenvo::Error&) {
    return QV_INVALID_ARGUMENT;
  } catch (...) {
    return QV_ERROR;
  }
}

// A sound handle made by Open (load or stream); NULL with the message on failure.
template <class F>
qv_sound* MakeSound(qv_engine* Engine, const char* Path, char* Error, size_t Size, const char* Name,
                    F&& Open) noexcept {
  if (Engine == nullptr || Path == nullptr) {
    Report(Error, Size, (std::string(Name) + (Engine == nullptr ? ": engine is NULL" : ": path is NULL")).c_str());
    return nullptr;
  }
  try {
    auto S = std::make_unique<qv_sound>();
    S->Sound = Open(Engine->Engine, std::string(Path));
    Report(Error, Size, "");
    return S.release();
  } catch (...) {
    ReportCurrent(Error, Size);
    return nullptr;
  }
}

}  // namespace

extern "C" {

qv_engine* qv_engine_open(int channels, int frequency, char* error, size_t error_size) {
  try {
    quenvo::EngineOptions O;
    O.channels = channels;
    O.frequency = frequency;
    auto E = std::make_unique<qv_engine>(O);
    Report(error, error_size, "");
    return E.release();
  } catch (...) {
    ReportCurrent(error, error_size);
    return nullptr;
  }
}

void qv_engine_close(qv_engine* engine) {
  try {
    delete engine;  // NOLINT(cppcoreguidelines-owning-memory): made by qv_engine_open
  } catch (...) {
  }
}

qv_status qv_listener_set(qv_engine* engine, const float position[3], const float forward[3], const float up[3]) {
  if (engine == nullptr || position == nullptr || forward == nullptr || up == nullptr) return QV_INVALID_ARGUMENT;
  return Guarded([&] { engine->Engine.set_listener(ToVec(position), ToVec(forward), ToVec(up)); });
}

qv_status qv_listener_set_gain(qv_engine* engine, float gain) {
  if (engine == nullptr) return QV_INVALID_ARGUMENT;
  return Guarded([&] { engine->Engine.set_listener_gain(gain); });
}

qv_sound* qv_sound_load(qv_engine* engine, const char* path, char* error, size_t error_size) {
  return MakeSound(engine, path, error, error_size, "qv_sound_load",
                   [](quenvo::Engine& E, const std::string& P) { return E.load(P); });
}

qv_sound* qv_sound_stream(qv_engine* engine, const char* path, char* error, size_t error_size) {
  return MakeSound(engine, path, error, error_size, "qv_sound_stream",
                   [](quenvo::Engine& E, const std::string& P) { return E.stream(P); });
}

qv_status qv_sound_seek(qv_sound* sound, double seconds) {
  if (sound == nullptr || !sound->Sound.streamed() || !(seconds >= 0.0) || !std::isfinite(seconds))
    return QV_INVALID_ARGUMENT;
  try {
    sound->Sound.seek(seconds);
    return QV_OK;
  } catch (...) {
    return QV_ERROR;  // the arguments were checked: the file or the engine failed
  }
}

uint64_t qv_sound_underruns(const qv_sound* sound) {
  try {
    return sound ? sound->Sound.underruns() : 0;
  } catch (...) {
    return 0;
  }
}

int qv_sound_stream_error(const qv_sound* sound, char* error, size_t error_size) {
  try {
    const std::string Why = sound ? sound->Sound.stream_error() : std::string();
    Report(error, error_size, Why.c_str());
    return Why.empty() ? 0 : 1;
  } catch (...) {
    ReportCurrent(error, error_size);
    return 1;
  }
}

void qv_sound_release(qv_sound* sound) {
  try {
    delete sound;  // NOLINT(cppcoreguidelines-owning-memory): made by qv_sound_load
  } catch (...) {
  }
}

double qv_sound_length(const qv_sound* sound) { return sound ? sound->Sound.length() : 0.0; }
int qv_sound_channels(const qv_sound* sound) { return sound ? sound->Sound.channels() : 0; }
int qv_sound_frequency(const qv_sound* sound) { return sound ? sound->Sound.frequency() : 0; }

qv_voice qv_sound_play(qv_sound* sound, const float position[3], float gain, float pitch, int loop) {
  if (sound == nullptr) return 0;
  try {
    quenvo::PlayOptions O;
    O.position = ToVec(position);
    O.gain = gain;
    O.pitch = pitch;
    O.loop = loop != 0;
    return sound->Sound.play(O).id();
  } catch (...) {
    return 0;
  }
}

qv_status qv_voice_set_position(qv_engine* engine, qv_voice voice, const float position[3]) {
  if (engine == nullptr || position == nullptr) return QV_INVALID_ARGUMENT;
  return Guarded([&] { engine->Engine.voice(voice).set_position(ToVec(position)); });
}

qv_status qv_voice_set_gain(qv_engine* engine, qv_voice voice, float gain) {
  if (engine == nullptr) return QV_INVALID_ARGUMENT;
  return Guarded([&] { engine->Engine.voice(voice).set_gain(gain); });
}

qv_status qv_voice_set_pitch(qv_engine* engine, qv_voice voice, float pitch) {
  if (engine == nullptr || !(pitch > 0.0f)) return QV_INVALID_ARGUMENT;
  return Guarded([&] { engine->Engine.voice(voice).set_pitch(pitch); });
}

qv_status qv_voice_stop(qv_engine* engine, qv_voice voice) {
  if (engine == nullptr) return QV_INVALID_ARGUMENT;
  return Guarded([&] { engine->Engine.voice(voice).stop(); });
}

int qv_voice_playing(qv_engine* engine, qv_voice voice) {
  if (engine == nullptr) return 0;
  try {
    return engine->Engine.voice(voice).playing() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
