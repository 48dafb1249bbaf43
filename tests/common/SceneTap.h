#pragma once
// A hand-built scene and a tap that records the size of every render pass,
// for tests that compare what a real output captured with the renderer's own
// output: gain ramps span a pass, so the reference must be rendered in the
// same passes.
#include <cstdint>
#include <vector>

#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"
#include "scene3d/Qv3DAudioFilters.h"

namespace scenetap {

// One mono 44100 Hz sound of Signal, played once by one emitter at (2, 1, 0).
// A signal that starts away from zero marks the start in a capture.
inline void BuildScene(TQv3DSoundRenderer& Renderer, const std::vector<float>& Signal) {
  auto* Sound =
      new TQv3DStaticSound(Signal.data(), static_cast<int32_t>(Signal.size()), MakeAudioParameters(44100, 1, 0));
  Renderer.Sounds->Add(Sound);                    // the renderer's sound list owns it
  auto* Emitter = new TQv3DStaticEmitter(Sound);  // the sound's emitter list owns it
  Emitter->Position = TQv3DVector{2.0f, 1.0f, 0.0f};
}

// Hands every pull to the adapter and notes its size in frames.
class TPassRecorder final : public TQvTargetFilter {
public:
  explicit TPassRecorder(TQv3DOutputFilterAdapter& A) : TQvTargetFilter(A.Parameters), Adapter(A) {
    Passes.reserve(8192);
  }
  ~TPassRecorder() override { Detach(); }
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }
  // Audio thread: no allocation while the reserve lasts.
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    if (Passes.size() < Passes.capacity()) Passes.push_back(static_cast<int32_t>(Size / FloatFrameSize(Parameters)));
    return Adapter.ReadData(Buffer, Size, Sync);
  }
  TQv3DOutputFilterAdapter& Adapter;
  std::vector<int32_t> Passes;
};

// The renderer's output for Build's scene, rendered in Passes.
template <class TBuild>
std::vector<float> RenderInPasses(uint8_t Channels, const std::vector<int32_t>& Passes, TBuild&& Build) {
  TQv3DSoundRenderer Reference(Channels, 44100);
  Build(Reference);
  TQv3DListener Listener;
  std::vector<float> Mix;
  for (int32_t Frames : Passes) {
    const size_t At = Mix.size();
    Mix.resize(At + static_cast<size_t>(Frames) * Channels);
    Reference.Render(&Listener, Frames, Mix.data() + At);
  }
  return Mix;
}

}  // namespace scenetap
