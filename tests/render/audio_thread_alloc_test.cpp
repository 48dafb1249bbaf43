// The audio thread allocates nothing once a steady scene is under way (nor
// does an offline render's pass on the program's thread). The
// whole output chain is real: the stream driver's Idle pulls through the
// driver output's read and the 3D adapter's read into the renderer's Render.
// The test runs every pass by hand on its own thread, over a hand-driven
// device, and counts the allocations of each pass after the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../drivers/LinkedBridge.h"
#include "CountingNew.h"
#include "drivers/QvDirectSound.h"
#include "drivers/QvWASAPI.h"
#include "drivers/QvWin32Common.h"
#include "drivers/velsink.h"
#include "foundation/CrMath.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "graph/QvFilterGraph.h"
#include "graph/QvOfflineOutput.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/Qv3DReverbPresets.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudioFilters.h"
#include "scene3d/Qv3DStreamSound.h"
#include "testing/DSoundTest.h"
#include "testing/TestEndpoint.h"

namespace {

using alloctest::TAllocationTally;
using alloctest::TAllocationWatch;

constexpr uint32_t kRate = 44100;
constexpr int kCountedPasses = 300;

std::vector<float> Tone(int32_t Frames, uint32_t Channels) {
  std::vector<float> Samples(static_cast<size_t>(Frames) * Channels);
  for (int32_t i = 0; i < Frames; ++i)
    for (uint32_t c = 0; c < Channels; ++c)
      Samples[static_cast<size_t>(i) * Channels + c] = 0.3f * std::sin(static_cast<float>(i) * 0.03f * (c + 1));
  return Samples;
}

// Walks its emitter round the listener, once every two seconds.
struct TOrbit {
  double Angle = 0.0;
  void Update(void* Sender, double TimeDelta) {
    Angle += TimeDelta * 3.14159265358979;
    static_cast<TQv3DCustomEmitter*>(Sender)->Position =
        TQv3DVector{3.0f * static_cast<float>(std::cos(Angle)), 3.0f * static_cast<float>(std::sin(Angle)), 0.5f};
  }
};

// Takes an emitter and a sound out of play for one pass in every five,
// from the audio thread: each time, what they play fades out over that pass
// and back in over the next, on the records they keep.
struct TBlinker {
  TQv3DCustomEmitter* Emitter = nullptr;
  TQv3DCustomSound* Sound = nullptr;
  int Passes = 0;
  void Update(void*, double) {
    const bool on = ++Passes % 5 != 0;
    Emitter->Active = on;
    Sound->Active = on;
  }
};

// Receives the notice a looping emitter queues at every repetition, on the
// sync manager's thread.
struct TEndCounter {
  std::atomic<int> Ends{0};
  void Ended(TQv3DCustomEmitter*) { ++Ends; }
};

// What leaves the scene while heard, between counted passes (on the test's
// thread, as a program's would): emitters freed (positioned with a filter
// and sends, direct, streamed) and sounds deleted from the renderer's list
// (static and streamed, with their emitters). Each fades out in the pass
// after as a tail, which allocates and frees nothing on the audio thread.
struct TVictims {
  std::vector<TQv3DCustomEmitter*> Emitters;
  TQv3DCustomSound* Sound = nullptr;
  TQv3DCustomSound* Stream = nullptr;
  void Before(int Pass, TQv3DSoundRenderer& Renderer) {
    if (Pass != 40 && Pass != 80 && Pass != 120) return;
    Renderer.Lock();
    if (Pass == 40)
      for (TQv3DCustomEmitter* E : Emitters) delete E;
    if (Pass == 80) Renderer.Sounds->Remove(Sound);
    if (Pass == 120) Renderer.Sounds->Remove(Stream);
    Kept += Renderer.Tails->EmitterCount();
    for (int32_t i = 0; i < Renderer.Tails->SoundCount(); ++i) Kept += Renderer.Tails->Sound(i) != nullptr;
    Renderer.Unlock();
  }
  int Kept = 0;  // what the tails took in: every victim
};

// What a program keeps playing: looping sounds (so nothing ends), positional
// and direct emitters, one of them moving and one with an end handler, as
// cuebank gives every emitter, and two sending to a reverb; the moving one
// and the stereo sound are taken out of play for a pass now and then.
void BuildScene(TQv3DSoundRenderer& Renderer, TOrbit& Orbit, TEndCounter& Ends, TBlinker& Blinker, TVictims& Victims) {
  const std::vector<float> MonoSamples = Tone(kRate / 5, 1), StereoSamples = Tone(kRate * 3 / 10, 2);
  // The renderer's sound list owns the sounds, each sound's list its emitters.
  auto* Mono = new TQv3DStaticSound(MonoSamples.data(), kRate / 5, MakeAudioParameters(kRate, 1, 0));
  auto* Stereo = new TQv3DStaticSound(StereoSamples.data(), kRate * 3 / 10, MakeAudioParameters(kRate, 2, 0));
  Renderer.Sounds->Add(Mono);
  Renderer.Sounds->Add(Stereo);
  Mono->SetLoop(true);
  Stereo->SetLoop(true);

  // Silent itself (below the gain threshold), ahead of what it blinks.
  auto* Clock = new TQv3DStaticEmitter(Mono);
  Clock->Gain = 0.0f;
  Clock->OnUpdate = MakeMethod<&TBlinker::Update>(&Blinker);
  Blinker.Sound = Stereo;
  auto* Still = new TQv3DStaticEmitter(Mono);
  Still->Position = TQv3DVector{2.0f, -1.0f, 0.0f};
  Still->OnEnd = MakeMethod<&TEndCounter::Ended>(&Ends);
  auto* Moving = new TQv3DStaticEmitter(Mono);
  Moving->OnUpdate = MakeMethod<&TOrbit::Update>(&Orbit);
  Moving->SetPitch(1.25f);
  Blinker.Emitter = Moving;
  // Filtered voices: a still one with its own filter and occlusion, and the
  // moving one facing away from its path, so that its cone's filter ramps
  // in every pass. The streamed voice below goes without a filter.
  Still->Shaping.Filter = TQv3DFilterGains{0.8f, 0.3f, 0.6f};
  Still->Shaping.Occlusion = 0.4f;
  Moving->Shaping.Direction[0] = 1.0f;
  Moving->Shaping.ConeInner = 45.0f;
  Moving->Shaping.ConeOuter = 270.0f;
  Moving->Shaping.ConeOuterGain = 0.3f;
  Moving->Shaping.ConeOuterGainHF = 0.2f;
  // A reverb slot fed by both: once it is made, neither it nor the sends
  // allocate.
  TQv3DEffectSlot* Room = Renderer.Effects->Adopt(Renderer.Effects->Make(Qv3DFindReverbPreset("HALLWAY")->Params));
  Still->Sends.Set(Room, 0.5f, 1.0f, 1.0f);
  Moving->Sends.Set(Room, 0.8f, 0.5f, 1.0f);  // through a send filter
  auto* Direct = new TQv3DStaticEmitter(Mono);
  Direct->Direct = true;
  Direct->Gain = 0.5f;
  new TQv3DStaticEmitter(Stereo);  // direct by its channel count
  // A streamed sound fed once by hand: it plays its frames, then finds none
  // in every pass (an underrun); neither allocates.
  auto* Streamed = new TQv3DStreamSound(MakeAudioParameters(kRate, 1, 0), kRate / 4, kRate / 20);
  Renderer.Sounds->Add(Streamed);
  const std::vector<float> Fed = Tone(kRate / 4, 1);
  Streamed->Append(Fed.data(), kRate / 4);
  auto* Listening = new TQv3DStreamEmitter(Streamed);
  Listening->Position = TQv3DVector{-2.0f, 1.0f, 0.0f};
  Listening->OnEnd = MakeMethod<&TEndCounter::Ended>(&Ends);
  // A sound played to its end, whose emitter stays there and tells of it
  // once; and an emitter ended early, which fades over the first pass and
  // tells of that in the next.
  auto* Once = new TQv3DStaticSound(MonoSamples.data(), kRate / 50, MakeAudioParameters(kRate, 1, 0));
  Renderer.Sounds->Add(Once);
  auto* AtItsEnd = new TQv3DStaticEmitter(Once);
  AtItsEnd->OnEnd = MakeMethod<&TEndCounter::Ended>(&Ends);
  auto* Stopped = new TQv3DStaticEmitter(Mono);
  Stopped->FadeOut(MakeMethod<&TEndCounter::Ended>(&Ends));

  auto* Freed = new TQv3DStaticEmitter(Mono);
  Freed->Position = TQv3DVector{1.0f, 2.0f, 0.0f};
  Freed->Shaping.Occlusion = 0.5f;
  Freed->Sends.Set(Room, 0.7f, 1.0f, 1.0f);
  Freed->OnEnd = MakeMethod<&TEndCounter::Ended>(&Ends);
  Victims.Emitters = {Freed, new TQv3DStaticEmitter(Stereo), new TQv3DStreamEmitter(Streamed)};
  auto* Gone = new TQv3DStaticSound(MonoSamples.data(), kRate / 5, MakeAudioParameters(kRate, 1, 0));
  Gone->SetLoop(true);
  Renderer.Sounds->Add(Gone);
  new TQv3DStaticEmitter(Gone);
  (new TQv3DStaticEmitter(Gone))->Direct = true;
  Victims.Sound = Gone;
  auto* GoneStream = new TQv3DStreamSound(MakeAudioParameters(kRate, 1, 0), kRate / 2, kRate / 20);
  Renderer.Sounds->Add(GoneStream);
  const std::vector<float> Long = Tone(kRate / 2, 1);
  GoneStream->Append(Long.data(), kRate / 2);
  new TQv3DStreamEmitter(GoneStream);
  Victims.Stream = GoneStream;
}

// One output path: a stream driver over a device the test drives, and the
// device's steps, each letting it play what one pass then refills. The
// first step is the longest: a pass longer than any before may grow a buffer.
class TOutputPath {
public:
  virtual ~TOutputPath() = default;
  virtual TQvStreamDriver& Driver() = 0;
  virtual int Steps() const = 0;
  virtual void Play(int Step) = 0;
  // Whether anything but silence has been played.
  virtual bool Sounded() = 0;
};

bool AnyNonZero(const std::vector<uint8_t>& Bytes) {
  return std::any_of(Bytes.begin(), Bytes.end(), [](uint8_t B) { return B != 0; });
}

// The DirectSound driver over the test device, whose play cursor moves by
// whole chunks.
class TDirectSoundPath final : public TOutputPath {
public:
  explicit TDirectSoundPath(const TQvAudioParametersEx& Pcm)
      : Device(TDSTestDevice::Create()),
        Stream(std::make_unique<TQvDirectSoundStreamDriver>(Device.Get(), MakeWaveFormat(Pcm))) {}
  TQvStreamDriver& Driver() override { return *Stream; }
  int Steps() const override { return 3; }
  void Play(int Step) override {
    static constexpr uint32_t kChunks[] = {3, 2, 2};
    Device->LastBuffer()->Advance(kChunks[Step] * Stream->MinChunk);
  }
  bool Sounded() override { return AnyNonZero(Device->LastBuffer()->Played()); }

private:
  qvwin::TComRef<TDSTestDevice> Device;
  std::unique_ptr<TQvDirectSoundStreamDriver> Stream;
};

// The WASAPI driver with the bridge's code linked in, over the test
// endpoint, which consumes as many frames as it is told.
class TWasapiPath final : public TOutputPath {
public:
  explicit TWasapiPath(const TQvAudioParametersEx& Pcm) {
    wasapitest::UseLinkedBridge();
    Stream = CreateWASAPIDriver()->CreateStreamDriver(-1, Pcm);
  }
  ~TWasapiPath() override {
    Stream.reset();
    velsink::UnloadBridge();
  }
  TQvStreamDriver& Driver() override { return *Stream; }
  int Steps() const override { return 3; }
  void Play(int Step) override {
    static constexpr uint32_t kFrames[] = {882, 441, 200};  // the whole 20 ms buffer first
    Endpoint.Consume(kFrames[Step]);
  }
  bool Sounded() override { return AnyNonZero(Endpoint.Played()); }

private:
  TTestEndpoint Endpoint;
  std::unique_ptr<TQvStreamDriver> Stream;
};

enum class TPath { DirectSound, Wasapi };
struct TCase {
  TPath Path;
  uint8_t Channels;
};

const char* PathName(TPath Path) { return Path == TPath::DirectSound ? "DirectSound" : "Wasapi"; }

void PrintTo(const TCase& C, std::ostream* Out) { *Out << PathName(C.Path) << ", " << int{C.Channels} << " ch"; }

std::string CaseName(const testing::TestParamInfo<TCase>& Info) {
  return std::string(PathName(Info.param.Path)) + "_" + std::to_string(Info.param.Channels) + "ch";
}

class AudioThread : public testing::TestWithParam<TCase> {
protected:
  TCrUnitSequence Units{&QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
};

TEST_P(AudioThread, SteadyScenePassesAllocateNothing) {
  const TCase C = GetParam();
  const TQvAudioParametersEx Pcm = MakeAudioParametersEx(kRate, C.Channels, 16, 0);
  std::unique_ptr<TOutputPath> Path;
  if (C.Path == TPath::DirectSound)
    Path = std::make_unique<TDirectSoundPath>(Pcm);
  else
    Path = std::make_unique<TWasapiPath>(Pcm);
  TQvStreamDriver& Driver = Path->Driver();
  ASSERT_TRUE(Driver.Open());

  TOrbit Orbit;
  TEndCounter Ends;
  TBlinker Blinker;
  TVictims Victims;
  TQv3DSoundRenderer Renderer(C.Channels, kRate);
  BuildScene(Renderer, Orbit, Ends, Blinker, Victims);
  {
    // The chain as TQv3DAudio builds it, with the driver played directly:
    // the output's idle thread stays inactive and the test pulls instead.
    TQvDriverOutput Output(&Driver);
    Output.SetParameters(MakeAudioParameters(kRate, C.Channels, 0));
    TQv3DOutputFilterAdapter Adapter(&Renderer);
    Adapter.SetTarget(&Output);
    ASSERT_EQ(Adapter.Target(), &Output);
    Driver.Play();
    const TQvReadCallback Pull = MakeMethod<&TQvDriverOutput::DriverRead>(&Output);

    Path->Play(0);
    ASSERT_TRUE(Driver.Idle(Pull)) << "the first pass delivered nothing";

    TAllocationTally Tally;
    int Delivered = 0;
    for (int i = 0; i < kCountedPasses; ++i) {
      Path->Play(i % Path->Steps());  // the device's own bookkeeping is not counted
      Victims.Before(i, Renderer);
      bool Ok;
      {
        TAllocationWatch Watch(Tally);
        Ok = Driver.Idle(Pull);
      }
      Delivered += Ok;
    }
    EXPECT_EQ(Delivered, kCountedPasses) << "passes that delivered nothing count for nothing";
    EXPECT_EQ(Tally.News, 0u) << "allocations in " << kCountedPasses << " passes; the first ones of " << Tally.Sizes[0]
                              << ", " << Tally.Sizes[1] << ", " << Tally.Sizes[2] << ", " << Tally.Sizes[3] << " bytes";
    EXPECT_EQ(Tally.Deletes, 0u) << "frees in " << kCountedPasses << " passes";
  }
  EXPECT_TRUE(Path->Sounded()) << "the scene never reached the device";
  EXPECT_EQ(Victims.Kept, 5);
  EXPECT_GT(Ends.Ends.load() + static_cast<int>(SyncMgr.load()->PendingCount()), 0)
      << "the looping emitter never queued its end notice";
}

INSTANTIATE_TEST_SUITE_P(Paths, AudioThread,
                         testing::Values(TCase{TPath::DirectSound, 1}, TCase{TPath::DirectSound, 2},
                                         TCase{TPath::DirectSound, 6}, TCase{TPath::DirectSound, 8},
                                         TCase{TPath::Wasapi, 1}, TCase{TPath::Wasapi, 2}, TCase{TPath::Wasapi, 6},
                                         TCase{TPath::Wasapi, 8}),
                         CaseName);

// An offline render pulls its passes on the program's thread through the
// offline output: the same steady scene allocates nothing there either.
// Channels 2 with Binaural: through the binaural stage, whose data set
// changes between passes now and then (every voice then crossfades).
void OfflineSteadyScene(uint8_t Channels, bool Binaural) {
  TCrUnitSequence Units{&QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  TOrbit Orbit;
  TEndCounter Ends;
  TBlinker Blinker;
  TVictims Victims;
  TQv3DSoundRenderer Renderer(Channels, kRate);
  std::shared_ptr<const TQv3DHrtfSet> Sets[2];
  if (Binaural) {
    Sets[0] = TQv3DHrtfSet::Load("", kRate);
    // The same head turned a quarter turn: every pair changes.
    std::vector<TQv3DHrtfSet::TPrepared> Turned;
    for (size_t i = 0; i < Sets[0]->Count(); ++i) {
      TQv3DHrtfSet::TPrepared D = Sets[0]->Direction(i);
      const float X = D.Direction[0];
      D.Direction[0] = -D.Direction[1];
      D.Direction[1] = X;
      Turned.push_back(std::move(D));
    }
    // Its common part a little louder, so that it changes too.
    TQv3DHrtfSet::TCommon Common = Sets[0]->Common();
    for (auto& Ear : Common.Ear)
      for (float& V : Ear) V *= 1.25f;
    Sets[1] = std::make_shared<const TQv3DHrtfSet>(std::move(Turned), std::move(Common), kRate, 0, "turned");
    Renderer.UseHrtf(Sets[0]);
  }
  BuildScene(Renderer, Orbit, Ends, Blinker, Victims);
  TQvOfflineOutput Output;
  Output.SetParameters(MakeAudioParameters(kRate, Channels, 0));
  TQv3DOutputFilterAdapter Adapter(&Renderer);
  Adapter.SetTarget(&Output);
  ASSERT_EQ(Adapter.Target(), &Output);
  Output.Play();
  static constexpr uint32_t kFrames[] = {1024, 441, 200, 1};  // the longest first
  std::vector<float> Buffer(kFrames[0] * Channels);
  ASSERT_EQ(Output.Render(Buffer.data(), kFrames[0]), kFrames[0]);
  TAllocationTally Tally;
  bool Sounded = false;
  for (int i = 0; i < kCountedPasses; ++i) {
    const uint32_t Frames = kFrames[i % 4];
    if (Binaural && i % 50 == 25) {
      Renderer.Lock();
      Renderer.UseHrtf(Sets[(i / 50) % 2 == 0 ? 1 : 0]);  // the old one stays in Sets
      Renderer.Unlock();
    }
    Victims.Before(i, Renderer);
    uint32_t Got;
    {
      TAllocationWatch Watch(Tally);
      Got = Output.Render(Buffer.data(), Frames);
    }
    ASSERT_EQ(Got, Frames);
    Sounded =
        Sounded || std::any_of(Buffer.begin(), Buffer.begin() + Frames * Channels, [](float V) { return V != 0; });
  }
  EXPECT_TRUE(Sounded);
  EXPECT_EQ(Victims.Kept, 5);
  EXPECT_EQ(Tally.News, 0u) << "allocations in " << kCountedPasses << " passes; the first ones of " << Tally.Sizes[0]
                            << ", " << Tally.Sizes[1] << ", " << Tally.Sizes[2] << ", " << Tally.Sizes[3] << " bytes";
  EXPECT_EQ(Tally.Deletes, 0u) << "frees in " << kCountedPasses << " passes";
}

TEST(OfflinePasses, SteadyScenePassesAllocateNothing) { OfflineSteadyScene(6, false); }

TEST(OfflinePasses, SteadyBinauralScenePassesAllocateNothing) { OfflineSteadyScene(2, true); }

// Keeps P observable, so that an allocation whose result looks unused is
// not optimised away.
void Keep(const void* P) { asm volatile("" : : "r"(P) : "memory"); }

// The count the test above relies on: every form of the allocation
// functions is seen on the watched thread, and nothing of another thread
// allocating at the same time.
TEST(CountingNew, SeesEveryFormOnTheWatchedThreadOnly) {
  struct alignas(64) TWide {
    float V[16];
  };
  std::atomic<bool> Go{false}, Done{false};
  std::thread Other([&] {
    while (!Go.load()) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) Keep(std::make_unique<int>(i).get());
    Done.store(true);
  });
  TAllocationTally Tally;
  uintptr_t WideAddress = 0;
  {
    TAllocationWatch Watch(Tally);  // destroyed last: the frees below are counted
    Go.store(true);
    std::vector<float> Plain(100);
    auto Array = std::make_unique<int[]>(7);
    auto Wide = std::make_unique<TWide>();
    std::unique_ptr<int> Quiet(new (std::nothrow) int(3));
    for (const void* P : {static_cast<const void*>(Plain.data()), static_cast<const void*>(Array.get()),
                          static_cast<const void*>(Wide.get()), static_cast<const void*>(Quiet.get())})
      Keep(P);
    WideAddress = reinterpret_cast<uintptr_t>(Wide.get());
    while (!Done.load()) std::this_thread::yield();
  }
  Other.join();
  EXPECT_EQ(Tally.News, 4u);
  EXPECT_EQ(Tally.Deletes, 4u);
  EXPECT_EQ(Tally.Sizes[0], 100 * sizeof(float));
  EXPECT_EQ(WideAddress % 64, 0u);
}

}  // namespace
