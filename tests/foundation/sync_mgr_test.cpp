#include "foundation/QvSyncUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qvwin::Sleep;

namespace {

// What the calls did, in the order they ran.
class TLog {
public:
  void Add(const std::string& Entry) {
    std::lock_guard<std::mutex> g(M_);
    Entries_.push_back(Entry);
    Cv_.notify_all();
  }
  // Gives up after a generous while, so a lost call fails the test
  // instead of hanging it.
  std::vector<std::string> WaitFor(std::size_t Count) {
    std::unique_lock<std::mutex> g(M_);
    Cv_.wait_for(g, std::chrono::seconds(10), [&] { return Entries_.size() >= Count; });
    return Entries_;
  }
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> g(M_);
    return Entries_;
  }

private:
  std::mutex M_;
  std::condition_variable Cv_;
  std::vector<std::string> Entries_;
};

// Holds a call until the test opens it.
class TGate {
public:
  void Open() {
    std::lock_guard<std::mutex> g(M_);
    Open_ = true;
    Cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(M_);
    Cv_.wait(g, [&] { return Open_; });
  }

private:
  std::mutex M_;
  std::condition_variable Cv_;
  bool Open_ = false;
};

// A target of queued calls.
struct TTarget {
  TTarget(std::string N, TLog& L) : Name(std::move(N)), Log(L) {}
  std::string Name;
  TLog& Log;
  TGate Gate;
  std::atomic<std::thread::id> RanOn{};
  std::function<void()> Inside;  // extra work done by Hook

  void Run() {
    RanOn = std::this_thread::get_id();
    Log.Add(Name);
  }
  void Again() { Log.Add(Name + "2"); }
  // Logs its start, waits for the gate, logs its end.
  void Block() {
    Log.Add(Name + "<");
    Gate.Wait();
    Log.Add(Name + ">");
  }
  void Raise() {
    Log.Add(Name + "!");
    throw std::runtime_error("handler failed");
  }
  void RaiseOther() {
    Log.Add(Name + "?");
    throw 7;
  }
  void Hook() {
    Log.Add(Name + "*");
    if (Inside) Inside();
  }
};

using Strings = std::vector<std::string>;

TEST(SyncMgr, RunsCallsInQueueOrderOnItsOwnThread) {
  TLog log;
  TTarget a("A", log), b("B", log), c("C", log);
  TQvSyncMgr mgr;
  mgr.Queue(MakeMethod<&TTarget::Run>(&a));
  mgr.Queue(MakeMethod<&TTarget::Run>(&b));
  mgr.Queue(TQvSyncProc());  // unassigned: ignored
  mgr.Queue(MakeMethod<&TTarget::Run>(&c));
  EXPECT_EQ(log.WaitFor(3), (Strings{"A", "B", "C"}));
  EXPECT_NE(a.RanOn.load(), std::this_thread::get_id());
  EXPECT_EQ(a.RanOn.load(), c.RanOn.load());
}

TEST(SyncMgr, RemoveObjectDeletesOnlyThatObjectsPendingCalls) {
  TLog log;
  TTarget a("A", log), b("B", log), c("C", log);
  TQvSyncMgr mgr;
  mgr.Queue(MakeMethod<&TTarget::Block>(&a));
  mgr.Queue(MakeMethod<&TTarget::Run>(&b));
  mgr.Queue(MakeMethod<&TTarget::Run>(&c));
  mgr.Queue(MakeMethod<&TTarget::Again>(&b));
  log.WaitFor(1);
  mgr.RemoveObject(&b);
  EXPECT_EQ(mgr.PendingCount(), 2u);
  a.Gate.Open();
  EXPECT_EQ(log.WaitFor(3), (Strings{"A<", "A>", "C"}));
  // Nothing of B slipped through later.
  mgr.Queue(MakeMethod<&TTarget::Again>(&c));
  EXPECT_EQ(log.WaitFor(4), (Strings{"A<", "A>", "C", "C2"}));
}

