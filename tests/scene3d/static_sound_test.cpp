// Static sounds: files written by sox decoded completely into floats and
// handed to the renderer, and the decoding rules on decoders that report
// exactly what a case needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../decode/WavFixtures.h"
#include "Obj3dFixtures.h"
#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "decode/mirovex.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"

namespace {

using obj3dtest::SoxWav;
using obj3dtest::SoxWav16;

// What the scripted decoders deliver; set by each test before Prepare.
struct TScript {
  bool Accept = true;
  TQvAudioParametersEx Format;
  std::vector<std::vector<uint8_t>> Packets;
  int32_t HugePacketSize = 0;  // a packet that claims this many bytes (never read at its depth)
  int ThrowAtPacket = -1;
  int32_t LengthMs = -1;  // what GetLength states
};
TScript ScriptA, ScriptB;
int Created = 0, Destroyed = 0, Decodes = 0;

class TScriptedDecoder : public TQvDecoder {
public:
  CR_CLASS(TScriptedDecoder, TQvDecoder)
  TScriptedDecoder(TQvProtocol* P, const TScript& S) : TQvDecoder(P), Script(S) { ++Created; }
  ~TScriptedDecoder() override { ++Destroyed; }
  void GetInfo(TQvAudioParametersEx& F) override { F = Script.Format; }
  bool Open() override { return Script.Accept; }
  void Close() override {}
  TQvDecodeResult Decode() override {
    ++Decodes;
    // A drNone between packets is simply passed over.
    if (Pending) {
      Pending = false;
      return drNone;
    }
    Pending = true;
    if (Next == Script.ThrowAtPacket) throw std::runtime_error("decoder failed");
    if (Next < static_cast<int>(Script.Packets.size())) {
      Current = Script.Packets[static_cast<size_t>(Next++)];
      Size = static_cast<int32_t>(Current.size());
      return drPacket;
    }
    if (Script.HugePacketSize != 0 && Next == static_cast<int>(Script.Packets.size())) {
      ++Next;
      Current.assign(16, 0);
      Size = Script.HugePacketSize;
      return drPacket;
    }
    return drEnd;
  }
  void GetPacket(TQvPacket& P) override { P = {0, Size, Current.data()}; }
  bool Seek(int32_t, int32_t) override { return false; }
  int32_t GetLength() override { return Script.LengthMs; }

  const TScript& Script;
  std::vector<uint8_t> Current;
  int32_t Size = 0;
  int Next = 0;
  bool Pending = false;
};

class TDecoderA : public TScriptedDecoder {
public:
  CR_CLASS(TDecoderA, TScriptedDecoder)
  explicit TDecoderA(TQvProtocol* P) : TScriptedDecoder(P, ScriptA) {}
  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P) { return std::make_unique<TDecoderA>(P); }
};
class TDecoderB : public TScriptedDecoder {
public:
  CR_CLASS(TDecoderB, TScriptedDecoder)
  explicit TDecoderB(TQvProtocol* P) : TScriptedDecoder(P, ScriptB) {}
  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P) { return std::make_unique<TDecoderB>(P); }
};

template <class T>
std::vector<uint8_t> AsBytes(const std::vector<T>& V) {
  std::vector<uint8_t> B(V.size() * sizeof(T));
  std::memcpy(B.data(), V.data(), B.size());
  return B;
}

std::vector<float> SamplesOf(TQvStaticSound& S) {
  std::vector<float> F(static_cast<size_t>(S.Samples->Size()) / 4);
  std::memcpy(F.data(), S.Samples->Memory(), F.size() * 4);
  return F;
}

// A renderer without output: decoding needs a scene to add the sound to,
// not a device.
class StaticSound : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = obj3dtest::MakeTempDir("sound");
    ASSERT_FALSE(Dir.empty());
    Audio3D.Renderer = std::make_unique<TQv3DSoundRenderer>(6, 44100);
    ScriptA = TScript{};
    ScriptB = TScript{};
    Created = Destroyed = 0;
  }
  int32_t SoundCount() { return Audio3D.Renderer->Sounds->Count(); }

  TCrUnitSequence Base{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  std::string Dir;
  TQv3DAudio Audio3D{nullptr, 6, 44100, 16};
};

