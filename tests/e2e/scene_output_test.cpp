// A scene built by hand plays through the real output chain (adapter,
// driver output, DirectSound stand-in over SDL2's disk driver); the capture
// must hold exactly what the renderer computes for the same scene.
#include "CrMath.h"
#include "CrPersistent.h"
#include "CrSysUtils.h"
#include "Qv3DAudioFilters.h"
#include "Qv3DRingBuffer.h"
#include "QvAudio.h"
#include "QvDirectSound.h"
#include "QvSyncUtils.h"
#include "QvUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 44100;
constexpr int32_t kSoundFrames = kRate / 4;

std::vector<float> TestSignal() {
  // Starts away from zero, so the first rendered frame marks the start.
  std::vector<float> s(kSoundFrames);
  for (int32_t i = 0; i < kSoundFrames; ++i)
    s[static_cast<size_t>(i)] = 0.3f + 0.25f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

// One mono sound played by one emitter at (2, 1, 0).
void BuildScene(TQv3DSoundRenderer& Renderer, const std::vector<float>& Signal) {
  auto* sound = new TQv3DStaticSound(Signal.data(), kSoundFrames, MakeAudioParameters(kRate, 1, 0));
  Renderer.Sounds->Add(sound);  // the renderer's sound list owns it
  auto* emitter = new TQv3DStaticEmitter(sound);  // owned by the sound's emitter list
  emitter->Position = TQv3DVector{2.0f, 1.0f, 0.0f};
}

// Passes every pull on to the adapter and notes its size: gain ramps span a
// pass, so the reference must be rendered in the same passes.
class PassRecorder final : public TQvTargetFilter {
public:
  explicit PassRecorder(TQv3DOutputFilterAdapter& A) : TQvTargetFilter(A.Parameters), Adapter(A) {
    Passes.reserve(4096);
  }
  ~PassRecorder() override { Detach(); }
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    if (Passes.size() < Passes.capacity()) Passes.push_back(static_cast<int32_t>(Size / FloatFrameSize(Parameters)));
    return Adapter.ReadData(Buffer, Size, Sync);
  }
  TQv3DOutputFilterAdapter& Adapter;
  std::vector<int32_t> Passes;
};

std::vector<int16_t> ReadCapture(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST(SceneOutput, CaptureEqualsTheRenderedScene) {
  const std::string capture = std::string(QUENVO_TEST_TMP) + "/scene_output.raw";
  std::remove(capture.c_str());
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
  const std::vector<float> signal = TestSignal();
  const TQvAudioParametersEx pcm = MakeAudioParametersEx(kRate, 2, 16, 0);
  std::vector<int32_t> passes;
  {
    TCrUnitSequence units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit,
                          &CrMathUnit, &Qv3DRingBufferUnit};
    TQvAudio audio;
    ASSERT_TRUE(audio.SetupDriver()) << audio.LastError();
    std::unique_ptr<TQvStreamDriver> driver = audio.Driver->CreateStreamDriver(audio.DeviceId, pcm);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->Open());
    TQv3DSoundRenderer renderer(2, kRate);
    BuildScene(renderer, signal);
    {
      TQvDriverOutput output(driver.get());
      output.SetParameters(MakeAudioParameters(kRate, 2, 0));
      TQv3DOutputFilterAdapter adapter(&renderer);
      PassRecorder recorder(adapter);
      recorder.SetTarget(&output);
      output.Play();
      Sleep(700);  // the disk driver plays in real time
      output.Stop();
      recorder.SetTarget(nullptr);
      passes = recorder.Passes;
    }
    driver.reset();  // closes the device, which completes the capture file
  }

  // The same scene rendered in one pass, converted as the output converts.
  TCrUnitSequence units{&CrMathUnit, &Qv3DRingBufferUnit};
  TQv3DSoundRenderer reference(2, kRate);
  BuildScene(reference, signal);
  TQv3DListener listener;
  std::vector<float> mix;
  for (int32_t frames : passes) {
    const size_t at = mix.size();
    mix.resize(at + static_cast<size_t>(frames) * 2);
    reference.Render(&listener, frames, mix.data() + at);
  }
  std::vector<int16_t> expected(mix.size());
  WriteSamples(pcm, mix.data(), expected.data(), static_cast<int32_t>(mix.size() / 2));

  // After the leading silence of the device buffer the capture is the
  // rendered stream, sample for sample, up to where the output stopped.
  const std::vector<int16_t> got = ReadCapture(capture);
  size_t start = 0;
  while (start < got.size() && got[start] == 0) ++start;
  start -= start % 2;  // frame boundary
  const size_t compared = std::min(got.size() - start, expected.size());
  ASSERT_GE(compared, static_cast<size_t>(kSoundFrames) * 2) << "capture too short: " << got.size();
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < compared; ++i)
    if (got[start + i] != expected[i] && mismatches++ == 0) first = i;
  EXPECT_EQ(mismatches, 0u) << "first difference at sample " << first << ": " << got[start + first]
                            << " instead of " << expected[first] << " (start " << start << ")";
  std::remove(capture.c_str());
}

}  // namespace