// An event belongs to its subject, not to the handler's object: removing
// the subject drops it, and delivering it never calls into the subject.
TEST(SyncMgr, EventsBelongToTheirSubject) {
  struct TListener {
    TLog* Log;
    void Ended(TTarget* Subject) { Log->Add("end " + Subject->Name); }
  };
  TLog log;
  TListener listener{&log};
  TTarget hold("H", log), x("X", log), y("Y", log);
  {
    TCrUnitSequence units{&QvSyncUtilsUnit};
    const auto ended = MakeMethod<&TListener::Ended>(&listener);
    SyncMgrQueue(MakeMethod<&TTarget::Block>(&hold));
    log.WaitFor(1);
    SyncMgrQueueEvent(ended, &x);
    SyncMgrQueueEvent(ended, &y);
    SyncMgrQueueEvent(ended, &x);
    SyncMgrRemoveObject(&listener);  // not the key: nothing goes
    SyncMgrRemoveObject(&x);
    hold.Gate.Open();
    EXPECT_EQ(log.WaitFor(3), (Strings{"H<", "H>", "end Y"}));
  }
  EXPECT_EQ(log.Now().size(), 3u);
}

TEST(SyncMgr, FlushReturnsOnceEarlierCallsHaveRun) {
  TLog log;
  TTarget a("A", log), b("B", log);
  TCrUnitSequence units{&QvSyncUtilsUnit};
  SyncMgrQueue(MakeMethod<&TTarget::Block>(&a));
  SyncMgrQueue(MakeMethod<&TTarget::Run>(&b));
  log.WaitFor(1);
  std::atomic<bool> flushed{false};
  std::thread waiter([&] {
    SyncMgrFlush();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed.load());  // the running call has not finished
  a.Gate.Open();
  waiter.join();
  EXPECT_EQ(log.Now(), (Strings{"A<", "A>", "B"}));
  // On the manager's own thread it returns at once instead of waiting for itself.
  a.Inside = [&] {
    SyncMgrFlush();
    log.Add("after");
  };
  SyncMgrQueue(MakeMethod<&TTarget::Hook>(&a));
  EXPECT_EQ(log.WaitFor(5).back(), "after");
}

TEST(SyncMgr, RemovingTheRunningCallLetsItFinishAndKeepsTheRest) {
  TLog log;
  TTarget a("A", log), b("B", log), c("C", log);
  TQvSyncMgr mgr;
  mgr.Queue(MakeMethod<&TTarget::Block>(&a));
  mgr.Queue(MakeMethod<&TTarget::Run>(&b));
  mgr.Queue(MakeMethod<&TTarget::Again>(&a));
  mgr.Queue(MakeMethod<&TTarget::Run>(&c));
  log.WaitFor(1);
  mgr.RemoveObject(&a);  // the running call and A's later one
  EXPECT_EQ(mgr.PendingCount(), 2u);
  a.Gate.Open();
  // B, now first in the list, is not mistaken for the finished call.
  EXPECT_EQ(log.WaitFor(4), (Strings{"A<", "A>", "B", "C"}));
  mgr.Queue(MakeMethod<&TTarget::Again>(&c));
  EXPECT_EQ(log.WaitFor(5), (Strings{"A<", "A>", "B", "C", "C2"}));
}

TEST(SyncMgr, ARunningEventKnowsWhenItsSubjectWasRemoved) {
  // The handler holds until the gate opens, then asks what it would ask
  // under its lock: whether its subject went meanwhile.
  struct TListener {
    TLog* Log;
    TGate Gate;
    void Ended(TTarget* Subject) {
      Log->Add("in " + Subject->Name);
      if (Subject->Name == "X") Gate.Wait();
      Log->Add(SyncMgrCallWithdrawn() ? "gone" : "here");
    }
  };
  TLog log;
  TListener listener{&log, {}};
  TTarget x("X", log), y("Y", log);
  TCrUnitSequence units{&QvSyncUtilsUnit};
  const auto ended = MakeMethod<&TListener::Ended>(&listener);
  SyncMgrQueueEvent(ended, &x);
  log.WaitFor(1);
  EXPECT_FALSE(SyncMgrCallWithdrawn());  // not on the manager's thread
  SyncMgrRemoveObject(&x);
  listener.Gate.Open();
  // The next call starts afresh, even for a subject at the same address.
  SyncMgrQueueEvent(ended, &x);
  SyncMgrQueueEvent(ended, &y);
  EXPECT_EQ(log.WaitFor(6), (Strings{"in X", "gone", "in X", "here", "in Y", "here"}));
}

TEST(SyncMgr, RaisingCallIsDroppedAndTheNextRuns) {
  TLog log;
  TTarget a("A", log), b("B", log);
  TQvSyncMgr mgr;
  mgr.Queue(MakeMethod<&TTarget::Raise>(&a));
  mgr.Queue(MakeMethod<&TTarget::RaiseOther>(&a));
  mgr.Queue(MakeMethod<&TTarget::Run>(&b));
  mgr.Queue(MakeMethod<&TTarget::Again>(&b));
  EXPECT_EQ(log.WaitFor(4), (Strings{"A!", "A?", "B", "B2"}));
  EXPECT_FALSE(mgr.FatalException());
}

TEST(SyncMgr, RunningCallMayQueueAndRemove) {
  TLog log;
  TTarget hold("H", log), a("A", log), b("B", log), c("C", log);
  TQvSyncMgr mgr;
  a.Inside = [&] {
    mgr.Queue(MakeMethod<&TTarget::Again>(&c));  // goes to the end
    mgr.RemoveObject(&b);                        // another object
    mgr.RemoveObject(&a);                        // itself, and its later call
  };
  // Everything is listed before the hook runs.
  mgr.Queue(MakeMethod<&TTarget::Block>(&hold));
  mgr.Queue(MakeMethod<&TTarget::Hook>(&a));
  mgr.Queue(MakeMethod<&TTarget::Run>(&b));
  mgr.Queue(MakeMethod<&TTarget::Again>(&a));
  mgr.Queue(MakeMethod<&TTarget::Run>(&c));
  hold.Gate.Open();
  EXPECT_EQ(log.WaitFor(5), (Strings{"H<", "H>", "A*", "C", "C2"}));
  mgr.Queue(MakeMethod<&TTarget::Run>(&a));
  EXPECT_EQ(log.WaitFor(6), (Strings{"H<", "H>", "A*", "C", "C2", "A"}));
}

TEST(SyncMgr, DestroyingFreesPendingCallsWithoutRunningThem) {
  TLog log;
  TTarget a("A", log), b("B", log);
  auto mgr = std::make_unique<TQvSyncMgr>();
  mgr->Queue(MakeMethod<&TTarget::Block>(&a));
  mgr->Queue(MakeMethod<&TTarget::Run>(&b));
  log.WaitFor(1);
  TQvSyncMgr* raw = mgr.get();
  std::thread destroyer([&] { mgr.reset(); });
  // The destructor asks the thread to stop, then waits for the running call.
  while (!raw->Terminated()) std::this_thread::yield();
  a.Gate.Open();
  destroyer.join();
  EXPECT_EQ(log.Now(), (Strings{"A<", "A>"}));
}

// Several producers and a remover at once: each object's calls keep their
// order, and once removal has been observed nothing more of that object runs.
TEST(SyncMgr, ConcurrentProducersAndRemoval) {
  constexpr int kProducers = 4, kCalls = 500;
  struct TCounter {
    std::atomic<int> Runs{0};
    void Step() { ++Runs; }
  };
  TLog log;
  TTarget marker("M", log);
  std::vector<std::unique_ptr<TCounter>> counters;
  for (int i = 0; i <= kProducers; ++i) counters.push_back(std::make_unique<TCounter>());
  TCounter& victim = *counters[kProducers];

  TQvSyncMgr mgr;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kCalls; ++i) {
        mgr.Queue(MakeMethod<&TCounter::Step>(counters[p].get()));
        mgr.Queue(MakeMethod<&TCounter::Step>(&victim));
      }
    });
  // A removal while the producers are still queueing.
  std::thread remover([&] {
    while (victim.Runs.load() < 10) std::this_thread::yield();
    mgr.RemoveObject(&victim);
  });
  remover.join();
  for (auto& t : producers) t.join();
  mgr.RemoveObject(&victim);
  const int seen = victim.Runs.load();
  // Calls run one at a time in order: once the marker has run, the victim
  // call that may have been running during removal has finished.
  mgr.Queue(MakeMethod<&TTarget::Run>(&marker));
  log.WaitFor(1);
  const int settled = victim.Runs.load();
  EXPECT_LE(settled - seen, 1);
  mgr.Queue(MakeMethod<&TTarget::Again>(&marker));
  log.WaitFor(2);
  EXPECT_EQ(victim.Runs.load(), settled);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(counters[p]->Runs.load(), kCalls) << p;
}