TEST_F(StaticSound, SoxStereoFileDecodesToExactFloatsAndJoinsTheScene) {
  TCrUnitSequence Decoders{&QvWAVUnit, &QvMirovexUnit};
  std::vector<int16_t> Raw(2 * 44100 * 2);
  for (size_t i = 0; i < Raw.size(); ++i) Raw[i] = static_cast<int16_t>(i * 7919 % 65536 - 32768);
  Raw[0] = -32768;
  Raw[1] = 32767;
  const std::string Wav = Dir + "/stereo.wav";
  ASSERT_TRUE(SoxWav16(Wav, Raw, 44100, 2));

  TQvStaticSound Sound(&Audio3D);
  ASSERT_TRUE(Sound.OpenFile(Wav));
  EXPECT_EQ(Sound.GetLength(), -1);
  ASSERT_TRUE(Sound.Prepare());
  EXPECT_EQ(Sound.State, aoPrepared);
  EXPECT_TRUE(Sound.Decoded);
  EXPECT_EQ(Sound.GetLength(), 2000);
  ASSERT_NE(Sound.Samples, nullptr);
  EXPECT_EQ(Sound.Samples->Size(), 2 * 44100 * 2 * 4);
  EXPECT_EQ(Sound.Format.Frequency, 44100u);
  EXPECT_EQ(Sound.Format.Channels, 2u);
  EXPECT_EQ(Sound.Format.BitDepth, 16u);

  const std::vector<float> F = SamplesOf(Sound);
  for (size_t i = 0; i < Raw.size(); ++i) ASSERT_EQ(F[i], static_cast<float>(Raw[i]) / 32767.0f) << i;
  EXPECT_LT(F[0], -1.0f);  // -32768 lies slightly below -1
  EXPECT_EQ(F[1], 1.0f);

  ASSERT_NE(Sound.Sound3D, nullptr);
  ASSERT_EQ(SoundCount(), 1);
  EXPECT_EQ(Audio3D.Renderer->Sounds->Items(0), Sound.Sound3D);
  EXPECT_EQ(Sound.Sound3D->Length, 88200);
  EXPECT_EQ(Sound.Sound3D->Parameters, MakeAudioParameters(44100, 2, 0));
  // Preparing again needs a fresh open: a prepared sound is left as it is.
  EXPECT_FALSE(Sound.Prepare());
  EXPECT_EQ(SoundCount(), 1);
}

TEST_F(StaticSound, EightBitCentreIs127AndLengthRoundsToNearest) {
  TCrUnitSequence Decoders{&QvWAVUnit};
  // 22051 mono frames at 22050 Hz: 1000.045 ms.
  std::vector<uint8_t> Raw(22051);
  for (size_t i = 0; i < Raw.size(); ++i) Raw[i] = static_cast<uint8_t>(i);
  const std::string Wav = Dir + "/u8.wav";
  ASSERT_TRUE(SoxWav(Wav, Raw.data(), Raw.size(), 22050, 1, 8, "unsigned-integer"));

  TQvStaticSound Sound(&Audio3D);
  ASSERT_TRUE(Sound.OpenFile(Wav));
  ASSERT_TRUE(Sound.Prepare());
  EXPECT_EQ(Sound.Format.BitDepth, 8u);
  EXPECT_EQ(Sound.GetLength(), 1000);
  const std::vector<float> F = SamplesOf(Sound);
  ASSERT_EQ(F.size(), Raw.size());
  EXPECT_EQ(F[0], -1.0f);
  EXPECT_EQ(F[127], 0.0f);
  EXPECT_EQ(F[255], 128.0f / 127.0f);
  for (size_t i = 0; i < F.size(); ++i) ASSERT_EQ(F[i], (static_cast<float>(Raw[i]) - 127.0f) / 127.0f) << i;
}

