#pragma once
// Binding of the bridge library, which the WASAPI driver loads at run time.
// Process-wide: the library's handle and its seven entry points, resolved
// by name. Loaded and released on the main thread at start-up and shutdown
// (QvWASAPIUnit); read by the driver afterwards.
#include <cstdint>
#include <string>

#include "platform/SysApi.h"

// The bridge's stream handle; opaque here, freed only by wasapi_close.
struct wasapi_stream;

namespace velsink {

// The platform's file name of the bridge.
inline constexpr const char* BridgeFileName = "libvelsink.so";

// Called by the bridge inside wasapi_idle, on the same thread, to fill
// Frames frames at Data.
using TWasapiCallback = void (*)(void* User, uint8_t* Data, uint32_t Frames);
using TWasapiOpen = wasapi_stream* (*)(void* User, int32_t Channels, int32_t Bits, int32_t Rate);
using TWasapiClose = void (*)(wasapi_stream* Stream);
using TWasapiIdle = int32_t (*)(wasapi_stream* Stream, TWasapiCallback Callback);
// Start, stop and reset return the audio client's HRESULT.
using TWasapiControl = int32_t (*)(wasapi_stream* Stream);
using TWasapiAvailable = int32_t (*)();

extern HMODULE BridgeHandle;  // null when not loaded
extern TWasapiOpen wasapi_open;
extern TWasapiIdle wasapi_idle;
extern TWasapiClose wasapi_close;
extern TWasapiControl wasapi_start;
extern TWasapiControl wasapi_stop;
extern TWasapiControl wasapi_reset;
extern TWasapiAvailable wasapi_available;

// True when the bridge is usable: loaded, all seven entry points found and
// wasapi_available() answered exactly 1; otherwise it is released again.
// An empty name looks for BridgeFileName beside the running executable
// first, then through the dynamic loader's search; any other name is
// loaded as given. True at once while a bridge is loaded.
bool LoadBridge(const std::string& FileName);
// Releases the library if loaded; the entry points become null.
void UnloadBridge();

}  // namespace velsink
