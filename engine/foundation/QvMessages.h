#pragma once
// Message texts of the engine and its programs, kept in one place as the
// programs' string resources. The texts are fixed: tests and users compare
// them as they stand.

// Audio object set-up failures (TQvAudio::LastError).
extern const char SQvNoDriverSpecified[];
extern const char SQvDriverCreationFailed[];
extern const char SQvNoDeviceFound[];

// Name of the single device of the WASAPI driver.
extern const char SQvWASAPIDefaultDevice[];

// Console lines of the tone program.
extern const char SQvInitializing[];
extern const char SQvOpeningDriver[];
extern const char SQvStreamDriverFailed[];
extern const char SQvStreamOpenFailed[];
extern const char SQvPlayingSine[];

// A sound too long to hold in memory (more than 134,217,727 frames).
extern const char SQvTooLongToLoad[];
