#pragma once
// The sync manager: one process-wide worker thread that runs notification
// calls queued by the audio threads, one at a time and in queue order, so
// that event handlers never run on an output thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "foundation/CrBoundMethod.h"
#include "foundation/CrUnits.h"
#include "platform/Threads.h"

using TQvSyncProc = TCrBoundMethod<void()>;

// One queued call: a member procedure bound to its object, or an event
// handler with one pointer argument (see SyncMgrQueueEvent). Key is what
// RemoveObject compares: the bound object, or the event's subject.
struct TQvSyncCall {
  TQvSyncProc Proc;
  const void* Key = nullptr;
  void (*Invoke)(const TQvSyncCall&) = nullptr;  // set for events
  alignas(void*) unsigned char Event[2 * sizeof(void*)] = {};
  void* Arg = nullptr;
  uint64_t Value = 0;  // a small record carried by value
  uint64_t Seq = 0;    // the manager's count when it was queued

  void Run() const {
    if (Invoke != nullptr)
      Invoke(*this);
    else
      Proc();
  }
};

class TQvSyncMgr final : public TThread {
public:
  // The lists and their lock exist before the thread, which starts at once.
  TQvSyncMgr();
  // Stops the thread and frees every pending call without running it.
  ~TQvSyncMgr() override;

  // Appends a call; an unassigned method is ignored. Any thread.
  void Queue(const TQvSyncProc& Call);
  // Appends a prepared call (an event); one without Invoke is ignored.
  void QueueCall(const TQvSyncCall& Call);
  // Deletes every pending call bound to Object. A call of Object that is
  // running right now finishes; it is not waited for. Any thread, including
  // a call running on the manager itself. Takes the same time however long
  // the queue is (emitters are freed under the renderer's lock): the calls
  // are marked withdrawn, and the manager drops them when it reaches them.
  void RemoveObject(const void* Object);

  // Calls queued and not yet finished (the running one included), withdrawn
  // ones left out. Walks the whole queue: for tests and measurements.
  std::size_t PendingCount();
  // On the manager's thread, inside a call: whether RemoveObject has taken
  // that call since it began. False anywhere else.
  bool CurrentCallWithdrawn();
  // Whether the caller is the manager's own thread.
  bool OnManagerThread() const { return ThreadId_.load() == std::this_thread::get_id(); }

protected:
  void Execute() override;

private:
  std::atomic<std::thread::id> ThreadId_{};
  void Recycle(std::list<TQvSyncCall>::iterator Item);
  // ItemsLock_ held: whether RemoveObject has withdrawn Call.
  bool Withdrawn(const TQvSyncCall& Call) const;
  // ItemsLock_ held: drops at most a few withdrawn calls from the front and
  // withdrawals no pending call is older than; true when some remain, so
  // that no take of the lock (which the audio threads queue under) lasts
  // longer than a few steps.
  bool Tidy();

  std::list<TQvSyncCall> Items_;  // pending calls, oldest first
  // Spent nodes kept for reuse, so that queueing from an audio thread
  // normally allocates nothing.
  std::list<TQvSyncCall> Spare_;
  TCriticalSection ItemsLock_;          // guards the lists and the two fields below; never held during a call
  TQvSyncCall* CurrentItem_ = nullptr;  // the call being run, none between calls
  bool CurrentRemoved_ = false;         // RemoveObject deleted CurrentItem_ while it ran
  uint64_t NextSeq_ = 1;                // what the next queued call's Seq will be
  // Withdrawn calls: those of a key whose Seq is below the key's value here.
  // Each withdrawal is also listed by its bound, oldest first, and forgotten
  // once every call queued before it has left the list.
  std::unordered_map<const void*, uint64_t> Withdrawn_;
  std::deque<std::pair<uint64_t, const void*>> WithdrawOrder_;
  // Counted once per queued call (and once by the destructor), so that an
  // idle manager sleeps until there is work, on no timer. A condition variable
  // rather than std::counting_semaphore, whose timed wait (libstdc++ 12)
  // wakes about fifty times a second while nothing comes.
  std::mutex WakeLock_;
  std::condition_variable WakeSignal_;
  uint64_t WakeCount_ = 0;  // guarded by WakeLock_
  void Wake();
};

// The process-wide manager: none before QvSyncUtilsUnit's start-up and after
// its shutdown. Use SyncMgrQueue / SyncMgrRemoveObject, which are safe
// against a concurrent shutdown.
extern std::atomic<TQvSyncMgr*> SyncMgr;

// SyncMgr->Queue when the manager exists, else nothing.
void SyncMgrQueue(const TQvSyncProc& Call);
void SyncMgrQueueCall(const TQvSyncCall& Call);

// Queues Handler(Arg) as a call that belongs to Arg: SyncMgrRemoveObject(Arg)
// drops it. The handler and the argument are copied now, so delivering it
// never reads the subject; a handler must check under its own lock that
// the subject still exists (SyncMgrCallWithdrawn) before it follows the
// pointer, since the subject may be freed meanwhile.
template <class TArg>
void SyncMgrQueueEvent(const TCrBoundMethod<void(TArg*)>& Handler, TArg* Arg) {
  static_assert(sizeof(Handler) <= sizeof(TQvSyncCall::Event) &&
                std::is_trivially_copyable_v<TCrBoundMethod<void(TArg*)>>);
  if (!Handler) return;
  TQvSyncCall call;
  call.Key = Arg;
  call.Arg = Arg;
  std::memcpy(call.Event, &Handler, sizeof Handler);
  call.Invoke = [](const TQvSyncCall& C) {
    TCrBoundMethod<void(TArg*)> h;
    std::memcpy(&h, C.Event, sizeof h);
    h(static_cast<TArg*>(C.Arg));
  };
  SyncMgrQueueCall(call);
}

// SyncMgr->RemoveObject when the manager exists, else nothing.
void SyncMgrRemoveObject(const void* Object);

// Whether the call now running (the caller's own, on the manager's thread)
// lost its subject since it began. A handler that takes the lock under which
// subjects are freed asks this after taking it: a subject freed in the
// meantime, even one whose address a new object has taken, is then known
// gone. False outside a call and without a manager.
bool SyncMgrCallWithdrawn();

// Whether the caller is the manager's own thread, that is, a call running on
// it. False without a manager.
bool SyncMgrOnThread();

// Returns once every call queued before it has run (and the one running has
// finished), so that what those calls use may be freed. Does nothing on the
// manager's own thread or without a manager. The caller must not hold a lock
// that a pending handler takes.
void SyncMgrFlush();

// Start-up creates SyncMgr and its thread; shutdown stops and frees it.
extern const TCrUnit QvSyncUtilsUnit;