// WAV files as "Load..." meets them. A float file with a NaN and an
// infinity: the samples keep them (they are what a list saves), the scene
// plays them as 0. A file of 65535 channels: it plays, heard through its
// first channels.
TEST_F(StaticSound, FloatNonFiniteAndWideWavFilesPlay) {
  TCrUnitSequence Decoders{&QvWAVUnit, &QvMirovexUnit};
  const float Inf = std::numeric_limits<float>::infinity();
  const std::vector<float> Odd{0.5f, std::nanf(""), -Inf, 0.25f, 1e30f, -0.5f};
  wavtest::WavLayout FloatFile, WideFile;
  FloatFile.Tag = 3;  // IEEE float: the media library decodes it
  FloatFile.Channels = 1;
  FloatFile.Bits = 32;
  FloatFile.Data = AsBytes(Odd);
  WideFile.Channels = 65535;
  WideFile.Bits = 8;
  WideFile.Data = wavtest::Bytes(65535 * 3, 200);
  for (const wavtest::WavLayout* W : {&FloatFile, &WideFile}) {
    SCOPED_TRACE(W->Channels);
    const std::string Path = Dir + "/file.wav";
    const wavtest::Bytes Image = wavtest::MakeWav(*W);
    obj3dtest::WriteBytes(Path, Image.data(), Image.size());
    TQvStaticSound Sound(&Audio3D);
    ASSERT_TRUE(Sound.OpenFile(Path));
    ASSERT_TRUE(Sound.Prepare());
    ASSERT_NE(Sound.Sound3D, nullptr);
    EXPECT_EQ(Sound.Sound3D->Parameters.Channels, W->Channels);
    const std::vector<float> F = SamplesOf(Sound);
    const float* Played = Sound.Sound3D->Samples().get();
    // Found while decoding: integer samples are always within the range
    // the renderer skips its check for, these floats are not.
    EXPECT_EQ(Sound.Sound3D->View().Bounded, W == &WideFile);
    if (W == &FloatFile) {
      EXPECT_TRUE(std::isnan(F[1]));
      EXPECT_EQ(F[2], -Inf);
      EXPECT_NE(static_cast<const void*>(Played), Sound.Samples->Memory());
      const std::vector<float> Heard(Played, Played + 6);
      EXPECT_EQ(Heard, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.25f, 1e30f, -0.5f}));
    } else {
      EXPECT_EQ(static_cast<const void*>(Played), Sound.Samples->Memory());
    }
    Sound.Sound3D->SetLoop(true);
    new TQv3DStaticEmitter(Sound.Sound3D);
    TQv3DListener Listener;
    std::vector<float> Out(256 * 6);
    Audio3D.Renderer->Render(&Listener, 256, Out.data());
    EXPECT_TRUE(std::all_of(Out.begin(), Out.end(), [](float V) { return std::isfinite(V); }));
    EXPECT_TRUE(std::any_of(Out.begin(), Out.end(), [](float V) { return V != 0.0f; }));
  }
}

TEST_F(StaticSound, FileTheWavDecoderRefusesIsDecodedByTheMediaLibrary) {
  TCrUnitSequence Decoders{&QvWAVUnit, &QvMirovexUnit};
  std::vector<int16_t> Raw(22050 * 2);
  for (size_t i = 0; i < Raw.size(); ++i) Raw[i] = static_cast<int16_t>((i * 40503) % 60000 - 30000);
  const std::string Wav = Dir + "/source.wav", Flac = Dir + "/lossless.flac";
  ASSERT_TRUE(SoxWav16(Wav, Raw, 22050, 2));
  ASSERT_EQ(std::system(("sox '" + Wav + "' '" + Flac + "' 2>/dev/null").c_str()), 0);

  TQvStaticSound Sound(&Audio3D);
  ASSERT_TRUE(Sound.OpenFile(Flac));
  ASSERT_TRUE(Sound.Prepare());
  EXPECT_EQ(Sound.Format.Frequency, 22050u);
  EXPECT_EQ(Sound.Format.Channels, 2u);
  EXPECT_EQ(Sound.GetLength(), 1000);
  const std::vector<float> F = SamplesOf(Sound);
  ASSERT_EQ(F.size(), Raw.size());
  // Lossless 16-bit comes back as 16-bit samples, converted as a WAV's are.
  EXPECT_EQ(Sound.Format.BitDepth, 16u);
  for (size_t i = 0; i < Raw.size(); ++i) ASSERT_EQ(F[i], static_cast<float>(Raw[i]) / 32767.0f) << i;
}

