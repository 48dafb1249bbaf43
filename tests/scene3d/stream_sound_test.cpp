// Streamed sounds in a renderer driven pass by pass: the worker decodes the
// real file while the test renders, and every pass must equal the same pass
// of the static sound the file decodes to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "StreamFixtures.h"
#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "platform/Exceptions.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DStreamSound.h"

namespace {

using streamtest::kRate;

constexpr int32_t kPass = 441;

struct TEndCounter {
  std::atomic<int> Count{0};
  void Ended(TQv3DCustomEmitter*) { ++Count; }
};

class StreamSound : public ::testing::Test {
protected:
  void SetUp() override { Audio3D.Renderer = std::make_unique<TQv3DSoundRenderer>(2, kRate); }

  // Until the worker has filled the ring or finished.
  void WaitFed(TQvStreamedSound& S) {
    for (int i = 0; i < 5000; ++i) {
      {
        TQv3DAudioLockScope lock(Audio3D);
        if (S.Sound3D->Room() < TQvStreamedSound::ChunkFrames || S.Sound3D->Finished()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the worker did not fill the ring";
  }

  static std::vector<float> Pass(TQv3DSoundRenderer& R, TQv3DListener& L, int32_t Frames = kPass) {
    std::vector<float> out(static_cast<size_t>(Frames) * 2);
    R.Render(&L, Frames, out.data());
    return out;
  }

  // The static sound of Samples in the reference renderer, with an emitter
  // placed as the stream's.
  TQv3DStaticEmitter* ReferenceEmitter(const std::vector<float>& Samples, uint32_t Channels, TQv3DVector At) {
    auto* sound = new TQv3DStaticSound(Samples.data(), static_cast<int32_t>(Samples.size() / Channels),
                                       MakeAudioParameters(kRate, Channels, 0));
    Reference.Sounds->Add(sound);
    auto* e = new TQv3DStaticEmitter(sound);
    e->Position = At;
    return e;
  }

  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit,   &QvWAVUnit,
                        &QvMirovexUnit,  &CrMathUnit,       &Qv3DRingBufferUnit};
  TQv3DAudio Audio3D{nullptr, 2, kRate, 16};
  TQv3DSoundRenderer Reference{2, kRate};
  TQv3DListener Listener, RefListener;
  std::string Dir = qvtest::MakeTempDir("stream");
};

struct TCase {
  const char* Name;
  int Channels;
  int32_t Frames;
  bool Loop;
  float Pitch;
};

TEST_F(StreamSound, PlaysPassForPassAsTheStaticSound) {
  const TCase cases[] = {
      {"mono.wav", 1, 30000, false, 1.0f},    {"pitched.wav", 1, 30000, false, 1.37f},
      {"stereo.flac", 2, 30000, false, 1.0f}, {"loop.wav", 1, 5000, true, 1.0f},
      {"loop.flac", 2, 5000, true, 1.0f},     {"loop-pitched.wav", 1, 4999, true, 0.71f},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = streamtest::WriteSound(Dir, c.Name, c.Frames, c.Channels);
    ASSERT_FALSE(path.empty());
    const streamtest::TDecoded decoded = streamtest::DecodeStatic(Audio3D, path);
    ASSERT_EQ(decoded.Frames(), c.Frames);
    // A loop plays on from frame 0 after the last frame: the static sound
    // of five repetitions in a row, played once.
    const int times = c.Loop ? 5 : 1;
    TQv3DStaticEmitter* ref =
        ReferenceEmitter(streamtest::Repeated(decoded.Samples, times), decoded.Channels, TQv3DVector{2.0f, 1.0f, 0.0f});
    ref->SetPitch(c.Pitch);
    TEndCounter streamEnds, refEnds;
    ref->OnEnd = MakeMethod<&TEndCounter::Ended>(&refEnds);

    TQvStreamedSound stream(&Audio3D);
    stream.Open(path, c.Loop);
    EXPECT_NEAR(stream.LengthFrames, c.Frames, kRate / 1000);  // decoders tell whole milliseconds
    {
      TQv3DAudioLockScope lock(Audio3D);
      auto* e = new TQv3DStreamEmitter(stream.Sound3D);
      e->Position = TQv3DVector{2.0f, 1.0f, 0.0f};
      e->SetPitch(c.Pitch);
      e->OnEnd = MakeMethod<&TEndCounter::Ended>(&streamEnds);
    }
    // Four and a half repetitions of a loop; past the end of a single play.
    const int64_t frames = c.Loop ? static_cast<int64_t>(c.Frames) * 9 / 2 : c.Frames + 3000;
    const int64_t passes = static_cast<int64_t>(static_cast<double>(frames) / (kPass * c.Pitch));
    size_t mismatches = 0;
    int64_t first = -1;
    for (int64_t p = 0; p < passes; ++p) {
      WaitFed(stream);
      const std::vector<float> got = Pass(*Audio3D.Renderer, Listener);
      const std::vector<float> want = Pass(Reference, RefListener);
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && mismatches++ == 0) first = p * kPass * 2 + static_cast<int64_t>(i);
    }
    EXPECT_EQ(mismatches, 0u) << "first at sample " << first;
    {
      TQv3DAudioLockScope lock(Audio3D);
      EXPECT_EQ(stream.Sound3D->Underruns, 0u);
    }
    SyncMgrFlush();
    if (c.Loop)
      EXPECT_EQ(streamEnds.Count.load(), static_cast<int>(frames / c.Frames));  // one per repetition
    else
      EXPECT_EQ(streamEnds.Count.load(), refEnds.Count.load());  // from the same pass on, in every pass
    EXPECT_GT(streamEnds.Count.load(), 0);
    EXPECT_TRUE(stream.Failure().empty()) << stream.Failure();
    Reference.Sounds->Clear();
  }
}

TEST_F(StreamSound, SeeksToTheFrameTheStaticSoundSeeksTo) {
  for (const char* name : {"seek.wav", "seek.flac", "seek.ogg", "seek.mp3"}) {
    SCOPED_TRACE(name);
    Reference.Sounds->Clear();
    const std::string path = streamtest::WriteSound(Dir, name, 90000, 1);
    ASSERT_FALSE(path.empty());
    const streamtest::TDecoded decoded = streamtest::DecodeStatic(Audio3D, path);
    // Without the delay of distance: a seek drops the frames before it, which
    // a delayed emitter would still read from the static sound.
    TQv3DStaticEmitter* ref = ReferenceEmitter(decoded.Samples, 1, TQv3DVector{2.0f, 1.0f, 0.0f});
    ref->Flags = rfGain;
    TQvStreamedSound stream(&Audio3D);
    stream.Open(path);
    {
      TQv3DAudioLockScope lock(Audio3D);
      auto* e = new TQv3DStreamEmitter(stream.Sound3D);
      e->Position = TQv3DVector{2.0f, 1.0f, 0.0f};
      e->Flags = rfGain;
    }
    // Forward, backward to a frame that is no whole millisecond, to 0, and
    // forward past what the ring held.
    for (const int32_t target : {-1, 30000, 1234, 0, 77777}) {
      SCOPED_TRACE(target);
      if (target >= 0) {
        ASSERT_TRUE(stream.Seek(target, false));
        ref->SetPlaybackFrame(target);
        TQv3DAudioLockScope lock(Audio3D);
        EXPECT_EQ(stream.Sound3D->FileFrame(), target);
      }
      size_t mismatches = 0;
      for (int p = 0; p < 20; ++p) {
        WaitFed(stream);
        const std::vector<float> got = Pass(*Audio3D.Renderer, Listener);
        const std::vector<float> want = Pass(Reference, RefListener);
        for (size_t i = 0; i < got.size(); ++i) mismatches += got[i] != want[i];
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
}

// What goes wrong under a stream ends it where its frames end, with the
// end notice and a reason.
TEST_F(StreamSound, AFileThatFailsWhileStreamingEndsTheStream) {
  struct TFault {
    const char* Name;
    const char* Reason;
    int32_t Frames;  // of the file written
  };
  const TFault faults[] = {
      {"cut-short", "cut short", 100000},
      {"removed", "removed", 10 * kRate},
      {"replaced", "replaced", 10 * kRate},
  };
  for (const TFault& f : faults) {
    SCOPED_TRACE(f.Name);
    const std::string path = streamtest::WriteSound(Dir, std::string(f.Name) + ".wav", f.Frames, 1);
    ASSERT_FALSE(path.empty());
    const std::string name = f.Name;
    // Cut after 40000 frames, the header still promising 100000.
    if (name == "cut-short") std::filesystem::resize_file(path, 44 + 40000 * 2);
    TQvStreamedSound stream(&Audio3D);
    stream.Open(path);
    TEndCounter ends;
    {
      TQv3DAudioLockScope lock(Audio3D);
      auto* e = new TQv3DStreamEmitter(stream.Sound3D);
      e->OnEnd = MakeMethod<&TEndCounter::Ended>(&ends);
    }
    if (name == "removed") std::filesystem::remove(path);
    if (name == "replaced") {
      const std::string other = streamtest::WriteSound(Dir, "other.wav", 5000, 1);
      std::filesystem::rename(other, path);
    }
    bool ended = false;
    for (int p = 0; p < 2000 && !ended; ++p) {
      WaitFed(stream);
      Pass(*Audio3D.Renderer, Listener, 4410);
      TQv3DAudioLockScope lock(Audio3D);
      ended = stream.Sound3D->Ended();
    }
    EXPECT_TRUE(ended);
    EXPECT_NE(stream.Failure().find(f.Reason), std::string::npos) << stream.Failure();
    SyncMgrFlush();
    EXPECT_GT(ends.Count.load(), 0);
    if (name == "cut-short") {
      // Every frame that was there played: the position stopped at them.
      TQv3DAudioLockScope lock(Audio3D);
      EXPECT_EQ(stream.Sound3D->View().Frames + stream.Sound3D->WindowBase(), 40000);
    }
  }
}

// Decoders that open any source: the first with a format that cannot be
// played, the second with four mono frames.
int gPlainCreated = 0;
class TNoChannelsDecoder : public TQvDecoder {
public:
  CR_CLASS(TNoChannelsDecoder, TQvDecoder)
  using TQvDecoder::TQvDecoder;
  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P) { return std::make_unique<TNoChannelsDecoder>(P); }
  void GetInfo(TQvAudioParametersEx& F) override { F = MakeAudioParametersEx(kRate, 0, 16); }
  bool Open() override { return true; }
  void Close() override {}
  TQvDecodeResult Decode() override { return drEnd; }
  void GetPacket(TQvPacket& P) override { P = {}; }
  bool Seek(int32_t, int32_t) override { return false; }
  int32_t GetLength() override { return -1; }
};
class TPlainDecoder : public TNoChannelsDecoder {
public:
  CR_CLASS(TPlainDecoder, TNoChannelsDecoder)
  explicit TPlainDecoder(TQvProtocol* P) : TNoChannelsDecoder(P) { ++gPlainCreated; }
  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P) { return std::make_unique<TPlainDecoder>(P); }
  void GetInfo(TQvAudioParametersEx& F) override { F = MakeAudioParametersEx(kRate, 1, 16); }
  TQvDecodeResult Decode() override { return Done_++ == 0 ? drPacket : drEnd; }
  void GetPacket(TQvPacket& P) override { P = {0, 8, Frames_}; }

private:
  int Done_ = 0;
  int16_t Frames_[4] = {100, 200, 300, 400};
};

// The first decoder to open a file is the stream's, and one whose format
// cannot be played is named as the reason; a static sound passes it over
// for the next class.
TEST_F(StreamSound, ADecoderWithoutAPlayableFormatIsTheReasonNotPassedOver) {
  RegistrationServer->RegisterClass(&TNoChannelsDecoder::ClassInfo, &TNoChannelsDecoder::Create);
  RegistrationServer->RegisterClass(&TPlainDecoder::ClassInfo, &TPlainDecoder::Create);
  gPlainCreated = 0;
  const std::string path = Dir + "/notes.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(4096, 'q');  // neither the WAV decoder nor the media library reads it
  }
  TQvStreamedSound stream(&Audio3D);
  try {
    stream.Open(path);
    ADD_FAILURE() << "opened";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "the decoder reports no playable format");
  }
  EXPECT_EQ(gPlainCreated, 0);

