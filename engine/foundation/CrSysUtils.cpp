#include "foundation/CrSysUtils.h"

using qvwin::FreeLibrary, qvwin::GetProcAddress, qvwin::HMODULE, qvwin::LoadLibraryA;
using qvwin::GetCurrentThread, qvwin::SetThreadAffinityMask, qvwin::THREADHANDLE;
using qvwin::GetFpuControl, qvwin::SetFpuControl, qvwin::TFpuControl;
using qvwin::GetTickCount, qvwin::QueryPerformanceCounter, qvwin::QueryPerformanceFrequency;
using qvwin::SEM_FAILCRITICALERRORS, qvwin::SetErrorMode;

TCrMillisecondsProc GetMilliseconds = &TickMilliseconds;
std::atomic<uint32_t> TimerAffinityMask{1};

namespace {

// Restores the thread's processor mask on every way out of the clock read.
class TAffinityScope {
public:
  explicit TAffinityScope(uintptr_t Mask)
      : Thread_(GetCurrentThread()), Previous_(SetThreadAffinityMask(Thread_, Mask)) {}
  ~TAffinityScope() {
    if (Previous_ != 0) SetThreadAffinityMask(Thread_, Previous_);
  }
  TAffinityScope(const TAffinityScope&) = delete;
  TAffinityScope& operator=(const TAffinityScope&) = delete;

private:
  THREADHANDLE Thread_;
  uintptr_t Previous_;  // 0 when the mask could not be set: nothing to undo
};

// Keeps a library's initialisers from leaving the error mode or the
// floating-point control state changed.
class TLoaderGuard {
public:
  TLoaderGuard() : Fpu_(GetFpuControl()) { SetErrorMode(SEM_FAILCRITICALERRORS); }
  ~TLoaderGuard() {
    SetErrorMode(0);
    SetFpuControl(Fpu_);
  }
  TLoaderGuard(const TLoaderGuard&) = delete;
  TLoaderGuard& operator=(const TLoaderGuard&) = delete;

private:
  TFpuControl Fpu_;
};

void SelectClock() {
  int64_t frequency = 0;
  GetMilliseconds =
      QueryPerformanceFrequency(&frequency) && frequency > 0 ? &PerformanceMilliseconds : &TickMilliseconds;
}

}  // namespace

double PerformanceMilliseconds() {
  TAffinityScope pinned(TimerAffinityMask.load(std::memory_order_relaxed));
  int64_t frequency = 0;
  int64_t counter = 0;
  if (!QueryPerformanceFrequency(&frequency) || frequency <= 0 || !QueryPerformanceCounter(&counter))
    return TickMilliseconds();
  return static_cast<double>(static_cast<long double>(counter) / static_cast<long double>(frequency) * 1000.0L);
}

double TickMilliseconds() { return static_cast<double>(GetTickCount()); }

HMODULE LoadSharedLibrary(const std::string& FileName) {
  // The loader reads "" as the main program and stops at an embedded NUL;
  // neither names the library the caller asked for.
  if (FileName.empty() || FileName.find('\0') != std::string::npos) return nullptr;
  TLoaderGuard guard;
  return LoadLibraryA(FileName.c_str());
}

void* GetLibraryProc(HMODULE Module, const char* ProcName) {
  if (Module == nullptr || ProcName == nullptr) return nullptr;
  return GetProcAddress(Module, ProcName);
}

bool FreeSharedLibrary(HMODULE Module) { return Module != nullptr && FreeLibrary(Module); }

const TCrUnit CrSysUtilsUnit{"CrSysUtils", &SelectClock, nullptr};
