/*
 * Defines the engine's user-visible texts as constant arrays; the include must stay, since without
 * its extern declarations these const arrays would have internal linkage and other units could not
 * link to them.
 */
#include "foundation/QvMessages.h"

// Adjacent literals join with nothing between them, so the space ending each piece keeps the words
// apart.
const char SQvNoDriverSpecified[] =
    "No output driver has been specified. Probably no audio driver has been included. If this is not "
    "the case, the audio driver may have refused to work, because it is not supported on this machine "
    "or some libraries are missing.";
const char SQvDriverCreationFailed[] =
    "An unspecified error occured during the creation of the Quenvo output driver. Probably the loaded "
    "Quenvo output driver is not supported by your audio hardware. Try to install the newest hardware "
    "drivers.";
const char SQvNoDeviceFound[] =
    "No output device had been found during the initialization of Quenvo. Try to use another Quenvo "
    "output driver.";

const char SQvWASAPIDefaultDevice[] = "WASAPI Default Audio Device";

const char SQvInitializing[] = "Initializing Quenvo...";
const char SQvOpeningDriver[] = "Opening output driver.";
const char SQvStreamDriverFailed[] = "Output driver could not be created.";
const char SQvStreamOpenFailed[] = "Output device could not be opened.";
const char SQvPlayingSine[] = "Playing a sine waveform at 440Hz.";

// The limit is 134,217,727 frames: divided by 44,100 that is about 3,043 seconds, or 50.7 minutes;
// at 96 kHz it is only about 23.
const char SQvTooLongToLoad[] = "too long to load whole (at most about 50 minutes at 44.1 kHz); stream it";
