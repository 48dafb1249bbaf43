#pragma once
// The end of a chain without a device: its one source is pulled by the
// caller, one pass per call, straight into the caller's float buffer. No
// driver, no thread and no clock: what the scene does follows the frames
// pulled, so a run of passes gives the same output every time.
#include <cstdint>
#include <mutex>

#include "foundation/QvTypes.h"
#include "graph/QvFilterGraph.h"

class TQvOfflineOutput final : public TQvOutputFilter {
public:
  TQvOfflineOutput() = default;
  ~TQvOfflineOutput() override;

  TQvOutputFilter* GetOutputFilter() override { return this; }
  // One source, as the driver output takes. RemoveSource waits for a pass
  // that is running.
  bool AddSource(TQvReadCallback C) override;
  bool RemoveSource(TQvReadCallback C) override;
  // Play starts the passes, Pause holds them (Render then writes silence
  // and moves nothing), Stop holds them and clears the sync record.
  void Play() override;
  void Pause() override;
  void Stop() override;

  // One pass of Frames frames of Parameters.Channels interleaved floats
  // into Buffer, exactly as the source delivers them to a driver output for
  // a pull of that size; what the source leaves short (or a pull's 32-bit
  // byte count cannot ask for) is silence. Frames 0 does nothing; the
  // frames the source delivered come back. The sync record is updated on
  // the calling thread, and its end notice (OnStreamEnd) is queued on the
  // sync manager, as the driver output's is.
  // Calling thread: takes PassLock_ and then what the source takes (the
  // 3D adapter: the renderer's lock); allocates nothing.
  uint32_t Render(float* Buffer, uint32_t Frames);

private:
  std::mutex PassLock_;  // held for a pass and while the source changes
  TQvReadCallback Source_;
  bool Playing_ = false;
  TQvSyncData LastSync_;
};
