#include "platform/Threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void TThread::Start() {
  if (Started_.exchange(true)) return;
  Thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
  Tid_.store(static_cast<int>(::syscall(SYS_gettid)));
  const TThreadPriority wanted = Priority_.load();
  Priority_.store(tpNormal);
  if (wanted != tpNormal) SetPriority(wanted);
  try {
    Execute();
  } catch (...) {
    Fatal_ = std::current_exception();
  }
}

void TThread::WaitFor() {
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
  // Normal threads on Linux differ only by their nice value; lowering it
  // needs privileges, which most users lack.
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -15};
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice[Priority]) != 0) return false;
  Priority_.store(Priority);
  return true;
}

void qvwin::Sleep(uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}
