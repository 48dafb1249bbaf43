#pragma once
// Wave format records for the platform's audio interfaces.
#include "foundation/QvTypes.h"
#include "platform/MMReg.h"

// The wave format of a PCM stream: plain for one or two channels, the
// extensible form (with the lowest Channels speaker bits set) for more.
// 32-bit samples are floats in this engine and are declared as IEEE float
// (format tag 3, or the IEEE-float subformat in the extensible form); 8-
// and 16-bit samples are integer PCM.
qvwin::WAVEFORMATEXTENSIBLE MakeWaveFormat(const TQvAudioParametersEx& Parameters);
