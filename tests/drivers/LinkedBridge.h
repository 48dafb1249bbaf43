#pragma once
// Points the WASAPI driver's bridge entries at the bridge code linked into
// the test, so the driver talks to the hand-driven test endpoint instead of
// a libvelsink.so loaded from disk.
#include "drivers/velsink.h"
#include "velsink/velsink.h"

namespace wasapitest {

inline void UseLinkedBridge() {
  velsink::wasapi_open = &::wasapi_open;
  velsink::wasapi_idle = &::wasapi_idle;
  velsink::wasapi_close = &::wasapi_close;
  velsink::wasapi_start = &::wasapi_start;
  velsink::wasapi_stop = &::wasapi_stop;
  velsink::wasapi_reset = &::wasapi_reset;
  velsink::wasapi_available = &::wasapi_available;
  velsink::wasapi_open_ex = &::wasapi_open_ex;
  velsink::wasapi_wait = &::wasapi_wait;
  velsink::wasapi_latency_us = &::wasapi_latency_us;
  velsink::wasapi_device_present = &::wasapi_device_present;
}

}  // namespace wasapitest
