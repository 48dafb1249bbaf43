#include "foundation/QvSyncUtils.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <semaphore>

namespace {

constexpr std::size_t kSpareInitial = 64;
constexpr std::size_t kSpareMax = 1024;

// Serialises the global entry points against shutdown, so that no caller
// still uses a manager that shutdown is about to free. Held only while a
// call is queued or removed, never while the manager's thread is awaited.
std::mutex g_instanceLock;
std::unique_ptr<TQvSyncMgr> g_instance;  // owns what SyncMgr points to

void StartSyncMgr() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (g_instance) return;
  g_instance = std::make_unique<TQvSyncMgr>();
  SyncMgr.store(g_instance.get());
}

void StopSyncMgr() {
  std::unique_ptr<TQvSyncMgr> mgr;
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    mgr = std::move(g_instance);
    SyncMgr.store(nullptr);
  }
  // Destruction terminates and joins the thread outside the lock: a call
  // that is still running may itself queue or remove, which is then a no-op.
  mgr.reset();
}

}  // namespace

std::atomic<TQvSyncMgr*> SyncMgr{nullptr};

TQvSyncMgr::TQvSyncMgr() {
  Spare_.resize(kSpareInitial);
  SetName(qvthread::Sync);
  Start();
}

TQvSyncMgr::~TQvSyncMgr() {
  Terminate();
  Wake();
  WaitFor();
}

// Called from audio threads: holds ItemsLock_ for a few instructions,
// allocates only when more than the spare nodes are pending at once, and
// wakes the manager without waiting for it.
void TQvSyncMgr::Queue(const TQvSyncProc& Call) {
  if (!Call) return;
  TQvSyncCall call;
  call.Proc = Call;
  call.Key = Call.Object();
  QueueCall(call);
}

void TQvSyncMgr::QueueCall(const TQvSyncCall& Call) {
  if (!Call.Proc && Call.Invoke == nullptr) return;
  {
    std::lock_guard<TCriticalSection> guard(ItemsLock_);
    if (Spare_.empty()) {
      Items_.push_back(Call);
    } else {
      Items_.splice(Items_.end(), Spare_, Spare_.begin());
      Items_.back() = Call;
    }
  }
  Wake();
}

// Holds WakeLock_ for a few instructions; the manager never holds it while
// it runs a call.
void TQvSyncMgr::Wake() {
  {
    std::lock_guard<std::mutex> guard(WakeLock_);
    ++WakeCount_;
  }
  WakeSignal_.notify_one();
}

void TQvSyncMgr::RemoveObject(const void* Object) {
  std::lock_guard<TCriticalSection> guard(ItemsLock_);
  for (auto it = Items_.begin(); it != Items_.end();) {
    const auto next = std::next(it);
    if (it->Key == Object) {
      if (&*it == CurrentItem_) CurrentRemoved_ = true;
      Recycle(it);
    }
    it = next;
  }
}

std::size_t TQvSyncMgr::PendingCount() {
  std::lock_guard<TCriticalSection> guard(ItemsLock_);
  return Items_.size();
}

bool TQvSyncMgr::CurrentCallWithdrawn() {
  if (!OnManagerThread()) return false;
  std::lock_guard<TCriticalSection> guard(ItemsLock_);
  return CurrentItem_ != nullptr && CurrentRemoved_;
}

// ItemsLock_ held.
void TQvSyncMgr::Recycle(std::list<TQvSyncCall>::iterator Item) {
  if (Spare_.size() < kSpareMax) {
    *Item = TQvSyncCall();
    Spare_.splice(Spare_.begin(), Items_, Item);
  } else {
    Items_.erase(Item);
  }
}

void TQvSyncMgr::Execute() {
  ThreadId_.store(std::this_thread::get_id());
  try {
    while (!Terminated()) {
      TQvSyncCall call;
      bool pending = false;
      {
        std::lock_guard<TCriticalSection> guard(ItemsLock_);
        CurrentRemoved_ = false;
        CurrentItem_ = Items_.empty() ? nullptr : &Items_.front();
        // Copied under the lock: RemoveObject may free the item while it runs.
        pending = CurrentItem_ != nullptr;
        if (pending) call = *CurrentItem_;
      }
      if (!pending) {
        // Every queued call counted a wake after it was listed, so a call
        // queued since the look above ends this wait at once. Spare counts
        // of calls already run only cost a look at the list. No timer: the
        // destructor counts a wake after it set the termination flag, so
        // nothing but a call or the end wakes an idle manager.
        std::unique_lock<std::mutex> lock(WakeLock_);
        WakeSignal_.wait(lock, [this] { return WakeCount_ > 0; });
        WakeCount_ = 0;
        continue;
      }
      try {
        call.Run();
      } catch (...) {
        // A failed call is discarded like a finished one.
      }
      std::lock_guard<TCriticalSection> guard(ItemsLock_);
      // Unless RemoveObject already took it, the finished call is still the
      // first item: calls are only ever appended, and removal of the current
      // one is what sets CurrentRemoved_.
      if (!CurrentRemoved_ && !Items_.empty()) Recycle(Items_.begin());
      CurrentItem_ = nullptr;
    }
  } catch (...) {
    // A failure of the lock or the lists ends the thread quietly.
  }
}

void SyncMgrQueue(const TQvSyncProc& Call) {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (TQvSyncMgr* mgr = SyncMgr.load()) mgr->Queue(Call);
}

void SyncMgrQueueCall(const TQvSyncCall& Call) {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (TQvSyncMgr* mgr = SyncMgr.load()) mgr->QueueCall(Call);
}

void SyncMgrRemoveObject(const void* Object) {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (TQvSyncMgr* mgr = SyncMgr.load()) mgr->RemoveObject(Object);
}

bool SyncMgrCallWithdrawn() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  TQvSyncMgr* mgr = SyncMgr.load();
  return mgr != nullptr && mgr->CurrentCallWithdrawn();
}

bool SyncMgrOnThread() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  TQvSyncMgr* mgr = SyncMgr.load();
  return mgr != nullptr && mgr->OnManagerThread();
}

const TCrUnit QvSyncUtilsUnit{"QvSyncUtils", &StartSyncMgr, &StopSyncMgr};

void SyncMgrFlush() {
  struct TBarrier {
    std::binary_semaphore Reached{0};
    void Run() { Reached.release(); }
  } barrier;
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    TQvSyncMgr* mgr = SyncMgr.load();
    if (mgr == nullptr || mgr->OnManagerThread()) return;
    mgr->Queue(MakeMethod<&TBarrier::Run>(&barrier));
  }
  // Calls run in order, so the barrier's turn comes after all earlier ones.
  // Shutdown frees pending calls without running them; waking every 100 ms
  // notices that instead of waiting for ever.
  while (!barrier.Reached.try_acquire_for(std::chrono::milliseconds(100))) {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (SyncMgr.load() == nullptr) return;
  }
}
