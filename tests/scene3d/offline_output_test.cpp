// The offline output against the device path: the same scene, built by
// TQv3DAudio::Setup on the real output (DirectSound stand-in over SDL2's
// disk driver) and by TQv3DAudio::SetupOffline, rendered in the passes the
// device asked for, must give the same floats bit for bit; and the device's
// capture must hold exactly those floats as PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "StreamFixtures.h"
#include "audio/QvAudio.h"
#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "graph/QvOfflineOutput.h"
#include "platform/SysApi.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudioFilters.h"
#include "scene3d/Qv3DStreamSound.h"

namespace {

using streamtest::kRate;
constexpr uint8_t kChannels = 6;

// Hands every pull to the adapter and keeps its size and its floats.
class TFloatRecorder final : public TQvTargetFilter {
public:
  explicit TFloatRecorder(TQv3DOutputFilterAdapter& A) : TQvTargetFilter(A.Parameters), Adapter_(A) {
    Passes.reserve(8192);
    Floats.reserve(static_cast<size_t>(kRate) * kChannels * 4);
  }
  ~TFloatRecorder() override { Detach(); }
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }
  // Audio thread: no allocation while the reserves last.
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    const uint32_t got = Adapter_.ReadData(Buffer, Size, Sync);
    const size_t n = got / sizeof(float);
    if (Passes.size() < Passes.capacity() && Floats.size() + n <= Floats.capacity()) {
      Passes.push_back(static_cast<int32_t>(Size / FloatFrameSize(Parameters)));
      const auto* f = static_cast<const float*>(Buffer);
      Floats.insert(Floats.end(), f, f + n);
    }
    return got;
  }
  std::vector<int32_t> Passes;
  std::vector<float> Floats;

private:
  TQv3DOutputFilterAdapter& Adapter_;
};

// Moves its emitter along x at 8 m/s, pass by pass, from the pass's own
// time: Doppler and placement change in every pass.
struct TMover {
  float X = -3.0f;
  void Move(void* Sender, double TimeDelta) {
    X += static_cast<float>(8.0 * TimeDelta);
    static_cast<TQv3DCustomEmitter*>(Sender)->Position = TQv3DVector{X, 2.0f, -1.0f};
  }
};

// A moving mono voice, a looping one behind, a stereo sound played direct
// and a streamed file at the side, on Audio3D's renderer.
struct TScene {
  TScene(TQv3DAudio& Audio3D, const std::string& StreamPath) {
    for (int32_t i = 0; i < kRate; ++i) {
      Mono.push_back(0.4f * std::sin(0.05f * static_cast<float>(i)) + 0.2f);
      Stereo.push_back(0.3f * std::sin(0.011f * static_cast<float>(i)));
      Stereo.push_back(0.3f * std::cos(0.017f * static_cast<float>(i)));
    }
    Stream = std::make_unique<TQvStreamedSound>(&Audio3D);
    Stream->Open(StreamPath);
    TQv3DAudioLockScope lock(Audio3D);
    TQv3DSoundRenderer& r = *Audio3D.Renderer;
    auto* mono = new TQv3DStaticSound(Mono.data(), kRate, MakeAudioParameters(kRate, 1, 0));
    r.Sounds->Add(mono);  // the renderer's list owns it
    auto* moving = new TQv3DStaticEmitter(mono);
    moving->OnUpdate = MakeMethod<&TMover::Move>(&Mover);
    auto* looping = new TQv3DStaticSound(Mono.data(), kRate / 3, MakeAudioParameters(kRate, 1, 0));
    looping->SetLoop(true);
    r.Sounds->Add(looping);
    auto* behind = new TQv3DStaticEmitter(looping);
    behind->Position = TQv3DVector{0.5f, 0.0f, 4.0f};
    behind->Gain = 0.5f;
    behind->SetPitch(1.25f);
    auto* stereo = new TQv3DStaticSound(Stereo.data(), kRate, MakeAudioParameters(kRate, 2, 0));
    r.Sounds->Add(stereo);
    (void)new TQv3DStaticEmitter(stereo);  // its sound's emitter list owns it
    auto* streamed = new TQv3DStreamEmitter(Stream->Sound3D);
    streamed->Position = TQv3DVector{-4.0f, 0.0f, 0.0f};
  }

  std::vector<float> Mono, Stereo;
  TMover Mover;
  std::unique_ptr<TQvStreamedSound> Stream;
};

