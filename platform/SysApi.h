#pragma once
// Kernel services the engine was written against: the performance counter,
// the tick count, thread affinity, event objects, shared-library loading and
// the floating-point environment.
#include <pthread.h>
#include <cfenv>
#include <cstdint>

// The platform's own calls, so in namespace qvwin (see MMReg.h).
namespace qvwin {

// A monotonic counter in nanoseconds; both always succeed on Linux.
bool QueryPerformanceFrequency(int64_t* Frequency);
bool QueryPerformanceCounter(int64_t* Counter);
// Milliseconds since system start, wrapping at 2^32.
uint32_t GetTickCount();

using THREADHANDLE = pthread_t;
THREADHANDLE GetCurrentThread();
// Sets the thread's processor mask; returns the previous mask, or 0 when
// the mask could not be set.
uintptr_t SetThreadAffinityMask(THREADHANDLE Thread, uintptr_t Mask);

// Auto-reset event objects, over an eventfd: SetEvent never waits (it is
// called from audio callbacks), and a wait ends at the first signal, which
// it consumes, or after Milliseconds (INFINITE: never). One waiter at a time.
using HANDLE = void*;
constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
// Only auto-reset, unnamed events: null otherwise, and when none can be made.
HANDLE CreateEventA(void* Attributes, bool ManualReset, bool InitialState, const char* Name);
bool SetEvent(HANDLE Event);
uint32_t WaitForSingleObject(HANDLE Event, uint32_t Milliseconds);
bool CloseHandle(HANDLE Event);

using HMODULE = void*;
// dlopen with immediate binding; nullptr when the library cannot be loaded.
HMODULE LoadLibraryA(const char* FileName);
void* GetProcAddress(HMODULE Module, const char* Name);
bool FreeLibrary(HMODULE Module);

// Error boxes do not exist here; the error mode is kept only so that
// callers can save and restore it.
constexpr uint32_t SEM_FAILCRITICALERRORS = 0x0001;
uint32_t SetErrorMode(uint32_t Mode);

// The floating-point control state (rounding, exception masks) that a
// loaded library's initialisers might change.
struct TFpuControl {
  std::fenv_t Env;
};
TFpuControl GetFpuControl();
void SetFpuControl(const TFpuControl& Control);

}  // namespace qvwin
