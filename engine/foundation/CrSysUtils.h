#pragma once
// Process-wide millisecond clock and guarded shared-library loading.
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/CrUnits.h"
#include "platform/SysApi.h"

using TCrMillisecondsProc = double (*)();

// The clock of the process, chosen once by CrSysUtilsUnit's start-up.
// Until then it reads the tick count, so an early caller gets a valid time
// rather than a call through a null pointer.
extern TCrMillisecondsProc GetMilliseconds;

// The processors PerformanceMilliseconds pins the calling thread to while it
// reads the counter; the first processor by default.
extern std::atomic<uint32_t> TimerAffinityMask;

// High-resolution time in milliseconds, read with the calling thread pinned
// to TimerAffinityMask for the duration of the call.
double PerformanceMilliseconds();
// Milliseconds since system start (wrapping at 2^32) as a double.
double TickMilliseconds();

// Loads a shared library without letting the loader disturb the caller's
// floating-point state. Returns 0 (nullptr) when the library cannot be
// loaded, including for an empty name or one with an embedded NUL.
qvwin::HMODULE LoadSharedLibrary(const std::string& FileName);
// The address of an exported symbol; nullptr for a null handle or name, or a
// name the library does not export.
void* GetLibraryProc(qvwin::HMODULE Module, const char* ProcName);
// True when a non-null handle was released.
bool FreeSharedLibrary(qvwin::HMODULE Module);

// Start-up: selects GetMilliseconds.
extern const TCrUnit CrSysUtilsUnit;
