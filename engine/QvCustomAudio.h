#pragma once
// TQvCustomAudioObject belongs to the audio object's unit; this name is kept
// for code that includes it directly.
#include "QvAudio.h"
