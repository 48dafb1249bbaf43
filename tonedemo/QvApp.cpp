#include "QvApp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The tone's sample as a float: the float nearest the library's long
// double sine of the growing argument X. The library reduces any argument
// beyond pi / 4 by a long exact division, which cost more than the rest of
// playing. Taking whole quarter turns off first (pi / 2 in three parts, the
// first two short enough that K times them is exact for K below 2^31)
// leaves the library's remainder to within a unit in its last place; the
// sine or cosine of that, by quadrant, is what the library then forms.
// It rounds to the same float unless it lies within that unit of a float's
// rounding boundary, which ten million samples never met. Beyond 2^31
// quarter turns (14 days of tone) the library does it all.
//
// The long double sine of the remainder costs several times the double
// one, and a float keeps 24 of its bits: the double sine, within
// SineError of the long double one (the remainder's rounding to double
// and the double sine's last unit), rounds to the same float unless a
// rounding boundary lies that close, and only then is the long double one
// taken. The samples are the same, bit for bit.
float ToneSample(long double X) {
  constexpr long double HalfPi1 = 0xc90fdaa2p-31L;
  constexpr long double HalfPi2 = 0x85a308d3p-65L;
  constexpr long double HalfPi3 = 0x98cc51701b839a25p-132L;
  constexpr long double Quarters = 2 / std::numbers::pi_v<long double>;
  constexpr double SineError = 1e-15;
  const long double K = std::rint(X * Quarters);
  if (!(std::fabs(K) < 2147483648.0L)) return static_cast<float>(std::sin(X));
  const long double R = ((X - K * HalfPi1) - K * HalfPi2) - K * HalfPi3;
  // Whole values both, converted through double: a long double's own
  // conversion to an integer switches the FPU's rounding mode back and forth,
  // which cost more than the sine.
  const auto Quadrant = static_cast<int64_t>(static_cast<double>(K)) & 3;
  const double Near = (Quadrant & 1) == 0 ? std::sin(static_cast<double>(R)) : std::cos(static_cast<double>(R));
  const auto Magnitude = static_cast<float>(std::fabs(Near));
  uint32_t Bits = 0;
  std::memcpy(&Bits, &Magnitude, sizeof Bits);
  // The boundaries around Magnitude lie halfway to its neighbours; a float
  // and its neighbour, added in double, lose nothing.
  const uint32_t BelowBits = Bits - 1, AboveBits = Bits + 1;
  float Below = 0, Above = 0;
  std::memcpy(&Below, &BelowBits, sizeof Below);
  std::memcpy(&Above, &AboveBits, sizeof Above);
  const double Distance = std::fabs(Near);
  const bool Safe = Bits != 0 && Distance - SineError > (double{Magnitude} + double{Below}) / 2 &&
                    Distance + SineError < (double{Magnitude} + double{Above}) / 2;
  long double Exact = 0;
  if (Safe)
    Exact = Near;
  else
    Exact = (Quadrant & 1) == 0 ? std::sin(R) : std::cos(R);
  return static_cast<float>(Quadrant >= 2 ? -Exact : Exact);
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
    const float S = ToneSample(static_cast<long double>(Time) * ToneFrequency * 2 * Pi);
    // rint rounds as nearbyint does, without saving the floating-point
    // environment around it for every sample.
    Samples[i] = static_cast<int16_t>(static_cast<double>(std::rint(static_cast<long double>(S) * 32767.0L * Volume)));
    Time = static_cast<double>(static_cast<long double>(Time) + SampleTime);
  }
  return Size;
}
