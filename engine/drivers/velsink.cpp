/*
 * Loads the bridge at run time and publishes its entry points as process-wide pointers, through
 * which the WASAPI stream driver calls. LoadBridge finds the library and has Resolve fill the
 * pointers by name; UnloadBridge clears them again and doubles as the failure path. Nothing here
 * locks, so neither may overlap a call through the pointers.
 */
#include "drivers/velsink.h"

#include "foundation/CrSysUtils.h"
#include "platform/ModuleFile.h"

namespace velsink {

qvwin::HMODULE BridgeHandle = nullptr;
TWasapiOpen wasapi_open = nullptr;
TWasapiIdle wasapi_idle = nullptr;
TWasapiClose wasapi_close = nullptr;
TWasapiControl wasapi_start = nullptr;
TWasapiControl wasapi_stop = nullptr;
TWasapiControl wasapi_reset = nullptr;
TWasapiAvailable wasapi_available = nullptr;
TWasapiOpenEx wasapi_open_ex = nullptr;
TWasapiWait wasapi_wait = nullptr;
TWasapiLatency wasapi_latency_us = nullptr;
TWasapiAvailable wasapi_device_present = nullptr;

namespace {

// Stores the lookup's result even when it is null, so an absent entry point can be recognised
// later by its pointer.
template <class TProc>
bool Resolve(TProc& Proc, const char* Name) {
  // A looked-up symbol is an untyped address; its type is the header's.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  Proc = reinterpret_cast<TProc>(GetLibraryProc(BridgeHandle, Name));
  return Proc != nullptr;
}

}  // namespace

bool LoadBridge(const std::string& FileName) {
  if (BridgeHandle != nullptr) return true;
  if (FileName.empty()) {
    // A copy shipped with the program wins over one installed elsewhere.
    const std::string Beside = ExecutableDirectory();
    if (!Beside.empty()) BridgeHandle = LoadSharedLibrary(Beside + BridgeFileName);
    if (BridgeHandle == nullptr) BridgeHandle = LoadSharedLibrary(BridgeFileName);
  } else {
    BridgeHandle = LoadSharedLibrary(FileName);
  }
  if (BridgeHandle == nullptr) return false;

  // All eight are resolved (in this order) even when one is missing.
  bool Found = Resolve(wasapi_open, "wasapi_open");
  // Resolve stands left of && so that it runs even when Found is already false.
  Found = Resolve(wasapi_idle, "wasapi_idle") && Found;
  Found = Resolve(wasapi_close, "wasapi_close") && Found;
  Found = Resolve(wasapi_start, "wasapi_start") && Found;
  Found = Resolve(wasapi_stop, "wasapi_stop") && Found;
  Found = Resolve(wasapi_reset, "wasapi_reset") && Found;
  Found = Resolve(wasapi_available, "wasapi_available") && Found;
  Found = Resolve(wasapi_device_present, "wasapi_device_present") && Found;

  // Results are dropped on purpose: the driver tests these three for null before calling them.
  Resolve(wasapi_open_ex, "wasapi_open_ex");
  Resolve(wasapi_wait, "wasapi_wait");
  Resolve(wasapi_latency_us, "wasapi_latency_us");

  // Found comes first because wasapi_available may be null.
  const bool Usable = Found && wasapi_available() == 1;
  // Also nulls BridgeHandle, so a later LoadBridge tries again instead of returning true at once.
  if (!Usable) UnloadBridge();
  return Usable;
}

// Does no harm when nothing is loaded, as after a failed start-up. Open streams must be closed
// first, since their Close calls wasapi_stop and wasapi_close without a null check.
void UnloadBridge() {
  if (BridgeHandle != nullptr) FreeSharedLibrary(BridgeHandle);
  BridgeHandle = nullptr;
  wasapi_open = nullptr;
  wasapi_idle = nullptr;
  wasapi_close = nullptr;
  wasapi_start = nullptr;
  wasapi_stop = nullptr;
  wasapi_reset = nullptr;
  wasapi_available = nullptr;
  wasapi_open_ex = nullptr;
  wasapi_wait = nullptr;
  wasapi_latency_us = nullptr;
  wasapi_device_present = nullptr;
}

}  // namespace velsink
