/*
 * Maps a small set of Windows-style kernel calls onto POSIX and Linux ones. The clock calls read
 * CLOCK_MONOTONIC, so setting the wall clock does not move them. An event is an eventfd whose
 * counter holds the signal: SetEvent adds one, and a wait polls the descriptor and then reads the
 * counter back to zero. The error mode is the only state kept here.
 */
#include "platform/SysApi.h"

#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace qvwin {

bool QueryPerformanceFrequency(int64_t* Frequency) {
  if (Frequency == nullptr) return false;
  *Frequency = 1000000000;
  return true;
}

bool QueryPerformanceCounter(int64_t* Counter) {
  timespec ts{};
  if (Counter == nullptr || ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *Counter = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

uint32_t GetTickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  // Keeps the low 32 bits, so 4294967301 ms comes back as 5; an unsigned difference of two ticks
  // stays right across one wrap.
  return static_cast<uint32_t>(ms);
}

THREADHANDLE GetCurrentThread() { return ::pthread_self(); }

uintptr_t SetThreadAffinityMask(THREADHANDLE Thread, uintptr_t Mask) {
  cpu_set_t old;
  CPU_ZERO(&old);
  if (Mask == 0 || ::pthread_getaffinity_np(Thread, sizeof old, &old) != 0) return 0;
  uintptr_t previous = 0;
  for (unsigned i = 0; i < sizeof(uintptr_t) * 8; ++i)
    if (CPU_ISSET(i, &old)) previous |= uintptr_t{1} << i;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < sizeof(uintptr_t) * 8; ++i)
    if (Mask & (uintptr_t{1} << i)) CPU_SET(i, &set);
  if (::pthread_setaffinity_np(Thread, sizeof set, &set) != 0) return 0;
  // Zero tells the caller of a failure, so a thread that was allowed only on processors beyond the
  // mask's width gets the new mask back instead of its empty old one.
  return previous != 0 ? previous : Mask;
}

// The handle is the descriptor plus one, so that no valid handle is null;
// it is an opaque number, never an address.
namespace {
int EventFd(HANDLE Event) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): see above
  return static_cast<int>(reinterpret_cast<intptr_t>(Event)) - 1;
}
}  // namespace

HANDLE CreateEventA(void* Attributes, bool ManualReset, bool InitialState, const char* Name) {
  if (Attributes != nullptr || ManualReset || Name != nullptr) return nullptr;
  // Without EFD_NONBLOCK, a waiter that lost the signal to another would hang in read, past its
  // timeout. Without EFD_SEMAPHORE, one read takes the whole count, so three SetEvent calls before
  // a wait release it once.
  const int Fd = ::eventfd(InitialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (Fd < 0) return nullptr;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): see EventFd
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(Fd) + 1);
}

bool SetEvent(HANDLE Event) {
  if (Event == nullptr) return false;
  const uint64_t One = 1;
  // A full counter still means signalled.
  return ::write(EventFd(Event), &One, sizeof One) == sizeof One || errno == EAGAIN;
}

uint32_t WaitForSingleObject(HANDLE Event, uint32_t Milliseconds) {
  if (Event == nullptr) return WAIT_FAILED;
  const int Fd = EventFd(Event);
  pollfd P{Fd, POLLIN, 0};
  // poll takes a signed int and waits forever on a negative one, so a finite 0xFFFFFFFE is cut to
  // INT32_MAX rather than turning into -2.
  const int Timeout = Milliseconds == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(Milliseconds, INT32_MAX));
  for (;;) {
    const int R = ::poll(&P, 1, Timeout);
    if (R < 0 && errno == EINTR) continue;
    if (R < 0) return WAIT_FAILED;
    if (R == 0) return WAIT_TIMEOUT;
    uint64_t Count = 0;
    if (::read(Fd, &Count, sizeof Count) == sizeof Count) return WAIT_OBJECT_0;
    if (errno != EAGAIN) return WAIT_FAILED;
    // Another waiter took the signal: wait on, with the whole timeout again.
  }
}

bool CloseHandle(HANDLE Event) { return Event != nullptr && ::close(EventFd(Event)) == 0; }

HMODULE LoadLibraryA(const char* FileName) {
  if (FileName == nullptr) return nullptr;
  return ::dlopen(FileName, RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(HMODULE Module, const char* Name) {
  if (Module == nullptr || Name == nullptr) return nullptr;
  return ::dlsym(Module, Name);
}

bool FreeLibrary(HMODULE Module) { return Module != nullptr && ::dlclose(Module) == 0; }

namespace {
std::atomic<uint32_t> g_errorMode{0};
}

uint32_t SetErrorMode(uint32_t Mode) { return g_errorMode.exchange(Mode); }

TFpuControl GetFpuControl() {
  TFpuControl c{};
  // Saves the calling thread's whole environment, status flags included, so SetFpuControl must run
  // on the same thread and also discards exception flags raised in between.
  std::fegetenv(&c.Env);
  return c;
}

void SetFpuControl(const TFpuControl& Control) { std::fesetenv(&Control.Env); }

}  // namespace qvwin
