// The 3D audio object's whole output chain on real parts: sox-written WAV
// files played as emitters through the renderer, the output adapter, the
// driver output and the DirectSound driver into SDL's disk driver, whose
// file holds exactly what the device played (in real time, so captures are
// kept short). Set-up failures use a driver that refuses on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "Obj3dFixtures.h"
#include "decode/QvWAV.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"

namespace {

using namespace std::chrono_literals;

constexpr int kChannels = 6;

struct TFrame {
  int16_t C[kChannels];
};

// The stretch of a capture from its first frame with sound to its last.
struct TCapture {
  std::vector<TFrame> Frames;
  size_t First = 0, End = 0;  // [First, End) holds every frame with sound

  explicit TCapture(const std::string& Path) {
    const std::vector<uint8_t> Bytes = obj3dtest::ReadBytes(Path);
    Frames.resize(Bytes.size() / sizeof(TFrame));
    if (!Frames.empty()) std::memcpy(Frames.data(), Bytes.data(), Frames.size() * sizeof(TFrame));
    auto Loud = [&](size_t i) {
      for (int16_t V : Frames[i].C)
        if (V != 0) return true;
      return false;
    };
    First = 0;
    while (First < Frames.size() && !Loud(First)) ++First;
    End = Frames.size();
    while (End > First && !Loud(End - 1)) --End;
  }
  size_t Length() const { return End - First; }
  size_t SilenceAfter() const { return Frames.size() - End; }
};

// Channels 0, 1, 2, 4 and 5 carry one virtual speaker each, channel 3 the
// sum of all five. Conversion truncates, so a value may land one step low.
void ExpectEveryFrameIs(const TCapture& Cap, int Speaker) {
  ASSERT_GT(Cap.Length(), 0u);
  for (size_t i = Cap.First; i < Cap.End; ++i) {
    const TFrame& F = Cap.Frames[i];
    for (int c : {0, 1, 2, 4, 5}) ASSERT_NEAR(F.C[c], Speaker, 1) << "frame " << i - Cap.First << " channel " << c;
    ASSERT_NEAR(F.C[3], 5 * Speaker, 2) << "frame " << i - Cap.First;
  }
}

class Chain : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = obj3dtest::MakeTempDir("chain");
    ASSERT_FALSE(Dir.empty());
    File = Dir + "/out.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", File.c_str(), 1);
    Units = std::make_unique<TCrUnitSequence>(
        std::initializer_list<const TCrUnit*>{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit,
                                              &QvWAVUnit, &CrMathUnit, &Qv3DRingBufferUnit});
    Audio = std::make_unique<TQvAudio>();
    ASSERT_TRUE(Audio->SetupDriver()) << Audio->LastError();
    Audio3D = std::make_unique<TQv3DAudio>(Audio.get(), 6, 44100, 16, -1);
    ASSERT_TRUE(Audio3D->Setup());
  }
  void TearDown() override {
    Audio3D.reset();
    Audio.reset();
    Units.reset();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
  }

  // A mono sox file of one constant value.
  std::unique_ptr<TQvStaticSound> Sound(int16_t Value, int Frames) {
    const std::string Wav = Dir + "/const" + std::to_string(Value) + ".wav";
    EXPECT_TRUE(obj3dtest::SoxWav16(Wav, std::vector<int16_t>(static_cast<size_t>(Frames), Value), 44100, 1));
    auto S = std::make_unique<TQvStaticSound>(Audio3D.get());
    EXPECT_TRUE(S->OpenFile(Wav));
    EXPECT_TRUE(S->Prepare());
    return S;
  }
  void Play(TQvStaticSound& S, int Count) {
    TQv3DAudioLockScope Scene(*Audio3D);
    for (int i = 0; i < Count; ++i) new TQv3DStaticEmitter(S.Sound3D);  // owned by the sound's emitter list
  }
  // Closes the device, so the capture file is complete.
  TCapture Finish() {
    Audio3D->Shutdown();
    return TCapture(File);
  }

  std::string Dir, File;
  std::unique_ptr<TCrUnitSequence> Units;
  std::unique_ptr<TQvAudio> Audio;
  std::unique_ptr<TQv3DAudio> Audio3D;
};

TEST_F(Chain, SetupBuildsAndStartsTheWholeChain) {
  TQvAudioParametersEx P;
  P.Reserved = 99;
  Audio3D->GetOutputFormat(P);
  EXPECT_EQ(P, MakeAudioParametersEx(44100, 6, 16, 0));
  ASSERT_NE(Audio3D->Renderer, nullptr);
  ASSERT_NE(Audio3D->StreamDriver, nullptr);
  ASSERT_NE(Audio3D->DriverOutput, nullptr);
  ASSERT_NE(Audio3D->OutputAdapter, nullptr);
  EXPECT_EQ(Audio3D->StreamDriver->Parameters, P);
  EXPECT_EQ(Audio3D->StreamDriver->DriverState, stPlaying);
  EXPECT_EQ(Audio3D->DriverOutput->Parameters, MakeAudioParameters(44100, 6, 0));
  EXPECT_EQ(Audio3D->OutputAdapter->Target(), Audio3D->DriverOutput.get());
  EXPECT_EQ(Audio3D->OutputAdapter->Renderer, Audio3D->Renderer.get());
  std::this_thread::sleep_for(100ms);
  {
    // Each pull marks the adapter started before its pass takes this lock.
    TQv3DAudioLockScope Scene(*Audio3D);
    EXPECT_TRUE(Audio3D->OutputAdapter->Started);  // the idle thread pulls the scene
  }

  // Setup again replaces the chain; Shutdown takes it all down.
  ASSERT_TRUE(Audio3D->Setup());
  Audio3D->Shutdown();
  EXPECT_EQ(Audio3D->Renderer, nullptr);
  EXPECT_EQ(Audio3D->StreamDriver, nullptr);
  EXPECT_EQ(Audio3D->DriverOutput, nullptr);
  EXPECT_EQ(Audio3D->OutputAdapter, nullptr);
  Audio3D->Shutdown();  // nothing left to free
}

