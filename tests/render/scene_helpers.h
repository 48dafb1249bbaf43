#pragma once
// Small scene builders shared by the scene tests.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"

namespace scene {

inline TQv3DStaticSound* MakeSound(const std::vector<float>& Data, uint32_t Channels, uint32_t Frequency = 44100) {
  return new TQv3DStaticSound(Data.data(), static_cast<int32_t>(Data.size() / Channels),
                              MakeAudioParameters(Frequency, Channels, 0));
}

inline std::vector<float> Constant(size_t Frames, float Value) { return std::vector<float>(Frames, Value); }

// Waits up to a second for Done.
inline bool WaitFor(const std::function<bool()>& Done) {
  for (int i = 0; i < 1000; ++i) {
    if (Done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Done();
}

}  // namespace scene
