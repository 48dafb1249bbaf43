#include "graph/QvFilterGraph.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"

TQvFilter::~TQvFilter() { SyncMgrRemoveObject(this); }

TQvTargetFilter::~TQvTargetFilter() { Detach(); }

void TQvTargetFilter::Detach() {
  SyncMgrRemoveObject(this);
  ClearTarget();
}

TQvOutputFilter* TQvTargetFilter::GetOutputFilter() {
  std::lock_guard lock(TargetLock_);
  return Target_ != nullptr ? Target_->GetOutputFilter() : nullptr;
}

void TQvTargetFilter::SetTarget(TQvFilter* F) {
  ClearTarget();
  std::lock_guard lock(TargetLock_);
  if (F != nullptr && F->AddSource(Callback())) Target_ = F;
}

void TQvTargetFilter::ClearTarget() {
  std::lock_guard lock(TargetLock_);
  if (Target_ != nullptr) Target_->RemoveSource(Callback());
  Target_ = nullptr;
}

TQvFilter* TQvTargetFilter::Target() {
  std::lock_guard lock(TargetLock_);
  return Target_;
}

TQvIdleThread::TQvIdleThread(TQvStreamDriver* D, TQvReadCallback R) : ReadCallback_(R), Driver_(D) {
  SetName(qvthread::Idle);
  Start();
}

TQvIdleThread::~TQvIdleThread() {
  {
    std::lock_guard lock(ActiveLock_);
    Terminate();
  }
  ActiveSignal_.notify_one();
  WaitFor();
  SyncMgrRemoveObject(this);
}

void TQvIdleThread::Activate() {
  {
    std::lock_guard lock(ActiveLock_);
    Active_.store(true, std::memory_order_release);
  }
  ActiveSignal_.notify_one();
}

void TQvIdleThread::Deactivate() { Active_.store(false, std::memory_order_release); }

// Changes of Active_ and the termination flag are made under ActiveLock_,
// so none slips between the look and the wait.
void TQvIdleThread::WaitUntilActive() {
  std::unique_lock lock(ActiveLock_);
  ActiveSignal_.wait(lock, [this] { return Terminated() || Active_.load(std::memory_order_acquire); });
}

void TQvIdleThread::SetSyncHandler(TQvSyncEvent H) {
  std::lock_guard lock(HandlerLock_);
  OnSyncChange_ = H;
}

namespace {
// A notice that hands a copy of the record, taken when it is queued, to the
// handler; it belongs to the idle thread (removed with it) but never reads it.
TQvSyncCall SyncNotice(const void* Thread, const TQvSyncEvent& Handler, const TQvSyncData& Record) {
  TQvSyncCall call;
  call.Key = Thread;
  std::memcpy(call.Event, &Handler, sizeof Handler);
  call.Value = static_cast<uint32_t>(Record.Timecode) | (static_cast<uint64_t>(Record.State) << 32);
  call.Invoke = [](const TQvSyncCall& C) {
    TQvSyncEvent handler;
    std::memcpy(&handler, C.Event, sizeof handler);
    TQvSyncData record;
    record.Timecode = static_cast<int32_t>(static_cast<uint32_t>(C.Value));
    record.State = static_cast<uint8_t>(C.Value >> 32);
    handler(record);
  };
  return call;
}
static_assert(sizeof(TQvSyncEvent) <= sizeof(TQvSyncCall::Event));
}  // namespace

