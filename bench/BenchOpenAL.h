#pragma once
// OpenAL Soft bound at run time, for the benchmarks that measure it beside
// this renderer in the same run: its headers (libopenal-dev) give the
// types; without the library the comparison is left out.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <type_traits>
#include <vector>

#define AL_NO_PROTOTYPES
#define ALC_NO_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>

#include "BenchScene.h"
#include "platform/SysApi.h"

namespace benchopenal {

// The loopback device and every call the benchmarks make, the effects
// extension's included (the library exports them all).
struct TOpenAL {
  qvwin::HMODULE Lib = nullptr;
  LPALCLOOPBACKOPENDEVICESOFT LoopbackOpenDevice = nullptr;
  LPALCISRENDERFORMATSUPPORTEDSOFT IsRenderFormatSupported = nullptr;
  LPALCRENDERSAMPLESSOFT RenderSamples = nullptr;
  LPALCCREATECONTEXT CreateContext = nullptr;
  LPALCMAKECONTEXTCURRENT MakeContextCurrent = nullptr;
  LPALCDESTROYCONTEXT DestroyContext = nullptr;
  LPALCCLOSEDEVICE CloseDevice = nullptr;
  LPALCGETINTEGERV GetIntegerv = nullptr;
  LPALGENBUFFERS GenBuffers = nullptr;
  LPALBUFFERDATA BufferData = nullptr;
  LPALDELETEBUFFERS DeleteBuffers = nullptr;
  LPALGENSOURCES GenSources = nullptr;
  LPALDELETESOURCES DeleteSources = nullptr;
  LPALSOURCEI Sourcei = nullptr;
  LPALSOURCEF Sourcef = nullptr;
  LPALSOURCE3F Source3f = nullptr;
  LPALSOURCE3I Source3i = nullptr;
  LPALSOURCEPLAY SourcePlay = nullptr;
  LPALGETERROR GetError = nullptr;
  LPALGENEFFECTS GenEffects = nullptr;
  LPALEFFECTI Effecti = nullptr;
  LPALEFFECTF Effectf = nullptr;
  LPALGENAUXILIARYEFFECTSLOTS GenSlots = nullptr;
  LPALAUXILIARYEFFECTSLOTI Sloti = nullptr;

  TOpenAL() = default;
  TOpenAL(const TOpenAL&) = delete;
  TOpenAL& operator=(const TOpenAL&) = delete;
  ~TOpenAL() {
    if (Lib != nullptr) qvwin::FreeLibrary(Lib);
  }

  // False when the library or any of the calls is missing.
  bool Load() {
    Lib = qvwin::LoadLibraryA("libopenal.so.1");
    if (Lib == nullptr) return false;
    return Get(LoopbackOpenDevice, "alcLoopbackOpenDeviceSOFT") &&
           Get(IsRenderFormatSupported, "alcIsRenderFormatSupportedSOFT") &&
           Get(RenderSamples, "alcRenderSamplesSOFT") && Get(CreateContext, "alcCreateContext") &&
           Get(MakeContextCurrent, "alcMakeContextCurrent") && Get(DestroyContext, "alcDestroyContext") &&
           Get(CloseDevice, "alcCloseDevice") && Get(GetIntegerv, "alcGetIntegerv") &&
           Get(GenBuffers, "alGenBuffers") && Get(BufferData, "alBufferData") &&
           Get(DeleteBuffers, "alDeleteBuffers") && Get(GenSources, "alGenSources") &&
           Get(DeleteSources, "alDeleteSources") && Get(Sourcei, "alSourcei") && Get(Sourcef, "alSourcef") &&
           Get(Source3f, "alSource3f") && Get(Source3i, "alSource3i") && Get(SourcePlay, "alSourcePlay") &&
           Get(GetError, "alGetError") && Get(GenEffects, "alGenEffects") && Get(Effecti, "alEffecti") &&
           Get(Effectf, "alEffectf") && Get(GenSlots, "alGenAuxiliaryEffectSlots") &&
           Get(Sloti, "alAuxiliaryEffectSloti");
  }

private:
  template <class T>
  bool Get(T& Fn, const char* Name) {
    Fn = reinterpret_cast<T>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): a loaded symbol
        qvwin::GetProcAddress(Lib, Name));
    return Fn != nullptr;
  }
};

