#pragma once
// The records a render pass reads and hands its kernels: the speakers and
// their ids, the channel mapper that folds speaker values into output
// frames, and the view of a sound's samples.
//
// Threads: read by render passes on the audio thread under the renderer's
// lock (TQv3DSoundRenderer::Lock), as everything of the 3D scene is.
#include <cstdint>
#include <vector>

#include "foundation/QvUtils.h"  // BoundedSampleLimit

// The speaker id of the low-frequency channel.
inline constexpr int8_t Qv3DLowFrequencyId = 100;

// The output channel order: the speaker id of output channel index 0..7
// (front left, front right, centre, low frequency, second pair, third
// pair). Channels past the eighth have no id.
inline constexpr int8_t Qv3DChannelOrder[8] = {-1, 1, 0, Qv3DLowFrequencyId, -2, 2, -3, 3};

struct TQv3DSpeaker {
  float Angle;  // radians; 0 ahead, negative to the left
  int8_t Id;    // 0 centre, +-1 front pair, +-2 second pair, +-3 third pair; 100 low frequency
};
using TQv3DSpeakerSettings = std::vector<TQv3DSpeaker>;

// One row per output channel, one column per speaker mapped from.
using TQv3DChannelMatrix = std::vector<std::vector<float>>;

// Folds speaker values (or a sound's channels, in pass-through mode) into
// interleaved output frames with a fixed weight matrix.
class TQv3DChannelMapper {
public:
  TQv3DChannelMapper();
  void SetSpeakers(const TQv3DSpeakerSettings& Speakers, int32_t ChannelCount);
  // Source channel i is placed at the position of output channel index i.
  // Source channels from index 8 on have no position and are not heard.
  // The low-frequency output takes the sound's own low-frequency channel
  // (index 3) when it has one, else every placed channel.
  void SetPassThrough(int32_t SourceChannels, int32_t ChannelCount);
  // One output frame from one value per speaker: with Overwrite each channel
  // starts from 0, else from what is there; Cursor moves on one frame.
  // Audio thread: no allocation, no blocking.
  void Mix(const float* Values, float*& Cursor, bool Overwrite) const;
  // The values from this index on have weight 0 in every output channel
  // (at most 8 in pass-through mode): a reader need not form them.
  int32_t HeardCount() const noexcept { return Heard_; }

  TQv3DChannelMatrix Matrix;
  TQv3DSpeakerSettings Speakers;
  std::vector<int8_t> DefaultIds;  // speaker id of output channel index 0..7: Qv3DChannelOrder
  int32_t ChannelCount = 0;        // 0 until configured

private:
  void Rebuild();
  int32_t Heard_ = 0;
};

// What a render pass reads of a sound: Frames interleaved frames of
// Channels floats, of which the spline segments 0 .. Segments - 1 may be
// read (segment k runs from frame k to k + 1 and needs frames k - 1 .. k + 2).
// Segments 0 .. Straight - 1 find those frames inside Data; a looping
// sound's last two segments (Straight .. Segments - 1) read frames 0 and 1
// after its last frame. A looping sound's reads wrap at Frames.
struct TQv3DSampleView {
  const float* Data = nullptr;
  int32_t Channels = 0;
  int64_t Frames = 0;
  int64_t Segments = 0;
  int64_t Straight = 0;
  bool Loop = false;
  // Every sample is a number of magnitude at most BoundedSampleLimit, so
  // every point of the curve through them stays in the range the vector
  // kernels take without checking.
  bool Bounded = false;
};
