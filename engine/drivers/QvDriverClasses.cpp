// The driver contract's classes are described in the header; only the
// defaults of a stream driver live here.
#include "drivers/QvDriverClasses.h"

#include "platform/Threads.h"

void TQvStreamDriver::WaitForDevice(uint32_t Milliseconds) { qvwin::Sleep(Milliseconds); }

int64_t TQvStreamDriver::OutputLatencyUs() { return DriverState == stNone ? 0 : int64_t{Latency} * 1000; }
