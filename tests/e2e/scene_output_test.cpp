// A scene built by hand plays through the real output chain (adapter,
// driver output, DirectSound stand-in over SDL2's disk driver); the capture
// must hold exactly what the renderer computes for the same scene.
#include "../common/SceneTap.h"
#include "audio/QvAudio.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudioFilters.h"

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

using qvwin::Sleep;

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
    TCrUnitSequence units{&CrSysUtilsUnit,    &CrPersistentUnit, &QvSyncUtilsUnit,
                          &QvDirectSoundUnit, &CrMathUnit,       &Qv3DRingBufferUnit};
    TQvAudio audio;
    ASSERT_TRUE(audio.SetupDriver()) << audio.LastError();
    std::unique_ptr<TQvStreamDriver> driver = audio.Driver->CreateStreamDriver(audio.DeviceId, pcm);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->Open());
    TQv3DSoundRenderer renderer(2, kRate);
    scenetap::BuildScene(renderer, signal);
    {
      TQvDriverOutput output(driver.get());
      output.SetParameters(MakeAudioParameters(kRate, 2, 0));
      TQv3DOutputFilterAdapter adapter(&renderer);
      scenetap::TPassRecorder recorder(adapter);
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
  const std::vector<float> mix =
      scenetap::RenderInPasses(2, passes, [&](TQv3DSoundRenderer& R) { scenetap::BuildScene(R, signal); });
  std::vector<int16_t> expected(mix.size());
  WriteSamples(pcm, mix.data(), expected.data(), static_cast<int32_t>(mix.size() / 2));

  // After the leading silence of the device buffer (and of the sound's
  // delay, which the rendered stream starts with as well) the capture is the
  // rendered stream, sample for sample, up to where the output stopped.
  const std::vector<int16_t> got = ReadCapture(capture);
  size_t start = 0, heard = 0;
  while (start < got.size() && got[start] == 0) ++start;
  while (heard < expected.size() && expected[heard] == 0) ++heard;
  start -= start % 2;  // frame boundaries
  heard -= heard % 2;
  ASSERT_LT(heard, static_cast<size_t>(kRate) / 50) << "the rendered stream starts with a long silence";
  const size_t compared = std::min(got.size() - start, expected.size() - heard);
  ASSERT_GE(compared, static_cast<size_t>(kSoundFrames) * 2) << "capture too short: " << got.size();
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < compared; ++i)
    if (got[start + i] != expected[heard + i] && mismatches++ == 0) first = i;
  EXPECT_EQ(mismatches, 0u) << "first difference at sample " << first << ": " << got[start + first] << " instead of "
                            << expected[heard + first] << " (start " << start << ")";
  std::remove(capture.c_str());
}

}  // namespace
