// Streamed sounds through the real output chain (renderer, adapter, driver
// output, DirectSound stand-in over SDL2's disk driver): the capture of a
// streamed file must hold, sample for sample, what the renderer makes of
// the static sound the same file decodes to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/SceneTap.h"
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
#include "platform/SysApi.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudioFilters.h"
#include "scene3d/Qv3DStreamSound.h"

namespace {

using streamtest::kRate;

std::vector<int16_t> ReadCapture(const std::string& Path) {
  const std::vector<uint8_t> bytes = qvtest::ReadBytes(Path);
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

struct TCase {
  const char* Name;
  int Channels;
  int32_t Frames;
  bool Loop;
  int32_t SeekTo;  // before playing; 0 for none
};

TEST(StreamOutput, CaptureEqualsTheStaticSoundRendered) {
  const std::string dir = qvtest::MakeTempDir("stream_output");
  const TCase cases[] = {
      {"mono.wav", 1, kRate / 2, false, 0},
      {"stereo.flac", 2, kRate / 2, false, 0},
      {"loop.wav", 1, kRate / 8, true, 0},
      {"seek.wav", 1, kRate, false, kRate / 2 + 123},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = streamtest::WriteSound(dir, c.Name, c.Frames, c.Channels);
    ASSERT_FALSE(path.empty());
    const std::string capture = dir + "/" + c.Name + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    streamtest::TDecoded decoded;
    std::string failure;
    std::vector<int32_t> passes;
    {
      TCrUnitSequence units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit,
                            &QvWAVUnit,      &QvMirovexUnit,    &CrMathUnit,      &Qv3DRingBufferUnit};
      TQvAudio audio;
      ASSERT_TRUE(audio.SetupDriver()) << audio.LastError();
      const TQvAudioParametersEx pcm = MakeAudioParametersEx(kRate, 2, 16, 0);
      std::unique_ptr<TQvStreamDriver> driver = audio.Driver->CreateStreamDriver(audio.DeviceId, pcm);
      ASSERT_TRUE(driver);
      ASSERT_TRUE(driver->Open());
      // The chain TQv3DAudio builds, by hand, with a tap that notes the
      // passes the device asked for.
      TQv3DAudio audio3d(nullptr, 2, kRate, 16);
      audio3d.Renderer = std::make_unique<TQv3DSoundRenderer>(2, kRate);
      decoded = streamtest::DecodeStatic(audio3d, path);
      ASSERT_EQ(decoded.Frames(), c.Frames);
      TQvStreamedSound stream(&audio3d);
      stream.Open(path, c.Loop);
      if (c.SeekTo > 0) {
        ASSERT_TRUE(stream.Seek(c.SeekTo, c.Loop));
      }
      {
        TQvDriverOutput output(driver.get());
        output.SetParameters(MakeAudioParameters(kRate, 2, 0));
        TQv3DOutputFilterAdapter adapter(audio3d.Renderer.get());
        scenetap::TPassRecorder recorder(adapter);
        recorder.SetTarget(&output);
        {
          TQv3DAudioLockScope lock(audio3d);
          auto* e = new TQv3DStreamEmitter(stream.Sound3D);
          e->Position = TQv3DVector{2.0f, 1.0f, 0.0f};
          // A seek drops the frames before it, which the delay of distance
          // would still read from the static sound.
          if (c.SeekTo > 0) e->Flags = rfGain;
        }
        output.Play();
        qvwin::Sleep(900);  // the disk driver plays in real time
        output.Stop();
        recorder.SetTarget(nullptr);
        passes = recorder.Passes;
      }
      failure = stream.Failure();
      {
        TQv3DAudioLockScope lock(audio3d);
        EXPECT_EQ(stream.Sound3D->Underruns, 0u);
      }
      driver.reset();  // closes the device, which completes the capture file
    }
    EXPECT_TRUE(failure.empty()) << failure;

    // The static sound's emitter from the same frame, rendered in the same
    // passes (gain ramps and the first pass's sweep to the delayed position
    // span a pass).
    TCrUnitSequence units{&CrMathUnit, &Qv3DRingBufferUnit};
    const std::vector<float> samples = streamtest::Repeated(decoded.Samples, c.Loop ? 12 : 1);
    const std::vector<float> mix = scenetap::RenderInPasses(2, passes, [&](TQv3DSoundRenderer& R) {
      auto* sound = new TQv3DStaticSound(samples.data(), static_cast<int32_t>(samples.size() / decoded.Channels),
                                         MakeAudioParameters(kRate, decoded.Channels, 0));
      R.Sounds->Add(sound);
      auto* e = new TQv3DStaticEmitter(sound);
      e->Position = TQv3DVector{2.0f, 1.0f, 0.0f};
      e->SetPlaybackFrame(c.SeekTo);
      if (c.SeekTo > 0) e->Flags = rfGain;
    });
    const TQvAudioParametersEx pcm = MakeAudioParametersEx(kRate, 2, 16, 0);
    std::vector<int16_t> expected(mix.size());
    WriteSamples(pcm, mix.data(), expected.data(), static_cast<int32_t>(mix.size() / 2));
    // Both start with silence: the device's buffer, the delay of distance.
    const std::vector<int16_t> got = ReadCapture(capture);
    size_t start = 0;
    while (start < got.size() && got[start] == 0) ++start;
    start -= start % 2;
    size_t lead = 0;
    while (lead < expected.size() && expected[lead] == 0) ++lead;
    lead -= lead % 2;
    ASSERT_GT(got.size(), start + static_cast<size_t>(kRate / 4));
    const size_t compared = std::min(got.size() - start, expected.size() - lead);
    size_t mismatches = 0, first = 0;
    for (size_t i = 0; i < compared; ++i)
      if (got[start + i] != expected[lead + i] && mismatches++ == 0) first = i;
    EXPECT_EQ(mismatches, 0u) << "of " << compared << ", first at " << first << ": " << got[start + first]
                              << " instead of " << expected[lead + first];
    std::remove(capture.c_str());
  }
}

}  // namespace
