#pragma once
// OpenAL Soft bound at run time, for the benchmarks that measure it beside
// this renderer in the same run: its headers (libopenal-dev) give the
// types; without the library the comparison is left out.

#include <type_traits>

#define AL_NO_PROTOTYPES
#define ALC_NO_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>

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

}  // namespace benchopenal
