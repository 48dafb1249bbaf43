#pragma once
// The WASAPI output driver. It plays through the bridge library (unit
// velsink) and exists only where that library is usable: its unit
// registers the driver class (priority 100, above DirectSound) only when
// the bridge loads, exports all eight entry points and reports WASAPI as
// available. One device, the default render endpoint; its stream driver
// lets the bridge pull: every Idle hands the free part of the 20 ms device
// buffer to the source, silent wherever the source writes nothing.
#include <memory>

#include "drivers/QvDriverClasses.h"
#include "foundation/CrUnits.h"

// The registered creator of the driver class "TQvWASAPIDriver". The driver
// needs the bridge's entry points (velsink::LoadBridge) only once a stream
// is opened.
std::unique_ptr<TQvDriver> CreateWASAPIDriver();

// Start-up: velsink::LoadBridge with the default name and, when it
// succeeds, registration of the driver class; nothing is reported when it
// fails. Shutdown: velsink::UnloadBridge. Starts after CrPersistentUnit.
extern const TCrUnit QvWASAPIUnit;
