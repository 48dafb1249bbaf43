// The format records are plain values; this unit has no code of its own.
#include "foundation/QvTypes.h"

static_assert(sizeof(TQvAudioParameters) == 12);
static_assert(sizeof(TQvAudioParametersEx) == 16);