void TQvIdleThread::Execute() {
  // Audio thread: no allocation (the sync manager reuses its call records)
  // and no blocking beyond the driver's own lock and the short HandlerLock_.
  //
  // Between cycles the thread waits for the driver: for the device's signal
  // where it gives one, else a quarter of the driver's buffer: after a cycle
  // the driver is full (or was just short of a chunk), and it cannot take a
  // quarter of its buffer before about that much has played. A driver that
  // takes data in quarter-buffer chunks is still topped up long before it
  // runs dry, and the thread wakes four times per buffer, not a thousand
  // times a second. What is played is the same.
  //
  // Under load the audio threads are the ones that must get to run: the
  // real-time policy where the system grants it (just below SDL's own
  // audio thread, which the stand-ins raise the same way), else the
  // highest normal priority it grants.
  if (!SetPriority(tpTimeCritical)) SetPriority(tpHighest);
  try {
    while (!Terminated()) {
      if (!Active_.load(std::memory_order_acquire)) {
        WaitUntilActive();
        continue;
      }
      while (Driver_->Idle(ReadCallback_)) {
      }
      const TQvSyncData now = Driver_->SyncData;
      if (now.State != LastSync_.State) {
        TQvSyncEvent handler;
        {
          std::lock_guard lock(HandlerLock_);
          handler = OnSyncChange_;
        }
        if (handler) SyncMgrQueueCall(SyncNotice(this, handler, now));
      }
      LastSync_ = now;
      // The driver's buffer length is read afresh: Open may have sized it.
      Driver_->WaitForDevice(std::max<uint32_t>(1, Driver_->Latency / 4));
    }
  } catch (...) {
    // A failing source or driver ends the thread silently.
  }
}

TQvSyncData TQvOutputFilter::SyncData() const {
  std::lock_guard lock(SyncLock_);
  return SyncData_;
}

void TQvOutputFilter::SetSyncData(const TQvSyncData& S) {
  std::lock_guard lock(SyncLock_);
  SyncData_ = S;
}

TQvDriverOutput::TQvDriverOutput(TQvStreamDriver* D) : Driver_(D) { Latency = D->Latency; }

TQvDriverOutput::~TQvDriverOutput() { StopIdleThread(); }

bool TQvDriverOutput::AddSource(TQvReadCallback C) {
  if (Source_) return false;
  Source_ = C;
  StopIdleThread();
  IdleThread_ = std::make_unique<TQvIdleThread>(Driver_, MakeMethod<&TQvDriverOutput::DriverRead>(this));
  IdleThread_->SetSyncHandler(MakeMethod<&TQvDriverOutput::SyncChanged>(this));
  return true;
}

bool TQvDriverOutput::RemoveSource(TQvReadCallback C) {
  if (!Source_ || !(C == Source_)) return false;
  StopIdleThread();
  Source_ = TQvReadCallback();
  return true;
}

void TQvDriverOutput::Play() {
  Driver_->Play();
  if (IdleThread_) IdleThread_->Activate();
}

void TQvDriverOutput::Pause() {
  if (IdleThread_) IdleThread_->Deactivate();
  Driver_->Pause();
}

void TQvDriverOutput::Stop() {
  SetSyncData(TQvSyncData{0, ssNone});
  Driver_->Stop();
}

uint32_t TQvDriverOutput::DriverRead(void* Buffer, uint32_t Size, TQvSyncData& Sync) {
  // Audio thread: the only allocation is growing FloatBuffer_ past its
  // largest block so far.
  if (Parameters.Frequency == 0 || Parameters.Channels == 0 || !Source_) return 0;
  const TQvAudioParametersEx floatFormat = MakeAudioParametersEx(Parameters, 32);
  const TQvAudioParametersEx& pcm = Driver_->Parameters;
  FloatBufferSize_ = ConvertByteCount(static_cast<int32_t>(Size), pcm, floatFormat);
  // Grown only: a block shorter than the last must not be zero-filled
  // again when the next one is longer.
  const size_t need = static_cast<size_t>(FloatBufferSize_) / sizeof(float);
  if (FloatBuffer_.size() < need) FloatBuffer_.resize(need);
  const uint32_t got = Source_(FloatBuffer_.data(), static_cast<uint32_t>(FloatBufferSize_), Sync);
  const int32_t bytes = ConvertByteCount(static_cast<int32_t>(got), floatFormat, pcm);
  const int32_t frames = BytesToFrames(bytes, pcm);
  WriteSamples(pcm, FloatBuffer_.data(), Buffer, frames);
  return static_cast<uint32_t>(bytes);
}

void TQvDriverOutput::SyncChanged(TQvSyncData& S) {
  SetSyncData(S);
  if (S.State == ssEnd && OnStreamEnd) OnStreamEnd(this);
}

void TQvDriverOutput::StopIdleThread() {
  // Destroying the thread terminates and joins it and drops its queued calls.
  IdleThread_.reset();
}