// The loopback device at Rate with float output in Channels (an
// ALC_*_SOFT layout) and the context attributes Extra (name, value pairs),
// its context current while it lives. Ready() false when the library
// refuses any of it. Destroying the context frees its sources; buffers go
// with the device.
class TLoopback {
public:
  TLoopback(TOpenAL& Al, ALCenum Channels, ALCint Rate, std::initializer_list<ALCint> Extra) : Al_(Al) {
    Device_ = Al.LoopbackOpenDevice(nullptr);
    if (Device_ == nullptr || !Al.IsRenderFormatSupported(Device_, Rate, Channels, ALC_FLOAT_SOFT)) return;
    std::vector<ALCint> attrs = {ALC_FORMAT_CHANNELS_SOFT, Channels,      ALC_FORMAT_TYPE_SOFT,
                                 ALC_FLOAT_SOFT,           ALC_FREQUENCY, Rate};
    attrs.insert(attrs.end(), Extra.begin(), Extra.end());
    attrs.push_back(0);
    Context_ = Al.CreateContext(Device_, attrs.data());
    Current_ = Context_ != nullptr && Al.MakeContextCurrent(Context_);
  }
  TLoopback(const TLoopback&) = delete;
  TLoopback& operator=(const TLoopback&) = delete;
  ~TLoopback() {
    if (Current_) Al_.MakeContextCurrent(nullptr);
    if (Context_ != nullptr) Al_.DestroyContext(Context_);
    if (Device_ != nullptr) Al_.CloseDevice(Device_);
  }
  bool Ready() const { return Current_; }
  ALCdevice* Device() const { return Device_; }

private:
  TOpenAL& Al_;
  ALCdevice* Device_ = nullptr;
  ALCcontext* Context_ = nullptr;
  bool Current_ = false;
};

// ns per source-frame of Passes passes of the moving scene (the sounds,
// places and start frames benchscene::RunScene plays, with velocities for
// Doppler) through Device, whose context is current and has Channels
// outputs; negative when the library refuses the sources.
inline double RunScene(TOpenAL& al, ALCdevice* device, int Channels, int N, int Passes, const benchscene::TSounds& Data,
                       bool Still) {
  using benchscene::kPass, benchscene::kRate, benchscene::Orbits, benchscene::Seconds;
  std::vector<ALuint> buffers(Data.size());
  al.GenBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
  for (size_t k = 0; k < Data.size(); ++k) {
    std::vector<int16_t> pcm(Data[k].size());
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(std::lrint(Data[k][i] * 32767.0f));
    al.BufferData(buffers[k], AL_FORMAT_MONO16, pcm.data(), static_cast<ALsizei>(pcm.size() * 2), kRate);
  }
  std::vector<ALuint> sources(static_cast<size_t>(N));
  al.GenSources(N, sources.data());
  double result = -1;
  if (al.GetError() == AL_NO_ERROR) {
    Orbits orbits(N);
    std::mt19937 g(777);
    for (int i = 0; i < N; ++i) {
      al.Sourcei(sources[static_cast<size_t>(i)], AL_BUFFER,
                 static_cast<ALint>(buffers[static_cast<size_t>(i) % buffers.size()]));
      al.Sourcei(sources[static_cast<size_t>(i)], AL_LOOPING, AL_TRUE);
      al.Sourcef(sources[static_cast<size_t>(i)], AL_SEC_OFFSET, static_cast<float>(g() % kRate) / kRate);
      al.SourcePlay(sources[static_cast<size_t>(i)]);
    }
    std::vector<float> out(static_cast<size_t>(kPass) * static_cast<size_t>(Channels));
    auto place = [&] {
      for (int i = 0; i < N; ++i) {
        float x, y, z, vx, vy;
        orbits.Where(static_cast<size_t>(i), x, y, z);
        orbits.Velocity(static_cast<size_t>(i), vx, vy);
        al.Source3f(sources[static_cast<size_t>(i)], AL_POSITION, x, y, z);
        if (!Still) al.Source3f(sources[static_cast<size_t>(i)], AL_VELOCITY, vx, vy, 0.0f);
      }
    };
    place();
    al.RenderSamples(device, out.data(), kPass);
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < Passes; ++pass) {
      if (!Still) {
        orbits.Step();
        place();
      }
      al.RenderSamples(device, out.data(), kPass);
    }
    const double elapsed = Seconds(start, std::chrono::steady_clock::now());
    result = elapsed * 1e9 / (static_cast<double>(N) * Passes * kPass);
    al.DeleteSources(N, sources.data());
  }
  al.DeleteBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
  return result;
}

}  // namespace benchopenal
