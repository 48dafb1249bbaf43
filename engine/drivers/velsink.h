#pragma once
// Binding of the bridge library, which the WASAPI driver loads at run time.
// Process-wide: the library's handle and its eight entry points, resolved
// by name, and three more that a bridge may lack (the buffer's length, the
// device's signal and the stream's latency): without them the driver opens
// the bridge's default buffer, waits by the clock and reports the buffer.
// Loaded and released on the main thread at start-up and shutdown
// (QvWASAPIUnit); read by the driver afterwards.
#include <string>
#include <type_traits>

#include "platform/SysApi.h"
#include "velsink/velsink.h"

namespace velsink {

// The platform's file name of the bridge.
inline constexpr const char* BridgeFileName = "libvelsink.so";

// The entry points' types come from the bridge's own header, so a change of
// its interface breaks the build here instead of calling through a stale
// copy. The callback runs inside wasapi_idle, on the same thread, to fill
// Frames frames at Data; start, stop and reset return the audio client's
// HRESULT.
using TWasapiCallback = ::wasapi_callback;
using TWasapiOpen = decltype(&::wasapi_open);
using TWasapiClose = decltype(&::wasapi_close);
using TWasapiIdle = decltype(&::wasapi_idle);
using TWasapiControl = decltype(&::wasapi_start);
static_assert(std::is_same_v<TWasapiControl, decltype(&::wasapi_stop)> &&
              std::is_same_v<TWasapiControl, decltype(&::wasapi_reset)>);
using TWasapiAvailable = decltype(&::wasapi_available);
using TWasapiOpenEx = decltype(&::wasapi_open_ex);
using TWasapiWait = decltype(&::wasapi_wait);
using TWasapiLatency = decltype(&::wasapi_latency_us);
static_assert(std::is_same_v<TWasapiAvailable, decltype(&::wasapi_device_present)>);

extern qvwin::HMODULE BridgeHandle;  // null when not loaded
extern TWasapiOpen wasapi_open;
extern TWasapiIdle wasapi_idle;
extern TWasapiClose wasapi_close;
extern TWasapiControl wasapi_start;
extern TWasapiControl wasapi_stop;
extern TWasapiControl wasapi_reset;
extern TWasapiAvailable wasapi_available;
// Null when the bridge has no such entry point.
extern TWasapiOpenEx wasapi_open_ex;
extern TWasapiWait wasapi_wait;
extern TWasapiLatency wasapi_latency_us;
extern TWasapiAvailable wasapi_device_present;

// True when the bridge is usable: loaded, all eight entry points found and
// wasapi_available() answered exactly 1; otherwise it is released again.
// The optional three are resolved with them.
// An empty name looks for BridgeFileName beside the running executable
// first, then through the dynamic loader's search; any other name is
// loaded as given. True at once while a bridge is loaded.
bool LoadBridge(const std::string& FileName);
// Releases the library if loaded; the entry points become null.
void UnloadBridge();

}  // namespace velsink
