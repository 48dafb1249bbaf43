#include "platform/Threads.h"
#include "platform/SysApi.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace qvwin;

namespace {

class CountingThread : public TThread {
public:
  ~CountingThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> Loops{0};
  std::atomic<int> Policy{-1};  // the scheduling policy the thread saw at its last loop

protected:
  void Execute() override {
    while (!Terminated()) {
      Policy.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
      ++Loops;
      Sleep(1);
    }
  }
};

// Waits until the thread has looped twice more, so that Policy is fresh.
int PolicySeen(CountingThread& T) {
  const int From = T.Loops.load();
  while (T.Loops.load() < From + 2) Sleep(1);
  return T.Policy.load();
}

class RaisingThread : public TThread {
public:
  ~RaisingThread() override { WaitFor(); }

protected:
  void Execute() override { throw std::runtime_error("boom"); }
};

TEST(Threads, RunsUntilTerminated) {
  CountingThread t;
  t.Start();
  while (t.Loops.load() < 3) Sleep(1);
  t.Terminate();
  t.WaitFor();
  const int loops = t.Loops.load();
  Sleep(5);
  EXPECT_EQ(t.Loops.load(), loops);
  t.WaitFor();  // a second wait returns at once
}

TEST(Threads, ExceptionEndsExecuteAndIsKept) {
  RaisingThread t;
  t.Start();
  t.WaitFor();
  ASSERT_TRUE(t.FatalException());
  EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
}

TEST(Threads, RaisedPriorityIsKeptOrRefusedQuietly) {
  CountingThread t;
  t.Start();
  while (t.Loops.load() < 1) Sleep(1);
  const bool granted = t.SetPriority(tpHighest);
  EXPECT_EQ(t.Priority(), granted ? tpHighest : tpNormal);
}

// The audio threads' priority is the real-time policy where the system
// grants it, and a lower priority takes the thread back to the normal one;
// a system that grants neither leaves the thread as it was.
TEST(Threads, TimeCriticalIsRealTimeWhereGrantedAndUndone) {
  CountingThread t;
  t.Start();
  while (t.Loops.load() < 1) Sleep(1);
  // Whether this process may use the policy at all: tried on a throwaway thread.
  std::atomic<bool> realtime{false};
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    realtime = sched_setscheduler(0, SCHED_RR, &p) == 0;
  }).join();
  const bool granted = t.SetPriority(tpTimeCritical);
  EXPECT_EQ(t.Priority(), granted ? tpTimeCritical : tpNormal);
  if (realtime) {
    EXPECT_TRUE(granted);
    EXPECT_EQ(PolicySeen(t), SCHED_RR);
  } else {
    EXPECT_EQ(PolicySeen(t), SCHED_OTHER);
  }
  t.SetPriority(tpNormal);
  EXPECT_EQ(PolicySeen(t), SCHED_OTHER);
  EXPECT_EQ(t.Priority(), tpNormal);
}

TEST(Threads, CallingThreadRaisedToRealTimeWhereGranted) {
  std::atomic<int> policy{-1};
  std::atomic<bool> raised{false};
  std::thread worker([&] {
    raised = RaiseCallingThreadToRealtime(qvthread::DeviceLevel);
    sched_param p{};
    policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_getparam(0, &p);
    if (raised) {
      EXPECT_GE(p.sched_priority, 1);
    }
    EXPECT_LE(p.sched_priority, qvthread::DeviceLevel);
  });
  worker.join();
  EXPECT_EQ(policy.load(), raised ? SCHED_RR : SCHED_OTHER);
}

// Reads back, from inside, the name the thread gave itself.
class NamedThread : public TThread {
public:
  ~NamedThread() override { WaitFor(); }
  char Seen[64] = {};

protected:
  void Execute() override { pthread_getname_np(pthread_self(), Seen, sizeof Seen); }
};

TEST(Threads, NameIsSetByTheThreadItselfAndCutToFifteenCharacters) {
  struct Case {
    const char* Given;
    const char* Seen;
  };
  for (const Case& C : {Case{"worker", "worker"}, Case{"fifteen-chars-x", "fifteen-chars-x"},
                        Case{"longer-than-fifteen", "longer-than-fif"}}) {
    NamedThread t;
    t.SetName(C.Given);
    t.Start();
    t.WaitFor();
    EXPECT_STREQ(t.Seen, C.Seen) << C.Given;
  }
}

TEST(Threads, CriticalSectionIsReentrantAndExcludesOthers) {
  TCriticalSection cs;
  cs.Enter();
  cs.Enter();
  std::atomic<bool> got{true};
  std::thread other([&] { got = cs.TryEnter(); });
  other.join();
  EXPECT_FALSE(got.load());
  cs.Leave();
  cs.Leave();
  std::thread again([&] {
    got = cs.TryEnter();
    if (got) cs.Leave();
  });
  again.join();
  EXPECT_TRUE(got.load());
}

TEST(SysApi, ClocksAndLibraries) {
  int64_t f = 0, a = 0, b = 0;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  Sleep(2);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE((b - a) * 1000 / f, 2);

  HMODULE m = LoadLibraryA("libm.so.6");
  ASSERT_NE(m, nullptr);
  auto cosf = reinterpret_cast<double (*)(double)>(GetProcAddress(m, "cos"));
  ASSERT_NE(cosf, nullptr);
  EXPECT_DOUBLE_EQ(cosf(0.0), 1.0);
  EXPECT_EQ(GetProcAddress(m, "no_such_symbol_here"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(LoadLibraryA("libdoes-not-exist.so"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
