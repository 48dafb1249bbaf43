#include "QvApp.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>

#include "foundation/QvMessages.h"
#include "foundation/QvUtils.h"
#include "platform/Threads.h"

using qvwin::Sleep;

std::unique_ptr<TQvApp> QvApp;

namespace {
void PrintLine(const char* Text) {
  // Flushed at once: the program is normally ended by a signal.
  std::cout << Text << std::endl;
}
}  // namespace

TQvApp::TQvApp() : Audio(std::make_unique<TQvAudio>()) {}

TQvApp::~TQvApp() = default;

bool TQvApp::Run() {
  PrintLine(SQvInitializing);
  if (!Audio->SetupDriver()) {
    PrintLine(Audio->LastError().c_str());
    return false;
  }
  PrintLine(SQvOpeningDriver);
  const TQvAudioParametersEx Format = MakeAudioParametersEx(44100, 1, 16, 0);
  StreamDriver = Audio->Driver->CreateStreamDriver(Audio->DeviceId, Format);
  if (!StreamDriver) {
    PrintLine(SQvStreamDriverFailed);
    return false;
  }
  // The stream driver goes on every way out, before the audio object.
  struct TFreeStream {
    std::unique_ptr<TQvStreamDriver>& S;
    ~TFreeStream() { S.reset(); }
  } FreeStream{StreamDriver};

  if (!StreamDriver->Open()) {
    PrintLine(SQvStreamOpenFailed);
    return false;
  }
  StreamDriver->Play();
  PrintLine(SQvPlayingSine);
  const TQvReadCallback Source = MakeMethod<&TQvApp::FillBuffer>(this);
  // The driver takes data in chunks of a quarter of its buffer, so there is
  // nothing to do before about that much has played; waking every
  // millisecond to find that out would cost more than the tone.
  const uint32_t Wait = std::max<uint32_t>(1, StreamDriver->Latency / 4);
  for (;;)
    if (!StreamDriver->Idle(Source)) Sleep(Wait);
}

uint32_t TQvApp::FillBuffer(void* Buffer, uint32_t Size, TQvSyncData& /*SyncData*/) {
  auto* Samples = static_cast<int16_t*>(Buffer);
  const uint32_t N = Size / 2;
  constexpr long double Pi = std::numbers::pi_v<long double>;
  constexpr long double SampleTime = 1.0L / 44100.0L;
  for (uint32_t i = 0; i < N; ++i) {
    // The argument grows with the running time; it is never wrapped.
    const float S = static_cast<float>(std::sin(static_cast<long double>(Time) * ToneFrequency * 2 * Pi));
    Samples[i] = static_cast<int16_t>(std::nearbyint(static_cast<long double>(S) * 32767.0L * Volume));
    Time = static_cast<double>(static_cast<long double>(Time) + SampleTime);
  }
  return Size;
}