std::vector<int16_t> ReadCapture(const std::string& Path) {
  const std::vector<uint8_t> bytes = qvtest::ReadBytes(Path);
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

size_t LeadingZeros(const std::vector<int16_t>& S) {
  size_t n = 0;
  while (n < S.size() && S[n] == 0) ++n;
  return n - n % kChannels;
}

TEST(OfflineOutput, RendersWhatTheDevicePathPlaysForTheSamePasses) {
  const std::string dir = qvtest::MakeTempDir("offline_output");
  const std::string path = streamtest::WriteSound(dir, "side.wav", kRate * 2, 1);
  ASSERT_FALSE(path.empty());
  const std::string capture = dir + "/capture.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
  TCrUnitSequence units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit,
                        &QvWAVUnit,      &QvMirovexUnit,    &CrMathUnit,      &Qv3DRingBufferUnit};
  std::vector<int32_t> passes;
  std::vector<float> played;
  {
    TQvAudio audio;
    ASSERT_TRUE(audio.SetupDriver()) << audio.LastError();
    TQv3DAudio device(&audio, kChannels, kRate, 16);
    ASSERT_TRUE(device.Setup());
    // The tap goes between the adapter and the driver output before the
    // scene exists: the passes before it rendered nothing.
    device.OutputAdapter->SetTarget(nullptr);
    TFloatRecorder recorder(*device.OutputAdapter);
    recorder.SetTarget(device.DriverOutput.get());
    {
      TScene scene(device, path);
      device.DriverOutput->Play();
      qvwin::Sleep(1000);  // the disk driver plays in real time
      device.DriverOutput->Pause();
      recorder.SetTarget(nullptr);
      TQv3DAudioLockScope lock(device);
      EXPECT_EQ(scene.Stream->Sound3D->Underruns, 0u);
    }
    passes = recorder.Passes;
    played = recorder.Floats;
    device.Shutdown();  // closes the device, which completes the capture file
  }
  ASSERT_GT(passes.size(), 4u);

  TQv3DAudio offline(nullptr, kChannels, kRate, 16);
  offline.SetupOffline();
  ASSERT_TRUE(offline.OfflineOutput);
  std::vector<float> rendered;
  {
    TScene scene(offline, path);
    for (int32_t frames : passes) {
      const size_t at = rendered.size();
      rendered.resize(at + static_cast<size_t>(frames) * kChannels);
      EXPECT_TRUE(scene.Stream->KeepUp(frames));
      EXPECT_EQ(offline.OfflineOutput->Render(rendered.data() + at, static_cast<uint32_t>(frames)),
                static_cast<uint32_t>(frames));
    }
    TQv3DAudioLockScope lock(offline);
    EXPECT_EQ(scene.Stream->Sound3D->Underruns, 0u);
  }
  ASSERT_EQ(rendered.size(), played.size());
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < played.size(); ++i)
    if (std::memcmp(&rendered[i], &played[i], sizeof(float)) != 0 && mismatches++ == 0) first = i;
  EXPECT_EQ(mismatches, 0u) << "of " << played.size() << ", first at " << first << ": " << rendered[first]
                            << " instead of " << played[first];

  // What the device played: the same floats as 16-bit PCM, after the
  // silence of its buffer and up to the silence it wrote once paused (what
  // it was handed last may not have been played by then).
  const TQvAudioParametersEx pcm = MakeAudioParametersEx(kRate, kChannels, 16, 0);
  std::vector<int16_t> expected(rendered.size());
  WriteSamples(pcm, rendered.data(), expected.data(), static_cast<int32_t>(rendered.size() / kChannels));
  std::vector<int16_t> got = ReadCapture(capture);
  while (!got.empty() && got.back() == 0) got.pop_back();
  const size_t start = LeadingZeros(got), lead = LeadingZeros(expected);
  ASSERT_GT(got.size(), start + static_cast<size_t>(kRate / 2) * kChannels);
  const size_t compared = std::min(got.size() - start, expected.size() - lead);
  size_t pcmMismatches = 0;
  for (size_t i = 0; i < compared; ++i)
    if (got[start + i] != expected[lead + i]) ++pcmMismatches;
  EXPECT_EQ(pcmMismatches, 0u) << "of " << compared;
  std::remove(capture.c_str());
}

// Without a source, paused, or for no frames: silence and nothing pulled.
TEST(OfflineOutput, RendersSilenceWhenItHasNothingToPull) {
  TQvOfflineOutput output;
  output.SetParameters(MakeAudioParameters(kRate, 2, 0));
  std::vector<float> buffer(64, 1.0f);
  EXPECT_EQ(output.Render(buffer.data(), 32), 0u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(output.Render(nullptr, 32), 0u);
  EXPECT_EQ(output.Render(buffer.data(), 0), 0u);
}

}  // namespace
