// The sync manager: what queueing costs the audio thread, how long a call
// waits before it runs, and what an idle manager costs the process.
#include "foundation/QvSyncUtils.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct TTarget {
  std::atomic<int64_t> Runs{0};
  void Run() { Runs.fetch_add(1, std::memory_order_release); }
};

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Queue as an audio thread does; the manager drains concurrently.
void BM_Queue(benchmark::State& state) {
  TTarget t;
  TQvSyncMgr mgr;
  for (auto _ : state) mgr.Queue(MakeMethod<&TTarget::Run>(&t));
  state.SetItemsProcessed(state.iterations());
  mgr.RemoveObject(&t);
}
BENCHMARK(BM_Queue);

// Freeing an emitter removes its calls under the renderer's lock: what that
// costs with Range(0) other calls waiting behind a busy handler (the peer is
// the same removal before a queue of 16).
void BM_RemoveObjectBehindAQueue(benchmark::State& state) {
  struct TGate {
    std::atomic<bool> Open{false}, Entered{false};
    void Hold() {
      Entered = true;
      while (!Open.load()) std::this_thread::yield();
    }
  } gate;
  TTarget t;
  TQvSyncMgr mgr;
  mgr.Queue(MakeMethod<&TGate::Hold>(&gate));
  while (!gate.Entered.load()) std::this_thread::yield();
  std::vector<TTarget> others(static_cast<size_t>(state.range(0)));
  for (TTarget& o : others) mgr.Queue(MakeMethod<&TTarget::Run>(&o));
  for (auto _ : state) {
    mgr.Queue(MakeMethod<&TTarget::Run>(&t));
    mgr.RemoveObject(&t);
  }
  state.SetItemsProcessed(state.iterations());
  gate.Open = true;
  for (TTarget& o : others) mgr.RemoveObject(&o);
}
BENCHMARK(BM_RemoveObjectBehindAQueue)->Arg(16)->Arg(100000);

// From queueing a call to its end on the manager thread, the manager idle
// before each call (so the 1 ms polling sleep shows).
void BM_RoundTrip(benchmark::State& state) {
  TTarget t;
  TQvSyncMgr mgr;
  int64_t want = 0;
  for (auto _ : state) {
    mgr.Queue(MakeMethod<&TTarget::Run>(&t));
    ++want;
    while (t.Runs.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

// Process CPU time per wall-clock second with an empty queue.
void BM_IdleCpu(benchmark::State& state) {
  TQvSyncMgr mgr;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_percent"] = 100.0 * (ProcessCpuSeconds() - cpu0) / wall;
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
