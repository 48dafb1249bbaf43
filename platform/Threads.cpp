#include "platform/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {
// SCHED_RR at Level, or at the highest level RLIMIT_RTPRIO allows an
// unprivileged thread below it. Not inherited by children: a program the
// process starts runs at normal priority.
bool SetRealtime(int Tid, int Level) {
  sched_param param{};
  param.sched_priority = Level;
  if (::sched_setscheduler(Tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
  param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(Level)));
  return ::sched_setscheduler(Tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}
}  // namespace

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void TThread::Start() {
  // The exchange lets one caller through, so an object runs at most once and cannot be restarted.
  if (Started_.exchange(true)) return;
  Thread_ = std::thread([this] { Run(); });
}

void TThread::SetName(std::string_view Name) {
  if (Started_.load()) return;
  const size_t Length = std::min(Name.size(), sizeof Name_ - 1);
  std::memcpy(Name_, Name.data(), Length);
  Name_[Length] = '\0';
}

void TThread::Run() {
  Tid_.store(static_cast<int>(::syscall(SYS_gettid)));
  if (Name_[0] != '\0') ::pthread_setname_np(::pthread_self(), Name_);
  const TThreadPriority wanted = Priority_.load();
  // Reset first, so that Priority reports tpNormal if the system refuses the wanted one.
  Priority_.store(tpNormal);
  if (wanted != tpNormal) SetPriority(wanted);
  try {
    Execute();
  } catch (...) {
    // An exception leaving the thread function would end the program. Fatal_ is not atomic, so
    // read it after WaitFor.
    Fatal_ = std::current_exception();
  }
}

void TThread::WaitFor() {
  // A thread joining itself would deadlock.
  if (!Thread_.joinable() || Thread_.get_id() == std::this_thread::get_id()) return;
  Thread_.join();
}

bool TThread::SetPriority(TThreadPriority Priority) {
  const int tid = Tid_.load();
  if (tid == 0) {
    // Not running yet: applied when the thread starts.
    Priority_.store(Priority);
    return true;
  }
  const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  const bool realtime = policy == SCHED_RR || policy == SCHED_FIFO;
  if (Priority == tpTimeCritical && (realtime || SetRealtime(tid, qvthread::FeedLevel))) {
    Priority_.store(Priority);
    return true;
  }
  // Normal threads on Linux differ only by their nice value; lowering it
  // needs privileges, which most users lack.
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -15};
  if (realtime) {
    const sched_param normal{};
    if (::sched_setscheduler(tid, SCHED_OTHER, &normal) != 0) return false;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice[Priority]) != 0) return false;
  Priority_.store(Priority);
  return true;
}

bool RaiseCallingThreadToRealtime(int Level) { return SetRealtime(0, Level); }

void qvwin::Sleep(uint32_t Milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds)); }