TEST_F(StaticSound, SourceNoDecoderOpensLeavesTheSoundWithoutSamples) {
  TCrUnitSequence Decoders{&QvWAVUnit, &QvMirovexUnit};
  const std::string Path = Dir + "/notes.txt";
  const std::string Text(4096, 'q');
  obj3dtest::WriteBytes(Path, Text.data(), Text.size());

  TQvStaticSound Sound(&Audio3D);
  EXPECT_FALSE(Sound.Prepare());  // nothing attached yet
  ASSERT_TRUE(Sound.OpenFile(Path));
  EXPECT_FALSE(Sound.Prepare());
  EXPECT_EQ(Sound.State, aoOpened);
  EXPECT_FALSE(Sound.Decoded);
  EXPECT_EQ(Sound.Samples, nullptr);
  EXPECT_EQ(Sound.Sound3D, nullptr);
  EXPECT_EQ(Sound.GetLength(), -1);
  EXPECT_EQ(SoundCount(), 0);
}

TEST_F(StaticSound, NoOutputChainMeansNothingToPrepareFor) {
  TCrUnitSequence Decoders{&QvWAVUnit};
  const std::string Wav = Dir + "/short.wav";
  ASSERT_TRUE(SoxWav16(Wav, std::vector<int16_t>(100, 5), 44100, 1));
  TQv3DAudio Unbuilt(nullptr, 6, 44100, 16);
  TQvStaticSound Sound(&Unbuilt);
  ASSERT_TRUE(Sound.OpenFile(Wav));
  EXPECT_FALSE(Sound.Prepare());
  EXPECT_EQ(Sound.State, aoOpened);
  EXPECT_EQ(Sound.Samples, nullptr);
}

// Depths the files above do not reach, straight from a decoder.
TEST_F(StaticSound, EveryDepthConvertsAsDefined) {
  const float Stored[3] = {0.25f, -3.5f, 1e-30f};
  std::vector<uint8_t> F32(12);
  std::memcpy(F32.data(), Stored, 12);
  const struct {
    uint32_t Depth;
    std::vector<uint8_t> Bytes;
    std::vector<float> Expected;
  } Cases[] = {
      {8, {0, 127, 255, 128}, {-1.0f, 0.0f, 128.0f / 127.0f, 1.0f / 127.0f}},
      {16, AsBytes(std::vector<int16_t>{-32768, 0, 32767, 1}), {-32768.0f / 32767.0f, 0.0f, 1.0f, 1.0f / 32767.0f}},
      {32, F32, {0.25f, -3.5f, 1e-30f}},
      // Any other depth: silence of the right length; a partial sample is dropped.
      {24, std::vector<uint8_t>(3 * 4 + 2, 0x7F), {0, 0, 0, 0}},
      {12, {1, 2, 3}, {0, 0, 0}},
  };
  RegistrationServer->RegisterClass(&TDecoderA::ClassInfo, &TDecoderA::Create);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Depth);
    ScriptA.Format = MakeAudioParametersEx(8000, 1, C.Depth, 0);
    ScriptA.Packets = {C.Bytes};
    TMemoryStream Source;
    TQvStaticSound Sound(&Audio3D);
    Sound.OpenStream(&Source, false);
    ASSERT_TRUE(Sound.Prepare());
    EXPECT_EQ(SamplesOf(Sound), C.Expected);
    EXPECT_EQ(Sound.Format.BitDepth, C.Depth);
    EXPECT_EQ(Sound.Sound3D->Length, static_cast<int32_t>(C.Expected.size()));
  }
  EXPECT_EQ(Created, Destroyed);
}

TEST_F(StaticSound, UnusableFormatPassesTheSourceToTheNextDecoder) {
  RegistrationServer->RegisterClass(&TDecoderA::ClassInfo, &TDecoderA::Create);
  TCrUnitSequence Decoders{&QvWAVUnit};
  const std::string Wav = Dir + "/mono.wav";
  ASSERT_TRUE(SoxWav16(Wav, std::vector<int16_t>(441, 1000), 44100, 1));
  ScriptA.Packets = {{1, 2, 3, 4}};
  const TQvAudioParametersEx Unusable[] = {
      MakeAudioParametersEx(44100, 1, 4, 0),   // no whole byte per sample
      MakeAudioParametersEx(44100, 0, 16, 0),  // no frames
      MakeAudioParametersEx(0, 1, 16, 0),      // no time
  };
  for (const auto& U : Unusable) {
    ScriptA.Format = U;
    TQvStaticSound Sound(&Audio3D);
    ASSERT_TRUE(Sound.OpenFile(Wav));
    ASSERT_TRUE(Sound.Prepare());
    // The WAV decoder's result, read from the first byte again.
    EXPECT_EQ(Sound.Format, MakeAudioParametersEx(44100, 1, 16, 0));
    EXPECT_EQ(Sound.GetLength(), 10);
    EXPECT_EQ(SamplesOf(Sound)[0], 1000.0f / 32767.0f);
  }
  EXPECT_EQ(Created, 3);
  EXPECT_EQ(Destroyed, 3);
}

