#pragma once
// Why a sound file gives no sound that can play, told apart for the user:
// looked for only once the engine's decoders have all refused the file, in
// what its bytes show. The loader's thread calls it; it opens the file
// itself and keeps nothing.
#include <cstdint>
#include <string>

struct TFileFault {
  // A word or two for the row ("empty", "not audio", ...).
  std::string Short;
  // A sentence that says why, for the tooltip and the status line.
  std::string Reason;
};

// The causes in the order they are looked for: a file that cannot be read,
// an empty one, a WAVE header without channels or with a coding that is
// not decoded here, a sound too long to load whole (beyond MaxFrames
// frames), no audio format known, a known container without sound, a
// sound no decoder here takes; "not decoded" when none of them shows.
TFileFault DiagnoseFile(const std::string& Path, int64_t MaxFrames);

// The same for a file that could not be opened or read at all, with the
// system's message.
TFileFault UnreadableFile(const std::string& Message);

// Whether the file states a sound longer than MaxFrames frames (a WAVE
// header as far as the file holds its data, any other container by its
// stated duration), so that it is better streamed than decoded whole. Reads
// only the file's header; false when it cannot tell.
bool TooLongToLoad(const std::string& Path, int64_t MaxFrames);
