// The DirectSound layer and driver on real SDL audio: SDL's disk driver
// (writes what the device plays into a file), a missing audio system, and a
// PulseAudio daemon with a null sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../common/AudioServer.h"
#include "drivers/QvDirectSound.h"
#include "foundation/QvUtils.h"
#include "platform/dsound/DSound.h"

using namespace qvwin;

namespace {

using namespace std::chrono_literals;

struct TListed {
  bool HasGuid;
  GUID Guid;
  std::string Description, Module;
};

BOOL Collect(LPGUID Guid, LPCSTR Description, LPCSTR Module, LPVOID Context) {
  static_cast<std::vector<TListed>*>(Context)->push_back({Guid != nullptr, Guid ? *Guid : GUID{}, Description, Module});
  return TRUE;
}

class SdlDiskTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = qvtest::MakeTempDir("disk");
    ASSERT_FALSE(Dir.empty());
    File = Dir + "/out.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", File.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
  }
  std::string Dir, File;
};

TEST_F(SdlDiskTest, ListsThePrimaryDeviceFirstThenEachDeviceWithItsOwnGuid) {
  std::vector<TListed> Devices;
  ASSERT_EQ(DirectSoundEnumerateA(&Collect, &Devices), DS_OK);
  ASSERT_GE(Devices.size(), 2u);
  EXPECT_FALSE(Devices[0].HasGuid);
  EXPECT_EQ(Devices[0].Module, "disk");
  for (size_t i = 1; i < Devices.size(); ++i) {
    EXPECT_TRUE(Devices[i].HasGuid) << i;
    LPDIRECTSOUND8 D = nullptr;
    ASSERT_EQ(DirectSoundCreate8(&Devices[i].Guid, &D, nullptr), DS_OK) << Devices[i].Description;
    D->Release();
  }
  // The same device gets the same GUID every time.
  std::vector<TListed> Again;
  DirectSoundEnumerateA(&Collect, &Again);
  ASSERT_EQ(Again.size(), Devices.size());
  EXPECT_EQ(Again[1].Guid, Devices[1].Guid);

  LPDIRECTSOUND8 D = nullptr;
  const GUID Unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(DirectSoundCreate8(&Unknown, &D, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(D, nullptr);
}

TEST_F(SdlDiskTest, DriverReportsDevicesAndCreatesStreamDriversForValidIdsOnly) {
  TQvDirectSoundDriver Driver;
  EXPECT_EQ(Driver.Priority, 50);
  std::vector<TQvAudioDevice> Seen;
  struct TSink {
    std::vector<TQvAudioDevice>* Out;
    void Add(const TQvAudioDevice& D) { Out->push_back(D); }
  } Sink{&Seen};
  Driver.EnumDevices(MakeMethod<&TSink::Add>(&Sink));
  ASSERT_EQ(Seen.size(), Driver.DeviceList.size());
  ASSERT_GE(Seen.size(), 2u);
  for (size_t i = 0; i < Seen.size(); ++i) {
    EXPECT_EQ(Seen[i].Id, static_cast<int32_t>(i));
    EXPECT_EQ(Seen[i].Priority, i == 0 ? 1 : 0);
    EXPECT_EQ(Seen[i].Name, Driver.DeviceList[i]->Description);
    EXPECT_EQ(Seen[i].Reserved, 0u);
  }

  const TQvAudioParametersEx P = MakeAudioParametersEx(44100, 1, 16, 0);
  EXPECT_EQ(Driver.CreateStreamDriver(-1, P), nullptr);
  EXPECT_EQ(Driver.CreateStreamDriver(static_cast<int32_t>(Seen.size()), P), nullptr);
  auto Stream = Driver.CreateStreamDriver(0, P);
  ASSERT_NE(Stream, nullptr);
  EXPECT_EQ(Stream->Parameters, P);
  IDirectSound8* Cached = Driver.DeviceObject(0);
  EXPECT_NE(Cached, nullptr);
  EXPECT_EQ(Driver.DeviceObject(0), Cached);  // created once, kept in the record
}

TEST_F(SdlDiskTest, DevicePlaysTheRingInOrderAndKeepsTheCursorWhenStopped) {
  LPDIRECTSOUND8 D = nullptr;
  ASSERT_EQ(DirectSoundCreate8(nullptr, &D, nullptr), DS_OK);
  TComRef<IDirectSound8> Device(D);
  WAVEFORMATEX F{WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
  DSBUFFERDESC Desc{sizeof(DSBUFFERDESC), DSBCAPS_GETCURRENTPOSITION2, 8820, 0, &F, {}};
  TComRef<IDirectSoundBuffer> Buffer;
  ASSERT_EQ(Device->CreateSoundBuffer(&Desc, Buffer.Receive(), nullptr), DS_OK);
  LPVOID P1, P2;
  DWORD N1, N2;
  ASSERT_EQ(Buffer->Lock(0, 8820, &P1, &N1, &P2, &N2, 0), DS_OK);
  auto* S = static_cast<int16_t*>(P1);
  for (int i = 0; i < 4410; ++i) S[i] = static_cast<int16_t>(i + 1);
  ASSERT_EQ(Buffer->Unlock(P1, N1, P2, N2), DS_OK);

  ASSERT_EQ(Buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  std::this_thread::sleep_for(300ms);  // the disk driver plays in real time
  DWORD Play = 0;
  Buffer->Stop();
  Buffer->GetCurrentPosition(&Play, nullptr);
  std::this_thread::sleep_for(50ms);
  DWORD Later = 0;
  Buffer->GetCurrentPosition(&Later, nullptr);
  EXPECT_EQ(Later, Play);
  Buffer.Reset();  // closes the device, so the file is complete

  // SDL writes silence while the device is paused, before Play and after
  // Stop; in between it played the ring from the cursor on, round and round.
  const std::vector<int16_t> Out = qvtest::ReadSamples<int16_t>(File);
  size_t First = 0;
  while (First < Out.size() && Out[First] == 0) ++First;
  size_t Run = 0;
  while (First + Run < Out.size() && Out[First + Run] != 0) {
    ASSERT_EQ(Out[First + Run], static_cast<int16_t>(Run % 4410 + 1)) << Run;
    ++Run;
  }
  EXPECT_GT(Run, 4410u + 2000u);
  for (size_t i = First + Run; i < Out.size(); ++i) ASSERT_EQ(Out[i], 0) << i;
  EXPECT_EQ(Play, (Run * 2) % 8820);
}

TEST(SdlNoAudio, NoAudioSystemMeansNoDevices) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  std::vector<TListed> Devices;
  EXPECT_EQ(DirectSoundEnumerateA(&Collect, &Devices), DS_OK);
  EXPECT_TRUE(Devices.empty());
  LPDIRECTSOUND8 D = nullptr;
  EXPECT_EQ(DirectSoundCreate8(nullptr, &D, nullptr), DSERR_NODRIVER);
  TQvDirectSoundDriver Driver;
  EXPECT_TRUE(Driver.DeviceList.empty());
  EXPECT_EQ(Driver.CreateStreamDriver(0, MakeAudioParametersEx(44100, 1, 16, 0)), nullptr);
  unsetenv("SDL_AUDIODRIVER");
}

// 32-bit streams carry floats: played through a real sound server they
// must arrive as the float values, not as their bit patterns read as
// integers (0.25f read as a 32-bit integer would arrive as about 16000).
TEST(SdlPulse, ThirtyTwoBitStreamsPlayAsFloats) {
  if (!qvtest::ProgramExists("pulseaudio") || !qvtest::ProgramExists("parec"))
    GTEST_SKIP() << "pulseaudio and parec are needed";
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvfloat")) << qvtest::ReadText(Server.Dir() + "/pulse.log");
  Server.ApplyEnv();
  const std::string Capture = Server.Dir() + "/capture.raw";
  qvtest::TChild Recorder;
  ASSERT_TRUE(Server.Record(Recorder, Capture, "s16le", 1, 44100));
  std::this_thread::sleep_for(300ms);

  {
    TQvDirectSoundDriver Driver;
    ASSERT_FALSE(Driver.DeviceList.empty());
    auto Stream = Driver.CreateStreamDriver(0, MakeAudioParametersEx(44100, 1, 32, 0));
    ASSERT_NE(Stream, nullptr);
    ASSERT_TRUE(Stream->Open());
    Stream->Play();
    struct TConstant {
      uint32_t Read(void* Buffer, uint32_t Size, TQvSyncData&) {
        auto* F = static_cast<float*>(Buffer);
        for (uint32_t i = 0; i < Size / 4; ++i) F[i] = 0.25f;
        return Size;
      }
    } Source;
    // A null sink that was idle wakes up only after a second or more.
    const auto End = std::chrono::steady_clock::now() + 3000ms;
    while (std::chrono::steady_clock::now() < End)
      if (!Stream->Idle(MakeMethod<&TConstant::Read>(&Source))) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(500ms);
  Recorder.Kill(SIGINT);
  Server.Stop();

  const std::vector<int16_t> Out = qvtest::ReadSamples<int16_t>(Capture);
  size_t Loud = 0;
  for (int16_t V : Out)
    if (V != 0) {
      ++Loud;
      ASSERT_NEAR(V, 8192, 2);
    }
  EXPECT_GT(Loud, 44100u / 2);  // a good part of what was played arrived
}

}  // namespace
