#pragma once
// The stream format wasapi_open asks the endpoint for. Inside the library
// only; not exported.
#include <cstdint>

#include "platform/MMReg.h"

// 1 or 2 channels give a plain format, more an extensible one with the
// lowest Channels bits as channel mask. 32-bit samples are floats, as
// everywhere in the engine, so they are declared as IEEE float. False when
// a value does not fit the record (no channels, a negative rate, sizes
// beyond their fields); the record is then unusable.
bool BuildWaveFormat(int32_t Channels, int32_t Bits, int32_t Rate, qvwin::WAVEFORMATEXTENSIBLE& Format);
