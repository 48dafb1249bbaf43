#pragma once
// What the SDL-backed stand-ins (dsound/, wasapi/) tell SDL before its audio
// starts. Internal to the platform library.

namespace qvwin::sdl_detail {

// Keeps SDL off SIGINT and SIGTERM, so that Ctrl+C and kill end the program,
// and names the program's streams for the sound server's mixer after the
// process (SDL would say "Audio Stream"), unless the program named them.
void PrepareSdlAudio();

}  // namespace qvwin::sdl_detail