TEST_F(StaticSound, SourceTooLongForOneSoundIsRefusedNotCut) {
  RegistrationServer->RegisterClass(&TDecoderA::ClassInfo, &TDecoderA::Create);
  RegistrationServer->RegisterClass(&TDecoderB::ClassInfo, &TDecoderB::Create);
  // 24-bit samples are never read, so the claimed size costs nothing until
  // it would be stored.
  ScriptA.Format = MakeAudioParametersEx(44100, 2, 24, 0);
  ScriptA.Packets = {std::vector<uint8_t>(6 * 10)};
  ScriptA.HugePacketSize = 6 * (TQvStaticSound::MaxFrames - 9);  // one frame past the most a sound holds
  ScriptB.Format = MakeAudioParametersEx(44100, 2, 16, 0);
  ScriptB.Packets = {std::vector<uint8_t>(40)};

  TMemoryStream Source;
  TQvStaticSound Sound(&Audio3D);
  Sound.OpenStream(&Source, false);
  // A container that does not say how long it is: refused once the frames
  // pass the limit.
  EXPECT_THROW(Sound.Prepare(), EQvTooLong);
  EXPECT_EQ(Sound.State, aoOpened);
  EXPECT_EQ(Sound.Samples, nullptr);
  EXPECT_EQ(Sound.GetLength(), -1);
  EXPECT_EQ(Created, 1);  // refused outright: the next decoder is not asked
  EXPECT_EQ(Destroyed, 1);
  EXPECT_EQ(SoundCount(), 0);

  // One that says so: refused before a packet is decoded. Exactly the most
  // frames a sound holds passes the look ahead.
  struct TCase {
    int64_t Frames;
    bool Refused;
  };
  for (const TCase C : {TCase{TQvStaticSound::MaxFrames + 441, true}, TCase{TQvStaticSound::MaxFrames, false}}) {
    SCOPED_TRACE(C.Frames);
    ScriptA.LengthMs = static_cast<int32_t>(std::llround(C.Frames * 1000.0 / 44100));
    ScriptA.HugePacketSize = 6 * 8;
    Decodes = 0;
    if (C.Refused) {
      EXPECT_THROW(Sound.Prepare(), EQvTooLong);
      EXPECT_EQ(Decodes, 0);
    } else {
      EXPECT_TRUE(Sound.Prepare());
      EXPECT_EQ(Sound.Sound3D->Length, 18);
    }
  }
}

// The media library's decoder, counting the packets it is asked for.
class TCountingMirovex : public TQvMirovexDecoder {
public:
  CR_CLASS(TCountingMirovex, TQvMirovexDecoder)
  using TQvMirovexDecoder::TQvMirovexDecoder;
  TQvDecodeResult Decode() override {
    ++Decodes;
    return TQvMirovexDecoder::Decode();
  }
  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P) { return std::make_unique<TCountingMirovex>(P); }
};

TEST_F(StaticSound, AnHourLongFileIsRefusedBeforeAPacketIsDecoded) {
  const std::string hour = Dir + "/hour.flac";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=44100:cl=mono:nb_samples=65535 -t 3600 "
                         "-c:a flac -compression_level 0 -frame_size 65535 '" +
                         hour + "'")
                            .c_str()),
            0);
  MirovexInstallAllocator();
  RegistrationServer->RegisterClass(&TCountingMirovex::ClassInfo, &TCountingMirovex::Create);
  TQvStaticSound Sound(&Audio3D);
  ASSERT_TRUE(Sound.OpenFile(hour));
  Decodes = 0;
  EXPECT_THROW(Sound.Prepare(), EQvTooLong);
  EXPECT_EQ(Decodes, 0);
  EXPECT_EQ(Sound.Samples, nullptr);
  EXPECT_EQ(SoundCount(), 0);
}