  const streamtest::TDecoded decoded = streamtest::DecodeStatic(Audio3D, path);
  EXPECT_EQ(gPlainCreated, 1);
  EXPECT_EQ(decoded.Channels, 1u);
  EXPECT_EQ(decoded.Samples, (std::vector<float>{100 / 32767.0f, 200 / 32767.0f, 300 / 32767.0f, 400 / 32767.0f}));
}

// A stream's ring fed by hand in one renderer, and the static sound of the
// same samples in another, each with one emitter.
struct THandFedRing {
  explicit THandFedRing(const std::vector<float>& Samples) {
    Sound = new TQv3DStreamSound(MakeAudioParameters(kRate, 1, 0), 8192, 1024);
    Renderer.Sounds->Add(Sound);
    (void)new TQv3DStreamEmitter(Sound);
    auto* fixed =
        new TQv3DStaticSound(Samples.data(), static_cast<int32_t>(Samples.size()), MakeAudioParameters(kRate, 1, 0));
    Reference.Sounds->Add(fixed);
    (void)new TQv3DStaticEmitter(fixed);
  }
  TQv3DSoundRenderer Renderer{2, kRate}, Reference{2, kRate};
  TQv3DStreamSound* Sound = nullptr;  // Renderer's list owns it
};

// The ring fed by hand: a pass that would run past the frames there is
// silent and counted, the position waits, and once the frames arrive the
// stream plays on from where it stopped at its own pitch.
TEST(StreamRing, AnUnderrunIsSilentAndTheStreamPlaysOnWhereItStopped) {
  TCrUnitSequence units{&CrSysUtilsUnit, &QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  std::vector<float> samples(6000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f + 0.3f * std::sin(0.02f * static_cast<float>(i));
  THandFedRing ring(samples);
  auto& [renderer, reference, sound] = ring;
  TQv3DListener listener, refListener;
  std::vector<float> out(kPass * 2), want(kPass * 2);
  sound->Append(samples.data(), 2000);
  int32_t fed = 2000, underruns = 0;
  for (int p = 0; p < 20; ++p) {
    renderer.Render(&listener, kPass, out.data());
    if (sound->Underruns > static_cast<uint64_t>(underruns)) {
      ++underruns;
      for (float v : out) ASSERT_EQ(v, 0.0f);
      // Late frames: whatever is there next plays as if there had been no gap.
      const int32_t n = std::min(1500, 6000 - fed);
      sound->Append(samples.data() + fed, n);
      fed += n;
      if (fed == 6000) sound->Finish();
      continue;
    }
    reference.Render(&refListener, kPass, want.data());
    ASSERT_EQ(out, want) << "pass " << p;
  }
  EXPECT_EQ(underruns, 3);
  EXPECT_EQ(sound->UnderrunFrames, 3u * kPass);
  EXPECT_TRUE(sound->Ended());
}

// NaNs and infinities in what the decoder hands over are heard as 0, as the
// same samples are in a static sound.
TEST(StreamRing, NonFiniteSamplesPlayAsZeroAsInAStaticSound) {
  TCrUnitSequence units{&CrSysUtilsUnit, &QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  std::vector<float> samples(6000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.03f * static_cast<float>(i));
  for (size_t i : {5u, 700u, 701u, 3001u}) samples[i] = std::numeric_limits<float>::quiet_NaN();
  samples[1500] = std::numeric_limits<float>::infinity();
  samples[4400] = -std::numeric_limits<float>::infinity();
  THandFedRing ring(samples);
  auto& [renderer, reference, sound] = ring;
  sound->Append(samples.data(), 6000);
  sound->Finish();
  TQv3DListener listener, refListener;
  std::vector<float> out(kPass * 2), want(kPass * 2);
  for (int p = 0; p * kPass < 6000; ++p) {
    renderer.Render(&listener, kPass, out.data());
    reference.Render(&refListener, kPass, want.data());
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "pass " << p;
    ASSERT_EQ(out, want) << "pass " << p;
  }
}

}  // namespace
