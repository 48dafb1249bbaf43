#pragma once
// The bridge from the 3D scene into the filter graph: a target filter whose
// every pull is one render pass for its own listener, carrying the output's
// playback time in the sync record.
#include <memory>

#include "graph/QvFilterGraph.h"
#include "render/Qv3DAudioRenderer.h"

class TQv3DOutputFilterAdapter final : public TQvTargetFilter {
public:
  // Format: the renderer's frequency and its speaker setup's channel count.
  explicit TQv3DOutputFilterAdapter(TQv3DSoundRenderer* R);
  ~TQv3DOutputFilterAdapter() override;

  // The adapter takes no input.
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }

  // Renders Size / frame-size frames straight into Buffer and reports the
  // block's start time; always answers the full Size.
  // Audio thread: takes only the renderer's lock (inside Render).
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override;

  TQv3DSoundRenderer* Renderer;
  float ElapsedMs = 0.0f;  // audio delivered so far; never reset
  bool Started = false;
  // The listener every pass renders for. Change it only under the renderer's lock.
  std::unique_ptr<TQv3DListener> Listener;
};