TEST_F(StaticSound, DecoderExceptionPassesOutAndChangesNothing) {
  RegistrationServer->RegisterClass(&TDecoderA::ClassInfo, &TDecoderA::Create);
  ScriptA.Format = MakeAudioParametersEx(44100, 1, 16, 0);
  ScriptA.Packets = {{1, 0, 2, 0}, {3, 0}};
  ScriptA.ThrowAtPacket = 1;
  TMemoryStream Source;
  TQvStaticSound Sound(&Audio3D);
  Sound.OpenStream(&Source, false);
  EXPECT_THROW(Sound.Prepare(), std::runtime_error);
  EXPECT_EQ(Created, 1);
  EXPECT_EQ(Destroyed, 1);  // freed on the way out
  EXPECT_EQ(Sound.State, aoOpened);
  EXPECT_EQ(Sound.Samples, nullptr);
  EXPECT_EQ(SoundCount(), 0);
  // Nothing is stuck: the same source prepares once the decoder behaves.
  ScriptA.ThrowAtPacket = -1;
  ASSERT_TRUE(Sound.Prepare());
  EXPECT_EQ(SamplesOf(Sound).size(), 3u);
}

TEST_F(StaticSound, CloseAndDestructionTakeTheSoundAndItsEmittersOutOfTheScene) {
  TCrUnitSequence Decoders{&QvWAVUnit};
  const std::string Wav = Dir + "/mono.wav";
  ASSERT_TRUE(SoxWav16(Wav, std::vector<int16_t>(4410, 1000), 44100, 1));
  struct TCounter {
    std::atomic<int> Calls{0};
    void Changed(TQvCustomAudioObject*) { ++Calls; }
  } Changes;  // outlives the sound
  auto Sound = std::make_unique<TQvStaticSound>(&Audio3D);
  Sound->OnStateChange = MakeMethod<&TCounter::Changed>(&Changes);
  ASSERT_TRUE(Sound->OpenFile(Wav));
  ASSERT_TRUE(Sound->Prepare());
  {
    TQv3DAudioLockScope Scene(Audio3D);
    new TQv3DStaticEmitter(Sound->Sound3D);  // the sound's emitter list owns it
    new TQv3DStaticEmitter(Sound->Sound3D);
  }
  EXPECT_EQ(Sound->Sound3D->Emitters->Count(), 2);

  Sound->Close();
  // Opening, opened, prepared, closed: each reported on the sync manager's thread.
  for (int i = 0; i < 500 && SyncMgr.load()->PendingCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Changes.Calls, 4);
  EXPECT_EQ(Sound->State, aoClosed);
  EXPECT_EQ(Sound->Sound3D, nullptr);
  EXPECT_EQ(Sound->Samples, nullptr);
  EXPECT_EQ(Sound->Protocol, nullptr);
  EXPECT_EQ(Sound->GetLength(), -1);
  EXPECT_EQ(SoundCount(), 0);

  // Reopened and prepared, then freed while prepared.
  ASSERT_TRUE(Sound->OpenFile(Wav));
  ASSERT_TRUE(Sound->Prepare());
  EXPECT_EQ(Sound->GetLength(), 100);
  EXPECT_EQ(SoundCount(), 1);
  Sound.reset();
  EXPECT_EQ(SoundCount(), 0);
}

TEST(ThreeDAudio, SettingsAndOutputFormatBeforeSetup) {
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit};
  TQvAudio Audio;
  Audio.DeviceId = 7;
  TQv3DAudio Default(&Audio, 6, 44100, 16, -1);
  EXPECT_EQ(Default.DeviceId, 7);
  TQv3DAudio Chosen(&Audio, 6, 44100, 16, 2);
  EXPECT_EQ(Chosen.DeviceId, 2);
  EXPECT_EQ(Chosen.Renderer, nullptr);

  TQvAudioParametersEx P;
  P.Reserved = 0xDEAD;
  Chosen.GetOutputFormat(P);
  EXPECT_EQ(P, MakeAudioParametersEx(44100, 6, 16, 0));
  // Lock and Unlock without a scene are harmless.
  Chosen.Lock();
  Chosen.Unlock();
}

}  // namespace
