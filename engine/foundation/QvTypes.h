#pragma once
// Stream format records and the sync record that travels with every block
// of output data. Inside the engine audio is interleaved 32-bit float; at
// the edges it is PCM: 8-bit unsigned (silence 127), 16-bit signed
// little-endian (silence 0) or 32-bit float.
#include <cstdint>

// Format of a float stream. Reserved is 0 wherever a record is built and is
// copied along with the record; nothing interprets it.
struct TQvAudioParameters {
  uint32_t Frequency = 0;  // samples per second and channel
  uint32_t Channels = 0;   // samples of one frame lie side by side, channel 0 first
  uint32_t Reserved = 0;

  friend bool operator==(const TQvAudioParameters&, const TQvAudioParameters&) = default;
};

// Format of a PCM stream. Its first three fields are a complete
// TQvAudioParameters in the same order, so it can be passed wherever one is
// read (a float stream is byte for byte a PCM stream with BitDepth 32).
struct TQvAudioParametersEx : TQvAudioParameters {
  uint32_t BitDepth = 0;  // 8, 16 or 32

  friend bool operator==(const TQvAudioParametersEx&, const TQvAudioParametersEx&) = default;
};

// Filled by a data source while it delivers a block; the filter graph
// watches it for changes. State is 0 until the source has delivered data.
struct TQvSyncData {
  int32_t Timecode = 0;  // playback position of the delivered data, ms
  uint8_t State = 0;

  friend bool operator==(const TQvSyncData&, const TQvSyncData&) = default;
};