TEST(SyncMgr, GlobalEntriesFollowTheUnitsLifetime) {
  TLog log;
  TTarget a("A", log), b("B", log);
  ASSERT_EQ(SyncMgr.load(), nullptr);
  SyncMgrQueue(MakeMethod<&TTarget::Run>(&a));  // before start-up: nothing
  SyncMgrRemoveObject(&a);
  {
    TCrUnitSequence units{&QvSyncUtilsUnit};
    ASSERT_NE(SyncMgr.load(), nullptr);
    SyncMgrQueue(MakeMethod<&TTarget::Block>(&a));
    SyncMgrQueue(MakeMethod<&TTarget::Run>(&b));
    SyncMgrQueue(MakeMethod<&TTarget::Again>(&a));
    log.WaitFor(1);
    SyncMgrRemoveObject(&a);
    a.Gate.Open();
    EXPECT_EQ(log.WaitFor(3), (Strings{"A<", "A>", "B"}));
  }
  EXPECT_EQ(SyncMgr.load(), nullptr);
  SyncMgrQueue(MakeMethod<&TTarget::Run>(&a));  // after shutdown: nothing
  SyncMgrRemoveObject(&a);
  Sleep(5);
  EXPECT_EQ(log.Now().size(), 3u);
}

}  // namespace

