#pragma once
// Threads and locks of the class library, over the standard library.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// A worker thread running Execute. It does not start until Start is called,
// so a derived object is complete before its thread runs. A derived class
// whose Execute uses its own members must call Terminate and WaitFor in its
// destructor; the base destructor does the same only as a last resort.
class TThread {
public:
  TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  void Start();
  void Terminate() { Terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return Terminated_.load(std::memory_order_acquire); }
  // Blocks until Execute has returned; does nothing when not started or
  // already joined, and when called from the thread itself.
  void WaitFor();
  bool Running() const { return Thread_.joinable(); }

  // Asks for a scheduling priority. Linux grants raised priorities only
  // with privileges; a refusal keeps the current one and returns false.
  // tpTimeCritical is the real-time round-robin policy at
  // qvthread::FeedLevel where the system grants it (root, CAP_SYS_NICE or
  // RLIMIT_RTPRIO), else the lowest nice value of the others.
  bool SetPriority(TThreadPriority Priority);
  TThreadPriority Priority() const { return Priority_.load(); }

  // The name the thread gives itself as it starts, for profilers and
  // `top -H`; cut to the 15 characters Linux keeps. Only before Start.
  void SetName(std::string_view Name);

  // The exception that ended Execute, if any.
  std::exception_ptr FatalException() const { return Fatal_; }

protected:
  virtual void Execute() = 0;

private:
  void Run();
  std::thread Thread_;
  std::atomic<bool> Terminated_{false};
  std::atomic<TThreadPriority> Priority_{tpNormal};
  std::atomic<bool> Started_{false};
  std::atomic<int> Tid_{0};
  char Name_[16] = {};
  std::exception_ptr Fatal_;
};

// The names the engine's threads give themselves with TThread::SetName,
// kept here so that the threads and whatever looks for them by name (tests,
// benchmarks) cannot drift apart. Each fits the 15 characters Linux keeps.
namespace qvthread {
// The audio thread: the driver output's idle thread, which feeds the device.
inline constexpr std::string_view Idle = "qv-idle";
// The sync manager's thread, which delivers the events of playback.
inline constexpr std::string_view Sync = "qv-sync";
// The worker that reads streamed sounds ahead from their files.
inline constexpr std::string_view Stream = "qv-stream";
// Real-time levels (SCHED_RR) of the threads that keep a device fed: the
// one that hands a period to the sound server (SDL's audio thread) above
// the one that fills the stream it plays from (the idle thread). Both
// sleep between short turns; a normal thread of any nice value can be
// kept waiting by a busy machine for longer than the server holds.
inline constexpr int DeviceLevel = 10;
inline constexpr int FeedLevel = 9;
}  // namespace qvthread

// Puts the calling thread under SCHED_RR at Level, or at the highest level
// RLIMIT_RTPRIO allows below it; false, leaving the thread as it was, where
// the system grants no real-time policy. Audio thread: one system call.
bool RaiseCallingThreadToRealtime(int Level);

// Both lock classes are re-entrant, as their platform originals are: the
// owning thread may acquire again and must release as often. They satisfy
// Lockable, so std::lock_guard / std::unique_lock work with them.
class TCriticalSection {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;
  virtual ~TCriticalSection() = default;
  void Acquire() { M_.lock(); }
  void Release() { M_.unlock(); }
  void Enter() { M_.lock(); }
  void Leave() { M_.unlock(); }
  bool TryEnter() { return M_.try_lock(); }
  void lock() { M_.lock(); }
  void unlock() { M_.unlock(); }
  bool try_lock() { return M_.try_lock(); }

private:
  std::recursive_mutex M_;
};

// An unnamed mutex, not initially owned.
class TMutex : public TCriticalSection {};

// The platform's own call, so in namespace qvwin (see MMReg.h).
namespace qvwin {
void Sleep(uint32_t Milliseconds);
}  // namespace qvwin
