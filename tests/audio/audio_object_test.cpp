// Driver and device selection of the audio object, with driver classes of
// the test's own registered in the process-wide registry, and once with the
// DirectSound driver on SDL's disk driver.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../common/AudioServer.h"
#include "audio/QvAudio.h"
#include "drivers/QvDirectSound.h"
#include "foundation/QvMessages.h"
#include "platform/Exceptions.h"

namespace {

// What a test driver class does; one per class.
struct TBehaviour {
  int32_t Priority = 0;
  std::vector<int32_t> DevicePriorities;  // device Ids are 10, 20, 30, ...
  int NoneFromCall = 0;                   // the creator yields none from this call on (1 = first)
  // Zero turns this threshold off, as it does for NoneFromCall. Otherwise it applies to the given
  // call and to each later one, so a driver that has begun to fail keeps failing until Behaviour
  // is reset.
  int ThrowFromCall = 0;                  // the creator raises from this call on
  bool ThrowForeign = false;
  // Creator runs since Behaviour was last reset. Assigning {} clears it together with the
  // thresholds that are compared against it.
  int Calls = 0;
};

// Raised in the base constructor and lowered in its destructor, so it shows both leaked drivers
// and probe instances that outlive their use.
int LiveDrivers = 0;

// Common body of the registered test drivers. It plays nothing: its creator and device list follow
// the TBehaviour of the concrete class, which a test fills in beforehand.
class TTestDriverBase : public TQvDriver {
public:
  CR_CLASS(TTestDriverBase, TQvDriver)
  explicit TTestDriverBase(const TBehaviour& B) : B_(B) {
    // Copied once at construction, so a test must set the priority before the driver is created.
    Priority = B.Priority;
    ++LiveDrivers;
  }
  ~TTestDriverBase() override { --LiveDrivers; }
  // Reads the list through the reference at each call, so a test can change DevicePriorities
  // between setups without registering the class again.
  void EnumDevices(TQvEnumDevicesCallback Callback) override {
    for (size_t i = 0; i < B_.DevicePriorities.size(); ++i) {
      TQvAudioDevice D;
      D.Name = "device " + std::to_string(i);
      D.Id = static_cast<int32_t>(10 * (i + 1));
      D.Priority = B_.DevicePriorities[i];
      Callback(D);
    }
  }
  std::unique_ptr<TQvStreamDriver> CreateStreamDriver(int32_t, TQvAudioParametersEx) override { return nullptr; }

protected:
  template <class T>
  static std::unique_ptr<TQvDriver> Create() {
    TBehaviour& B = T::Behaviour;
    // Counted before the checks, so a threshold of 1 already hits the first call. With 2, the
    // first call yields a driver and the second fails. Raising is checked before yielding none and
    // wins if both apply.
    ++B.Calls;
    if (B.ThrowFromCall && B.Calls >= B.ThrowFromCall) {
      if (B.ThrowForeign) throw std::runtime_error("foreign");
      throw Exception("the driver refused to start");
    }
    if (B.NoneFromCall && B.Calls >= B.NoneFromCall) return nullptr;
    return std::make_unique<T>(B);
  }

private:
  // Refers to the static Behaviour of the concrete class, which outlives every instance.
  const TBehaviour& B_;
};

// Each expansion declares its own static Behaviour. A single one in the base class would be
// shared, and the drivers could not be given different priorities.
#define TEST_DRIVER(Name)                                                                    \
  class Name : public TTestDriverBase {                                                      \
  public:                                                                                    \
    CR_CLASS(Name, TTestDriverBase)                                                          \
    using TTestDriverBase::TTestDriverBase;                                                  \
    static inline TBehaviour Behaviour;                                                      \
    static void Register() { RegistrationServer->RegisterClass(&ClassInfo, &Create<Name>); } \
  };
TEST_DRIVER(TDriverA)
TEST_DRIVER(TDriverB)
TEST_DRIVER(TDriverC)

class AudioObjectTest : public ::testing::Test {
protected:
  void SetUp() override {
    AcquireRegistrationServer();
    TDriverA::Behaviour = {};
    TDriverB::Behaviour = {};
    TDriverC::Behaviour = {};
    LiveDrivers = 0;
  }
  void TearDown() override {
    ReleaseRegistrationServer();
    // Runs after the test body's locals are destroyed, so a driver still counted here was not
    // freed by its audio object.
    EXPECT_EQ(LiveDrivers, 0);
  }
};

TEST_F(AudioObjectTest, WithoutDriverClassesSetupReportsThatNoDriverWasSpecified) {
  TQvAudio Audio;
  EXPECT_EQ(Audio.DriverName, "");
  EXPECT_FALSE(Audio.SetupDriver());
  EXPECT_EQ(Audio.LastError(), SQvNoDriverSpecified);
  EXPECT_FALSE(Audio.Active);
  EXPECT_EQ(Audio.Driver, nullptr);
}

TEST_F(AudioObjectTest, PicksTheHighestPriorityAndTheFirstRegisteredOfEqualOnes) {
  struct Case {
    std::vector<int32_t> Priorities;  // of A, B, C in registration order
    const char* Expect;
  };
  const Case Cases[] = {
      {{50, 100}, "TDriverB"},   {{100, 50}, "TDriverA"},
      {{50, 50}, "TDriverA"},    {{-5}, "TDriverA"},  // the first is taken whatever its priority
      {{-5, -1, 7}, "TDriverC"}, {{0, 0, 0}, "TDriverA"},
  };
  for (const Case& C : Cases) {
    // Drops the classes registered by the previous case. The pair leaves one acquisition
    // outstanding, which TearDown gives back.
    ReleaseRegistrationServer();
    AcquireRegistrationServer();
    TBehaviour* B[] = {&TDriverA::Behaviour, &TDriverB::Behaviour, &TDriverC::Behaviour};
    void (*Register[])() = {&TDriverA::Register, &TDriverB::Register, &TDriverC::Register};
    // Only as many classes are registered as the case has priorities: {50, 100} registers A and B
    // and leaves C out.
    for (size_t i = 0; i < C.Priorities.size(); ++i) {
      *B[i] = {};
      B[i]->Priority = C.Priorities[i];
      Register[i]();
    }
    TQvAudio Audio;
    EXPECT_EQ(Audio.DriverName, C.Expect);
    EXPECT_EQ(LiveDrivers, 0);  // the probe instances are gone again
    EXPECT_EQ(Audio.Driver, nullptr);
  }
}

TEST_F(AudioObjectTest, SetupSelectsTheFirstDeviceOfHighestPriority) {
  struct Case {
    std::vector<int32_t> Devices;
    int32_t ExpectId;
  };
  const Case Cases[] = {
      {{0, 1, 0}, 20},
      {{1, 1}, 10},
      {{-3}, 10},
      {{0, 2, 5}, 30},
  };
  // Once is enough for all cases, since only the device list changes between them.
  TDriverA::Register();
  // In {0, 1, 0} the second device has the highest priority, and its Id is 10 * (1 + 1) = 20. In
  // {1, 1} the tie goes to the first, Id 10.
  for (const Case& C : Cases) {
    TDriverA::Behaviour.DevicePriorities = C.Devices;
    TQvAudio Audio;
    ASSERT_TRUE(Audio.SetupDriver());
    EXPECT_TRUE(Audio.Active);
    EXPECT_EQ(Audio.DeviceId, C.ExpectId);
    ASSERT_EQ(Audio.Devices.Count(), static_cast<int32_t>(C.Devices.size()));
    for (int32_t i = 0; i < Audio.Devices.Count(); ++i) {
      EXPECT_EQ(Audio.Devices.Device(i).Id, 10 * (i + 1));
      EXPECT_EQ(Audio.Devices.Device(i).Priority, C.Devices[i]);
      EXPECT_EQ(Audio.Devices.Device(i).Name, "device " + std::to_string(i));
    }
    // Only the driver held by Audio is left; it goes with Audio at the end of the iteration.
    EXPECT_EQ(LiveDrivers, 1);
  }
}

TEST_F(AudioObjectTest, DriverWithoutDevicesStaysActiveWithTheNoDeviceMessage) {
  TDriverA::Register();
  TQvAudio Audio;
  // The result is false although the driver was created and is kept, so a caller can't take false
  // to mean that Active is false.
  EXPECT_FALSE(Audio.SetupDriver());
  EXPECT_EQ(Audio.LastError(), SQvNoDeviceFound);
  EXPECT_TRUE(Audio.Active);
  EXPECT_NE(Audio.Driver, nullptr);
  EXPECT_EQ(Audio.Devices.Count(), 0);
  EXPECT_FALSE(Audio.SetupDriver());  // again: the first driver is freed first
  EXPECT_EQ(LiveDrivers, 1);
}

TEST_F(AudioObjectTest, CreatorYieldingNoneGivesTheCreationMessage) {
  TDriverA::Register();
  for (int From : {2, 1}) {  // none at setup only; none from the probe on
    TDriverA::Behaviour = {};
    TDriverA::Behaviour.DevicePriorities = {0};
    TDriverA::Behaviour.NoneFromCall = From;
    // Made after Behaviour is set, because construction already runs the creator to probe
    // priorities. With From 2 that probe is call 1 and succeeds, and setup is call 2 and gets
    // none. With From 1 the probe gets none too, yet the class is still chosen by name.
    TQvAudio Audio;
    EXPECT_EQ(Audio.DriverName, "TDriverA") << From;
    EXPECT_FALSE(Audio.SetupDriver()) << From;
    EXPECT_EQ(Audio.LastError(), SQvDriverCreationFailed) << From;
    EXPECT_FALSE(Audio.Active) << From;
  }
}

TEST_F(AudioObjectTest, ExceptionFromTheDriverConstructorBecomesTheMessage) {
  TDriverA::Register();
  // The probe during construction is call 1 and passes; SetupDriver makes call 2, which raises.
  // The later setup is past the threshold as well, so it raises again, this time with the foreign
  // type.
  TDriverA::Behaviour.ThrowFromCall = 2;
  TQvAudio Audio;
  EXPECT_FALSE(Audio.SetupDriver());
  EXPECT_EQ(Audio.LastError(), "the driver refused to start");
  EXPECT_FALSE(Audio.Active);

  // Only the engine's own exceptions are turned into messages.
  TDriverA::Behaviour.ThrowForeign = true;
  EXPECT_THROW(Audio.SetupDriver(), std::runtime_error);
}

TEST_F(AudioObjectTest, DeviceListOwnsItsCopies) {
  TQvDeviceList List;
  TQvAudioDevice D;
  D.Name = "a";
  EXPECT_EQ(List.AddDevice(D), 0);
  D.Name = "b";
  EXPECT_EQ(List.AddDevice(D), 1);
  // Changes only the caller's record; the entry added under index 1 must keep its own name.
  D.Name = "changed";
  EXPECT_EQ(List.Device(1).Name, "b");
  List.Delete(0);  // frees the copy (a leak would show under the address sanitizer)
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.Device(0).Name, "b");
  // One entry is left at this point, so index 5 is out of range and must raise.
  EXPECT_THROW(List.Delete(5), EListError);
  List.AddDevice(D);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
  List.AddDevice(D);  // freed with the list
}

TEST_F(AudioObjectTest, SelectsTheDirectSoundDriverAndItsPrimaryDevice) {
  const std::string Dir = qvtest::MakeTempDir("audio");
  // Set before the driver is started and probed, so that SDL writes to a file and the test needs
  // no sound hardware.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (Dir + "/out.raw").c_str(), 1);
  // No test driver is registered here, so the driver name expected below can only come from this
  // startup.
  QvDirectSoundUnit.Startup();
  TQvAudio Audio;
  EXPECT_EQ(Audio.DriverName, "TQvDirectSoundDriver");
  EXPECT_EQ(Audio.BestDriverPriority, 50);
  ASSERT_TRUE(Audio.SetupDriver()) << Audio.LastError();
  EXPECT_EQ(Audio.DeviceId, 0);
  EXPECT_EQ(Audio.BestDevicePriority, 1);
  EXPECT_GE(Audio.Devices.Count(), 2);
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILE");
}

}  // namespace
