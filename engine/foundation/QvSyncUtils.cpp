#include "foundation/QvSyncUtils.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <semaphore>

namespace {

constexpr std::size_t kSpareInitial = 64;
constexpr std::size_t kSpareMax = 1024;
// Withdrawn calls and spent withdrawals the manager drops per take of its
// lock: the audio threads queue under that lock.
constexpr int kTidySteps = 32;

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
    Items_.back().Seq = NextSeq_++;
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
  if (CurrentItem_ != nullptr && CurrentItem_->Key == Object) CurrentRemoved_ = true;
  if (Items_.empty()) return;  // nothing queued that could be withdrawn
  // Every call of Object queued so far: a later one is not.
  Withdrawn_[Object] = NextSeq_;
  WithdrawOrder_.emplace_back(NextSeq_, Object);
}

bool TQvSyncMgr::Withdrawn(const TQvSyncCall& Call) const {
  if (Withdrawn_.empty()) return false;
  const auto it = Withdrawn_.find(Call.Key);
  return it != Withdrawn_.end() && Call.Seq < it->second;
}

bool TQvSyncMgr::Tidy() {
  for (int step = 0; step < kTidySteps; ++step) {
    if (!Items_.empty() && &Items_.front() != CurrentItem_ && Withdrawn(Items_.front())) {
      Recycle(Items_.begin());
      continue;
    }
    if (WithdrawOrder_.empty()) return false;
    // A withdrawal is spent once no call queued before it is left.
    const uint64_t oldest = Items_.empty() ? NextSeq_ : Items_.front().Seq;
    const auto [bound, key] = WithdrawOrder_.front();
    if (bound > oldest) return false;
    WithdrawOrder_.pop_front();
    const auto it = Withdrawn_.find(key);
    if (it != Withdrawn_.end() && it->second == bound) Withdrawn_.erase(it);
  }
  return true;
}

std::size_t TQvSyncMgr::PendingCount() {
  std::lock_guard<TCriticalSection> guard(ItemsLock_);
  std::size_t n = 0;
  for (const TQvSyncCall& call : Items_) n += Withdrawn(call) ? 0 : 1;
  return n;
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
      bool pending = false, more = false;
      {
        std::lock_guard<TCriticalSection> guard(ItemsLock_);
        CurrentRemoved_ = false;
        CurrentItem_ = nullptr;
        more = Tidy();
        // Copied under the lock: the item is recycled once it has run.
        if (!more && !Items_.empty()) {
          CurrentItem_ = &Items_.front();
          pending = true;
          call = *CurrentItem_;
        }
      }
      if (more) continue;  // the lock was let go between a few steps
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
      // The finished call is still the first item: calls are only ever
      // appended, and withdrawn ones stay listed until the manager drops them.
      if (!Items_.empty()) Recycle(Items_.begin());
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
