// Files that reach the media library, as a user meets them: opened by a
// static sound of a real output chain (DirectSound stand-in over SDL2's disk
// driver), decoded completely into floats, and played by an emitter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/QvAudio.h"
#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "media_files.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"

using qvwin::Sleep;

namespace {

// The reference PCM of a file as the engine's floats: 16-bit samples / 32767,
// float samples as they stand.
std::vector<float> ReferenceFloats(const std::string& File, uint32_t BitDepth) {
  std::vector<uint8_t> Raw = ReadWholeFile(MediaPath(File + ".ref"));
  std::vector<float> F;
  if (BitDepth == 16) {
    F.resize(Raw.size() / 2);
    for (size_t I = 0; I < F.size(); ++I) {
      int16_t S;
      std::memcpy(&S, Raw.data() + 2 * I, 2);
      F[I] = static_cast<float>(S) / 32767.0f;
    }
  } else {
    F.resize(Raw.size() / 4);
    std::memcpy(F.data(), Raw.data(), F.size() * 4);
  }
  return F;
}

double Rms(const float* P, size_t N) {
  double E = 0;
  for (size_t I = 0; I < N; ++I) E += static_cast<double>(P[I]) * P[I];
  return N ? std::sqrt(E / static_cast<double>(N)) : 0.0;
}

class MirovexPlayback : public ::testing::Test {
protected:
  void SetUp() override {
    MediaDir();
    Capture = std::string(QUENVO_TEST_TMP) + "/mirovex_playback.raw";
    std::remove(Capture.c_str());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", Capture.c_str(), 1);
  }
  std::string Capture;
};

TEST_F(MirovexPlayback, EveryLibraryFormatDecodesAndPlaysThroughAStaticSound) {
  struct TCase {
    const char* File;
    uint32_t Rate, BitDepth;
    bool Lossless;
  };
  const TCase Cases[] = {
      {"list.wav", 44100, 16, true}, {"u8.wav", 44100, 16, true},  {"s24.wav", 44100, 32, true},
      {"s32.wav", 44100, 32, true},  {"f32.wav", 44100, 32, true}, {"a.flac", 44100, 16, true},
      {"alac.m4a", 44100, 16, true}, {"av.mkv", 44100, 16, true},  {"a.mp3", 44100, 32, false},
      {"a.ogg", 44100, 32, false},   {"a.opus", 48000, 32, false}, {"aac.m4a", 44100, 32, false},
  };
  std::vector<float> Played;
  {
    // The units of the sound list program, in its order.
    TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit,
                          &QvWAVUnit,      &QvMirovexUnit,    &CrMathUnit,      &Qv3DRingBufferUnit};
    TQvAudio Audio;
    ASSERT_TRUE(Audio.SetupDriver()) << Audio.LastError();
    TQv3DAudio Audio3D(&Audio, 2, 44100, 16);
    ASSERT_TRUE(Audio3D.Setup());

    for (const TCase& C : Cases) {
      SCOPED_TRACE(C.File);
      TQvStaticSound Sound(&Audio3D);
      ASSERT_TRUE(Sound.OpenFile(MediaPath(C.File)));
      ASSERT_TRUE(Sound.Prepare());
      EXPECT_EQ(Sound.Format.Frequency, C.Rate);
      EXPECT_EQ(Sound.Format.Channels, 2u);
      EXPECT_EQ(Sound.Format.BitDepth, C.BitDepth);
      std::vector<float> Ref = ReferenceFloats(C.File, C.BitDepth);
      ASSERT_EQ(static_cast<size_t>(Sound.Samples->Size()), Ref.size() * 4);
      EXPECT_NEAR(Sound.GetLength(), 2500, 40);
      const auto* Got = static_cast<const float*>(Sound.Samples->Memory());
      double Worst = 0;
      for (size_t I = 0; I < Ref.size(); ++I) Worst = std::max(Worst, std::fabs(static_cast<double>(Got[I]) - Ref[I]));
      EXPECT_LE(Worst, C.Lossless ? 0.0 : 1e-4);
    }

    // One of them played: a stereo sound renders straight onto the two
    // output channels.
    TQvStaticSound Sound(&Audio3D);
    ASSERT_TRUE(Sound.OpenFile(MediaPath("a.ogg")));
    ASSERT_TRUE(Sound.Prepare());
    {
      TQv3DAudioLockScope Guard(Audio3D);
      new TQv3DStaticEmitter(Sound.Sound3D);  // owned by the sound's emitter list
    }
    Sleep(600);  // the disk driver plays in real time
    const auto* S = static_cast<const float*>(Sound.Samples->Memory());
    Played.assign(S, S + 2 * 44100 / 4);
    Sound.Close();
    Audio3D.Shutdown();  // closes the device, which completes the capture
  }

  std::vector<uint8_t> Raw = ReadWholeFile(Capture);
  std::vector<float> Out(Raw.size() / 2);
  for (size_t I = 0; I < Out.size(); ++I) {
    int16_t V;
    std::memcpy(&V, Raw.data() + 2 * I, 2);
    Out[I] = static_cast<float>(V) / 32767.0f;
  }
  size_t Start = 0;
  while (Start < Out.size() && Out[Start] == 0.0f) ++Start;
  ASSERT_GE(Out.size() - Start, Played.size()) << "capture too short: " << Out.size();
  // The first quarter second comes out as loud as it went in.
  double In = Rms(Played.data(), Played.size()), Heard = Rms(Out.data() + Start, Played.size());
  EXPECT_GT(In, 0.05);
  EXPECT_NEAR(Heard / In, 1.0, 0.25);
  std::remove(Capture.c_str());
}

}  // namespace
