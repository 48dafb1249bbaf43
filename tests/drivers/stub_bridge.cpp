// Test builds of the bridge library that the engine must refuse: their
// wasapi_available answers STUB_AVAILABLE, and with STUB_WITHOUT_RESET one
// of the eight entry points is missing. Nothing here plays.
#include <cstdint>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT void* wasapi_open(void*, int32_t, int32_t, int32_t) { return nullptr; }
STUB_EXPORT void wasapi_close(void*) {}
STUB_EXPORT int32_t wasapi_idle(void*, void (*)(void*, uint8_t*, uint32_t)) { return 0; }
STUB_EXPORT int32_t wasapi_start(void*) { return 0; }
STUB_EXPORT int32_t wasapi_stop(void*) { return 0; }
#ifndef STUB_WITHOUT_RESET
STUB_EXPORT int32_t wasapi_reset(void*) { return 0; }
#endif
STUB_EXPORT int32_t wasapi_available() { return STUB_AVAILABLE; }
STUB_EXPORT int32_t wasapi_device_present() { return 1; }
