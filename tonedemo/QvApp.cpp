#include "QvApp.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>

#include "foundation/QvMessages.h"
#include "foundation/QvUtils.h"
#include "platform/Threads.h"

std::unique_ptr<TQvApp> QvApp;

namespace {
void PrintLine(const char* Text) {
  // Flushed at once: the program is normally ended by a signal.
  std::cout << Text << std::endl;
}

// sin(X) for the growing argument of the tone. The library reduces any
// argument beyond pi / 4 by a long exact division, which cost more than the
// rest of playing. Taking whole quarter turns off first (pi / 2 in three
// parts, the first two short enough that K times them is exact for K below
// 2^31) leaves the library's remainder to within a unit in its last place;
// the sine or cosine of that, by quadrant, is what the library then forms.
// It rounds to the same float unless it lies within that unit of a float's
// rounding boundary, which ten million samples never met. Beyond 2^31
// quarter turns (14 days of tone) the library does it all.
long double ToneSine(long double X) {
  constexpr long double HalfPi1 = 0xc90fdaa2p-31L;
  constexpr long double HalfPi2 = 0x85a308d3p-65L;
  constexpr long double HalfPi3 = 0x98cc51701b839a25p-132L;
  constexpr long double Quarters = 2 / std::numbers::pi_v<long double>;
  const long double K = std::rint(X * Quarters);
  if (!(std::fabs(K) < 2147483648.0L)) return std::sin(X);
  const long double R = ((X - K * HalfPi1) - K * HalfPi2) - K * HalfPi3;
  switch (static_cast<int64_t>(K) & 3) {
    case 0: return std::sin(R);
    case 1: return std::cos(R);
    case 2: return -std::sin(R);
    default: return -std::cos(R);
  }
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
  // The driver takes data in chunks of a quarter of its buffer (or says when
  // its device wants more), so there is nothing to do before about that
  // much has played; waking every millisecond to find that out would cost
  // more than the tone.
  const uint32_t Wait = std::max<uint32_t>(1, StreamDriver->Latency / 4);
  for (;;)
    if (!StreamDriver->Idle(Source)) StreamDriver->WaitForDevice(Wait);
}

uint32_t TQvApp::FillBuffer(void* Buffer, uint32_t Size, TQvSyncData& /*SyncData*/) {
  auto* Samples = static_cast<int16_t*>(Buffer);
  const uint32_t N = Size / 2;
  constexpr long double Pi = std::numbers::pi_v<long double>;
  constexpr long double SampleTime = 1.0L / 44100.0L;
  for (uint32_t i = 0; i < N; ++i) {
    // The argument grows with the running time; it is never wrapped.
    const float S = static_cast<float>(ToneSine(static_cast<long double>(Time) * ToneFrequency * 2 * Pi));
    // rint rounds as nearbyint does, without saving the floating-point
    // environment around it for every sample.
    Samples[i] = static_cast<int16_t>(std::rint(static_cast<long double>(S) * 32767.0L * Volume));
    Time = static_cast<double>(static_cast<long double>(Time) + SampleTime);
  }
  return Size;
}
