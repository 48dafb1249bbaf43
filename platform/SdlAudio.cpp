#include "platform/SdlAudio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qvwin::sdl_detail {

void PrepareSdlAudio() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  const char* Name = program_invocation_short_name;
  if (Name == nullptr || *Name == '\0') return;
  // Default priority: a hint the program set, or the environment's, wins.
  if (SDL_GetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME) == nullptr && SDL_GetHint(SDL_HINT_APP_NAME) == nullptr)
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DEVICE_APP_NAME, Name, SDL_HINT_DEFAULT);
  if (SDL_GetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME) == nullptr)
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, Name, SDL_HINT_DEFAULT);
}

namespace {

constexpr const char* LatencyVariable = "PULSE_LATENCY_MSEC";
// Every open goes through here, so that no device opens while another's
// buffering is set.
std::mutex g_OpenLock;
bool g_Checked = false;  // guarded by g_OpenLock
bool g_Ours = false;     // the user left the variable unset

}  // namespace

SDL_AudioDeviceID OpenSdlOutput(const char* Device, const SDL_AudioSpec& Want, SDL_AudioSpec& Have, unsigned ServerMs) {
  std::lock_guard<std::mutex> Guard(g_OpenLock);
  if (!g_Checked) {
    g_Checked = true;
    g_Ours = std::getenv(LatencyVariable) == nullptr;
  }
  // Between opens the variable stays, empty (which libpulse ignores): a
  // variable that exists is only given a new value, so the environment's
  // table is not moved under another thread reading it.
  if (g_Ours) {
    char Value[16] = "";
    if (ServerMs > 0) std::snprintf(Value, sizeof Value, "%u", ServerMs);
    ::setenv(LatencyVariable, Value, 1);
  }
  const SDL_AudioDeviceID Id = SDL_OpenAudioDevice(Device, 0, &Want, &Have, 0);
  if (g_Ours && ServerMs > 0) ::setenv(LatencyVariable, "", 1);
  return Id;
}

SDL_AudioFormat SdlSampleFormat(TWaveSampleKind Kind) {
  switch (Kind) {
    case TWaveSampleKind::U8: return AUDIO_U8;
    case TWaveSampleKind::S16: return AUDIO_S16LSB;
    case TWaveSampleKind::S32: return AUDIO_S32LSB;
    case TWaveSampleKind::F32: return AUDIO_F32LSB;
  }
  return AUDIO_S16LSB;
}

}  // namespace qvwin::sdl_detail
