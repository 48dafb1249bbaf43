// The tone program's read callback, and how Run ends on each failure, with
// driver classes of the test's own in the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "QvApp.h"
#include "foundation/QvMessages.h"
#include "foundation/QvUtils.h"

namespace {

TEST(FillBuffer, WritesTheSineAtHalfVolumeRoundedToEven) {
  TQvApp App;
  TQvSyncData Sync{7, 3};
  std::vector<int16_t> Out(4410, 99);
  EXPECT_EQ(App.FillBuffer(Out.data(), 4410 * 2, Sync), 4410u * 2);
  EXPECT_EQ(Out[0], 0);  // sine of 0
  EXPECT_EQ(Out[1], 1026);
  EXPECT_EQ(Sync, (TQvSyncData{7, 3}));  // neither read nor written
  // Time advances by one sample per sample, as a double sum.
  double Expect = 0.0;
  for (int i = 0; i < 4410; ++i) Expect = static_cast<double>(Expect + 1.0L / 44100.0L);
  EXPECT_EQ(App.Time, Expect);
  EXPECT_NEAR(App.Time, 0.1, 1e-12);

  // At a quarter and three quarters of a period the sine is exactly +-1;
  // +-32767 * 0.5 lies halfway between two integers and goes to the even one.
  int16_t S = 0;
  App.Time = 1.0 / 1760;
  App.FillBuffer(&S, 2, Sync);
  EXPECT_EQ(S, 16384);
  App.Time = 3.0 / 1760;
  App.FillBuffer(&S, 2, Sync);
  EXPECT_EQ(S, -16384);
}

// The sine is the library's sine of the unwrapped argument, sample for
// sample, however long the tone has played (an hour, a day, 13 days, and
// past where the program leaves the reduction to the library).
TEST(FillBuffer, PlaysTheUnwrappedSineAtEveryAge) {
  constexpr long double Pi = std::numbers::pi_v<long double>;
  for (const double Start : {0.0, 3600.0, 86400.0 + 0.123, 13 * 86400.0, 20 * 86400.0}) {
    TQvApp App;
    TQvSyncData Sync;
    App.Time = Start;
    std::vector<int16_t> Out(200000);
    App.FillBuffer(Out.data(), static_cast<uint32_t>(Out.size() * 2), Sync);
    double Time = Start;
    size_t Wrong = 0;
    for (size_t i = 0; i < Out.size(); ++i) {
      const float S = static_cast<float>(std::sin(static_cast<long double>(Time) * 440.0 * 2 * Pi));
      Wrong += Out[i] != static_cast<int16_t>(std::nearbyint(static_cast<long double>(S) * 32767.0L * 0.5));
      Time = static_cast<double>(static_cast<long double>(Time) + 1.0L / 44100.0L);
    }
    EXPECT_EQ(Wrong, 0u) << "from " << Start << " s";
    EXPECT_EQ(App.Time, Time);
  }
}

TEST(FillBuffer, SplitsNoDifferentlyAcrossCalls) {
  TQvApp Whole, Parts;
  TQvSyncData Sync;
  std::vector<int16_t> A(3000), B(3000);
  Whole.FillBuffer(A.data(), 6000, Sync);
  for (int At : {0, 1102, 2204, 2205})
    Parts.FillBuffer(B.data() + At, (At == 2205 ? 3000 - 2205 : At == 2204 ? 1 : 1102) * 2, Sync);
  EXPECT_EQ(A, B);
  // An odd byte count writes whole samples only, and still reports it all.
  int16_t Two[2] = {5, 5};
  EXPECT_EQ(Whole.FillBuffer(Two, 3, Sync), 3u);
  EXPECT_EQ(Two[1], 5);
}

// ---- Run, with test drivers ----

struct TRunBehaviour {
  bool NoStream = false;
  bool OpenFails = false;
  int StreamsAlive = 0;
  int Idles = 0;
};
TRunBehaviour Fake;

class TRunStream : public TQvStreamDriver {
public:
  CR_CLASS(TRunStream, TQvStreamDriver)
  TRunStream() { ++Fake.StreamsAlive; }
  ~TRunStream() override { --Fake.StreamsAlive; }
  void Play() override {}
  void Pause() override {}
  void Stop() override {}
  bool Open() override { return !Fake.OpenFails; }
  void Close() override {}
  bool Idle(TQvReadCallback) override {
    ++Fake.Idles;
    return false;
  }
};

class TRunDriver : public TQvDriver {
public:
  CR_CLASS(TRunDriver, TQvDriver)
  void EnumDevices(TQvEnumDevicesCallback Callback) override {
    TQvAudioDevice D;
    D.Name = "only";
    Callback(D);
  }
  std::unique_ptr<TQvStreamDriver> CreateStreamDriver(int32_t, TQvAudioParametersEx P) override {
    EXPECT_EQ(P, MakeAudioParametersEx(44100, 1, 16, 0));
    if (Fake.NoStream) return nullptr;
    return std::make_unique<TRunStream>();
  }
  static std::unique_ptr<TQvDriver> Create() { return std::make_unique<TRunDriver>(); }
};

std::string RunApp() {
  testing::internal::CaptureStdout();
  {
    TQvApp App;
    EXPECT_FALSE(App.Run()) << "a run that did not play reported success";
    EXPECT_EQ(App.StreamDriver, nullptr);
  }
  return testing::internal::GetCapturedStdout();
}

TEST(Run, WithoutADriverPrintsTheNoDriverMessage) {
  EXPECT_EQ(RunApp(), std::string(SQvInitializing) + "\n" + SQvNoDriverSpecified + "\n");
}

TEST(Run, EndsOnAMissingStreamDriverOrAFailedOpen) {
  AcquireRegistrationServer();
  RegistrationServer->RegisterClass(&TRunDriver::ClassInfo, &TRunDriver::Create);
  const std::string Head = std::string(SQvInitializing) + "\n" + SQvOpeningDriver + "\n";

  Fake = {};
  Fake.NoStream = true;
  EXPECT_EQ(RunApp(), Head + SQvStreamDriverFailed + "\n");

  Fake = {};
  Fake.OpenFails = true;
  EXPECT_EQ(RunApp(), Head + SQvStreamOpenFailed + "\n");
  EXPECT_EQ(Fake.StreamsAlive, 0);
  EXPECT_EQ(Fake.Idles, 0);
  ReleaseRegistrationServer();
}

}  // namespace