TEST_F(Chain, MonoSoundAtTheOriginReachesEverySpeakerAndTheSum) {
  constexpr int Frames = 8820;  // 200 ms
  auto S = Sound(1000, Frames);
  Play(*S, 1);
  std::this_thread::sleep_for(450ms);
  S.reset();
  const TCapture Cap = Finish();
  ExpectEveryFrameIs(Cap, 1000);
  // One emitter frame per output frame (both at 44100 Hz); the last two
  // frames of a sound have no spline segment.
  EXPECT_EQ(Cap.Length(), static_cast<size_t>(Frames - 2));
}

TEST_F(Chain, TwoEmittersOfOneSoundSum) {
  constexpr int Frames = 8820;
  auto S = Sound(1000, Frames);
  Play(*S, 2);
  EXPECT_EQ(S->Sound3D->Emitters->Count(), 2);
  std::this_thread::sleep_for(450ms);
  S.reset();
  const TCapture Cap = Finish();
  ExpectEveryFrameIs(Cap, 2000);
  EXPECT_EQ(Cap.Length(), static_cast<size_t>(Frames - 2));
}

TEST_F(Chain, CloseWhilePlayingFreesTheEmittersAndTheOutputFallsSilent) {
  auto S = Sound(1000, 4410);
  {
    TQv3DAudioLockScope Scene(*Audio3D);
    S->Sound3D->SetLoop(true);  // would play forever
  }
  Play(*S, 2);
  std::this_thread::sleep_for(300ms);
  S->Close();
  EXPECT_EQ(S->Sound3D, nullptr);
  EXPECT_EQ(Audio3D->Renderer->Sounds->Count(), 0);
  EXPECT_EQ(S->State, aoClosed);
  std::this_thread::sleep_for(300ms);
  const TCapture Cap = Finish();
  // It played for longer than one repetition, then nothing: what the device
  // still held when the sound went out drains within its 100 ms buffer.
  EXPECT_GT(Cap.Length(), 4410u);
  EXPECT_GT(Cap.SilenceAfter(), 4410u);
  for (size_t i = Cap.First; i < Cap.First + 4000; ++i) ASSERT_NEAR(Cap.Frames[i].C[0], 2000, 1) << i;
}

// ---------------------------------------------------------------------------
// Set-up failures

enum class TMode { NoStream, Refuse };
TMode Mode = TMode::NoStream;
int StreamsAlive = 0;

class TRefusingStream : public TQvStreamDriver {
public:
  CR_CLASS(TRefusingStream, TQvStreamDriver)
  TRefusingStream() { ++StreamsAlive; }
  ~TRefusingStream() override { --StreamsAlive; }
  void Play() override {}
  void Pause() override {}
  void Stop() override {}
  bool Open() override { return false; }
  void Close() override {}
  bool Idle(TQvReadCallback) override { return false; }
};

class TRefusingDriver : public TQvDriver {
public:
  CR_CLASS(TRefusingDriver, TQvDriver)
  TRefusingDriver() { Priority = 1000; }
  void EnumDevices(TQvEnumDevicesCallback Callback) override { Callback(TQvAudioDevice{"refusing", 0, 1, 0}); }
  std::unique_ptr<TQvStreamDriver> CreateStreamDriver(int32_t, TQvAudioParametersEx) override {
    if (Mode == TMode::NoStream) return nullptr;
    return std::make_unique<TRefusingStream>();
  }
  static std::unique_ptr<TQvDriver> Create() { return std::make_unique<TRefusingDriver>(); }
};

void ExpectNothingBuilt(const TQv3DAudio& A) {
  EXPECT_EQ(A.Renderer, nullptr);
  EXPECT_EQ(A.StreamDriver, nullptr);
  EXPECT_EQ(A.DriverOutput, nullptr);
  EXPECT_EQ(A.OutputAdapter, nullptr);
}

TEST(ChainSetup, FailsAndLeavesNothingBuilt) {
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  RegistrationServer->RegisterClass(&TRefusingDriver::ClassInfo, &TRefusingDriver::Create);
  TQvAudio Audio;
  {
    SCOPED_TRACE("no driver set up");
    TQv3DAudio A(&Audio, 6, 44100, 16);
    EXPECT_FALSE(A.Setup());
    ExpectNothingBuilt(A);
  }
  ASSERT_TRUE(Audio.SetupDriver());
  for (TMode M : {TMode::NoStream, TMode::Refuse}) {
    SCOPED_TRACE(M == TMode::NoStream ? "no stream driver" : "Open refused");
    Mode = M;
    TQv3DAudio A(&Audio, 6, 44100, 16);
    EXPECT_FALSE(A.Setup());
    ExpectNothingBuilt(A);
    EXPECT_EQ(StreamsAlive, 0);
  }
}

TEST(ChainSetup, DeviceTheDriverDoesNotKnowFails) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  TCrUnitSequence Units{&CrSysUtilsUnit,    &CrPersistentUnit, &QvSyncUtilsUnit,
                        &QvDirectSoundUnit, &CrMathUnit,       &Qv3DRingBufferUnit};
  TQvAudio Audio;
  ASSERT_TRUE(Audio.SetupDriver()) << Audio.LastError();
  TQv3DAudio A(&Audio, 6, 44100, 16, 999);
  EXPECT_FALSE(A.Setup());
  ExpectNothingBuilt(A);
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILE");
}

}  // namespace
