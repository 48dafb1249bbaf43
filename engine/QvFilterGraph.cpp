#include "QvFilterGraph.h"

#include <algorithm>
#include <mutex>

#include "QvSyncUtils.h"
#include "QvUtils.h"

TQvFilter::~TQvFilter() { SyncMgrRemoveObject(this); }

TQvTargetFilter::~TQvTargetFilter() { Detach(); }

void TQvTargetFilter::Detach() {
  SyncMgrRemoveObject(this);
  ClearTarget();
}

TQvOutputFilter* TQvTargetFilter::GetOutputFilter() {
  std::lock_guard lock(TargetLock);
  return Target_ != nullptr ? Target_->GetOutputFilter() : nullptr;
}

void TQvTargetFilter::SetTarget(TQvFilter* F) {
  ClearTarget();
  std::lock_guard lock(TargetLock);
  if (F != nullptr && F->AddSource(Callback())) Target_ = F;
}

void TQvTargetFilter::ClearTarget() {
  std::lock_guard lock(TargetLock);
  if (Target_ != nullptr) Target_->RemoveSource(Callback());
  Target_ = nullptr;
}

TQvFilter* TQvTargetFilter::Target() {
  std::lock_guard lock(TargetLock);
  return Target_;
}

TQvIdleThread::TQvIdleThread(TQvStreamDriver* D, TQvReadCallback R) : ReadCallback(R), Driver(D) {
  SetPriority(tpHighest);
  Start();
}

TQvIdleThread::~TQvIdleThread() {
  Terminate();
  WaitFor();
  SyncMgrRemoveObject(this);
}

void TQvIdleThread::SetSyncHandler(TQvSyncEvent H) {
  std::lock_guard lock(PendingLock);
  OnSyncChange = H;
}

void TQvIdleThread::Execute() {
  // Audio thread: no allocation and no blocking beyond the driver's own
  // lock and the short PendingLock.
  //
  // The wait between cycles starts at 1 ms and doubles while the driver
  // takes nothing, up to a quarter of its buffer: a driver that asks for
  // data in whole chunks is still topped up long before it runs dry, and an
  // output with nothing to do does not wake a thousand times a second.
  const uint32_t maxWait = std::max<uint32_t>(1, Driver->Latency / 4);
  uint32_t wait = 1;
  try {
    while (!Terminated()) {
      if (Active.load(std::memory_order_acquire)) {
        bool delivered = false;
        while (Driver->Idle(ReadCallback)) delivered = true;
        wait = delivered ? 1 : std::min(wait * 2, maxWait);
        const TQvSyncData now = Driver->SyncData;
        if (!(now == LastSync)) {
          bool queue = false;
          {
            std::lock_guard lock(PendingLock);
            if (OnSyncChange) {
              if (PendingCount < kPending) {
                Pending[(PendingHead + PendingCount) % kPending] = now;
                ++PendingCount;
                queue = true;
              } else {
                Pending[(PendingHead + PendingCount - 1) % kPending] = now;
              }
            }
          }
          if (queue) SyncMgrQueue(MakeMethod<&TQvIdleThread::DeliverSync>(this));
        }
        LastSync = now;
      } else {
        wait = maxWait;
      }
      Sleep(wait);
    }
  } catch (...) {
    // A failing source or driver ends the thread silently.
  }
}

void TQvIdleThread::DeliverSync() {
  TQvSyncData record;
  TQvSyncEvent handler;
  {
    std::lock_guard lock(PendingLock);
    if (PendingCount == 0) return;
    record = Pending[PendingHead];
    PendingHead = (PendingHead + 1) % kPending;
    --PendingCount;
    handler = OnSyncChange;
  }
  if (handler) handler(record);
}

TQvSyncData TQvOutputFilter::SyncData() const {
  std::lock_guard lock(SyncLock);
  return SyncData_;
}

void TQvOutputFilter::SetSyncData(const TQvSyncData& S) {
  std::lock_guard lock(SyncLock);
  SyncData_ = S;
}

TQvDriverOutput::TQvDriverOutput(TQvStreamDriver* D) : Driver_(D) { Latency = D->Latency; }

TQvDriverOutput::~TQvDriverOutput() { StopIdleThread(); }

bool TQvDriverOutput::AddSource(TQvReadCallback C) {
  if (Source) return false;
  Source = C;
  StopIdleThread();
  IdleThread = std::make_unique<TQvIdleThread>(Driver_, MakeMethod<&TQvDriverOutput::DriverRead>(this));
  IdleThread->SetSyncHandler(MakeMethod<&TQvDriverOutput::SyncChanged>(this));
  return true;
}

bool TQvDriverOutput::RemoveSource(TQvReadCallback C) {
  if (!Source || !(C == Source)) return false;
  StopIdleThread();
  Source = TQvReadCallback();
  return true;
}

void TQvDriverOutput::Play() {
  Driver_->Play();
  if (IdleThread) IdleThread->Activate();
}

void TQvDriverOutput::Pause() {
  if (IdleThread) IdleThread->Deactivate();
  Driver_->Pause();
}

void TQvDriverOutput::Stop() {
  SetSyncData(TQvSyncData{0, ssNone});
  Driver_->Stop();
}

uint32_t TQvDriverOutput::DriverRead(void* Buffer, uint32_t Size, TQvSyncData& Sync) {
  // Audio thread: the only allocation is growing FloatBuffer past its
  // largest block so far.
  if (Parameters.Frequency == 0 || Parameters.Channels == 0 || !Source) return 0;
  const TQvAudioParametersEx floatFormat = MakeAudioParametersEx(Parameters, 32);
  const TQvAudioParametersEx& pcm = Driver_->Parameters;
  FloatBufferSize = ConvertByteCount(static_cast<int32_t>(Size), pcm, floatFormat);
  FloatBuffer.resize(static_cast<size_t>(FloatBufferSize) / sizeof(float));
  const uint32_t got = Source(FloatBuffer.data(), static_cast<uint32_t>(FloatBufferSize), Sync);
  const int32_t bytes = ConvertByteCount(static_cast<int32_t>(got), floatFormat, pcm);
  const int32_t frames = BytesToFrames(bytes, pcm);
  WriteSamples(pcm, FloatBuffer.data(), Buffer, frames);
  return static_cast<uint32_t>(bytes);
}

void TQvDriverOutput::SyncChanged(TQvSyncData& S) {
  SetSyncData(S);
  if (S.State == ssEnd && OnStreamEnd) OnStreamEnd(this);
}

void TQvDriverOutput::StopIdleThread() {
  // Destroying the thread terminates and joins it and drops its queued calls.
  IdleThread.reset();
}
