#pragma once
// The virtual speaker layouts of the output channel counts and their
// panning tables.
//
// Threads: made with the renderer; read by its render passes on the audio
// thread under the renderer's lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "render/Qv3DRenderRecords.h"

// The virtual speaker layout for an output channel count and its panning
// table over the full circle in 1440 steps.
class TQv3DSpeakerSetup {
public:
  explicit TQv3DSpeakerSetup(uint8_t Channels);
  ~TQv3DSpeakerSetup();
  TQv3DSpeakerSetup(const TQv3DSpeakerSetup&) = delete;
  TQv3DSpeakerSetup& operator=(const TQv3DSpeakerSetup&) = delete;

  // Gain of one speaker for a direction angle in [0, 2pi] (the renderer's
  // angle of the listener-space vector (x, y)). An angle that lands one
  // step past the table takes entry 0, the same direction; other angles
  // outside the circle wrap round it. An unknown speaker gets 0.
  float GetGain(int32_t SpeakerIndex, float Angle) const;
  // GetGain in two halves: the table step of an angle, and one speaker's
  // gain at a step (0 for an unknown speaker or step).
  int32_t AngleStep(float Angle) const noexcept;
  float GainAt(int32_t SpeakerIndex, int32_t Step) const noexcept;

  int32_t SpeakerCount = 0;  // 4, 5, 7, or 0 for a channel count without a layout
  int32_t ChannelCount = 0;
  TQv3DSpeakerSettings Speakers;
  int32_t Resolution = 0;
  uint8_t Channels = 0;
  std::vector<std::vector<long double>> GainTable;  // [speaker][angle step]
  std::unique_ptr<TQv3DChannelMapper> Mapper;

private:
  void SelectLayout();
  void BuildGainTable(int32_t Resolution);
};
