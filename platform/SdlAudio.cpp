#include "platform/SdlAudio.h"

#include <SDL.h>

#include <cerrno>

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

}  // namespace qvwin::sdl_detail
