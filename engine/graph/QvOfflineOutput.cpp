/*
 * Lets a caller pull float blocks from one attached source on its own thread. A single mutex
 * serialises passes with attaching, detaching and play state, so none of these changes in
 * mid-pass.
 */
#include "graph/QvOfflineOutput.h"

#include <algorithm>
#include <cstdint>

#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"

TQvOfflineOutput::~TQvOfflineOutput() {
  std::lock_guard<std::mutex> G(PassLock_);
  Source_ = TQvReadCallback();
}

bool TQvOfflineOutput::AddSource(TQvReadCallback C) {
  std::lock_guard<std::mutex> G(PassLock_);
  if (Source_) return false;
  Source_ = C;
  return true;
}

bool TQvOfflineOutput::RemoveSource(TQvReadCallback C) {
  std::lock_guard<std::mutex> G(PassLock_);
  // Only the attached callback can detach, so a filter refused by AddSource cannot disconnect the
  // one in place.
  if (!Source_ || !(C == Source_)) return false;
  Source_ = TQvReadCallback();
  return true;
}

void TQvOfflineOutput::Play() {
  std::lock_guard<std::mutex> G(PassLock_);
  Playing_ = true;
}

void TQvOfflineOutput::Pause() {
  std::lock_guard<std::mutex> G(PassLock_);
  Playing_ = false;
}

void TQvOfflineOutput::Stop() {
  std::lock_guard<std::mutex> G(PassLock_);
  Playing_ = false;
  // Clearing the kept record too makes an ssEnd reported after a restart count as a change again.
  LastSync_ = TQvSyncData{0, ssNone};
  SetSyncData(LastSync_);
}

uint32_t TQvOfflineOutput::Render(float* Buffer, uint32_t Frames) {
  if (Frames == 0 || Buffer == nullptr) return 0;
  std::lock_guard<std::mutex> G(PassLock_);
  const uint32_t frameSize = FloatFrameSize(Parameters);
  const size_t samples = static_cast<size_t>(Frames) * Parameters.Channels;
  // Parameters start all zero, so the frameSize test also prevents a division by zero below.
  if (!Playing_ || !Source_ || frameSize == 0) {
    std::fill_n(Buffer, samples, 0.0f);
    return 0;
  }
  // The same request a driver output makes of its source for a pull of
  // Frames frames: the bytes of that many float frames, as far as a pull's
  // 32-bit size reaches.
  const uint32_t asked = std::min<uint32_t>(Frames, UINT32_MAX / frameSize) * frameSize;
  TQvSyncData sync = LastSync_;
  const uint32_t got = std::min(Source_(Buffer, asked, sync), asked);
  // A partial frame is dropped: with 8-byte stereo frames, 20 bytes give 2 frames, and silence
  // overwrites the fifth sample.
  const uint32_t rendered = got / frameSize;
  std::fill(Buffer + static_cast<size_t>(rendered) * Parameters.Channels, Buffer + samples, 0.0f);
  if (!(sync == LastSync_)) {
    LastSync_ = sync;
    SetSyncData(sync);
    if (sync.State == ssEnd && OnStreamEnd) SyncMgrQueueEvent(OnStreamEnd, static_cast<void*>(this));
  }
  return rendered;
}