// Removal marks calls rather than searching for them: however calls and
// removals interleave behind a busy call, and while the manager drains
// them, exactly the calls queued after their object's last removal run.
TEST(SyncMgr, WithdrawnCallsNeverRunAndTheRestAllDo) {
  struct TKey {
    std::atomic<int> Runs{0};
    int Expected = 0;
    void Step() { ++Runs; }
  };
  TLog log;
  TTarget hold("H", log);
  std::vector<TKey> keys(64);
  TQvSyncMgr mgr;
  mgr.Queue(MakeMethod<&TTarget::Block>(&hold));
  log.WaitFor(1);
  std::mt19937 rng(7);
  size_t live = 1;  // the held call
  std::vector<int> pendingOf(keys.size(), 0);
  for (int i = 0; i < 20000; ++i) {
    const size_t k = rng() % keys.size();
    if (rng() % 5 == 0) {
      live -= static_cast<size_t>(pendingOf[k]);
      keys[k].Expected -= pendingOf[k];
      pendingOf[k] = 0;
      mgr.RemoveObject(&keys[k]);
    } else {
      mgr.Queue(MakeMethod<&TKey::Step>(&keys[k]));
      ++pendingOf[k];
      ++keys[k].Expected;
      ++live;
    }
    if (i % 1000 == 0) {
      ASSERT_EQ(mgr.PendingCount(), live) << i;
    }
  }
  hold.Gate.Open();
  mgr.Queue(MakeMethod<&TTarget::Run>(&hold));
  log.WaitFor(3);
  // The last call is logged while it runs and leaves the queue when it
  // returns: wait (bounded) for that before looking.
  for (int i = 0; i < 500 && mgr.PendingCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mgr.PendingCount(), 0u);
  for (size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(keys[k].Runs.load(), keys[k].Expected) << k;
}
