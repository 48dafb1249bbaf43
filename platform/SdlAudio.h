#pragma once
// What the SDL-backed stand-ins (dsound/, wasapi/) tell SDL before its audio
// starts, and how they open its devices. Internal to the platform library.
#include <SDL.h>

#include "platform/WaveFormat.h"

namespace qvwin::sdl_detail {

// Keeps SDL off SIGINT and SIGTERM, so that Ctrl+C and kill end the program,
// and names the program's streams for the sound server's mixer after the
// process (SDL would say "Audio Stream"), unless the program named them.
void PrepareSdlAudio();

// SDL_OpenAudioDevice for output. SDL asks a PulseAudio server to buffer
// one callback's worth; ServerMs > 0 asks it to buffer that many
// milliseconds for this device instead (through libpulse's
// PULSE_LATENCY_MSEC, set only while the device opens, and left alone when
// the user has set it). ServerMs must not be shorter than a callback.
SDL_AudioDeviceID OpenSdlOutput(const char* Device, const SDL_AudioSpec& Want, SDL_AudioSpec& Have, unsigned ServerMs);

// SDL's name for a sample encoding.
SDL_AudioFormat SdlSampleFormat(TWaveSampleKind Kind);

}  // namespace qvwin::sdl_detail
