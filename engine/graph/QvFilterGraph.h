#pragma once
// Filter chains. Data is pulled: a stream driver asks its driver output for
// PCM, the output asks its source (a target filter's ReadData) for the same
// number of float frames and converts them. Every block carries a
// TQvSyncData record whose changes reach the application through the sync
// manager, never on the output thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/QvDriverClasses.h"
#include "foundation/CrBoundMethod.h"
#include "foundation/QvTypes.h"
#include "platform/Threads.h"

// TQvSyncData.State values.
enum : uint8_t {
  ssNone = 0,    // nothing delivered yet, or the output was stopped
  ssActive = 1,  // the source is delivering data
  ssEnd = 2,     // the source reports the end of its data
};

class TQvOutputFilter;

class TQvFilter {
public:
  explicit TQvFilter(const TQvAudioParameters& P) : Parameters(P) {}
  virtual ~TQvFilter();
  TQvFilter(const TQvFilter&) = delete;
  TQvFilter& operator=(const TQvFilter&) = delete;

  virtual TQvOutputFilter* GetOutputFilter() { return nullptr; }
  virtual bool AddSource(TQvReadCallback Callback) = 0;
  virtual bool RemoveSource(TQvReadCallback Callback) = 0;

  TQvAudioParameters Parameters;  // float format delivered or accepted
};

// A filter that produces data and feeds a target, which pulls it through
// ReadData. It does not own its target.
class TQvTargetFilter : public TQvFilter {
public:
  explicit TQvTargetFilter(const TQvAudioParameters& P) : TQvFilter(P) {}
  // Derived classes must call Detach() first in their own destructor, so
  // that the target's thread no longer pulls a half-destroyed object.
  ~TQvTargetFilter() override;

  TQvOutputFilter* GetOutputFilter() override;
  // Detaches, then attaches to F when F accepts this filter as its source;
  // otherwise the filter stays unattached.
  void SetTarget(TQvFilter* F);
  void ClearTarget();
  TQvFilter* Target();

  // Fills Buffer with at most Size bytes of float frames.
  // Audio thread: runs on the pulling output's idle thread; must not take
  // this filter's TargetLock_ (RemoveSource joins that thread under it).
  virtual uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) = 0;

protected:
  // Drops queued calls and disconnects from the target; safe to repeat.
  void Detach();

private:
  TQvReadCallback Callback() { return MakeMethod<&TQvTargetFilter::ReadData>(this); }
  TQvFilter* Target_ = nullptr;
  TCriticalSection TargetLock_;
};

using TQvNotifyEvent = TCrBoundMethod<void(void* Sender)>;

class TQvOutputFilter : public TQvFilter {
public:
  // Parameters start all zero: nothing flows before SetParameters.
  TQvOutputFilter() : TQvFilter(TQvAudioParameters{}) {}
  virtual void SetParameters(const TQvAudioParameters& P) { Parameters = P; }
  virtual void Play() = 0;
  virtual void Pause() = 0;
  virtual void Stop() = 0;

  // The record the source reported at its last change of state (written on
  // the sync manager's thread, read anywhere).
  TQvSyncData SyncData() const;

  TQvNotifyEvent OnStreamEnd;  // fired (sync manager thread) for State ssEnd
  uint32_t Latency = 0;        // ms, copied from the stream driver

protected:
  void SetSyncData(const TQvSyncData& S);

private:
  mutable TCriticalSection SyncLock_;
  TQvSyncData SyncData_;
};

using TQvSyncEvent = TCrBoundMethod<void(TQvSyncData& Sync)>;

// Keeps a stream driver fed while active, and reports every change of the
// state in the driver's sync record through the sync manager (a timecode
// that moves on is no news: it would wake the event thread at every cycle):
// each notice carries a copy of the record taken when it is queued, so the
// receiver never sees a torn record and the notice never reads the thread
// object. Between cycles it waits for the driver (WaitForDevice); while
// inactive it sleeps until activated.
class TQvIdleThread final : public TThread {
public:
  // Starts at once, inactive; it takes the highest normal priority the
  // system grants (time-critical, else highest) as it starts.
  TQvIdleThread(TQvStreamDriver* D, TQvReadCallback R);
  ~TQvIdleThread() override;

  void Activate();
  void Deactivate();
  void SetSyncHandler(TQvSyncEvent H);

protected:
  void Execute() override;

private:
  TQvReadCallback ReadCallback_;
  TQvStreamDriver* Driver_;
  TCriticalSection HandlerLock_;  // guards OnSyncChange_
  TQvSyncEvent OnSyncChange_;
  TQvSyncData LastSync_;
  std::atomic<bool> Active_{false};
  // What an inactive thread waits on; Activate and the destructor signal it.
  std::mutex ActiveLock_;
  std::condition_variable ActiveSignal_;
  void WaitUntilActive();
};

// The end of a chain: feeds an opened stream driver (not owned) from its
// one source on an idle thread of its own.
class TQvDriverOutput final : public TQvOutputFilter {
public:
  explicit TQvDriverOutput(TQvStreamDriver* D);
  ~TQvDriverOutput() override;

  TQvOutputFilter* GetOutputFilter() override { return this; }
  bool AddSource(TQvReadCallback C) override;
  bool RemoveSource(TQvReadCallback C) override;
  void Play() override;
  void Pause() override;
  void Stop() override;

  // The driver's read callback. Audio thread: runs inside Driver->Idle; the
  // float block keeps its capacity, so a steady stream allocates nothing.
  uint32_t DriverRead(void* Buffer, uint32_t Size, TQvSyncData& Sync);
  // Runs on the sync manager's thread.
  void SyncChanged(TQvSyncData& S);

  TQvStreamDriver* Driver() const { return Driver_; }

private:
  void StopIdleThread();

  TQvReadCallback Source_;
  std::unique_ptr<TQvIdleThread> IdleThread_;
  TQvStreamDriver* Driver_;
  std::vector<float> FloatBuffer_;
  int32_t FloatBufferSize_ = 0;
};
