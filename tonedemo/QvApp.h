#pragma once
// The tone program: sets up the audio object, opens a 44100 Hz mono 16-bit
// stream on the selected device and feeds it a 440 Hz sine until the
// process is ended from outside.
#include <cstdint>
#include <memory>

#include "audio/QvAudio.h"
#include "drivers/QvDriverClasses.h"

class TQvApp {
public:
  TQvApp();  // creates Audio, which selects the default driver
  virtual ~TQvApp();
  TQvApp(const TQvApp&) = delete;
  TQvApp& operator=(const TQvApp&) = delete;

  // The whole program. Returns only when it cannot play (set-up fails,
  // no stream driver, the stream driver does not open), with false and
  // one line printed that says why; otherwise it idles the stream for ever.
  bool Run();

  // The read callback: Size / 2 samples of the sine, from Time on. Assumes
  // the fixed format of Run; SyncData is left alone. Returns Size.
  // Audio path: one sine per sample, no allocation.
  uint32_t FillBuffer(void* Buffer, uint32_t Size, TQvSyncData& SyncData);

  std::unique_ptr<TQvStreamDriver> StreamDriver;  // owned while Run uses it
  std::unique_ptr<TQvAudio> Audio;
  double Time = 0.0;             // of the next sample, in seconds
  double ToneFrequency = 440.0;  // Hz
  double Volume = 0.5;
};

// The application object, for the lifetime of the program.
extern std::unique_ptr<TQvApp> QvApp;
